// Windows implementation of the platform layer. Every system call takes wide characters; the
// program's UTF-8 crosses over in widen/narrow (windows_error.cpp) and nowhere else.
// windows.h first: the other system headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <restartmanager.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/platform.h"
#include "platform/platform_backend.h"
#include "platform/sha256.h"
#include "platform/windows_command_line.h"
#include "platform/windows_error.h"

namespace vesk::platform {

using detail::quote_path;

namespace {

HANDLE as_handle(NativeHandle h) {
    return reinterpret_cast<HANDLE>(h);
}

NativeHandle as_native(HANDLE h) {
    return reinterpret_cast<NativeHandle>(h);
}

[[noreturn]] void throw_for(const fs::path& p) {
    throw_last_error(quote_path(p));
}

[[noreturn]] void throw_errc(std::errc e, const fs::path& p) {
    throw std::system_error(std::make_error_code(e), quote_path(p));
}

// The path as the system calls take it. A long absolute path gets the "\\?\" form, which
// lifts the 260-character limit on systems where long paths are not enabled.
std::wstring sys_path(const fs::path& p) {
    std::wstring w = p.native();
    std::replace(w.begin(), w.end(), L'/', L'\\');
    if (w.size() < 240 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\')
        return L"\\\\?\\" + fs::path(w).lexically_normal().native();
    if (w.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + fs::path(w).lexically_normal().native().substr(2);
    return w;
}

// 100-nanosecond ticks since 1601 -> nanoseconds since 1970.
std::int64_t unix_ns(const FILETIME& t) {
    constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - kEpochTicks) * 100;
}

std::int64_t size_of(DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Closes a handle when it goes out of scope.
struct HandleGuard {
    HANDLE h;
    ~HandleGuard() {
        if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    }
};

bool missing_error(DWORD err) {
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
           err == ERROR_INVALID_NAME || err == ERROR_BAD_NETPATH;
}

// Size and modification time of `w`, following a reparse point to its target.
FileStatus status_of(const std::wstring& w, const fs::path& for_errors) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) throw_for(for_errors);
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {size_of(data.nFileSizeHigh, data.nFileSizeLow), unix_ns(data.ftLastWriteTime)};
    // The attributes describe the link itself; its target answers through an open handle.
    HandleGuard h{CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) throw_for(for_errors);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.h, &info)) throw_for(for_errors);
    return {size_of(info.nFileSizeHigh, info.nFileSizeLow), unix_ns(info.ftLastWriteTime)};
}

// Attributes of the entry itself (a link is not followed); INVALID_FILE_ATTRIBUTES when absent.
DWORD attributes_of(const fs::path& p) {
    return GetFileAttributesW(sys_path(p).c_str());
}

// Whether a reparse point's tag makes it a link to another place: a symbolic link, a junction,
// a mount point. Other reparse points (OneDrive's cloud files, deduplicated files) are the
// files and folders themselves, and are treated as such.
bool link_tag(DWORD tag) {
    return IsReparseTagNameSurrogate(tag);
}

// Whether the entry `w`, whose attributes are `attrs`, is such a link.
bool is_link(const std::wstring& w, DWORD attrs) {
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(w.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return true;  // its kind unknown: taken for a link
    FindClose(find);
    return link_tag(data.dwReserved0);
}

// Hands `left` characters from `p` to `write` (a system call that writes at most `most` of them
// and says how many it took) until all are written, it fails, or it takes none.
template <typename Char, typename Write>
void write_all(const Char* p, std::size_t left, std::size_t most, const Write& write) {
    while (left > 0) {
        DWORD put = 0;
        if (!write(p, static_cast<DWORD>(std::min(left, most)), &put) || put == 0) return;
        p += put;
        left -= put;
    }
}

}  // namespace

// ---- text ------------------------------------------------------------------------------------

fs::path path_from_utf8(std::string_view utf8) {
    return fs::path(widen(utf8));
}

