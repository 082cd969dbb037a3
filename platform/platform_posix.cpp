// POSIX implementation of the platform layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <system_error>

#include "platform/platform.h"

extern char** environ;

namespace vesk::platform {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

std::string quote_path(const fs::path& p) {
    std::string text = "'";
    text += p.string();
    text += '\'';
    return text;
}

// What the detached grandchild reports through the pipe when it cannot start the program.
struct SpawnFailure {
    int step;  // 0: fork, 1: chdir, 2: exec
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

void spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                    const Environment& env) {
    if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument list");

    // Everything the children need is prepared before fork: after it only async-signal-safe
    // calls are allowed.
    std::vector<char*> c_argv;
    for (const auto& a : argv)
        c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    std::vector<std::string> env_lines;
    env_lines.reserve(env.size());
    for (const auto& [k, v] : env)
        env_lines.push_back(k + "=" + v);
    std::vector<char*> c_env;
    for (auto& line : env_lines)
        c_env.push_back(line.data());
    c_env.push_back(nullptr);
    const std::string cwd_text = cwd.string();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw_errno(err, "fork");
    }
    if (pid == 0) {
        // Intermediate child: a new session, then a grandchild that init adopts once we exit.
        ::close(pipe_fds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            SpawnFailure f{0, errno};
            write_all(pipe_fds[1], &f, sizeof f);
            ::_exit(127);
        }
        if (grandchild > 0) ::_exit(0);

        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir(cwd_text.c_str()) != 0) {
            SpawnFailure f{1, errno};
            write_all(pipe_fds[1], &f, sizeof f);
            ::_exit(127);
        }
        cloexec_from_3();
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        SpawnFailure f{2, errno};
        write_all(pipe_fds[1], &f, sizeof f);
        ::_exit(127);
    }

    ::close(pipe_fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SpawnFailure failure{};
    size_t got = 0;
    while (got < sizeof failure) {
        ssize_t n =
            ::read(pipe_fds[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(pipe_fds[0]);
    if (got == sizeof failure) {
        if (failure.step == 1) throw_errno(failure.err, quote_path(cwd));
        if (failure.step == 2) throw_errno(failure.err, quote_path(argv[0]));
        throw_errno(failure.err, "fork");
    }
}

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view line(*e);
        auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return env;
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

Folder::Folder(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw_errno(errno, quote_path(path));
}

Folder::~Folder() {
    ::close(fd_);
}

FileStatus Folder::file_status(const char* rel) const {
    struct stat st;
    if (::fstatat(fd_, rel, &st, 0) != 0) throw_errno(errno, quote_path(path_ / rel));
    return status_of(st);
}

bool entry_exists(const fs::path& path) noexcept {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

InputFile::InputFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_errno(errno, quote_path(path));
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() {
    ::close(fd_);
}

std::size_t InputFile::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw_errno(errno, quote_path(path_));
    }
}

OutputFile::OutputFile(const fs::path& path, Mode mode) : path_(path) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) throw_errno(errno, quote_path(path));
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write(const char* data, std::size_t n) {
    // At most 256 KiB per call: a 1 MiB download chunk written in one call cost the kernel
    // several times more copying into fresh page cache than the same bytes in four calls.
    constexpr std::size_t kMaxWrite = 256 * 1024;
    while (n > 0) {
        ssize_t put = ::write(fd_, data, std::min(n, kMaxWrite));
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, quote_path(path_));
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

void OutputFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw_errno(errno, quote_path(path_));
}

std::string read_file(const fs::path& path) {
    InputFile in(path);
    std::string content;
    char buf[64 * 1024];
    while (std::size_t n = in.read(buf, sizeof buf))
        content.append(buf, n);
    return content;
}

void write_file(const fs::path& path, std::string_view content) {
    OutputFile out(path, OutputFile::Mode::truncate);
    out.write(content.data(), content.size());
    out.close();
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace

void prepare_replacement(const fs::path& piece, const fs::path& dst) {
    struct stat st;
    if (::stat(dst.c_str(), &st) == 0) {
        mode_t mode = (st.st_mode & 07777) | S_IWUSR;
        if ((st.st_mode & S_IWUSR) == 0 && ::chmod(dst.c_str(), mode) != 0)
            throw_errno(errno, quote_path(dst));
        if (::chmod(piece.c_str(), mode) != 0) throw_errno(errno, quote_path(piece));
        return;
    }
    if (errno != ENOENT) throw_errno(errno, quote_path(dst));
    if (!holds_program(piece)) return;
    if (::stat(piece.c_str(), &st) != 0) throw_errno(errno, quote_path(piece));
    // Run bits wherever the piece is readable: what the umask allowed for reading.
    mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2);
    if (::chmod(piece.c_str(), mode) != 0) throw_errno(errno, quote_path(piece));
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
