// POSIX implementation of the platform layer.
#include <fcntl.h>
#include <signal.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <optional>
#include <system_error>

#include "platform/platform.h"
#include "platform/platform_backend.h"

extern char** environ;

namespace vesk::platform {

using detail::quote_path;

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

// What the detached grandchild reports through the pipe when it cannot start the program.
struct SpawnFailure {
    int step;  // 0: fork, 1: chdir, 2: exec, 3: the null device
    int err;
};

void write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Marks every descriptor from 3 up close-on-exec, so the program inherits only 0, 1 and 2.
void cloexec_from_3() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

fs::path path_from_utf8(std::string_view utf8) {
    return fs::path(utf8);
}

std::string utf8_of(const fs::path& path) {
    return path.native();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void write_text(std::FILE* out, std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), out);
}

void attach_console() {}  // a POSIX program has the terminal it was started from

namespace {

// argv and the environment as the NULL-ended arrays execve takes, made before fork: after it
// only async-signal-safe calls are allowed.
struct ExecArguments {
    std::vector<char*> argv;
    std::vector<std::string> env_lines;
    std::vector<char*> env;

    ExecArguments(const std::vector<std::string>& args, const Environment& environment) {
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        env_lines.reserve(environment.size());
        for (const auto& [k, v] : environment)
            env_lines.push_back(k + "=" + v);
        for (auto& line : env_lines)
            env.push_back(line.data());
        env.push_back(nullptr);
    }
};

// The pipe through which the grandchild reports a failure to start. Its descriptors lie above 2,
// so that they survive the child's rewiring of descriptors 0 to 2 (they may have been closed in
// this process, and the pipe then got one of their numbers).
void report_pipe(int (&pipe_fds)[2]) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    for (int& fd : pipe_fds) {
        if (fd > 2) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(fd);
        if (moved < 0) {
            ::close(pipe_fds[0] == fd ? pipe_fds[1] : pipe_fds[0]);
            throw_errno(err, "pipe");
        }
        fd = moved;
    }
}

[[noreturn]] void report_and_exit(int report_fd, int step) {
    SpawnFailure f{step, errno};
    write_all(report_fd, &f, sizeof f);
    ::_exit(127);
}

// The intermediate child, after fork: a new session, then a grandchild that init adopts once this
// one exits, which runs the program. Async-signal-safe calls only.
[[noreturn]] void run_detached_child(const ExecArguments& exec, const char* cwd, int report_fd) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(report_fd, 0);
    if (grandchild > 0) ::_exit(0);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(cwd) != 0) report_and_exit(report_fd, 1);
    // Nothing of the launcher's: a program that captures the launcher's output must not wait
    // for the game (or a successor) to end.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) report_and_exit(report_fd, 3);
    for (int fd = 0; fd < 3; ++fd)
        if (null_fd != fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
    cloexec_from_3();
    ::execve(exec.argv[0], exec.argv.data(), exec.env.data());
    report_and_exit(report_fd, 2);
}

// What the grandchild reported, read to the end of the pipe (closed by the program's exec);
// nothing when it started.
std::optional<SpawnFailure> read_spawn_failure(int report_fd) {
    SpawnFailure failure{};
    size_t got = 0;
    while (got < sizeof failure) {
        ssize_t n =
            ::read(report_fd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof failure) return failure;
    return std::nullopt;
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                    const Environment& env) {
    if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument list");
    const ExecArguments exec(argv, env);
    const std::string cwd_text = cwd.native();
    int pipe_fds[2];
    report_pipe(pipe_fds);

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw_errno(err, "fork");
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        run_detached_child(exec, cwd_text.c_str(), pipe_fds[1]);
    }

    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::optional<SpawnFailure> failure = read_spawn_failure(pipe_fds[0]);
    ::close(pipe_fds[0]);
    if (!failure) return;
    if (failure->step == 1) throw_errno(failure->err, quote_path(cwd));
    if (failure->step == 2) throw_errno(failure->err, quote_path(argv[0]));
    if (failure->step == 3) throw_errno(failure->err, "/dev/null");
    throw_errno(failure->err, "fork");
}

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e)
        detail::add_variable(env, *e);
    return env;
}