std::string utf8_of(const fs::path& path) {
    return narrow(path.native());
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i)
        args.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return args;
}

void write_text(std::FILE* out, std::string_view utf8) {
    std::fflush(out);
    const int fd = _fileno(out);
    const HANDLE h = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        // A console shows UTF-16 whatever its code page.
        const std::wstring wide = widen(utf8);
        write_all(wide.data(), wide.size(), 8192, [h](const wchar_t* p, DWORD n, DWORD* put) {
            return WriteConsoleW(h, p, n, put, nullptr);
        });
        return;
    }
    if (h != INVALID_HANDLE_VALUE) {
        // Redirected: the UTF-8 bytes as they are, without the C runtime's line-end changes.
        write_all(utf8.data(), utf8.size(), 1 << 20, [h](const char* p, DWORD n, DWORD* put) {
            return WriteFile(h, p, n, put, nullptr);
        });
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), out);
}

void attach_console() {
    auto nowhere = [](DWORD which) {
        const HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    const bool out = nowhere(STD_OUTPUT_HANDLE), err = nowhere(STD_ERROR_HANDLE);
    if (!out && !err) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started without one (Explorer)
    FILE* reopened = nullptr;
    if (out) freopen_s(&reopened, "CONOUT$", "w", stdout);
    if (err) freopen_s(&reopened, "CONOUT$", "w", stderr);
}

// ---- processes -------------------------------------------------------------------------------

void spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                    const Environment& env) {
    if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument list");

    std::wstring command_line = widen(join_windows_command_line(argv));
    const std::wstring program = sys_path(path_from_utf8(argv[0]));
    const std::wstring folder = sys_path(cwd);

    // Windows wants the block sorted by name, without regard to case.
    std::vector<std::wstring> lines;
    lines.reserve(env.size());
    for (const auto& [name, value] : env)
        lines.push_back(widen(name) + L"=" + widen(value));
    std::sort(lines.begin(), lines.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = a.substr(0, a.find(L'=')), nb = b.substr(0, b.find(L'='));
        const int c = CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                           static_cast<int>(nb.size()), TRUE);
        return c == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& line : lines) {
        block += line;
        block += L'\0';
    }
    block += L'\0';
    if (lines.empty()) block += L'\0';

    // The child's standard input, output and error are the null device, and that one handle is
    // the only one it inherits: nothing of the launcher's (a pipe a caller reads, a log file)
    // stays open in the game.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HandleGuard null_device{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                        0, nullptr)};
    if (null_device.h == INVALID_HANDLE_VALUE) throw_last_error("NUL");

    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        throw_last_error("InitializeProcThreadAttributeList");
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~ListGuard() { DeleteProcThreadAttributeList(l); }
    } list_guard{list};
    HANDLE inherited[] = {null_device.h};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        throw_last_error("UpdateProcThreadAttribute");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_device.h;
    si.StartupInfo.hStdOutput = null_device.h;
    si.StartupInfo.hStdError = null_device.h;
    si.lpAttributeList = list;

    // CREATE_NO_WINDOW rather than DETACHED_PROCESS: a console program (a console build of the
    // game client, the successor launcher) still gets a console of its own, hidden, so console
    // calls keep working in it; yet it shares nothing with the launcher's console, so closing
    // that window or pressing Ctrl+C there does not end the game. A windowed program ignores
    // the flag.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        block.data(), folder.c_str(), &si.StartupInfo, &pi)) {
        const DWORD err = GetLastError();
        // A working folder that does not exist fails as ERROR_DIRECTORY; name the folder then.
        throw_windows(err, err == ERROR_DIRECTORY ? quote_path(cwd) : quote_path(argv[0]));
    }
    // Neither waited for nor watched.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

Environment current_environment() {
    Environment env;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1)
        detail::add_variable(env, narrow(p));
    FreeEnvironmentStringsW(block);
    return env;
}

