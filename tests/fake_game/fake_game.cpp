// The game client of the tests. Like the real one it refuses to run without a valid launch
// token: the tag, the check word and the 120-second window are checked under the test key.
// When VESK_FAKE_GAME_RECORD names a file, it writes there what it received: arguments,
// working directory, environment, open descriptors and its verdict.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "tests/support/xxtea_decrypt.h"
#include "token/launch_token.h"

extern char** environ;

namespace {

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

int main(int argc, char** argv) {
    const std::string problem = check_token(argc, argv);

    if (const char* record = std::getenv("VESK_FAKE_GAME_RECORD")) {
        nlohmann::ordered_json j;
        j["argv"] = nlohmann::json::array();
        for (int i = 0; i < argc; ++i)
            j["argv"].push_back(argv[i]);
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
    if (!problem.empty()) {
        std::fprintf(stderr, "fake_dorvan: %s\n", problem.c_str());
        return 3;
    }
    return 0;
}