fs::path local_state_folder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return fs::path(state);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / ".local" / "state";
    return {};
}

void show_in_file_manager(const fs::path& file) {
    // xdg-open takes a folder or a file, not a selection: the folder is what lets the player
    // pick the file out.
    const char* search = std::getenv("PATH");
    std::string paths = search && search[0] ? search : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= paths.size();) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        const fs::path dir = paths.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || !dir.is_absolute()) continue;
        const fs::path program = dir / "xdg-open";
        if (::access(program.c_str(), X_OK) != 0) continue;
        const fs::path folder = file.parent_path();
        spawn_detached({program.string(), folder.string()}, folder, current_environment());
        return;
    }
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "xdg-open");
}

fs::path executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "/proc/self/exe");
    return p;
}

namespace {
FileStatus status_of(const struct stat& st) {
    return FileStatus{
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

FileStatus file_status(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_errno(errno, quote_path(path));
    return status_of(st);
}

EntryKind entry_kind(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
        throw_errno(errno, quote_path(path));
    }
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

bool entry_exists(const fs::path& path) noexcept {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

FolderLock::~FolderLock() {
    ::close(static_cast<int>(handle_));  // releases the lock
}

std::unique_ptr<FolderLock> FolderLock::try_lock(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, quote_path(folder));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw_errno(err, quote_path(folder));
    }
    return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

Folder::Folder(const fs::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, quote_path(path));
    handle_ = fd;
}

Folder::~Folder() {
    ::close(static_cast<int>(handle_));
}

FileStatus Folder::file_status(const std::string& rel) const {
    struct stat st;
    if (::fstatat(static_cast<int>(handle_), rel.c_str(), &st, 0) != 0)
        throw_errno(errno, quote_path(path_ / rel));
    return status_of(st);
}

InputFile::InputFile(const fs::path& path, Open how) : path_(path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
    const int flags =
        O_RDONLY | O_CLOEXEC | (how == Open::regular_only ? O_NOFOLLOW | O_NONBLOCK : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) throw_errno(errno, quote_path(path));
    handle_ = fd;
    if (how == Open::regular_only) {
        struct stat st;
        const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
        if (err != 0) {
            ::close(fd);
            throw_errno(err, quote_path(path) + " (not a regular file)");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::optional<std::int64_t> InputFile::regular_size() const {
    struct stat st;
    if (::fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

InputFile::~InputFile() {
    ::close(static_cast<int>(handle_));
}

std::size_t InputFile::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_errno(errno, quote_path(path_));
    }
}

void InputFile::seek(std::int64_t offset) {
    if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw_errno(errno, quote_path(path_));
}

OutputFile::OutputFile(const fs::path& path, Mode mode) : path_(path) {
    // O_NOFOLLOW: a link planted under the piece's or a temporary file's name is refused
    // (ELOOP), never written through.
    const int flags =
        O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::append ? O_APPEND : O_CREAT | O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) throw_errno(errno, quote_path(path));
    struct stat st;
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        ::close(fd);
        throw_errno(err, quote_path(path));
    }
    handle_ = fd;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void OutputFile::write(const char* data, std::size_t n) {
    // At most 256 KiB per call: a 1 MiB download chunk written in one call cost the kernel
    // several times more copying into fresh page cache than the same bytes in four calls.
    constexpr std::size_t kMaxWrite = 256 * 1024;
    while (n > 0) {
        ssize_t put = ::write(static_cast<int>(handle_), data, std::min(n, kMaxWrite));
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, quote_path(path_));
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

void OutputFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) throw_errno(errno, quote_path(path_));
}

void OutputFile::close() {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw_errno(errno, quote_path(path_));
}

void replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        // EPERM is how some file systems refuse a protected target; it means the same here.
        if (err == EPERM) err = EACCES;
        throw_errno(err, quote_path(from) + " -> " + quote_path(to));
    }
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) throw_errno(errno, quote_path(path));
}