fs::path local_state_folder() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !local[0]) return {};
    return fs::path(local);
}

void show_in_file_manager(const fs::path& file) {
    // Explorer reads "/select," and the path as one token of its own; the path is quoted the
    // way every Windows program reads its command line back (it may hold blanks, never '"').
    const std::wstring parameters =
        L"/select," + widen(join_windows_command_line({utf8_of(file.lexically_normal())}));
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", L"explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL));
    // Values of 32 and below are failures, and the thread's last error tells which.
    if (result <= 32) throw_last_error("explorer.exe");
}

fs::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw_last_error("GetModuleFileNameW");
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);  // truncated: a long path
    }
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
        buf = L"\\\\" + buf.substr(8);
    else if (buf.rfind(L"\\\\?\\", 0) == 0)
        buf = buf.substr(4);
    return fs::path(buf);
}

// ---- one launcher per client folder ------------------------------------------------------------

namespace {
// The locks this process holds, by mutex name: a mutex lets the thread that owns it take it
// again, where a second claim in the same process must fail as it does on POSIX.
std::mutex g_locks_mutex;
std::map<NativeHandle, std::wstring> g_locks_held;
}  // namespace

FolderLock::~FolderLock() {
    {
        std::lock_guard lock(g_locks_mutex);
        g_locks_held.erase(handle_);
    }
    ReleaseMutex(as_handle(handle_));
    CloseHandle(as_handle(handle_));
}

std::unique_ptr<FolderLock> FolderLock::try_lock(const fs::path& folder) {
    // The folder's final path (links, short names and letter case resolved) names the mutex,
    // so that every spelling of one folder meets the same lock.
    HandleGuard dir{CreateFileW(sys_path(folder).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (dir.h == INVALID_HANDLE_VALUE) throw_for(folder);
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(dir.h, final_path.data(),
                                                  static_cast<DWORD>(final_path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) throw_for(folder);
        if (n < final_path.size()) {
            final_path.resize(n);
            break;
        }
        final_path.resize(n + 1);
    }
    const std::string key = normalize_for_compare(narrow(final_path));
    const std::wstring name = L"Local\\VeskLauncher-" + widen(sha256_hex(key));

    std::lock_guard lock(g_locks_mutex);
    for (const auto& [handle, held] : g_locks_held)
        if (held == name) return nullptr;
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) throw_for(folder);
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its owner ended without releasing it: ours now
            g_locks_held.emplace(as_native(mutex), name);
            return std::unique_ptr<FolderLock>(new FolderLock(as_native(mutex)));
        case WAIT_TIMEOUT:
            CloseHandle(mutex);
            return nullptr;
        default: {
            const DWORD err = GetLastError();
            CloseHandle(mutex);
            throw_windows(err, quote_path(folder));
        }
    }
}

// ---- files -----------------------------------------------------------------------------------

FileStatus file_status(const fs::path& path) {
    return status_of(sys_path(path), path);
}

EntryKind entry_kind(const fs::path& path) {
    const DWORD attrs = attributes_of(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (missing_error(err)) return EntryKind::missing;
        throw_windows(err, quote_path(path));
    }
    // Symbolic links, junctions, mount points: never followed below the client folder.
    if (is_link(sys_path(path), attrs)) return EntryKind::link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::file;
}

bool entry_exists(const fs::path& path) noexcept {
    try {
        return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
    } catch (...) {
        return false;
    }
}

