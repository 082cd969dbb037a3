// The game client of the tests. Like the real one it refuses to run without a valid launch
// token: the tag, the check word and the 120-second window are checked under the test key.
// When VESK_FAKE_GAME_RECORD names a file, it writes there what it received: arguments,
// working directory, environment, open descriptors (on Windows: its standard handles, and
// whether a handle named by VESK_FAKE_GAME_PROBE_HANDLE reached it) and its verdict. When
// VESK_FAKE_GAME_STAY_UNTIL names a file, it keeps running (as a game does, its executable
// held) until that file exists, and removes it before it ends.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "tests/support/xxtea_decrypt.h"
#include "token/launch_token.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

#ifdef _WIN32
std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// What a standard handle is: "null" for the null device, else its file type.
std::string handle_kind(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
        case FILE_TYPE_CHAR: {
            DWORD mode;
            return GetConsoleMode(h, &mode) ? "console" : "null";
        }
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK:
            return "file";
        default:
            return "other";
    }
}
#endif

std::string check_token(int argc, char** argv) {
    if (argc != 2) return "expected the program and one argument";
    const std::string arg = argv[1];
    const std::string prefix = "vesklaunch:";
    if (arg.rfind(prefix, 0) != 0) return "second argument lacks the vesklaunch: prefix";
    auto words = vesk::testing::token_words(arg.substr(prefix.size()));
    if (!words) return "token is not 32 lowercase hexadecimal digits";
    const vesk::PrivateSettings* settings = vesk::private_settings();
    if (!settings) return "built without a key";
    vesk::testing::xxtea_decrypt_words(*words, vesk::token_key_words(settings->launch_key));
    const auto& w = *words;
    if (w[0] != vesk::TOKEN_TAG) return "wrong tag";
    if (w[3] != (w[1] ^ w[2] ^ vesk::TOKEN_CHECK_MASK)) return "wrong check word";
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    if (static_cast<std::uint32_t>(now - w[1]) > 120) return "token expired or from the future";
    return "";
}

}  // namespace

#ifdef _WIN32
int main() {
    // The arguments as the launcher joined them, read back the way Windows programs do.
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    std::vector<char*> arg_ptrs;
    for (std::string& a : args)
        arg_ptrs.push_back(a.data());
    char** argv = arg_ptrs.data();
    const wchar_t* wrecord = _wgetenv(L"VESK_FAKE_GAME_RECORD");
    const std::string record_text = wrecord ? narrow(wrecord) : std::string();
    const char* record = wrecord ? record_text.c_str() : nullptr;
#else
int main(int argc, char** argv) {
    const char* record = std::getenv("VESK_FAKE_GAME_RECORD");
#endif
    const std::string problem = check_token(argc, argv);

    if (record) {
        nlohmann::ordered_json j;
        j["argv"] = nlohmann::json::array();
        for (int i = 0; i < argc; ++i)
            j["argv"].push_back(argv[i]);
#ifdef _WIN32
        std::wstring cwd(GetCurrentDirectoryW(0, nullptr), L'\0');
        cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
        j["cwd"] = narrow(cwd);
        j["env"] = nlohmann::json::object();
        if (wchar_t* block = GetEnvironmentStringsW()) {
            for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
                const std::wstring line = p;
                const auto eq = line.find(L'=');
                if (eq != std::wstring::npos && eq > 0)
                    j["env"][narrow(line.substr(0, eq))] = narrow(line.substr(eq + 1));
            }
            FreeEnvironmentStringsW(block);
        }
        j["std"] = {handle_kind(STD_INPUT_HANDLE), handle_kind(STD_OUTPUT_HANDLE),
                    handle_kind(STD_ERROR_HANDLE)};
        // A handle the starting process made inheritable: it must not have arrived here.
        if (const char* probe = std::getenv("VESK_FAKE_GAME_PROBE_HANDLE")) {
            DWORD flags = 0;
            const auto value = static_cast<std::uintptr_t>(std::strtoull(probe, nullptr, 10));
            j["probe_inherited"] =
                GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
        }
        j["token_ok"] = problem.empty();
        j["problem"] = problem;
        const std::filesystem::path target(widen(record_text));
        std::filesystem::path tmp = target;
        tmp += ".part";
        std::ofstream(tmp, std::ios::binary) << j.dump(2);
        MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
#else
        j["cwd"] = std::filesystem::current_path().string();
        j["env"] = nlohmann::json::object();
        for (char** e = environ; *e; ++e) {
            std::string line = *e;
            auto eq = line.find('=');
            if (eq != std::string::npos) j["env"][line.substr(0, eq)] = line.substr(eq + 1);
        }
        j["fds"] = nlohmann::json::array();
        if (DIR* dir = opendir("/proc/self/fd")) {
            const int own = dirfd(dir);
            while (dirent* ent = readdir(dir)) {
                if (ent->d_name[0] == '.') continue;
                const int fd = std::atoi(ent->d_name);
                if (fd != own) j["fds"].push_back(fd);
            }
            closedir(dir);
        }
        // What the standard handles lead to.
        j["std"] = nlohmann::json::array();
        for (int fd = 0; fd < 3; ++fd) {
            char target[512] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            j["std"].push_back(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "");
        }
        j["ppid"] = static_cast<long>(getppid());
        j["token_ok"] = problem.empty();
        j["problem"] = problem;
        // Written to a temporary name first, so a reader never sees half a record.
        const std::string tmp = std::string(record) + ".part";
        std::ofstream(tmp) << j.dump(2);
        std::rename(tmp.c_str(), record);
    }
#endif
    if (!problem.empty()) {
        std::fprintf(stderr, "fake_dorvan: %s\n", problem.c_str());
        return 3;
    }
#ifdef _WIN32
    if (const wchar_t* stay = _wgetenv(L"VESK_FAKE_GAME_STAY_UNTIL")) {
        std::wstring self(32768, L'\0');
        self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
        const HANDLE held = CreateFileW(self.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        while (GetFileAttributesW(stay) == INVALID_FILE_ATTRIBUTES)
            Sleep(20);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        DeleteFileW(stay);
    }
#else
    if (const char* stay = std::getenv("VESK_FAKE_GAME_STAY_UNTIL")) {
        while (access(stay, F_OK) != 0)
            usleep(20000);
        unlink(stay);
    }
#endif
    return 0;
}