namespace {

bool holds_program(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char head[4] = {};
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n >= 4 && std::memcmp(head,
                              "\x7f"
                              "ELF",
                              4) == 0)
        return true;
    return n >= 2 && head[0] == '#' && head[1] == '!';
}

// chmod on the entry itself: a link that took a file's place is never followed.
void set_mode(const fs::path& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        throw_errno(errno, quote_path(path));
}

}  // namespace

void prepare_replacement(const fs::path& piece, const fs::path& dst) {
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            mode_t mode = (st.st_mode & 07777) | S_IWUSR;
            if ((st.st_mode & S_IWUSR) == 0) set_mode(dst, mode);
            set_mode(piece, mode);
            return;
        }
        // A link or another entry in the file's place is replaced by the rename as it is.
    } else if (errno != ENOENT) {
        throw_errno(errno, quote_path(dst));
    }
    if (!holds_program(piece)) return;
    if (::lstat(piece.c_str(), &st) != 0) throw_errno(errno, quote_path(piece));
    // Run bits wherever the piece is readable: what the umask allowed for reading.
    set_mode(piece, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
}

namespace detail {

void make_folder(const fs::path& at) {
    if (::mkdir(at.c_str(), 0777) == 0) return;
    if (errno != EEXIST) throw_errno(errno, quote_path(at));
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) throw_errno(errno, quote_path(at));
    if (S_ISLNK(st.st_mode)) throw_errno(ELOOP, quote_path(at));
    if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, quote_path(at));
}

WayEntry way_entry(const fs::path& at) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return WayEntry::absent;
    return S_ISLNK(st.st_mode) ? WayEntry::link : WayEntry::other;
}

void remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(errno, quote_path(path));
}

std::error_code file_too_large() {
    return {EFBIG, std::system_category()};
}

}  // namespace detail

bool disk_failure(const std::error_code& code) {
    if (code.category() != std::system_category() && code.category() != std::generic_category())
        return false;
    switch (code.value()) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EIO:
        case EFBIG:
            return true;
        default:
            return false;
    }
}

bool held_failure(const std::error_code& code) {
    // Nothing holds a file against a rename or a deletion here; only a running program's own
    // file refuses to be opened for writing.
    return (code.category() == std::system_category() ||
            code.category() == std::generic_category()) &&
           code.value() == ETXTBSY;
}

std::optional<std::error_code> held_now(const fs::path&) {
    return std::nullopt;
}

std::vector<Holder> holders_of(const std::vector<fs::path>&) {
    return {};
}

void return_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::uint64_t free_space(const fs::path& path) {
    fs::path p = path;
    struct statvfs sv;
    while (::statvfs(p.c_str(), &sv) != 0) {
        int err = errno;
        if (err != ENOENT || !p.has_relative_path()) throw_errno(err, quote_path(path));
        p = p.parent_path();
    }
    return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
}

void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& on_file) {
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        fs::path dir = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            auto st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st))
                folders.push_back(it->path());
            else if (fs::is_regular_file(st))
                on_file(it->path());
        }
    }
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid bytes
// come back as themselves (as negative values) so they survive unchanged.
long decode_utf8(const std::string& s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -static_cast<long>(s[i++] & 0xff) - 1;
    long cp = len == 1 ? b0 : b0 & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return -static_cast<long>(s[i++] & 0xff) - 1;
        cp = (cp << 6) | (b & 0x3f);
    }
    i += len;
    return cp;
}

void encode_utf8(long cp, std::string& out) {
    if (cp < 0) {
        out += static_cast<char>(-cp - 1);
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

locale_t utf8_locale() {
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

std::string normalize_for_compare(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    locale_t loc = utf8_locale();
    for (size_t i = 0; i < path.size();) {
        long cp = decode_utf8(path, i);
        if (cp == '/')
            cp = '\\';
        else if (cp >= 'A' && cp <= 'Z')
            cp += 'a' - 'A';
        else if (cp >= 0x80 && loc)
            cp = static_cast<long>(::towlower_l(static_cast<wint_t>(cp), loc));
        encode_utf8(cp, out);
    }
    return out;
}

}  // namespace vesk::platform