Folder::Folder(const fs::path& path) : path_(path) {
    const HANDLE h = CreateFileW(sys_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_for(path);
    handle_ = as_native(h);
}

Folder::~Folder() {
    CloseHandle(as_handle(handle_));
}

FileStatus Folder::file_status(const std::string& rel) const {
    std::wstring w = sys_path(path_);
    if (!w.empty() && w.back() != L'\\') w += L'\\';
    std::wstring tail = widen(rel);
    std::replace(tail.begin(), tail.end(), L'/', L'\\');
    w += tail;
    return status_of(w, path_ / fs::path(tail));
}

InputFile::InputFile(const fs::path& path, Open how) : path_(path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and refused below.
    const DWORD flags =
        FILE_FLAG_SEQUENTIAL_SCAN | (how == Open::regular_only ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE h = CreateFileW(sys_path(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_for(path);
    handle_ = as_native(h);
    if (how == Open::regular_only && !regular_size()) {
        CloseHandle(h);
        throw_errc(std::errc::invalid_argument, path);
    }
}

std::optional<std::int64_t> InputFile::regular_size() const {
    const HANDLE h = as_handle(handle_);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    if (GetFileType(h) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
        ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && link_tag(tag.ReparseTag)) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return std::nullopt;
    return static_cast<std::int64_t>(standard.EndOfFile.QuadPart);
}

InputFile::~InputFile() {
    CloseHandle(as_handle(handle_));
}

std::size_t InputFile::read(char* buf, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)),
                  &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw_for(path_);
    }
    return got;
}

void InputFile::seek(std::int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(as_handle(handle_), to, nullptr, FILE_BEGIN)) throw_for(path_);
}

OutputFile::OutputFile(const fs::path& path, Mode mode) : path_(path) {
    const std::wstring w = sys_path(path);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the piece's or a temporary file's
    // name is opened as itself (and refused below), never written through.
    HANDLE h;
    if (mode == Mode::create_new) {
        h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    } else {
        // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND does.
        h = CreateFileW(w.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) throw_for(path);
    FILE_ATTRIBUTE_TAG_INFO info{};
    std::error_code refusal;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
        refusal = windows_error(GetLastError());
    else if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && link_tag(info.ReparseTag))
        refusal = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    else if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        refusal = std::make_error_code(std::errc::invalid_argument);
    if (refusal) {
        CloseHandle(h);
        throw std::system_error(refusal, quote_path(path));
    }
    handle_ = as_native(h);
}

OutputFile::~OutputFile() {
    if (handle_ != 0) CloseHandle(as_handle(handle_));
}

void OutputFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        DWORD put = 0;
        if (!WriteFile(as_handle(handle_), data,
                       static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30)), &put, nullptr))
            throw_for(path_);
        data += put;
        n -= put;
    }
}

void OutputFile::sync() {
    if (!FlushFileBuffers(as_handle(handle_))) throw_for(path_);
}

void OutputFile::close() {
    const HANDLE h = as_handle(handle_);
    handle_ = 0;
    if (h && !CloseHandle(h)) throw_for(path_);
}

void replace_file(const fs::path& from, const fs::path& to) {
    // A target that another process holds open, or a protected one, fails with access denied,
    // a sharing or a lock violation: all three compare equal to std::errc::permission_denied.
    if (!MoveFileExW(sys_path(from).c_str(), sys_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw_last_error(quote_path(from) + " -> " + quote_path(to));
}

void remove_file(const fs::path& path) {
    const std::wstring w = sys_path(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) throw_for(path);
    // A link to a folder (symbolic link or junction) is removed as a folder entry; only the
    // link goes, never what it points to.
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!RemoveDirectoryW(w.c_str())) throw_for(path);
        return;
    }
    // Deleting does not depend on the file's own write permission, as on POSIX.
    if (attrs & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!DeleteFileW(w.c_str())) {
        const DWORD err = GetLastError();
        if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs);
        throw_windows(err, quote_path(path));
    }
}

void prepare_replacement(const fs::path& /*piece*/, const fs::path& dst) {
    // Windows has no run bit to carry over: only the read-only attribute, which would make
    // the rename fail, is cleared. A link in the file's place is left to the rename.
    const std::wstring w = sys_path(dst);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (missing_error(GetLastError())) return;
        throw_for(dst);
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) || is_link(w, attrs)) return;
    if ((attrs & FILE_ATTRIBUTE_READONLY) &&
        !SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
        throw_for(dst);
}

namespace detail {

void make_folder(const fs::path& at) {
    const std::wstring w = sys_path(at);
    if (CreateDirectoryW(w.c_str(), nullptr)) return;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) throw_windows(err, quote_path(at));
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) throw_for(at);
    if (is_link(w, attrs)) throw_errc(std::errc::too_many_symbolic_link_levels, at);
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) throw_errc(std::errc::not_a_directory, at);
}

WayEntry way_entry(const fs::path& at) {
    const std::wstring w = sys_path(at);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return WayEntry::absent;
    return is_link(w, attrs) ? WayEntry::link : WayEntry::other;
}

void remove_if_present(const fs::path& path) {
    try {
        remove_file(path);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
}

std::error_code file_too_large() {
    return std::make_error_code(std::errc::file_too_large);
}

}  // namespace detail

bool disk_failure(const std::error_code& code) {
    if (code.category() == windows_category()) {
        switch (static_cast<DWORD>(code.value())) {
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
            case ERROR_CODE_DISK_QUOTA_EXCEEDED:
            case ERROR_WRITE_PROTECT:
            case ERROR_IO_DEVICE:
            case ERROR_CRC:
            case ERROR_CODE_DEVICE_HARDWARE_ERROR:
            case ERROR_FILE_TOO_LARGE:
                return true;
            default:
                return false;
        }
    }
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return false;
    return code == std::errc::no_space_on_device || code == std::errc::read_only_file_system ||
           code == std::errc::io_error;
}

bool held_failure(const std::error_code& code) {
    if (code.category() != windows_category()) return false;
    switch (static_cast<DWORD>(code.value())) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_ACCESS_DENIED:
            return true;
        default:
            return false;
    }
}

std::optional<std::error_code> held_now(const fs::path& path) {
    const std::wstring w = sys_path(path);
    const DWORD attrs = GetFileAttributesW(w.c_str());
    // A read-only file refuses write and delete access of its own: it cannot be asked this way
    // (its attribute is cleared just before its replacement, whose own retry meets a hold).
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_READONLY) || is_link(w, attrs))
        return std::nullopt;
    // Delete access meets every open that does not share deletion (a scanner's, a backup
    // tool's); write access meets a running program's image, which shares deletion but can be
    // neither replaced nor deleted.
    const DWORD access = DELETE | FILE_WRITE_DATA;
    const HANDLE h =
        CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return std::nullopt;
    }
    const std::error_code code = windows_error(GetLastError());
    // Gone by now, or a failure that the replacement itself will report.
    if (!held_failure(code)) return std::nullopt;
    return code;
}

namespace {

// A function of a system DLL loaded at run time.
template <typename F>
F dll_function(HMODULE dll, const char* name) {
    // Through void*: a FARPROC converts to any function type only that way without a warning.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// The executable of the process `p`, when it is still the process the Restart Manager saw.
fs::path executable_of(const RM_UNIQUE_PROCESS& p) {
    HandleGuard process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.dwProcessId)};
    if (!process.h) return {};
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process.h, &created, &exited, &kernel, &user) ||
        CompareFileTime(&created, &p.ProcessStartTime) != 0)
        return {};
    std::wstring image(32768, L'\0');
    DWORD n = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.h, 0, image.data(), &n)) return {};
    image.resize(n);
    return fs::path(image);
}

}  // namespace

std::vector<Holder> holders_of(const std::vector<fs::path>& paths) {
    if (paths.empty()) return {};
    // Loaded only when a held file must be explained: a start that replaces nothing never
    // loads it.
    const HMODULE rm = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!rm) return {};
    struct Unload {
        HMODULE m;
        ~Unload() { FreeLibrary(m); }
    } unload{rm};
    using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
    using RegisterResources =
        DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
    using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
    using EndSession = DWORD(WINAPI*)(DWORD);
    const auto start = dll_function<StartSession>(rm, "RmStartSession");
    const auto add = dll_function<RegisterResources>(rm, "RmRegisterResources");
    const auto list = dll_function<GetList>(rm, "RmGetList");
    const auto end = dll_function<EndSession>(rm, "RmEndSession");
    if (!start || !add || !list || !end) return {};

    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (start(&session, 0, key) != ERROR_SUCCESS) return {};
    struct End {
        EndSession end;
        DWORD session;
        ~End() { end(session); }
    } end_session{end, session};
    std::vector<std::wstring> names;
    for (const fs::path& p : paths)
        names.push_back(sys_path(p));
    std::vector<LPCWSTR> name_ptrs;
    for (const std::wstring& n : names)
        name_ptrs.push_back(n.c_str());
    if (add(session, static_cast<UINT>(name_ptrs.size()), name_ptrs.data(), 0, nullptr, 0,
            nullptr) != ERROR_SUCCESS)
        return {};

    std::vector<RM_PROCESS_INFO> info;
    UINT needed = 0, count = 0;
    DWORD reasons = 0, result = ERROR_MORE_DATA;
    // The list can grow between the two calls: asked again with the larger count.
    for (int i = 0; i < 4 && result == ERROR_MORE_DATA; ++i) {
        info.resize(needed);
        count = static_cast<UINT>(info.size());
        result = list(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
    }
    if (result != ERROR_SUCCESS) return {};
    info.resize(std::min<std::size_t>(count, info.size()));

    std::vector<Holder> holders;
    for (const RM_PROCESS_INFO& p : info) {
        Holder h{narrow(p.strAppName), executable_of(p.Process)};
        if (h.name.empty() && !h.executable.empty()) h.name = utf8_of(h.executable.filename());
        if (h.name.empty()) continue;
        const bool seen = std::any_of(holders.begin(), holders.end(), [&](const Holder& o) {
            return o.name == h.name && o.executable == h.executable;
        });
        if (!seen) holders.push_back(std::move(h));
    }
    return holders;
}

void return_free_memory() {}

std::uint64_t free_space(const fs::path& path) {
    fs::path p = path;
    ULARGE_INTEGER available;
    while (!GetDiskFreeSpaceExW(sys_path(p).c_str(), &available, nullptr, nullptr)) {
        const DWORD err = GetLastError();
        if (!missing_error(err) || !p.has_relative_path()) throw_windows(err, quote_path(path));
        p = p.parent_path();
    }
    return available.QuadPart;
}

void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& on_file) {
    // FindFirstFileExW reports every entry's attributes, so a reparse point (symbolic link,
    // junction, mount point) is seen as one before anything could enter it.
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path dir = std::move(folders.back());
        folders.pop_back();
        std::wstring pattern = sys_path(dir);
        if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
        pattern += L'*';
        WIN32_FIND_DATAW data;
        const HANDLE find =
            FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) continue;  // cannot be listed: passed over
        struct FindGuard {
            HANDLE h;
            ~FindGuard() { FindClose(h); }
        } guard{find};
        do {
            const std::wstring_view name(data.cFileName);
            if (name == L"." || name == L"..") continue;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                link_tag(data.dwReserved0))
                continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                folders.push_back(dir / std::wstring(name));
            else if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE))
                on_file(dir / std::wstring(name));
        } while (FindNextFileW(find, &data));
    }
}

std::string normalize_for_compare(const std::string& path) {
    std::wstring w = widen(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    if (w.empty()) return {};
    // Letter case as the system folds it, whatever the user's language.
    std::wstring lower(w.size(), L'\0');
    const int n =
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()),
                      lower.data(), static_cast<int>(lower.size()), nullptr, nullptr, 0);
    if (n <= 0) return narrow(w);
    lower.resize(static_cast<std::size_t>(n));
    return narrow(lower);
}

}  // namespace vesk::platform
