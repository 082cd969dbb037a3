/*
 * Starts programs in process groups of their own with an adjusted environment, and gives tests
 * temporary folders and small file helpers. start() does the fork and exec for both run_process(),
 * which collects the output through pipes until both close, and ChildProcess, which sends it to a
 * file and leaves the timing to the caller. After a child is reaped, reaped_ keeps ChildProcess
 * from signalling or waiting for its number again.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace vesk::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> build_env(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string line = *e;
        auto eq = line.find('=');
        // The first "=" ends the name, so "A=b=c" is the variable A with the value "b=c".
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        // An optional without a value removes the variable, while one that holds an empty string
        // sets it to empty.
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> lines;
    for (const auto& [k, v] : env)
        lines.push_back(k + "=" + v);
    return lines;
}

// Forks and execs; stdout/stderr go to the given descriptors. Throws when exec fails.
pid_t start(const std::vector<std::string>& argv, const ProcessOptions& options, int out_fd,
            int err_fd) {
    // Built before the fork, so that the child does not allocate; c_argv and c_env point into
    // strings that must outlive execve.
    std::vector<std::string> env_lines = build_env(options);
    std::vector<char*> c_argv, c_env;
    for (const auto& a : argv)
        c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    for (auto& l : env_lines)
        c_env.push_back(l.data());
    c_env.push_back(nullptr);
    const std::string cwd = options.cwd.string();

    // Tells a failed exec from a good one. A successful exec closes the child's write end, and the
    // parent reads end of file; a failed chdir or exec sends its errno instead.
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid == 0) {
        setpgid(0, 0);  // its own group, so a kill reaches what it starts too
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!write(errpipe[1], &e, sizeof e);
            _exit(127);
        }
        // execve does not search PATH, so argv[0] must be a path; a relative one counts from the
        // new working directory.
        execve(c_argv[0], c_argv.data(), c_env.data());
        int e = errno;
        (void)!write(errpipe[1], &e, sizeof e);
        _exit(127);
    }
    // The parent's own write end must go first, or the read below would never meet end of file.
    close(errpipe[1]);
    int e = 0;
    ssize_t n = read(errpipe[0], &e, sizeof e);
    close(errpipe[0]);
    if (n == sizeof e) {
        // The child has given up and is exiting; this reaps it before the throw.
        waitpid(pid, nullptr, 0);
        throw std::system_error(e, std::system_category(), "exec " + argv[0]);
    }
    return pid;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");
    pid_t pid = start(argv, options, out_pipe[1], err_pipe[1]);
    // While the parent held these write ends, the pipes could not reach end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    // Both pipes are read together, so the program cannot block on a full one. The loop lasts
    // until every holder has closed them, including processes the program started; the time-out
    // kills the group.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        // Waits for what is left, at most a second: 300 ms left gives 300, 120000 gives 1000.
        // After the kill `left` is no longer used, as it would be negative.
        int r =
            poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, n);
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe keeps its place in the array.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                           const fs::path& out_file) {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), out_file.string());
    try {
        pid_ = start(argv, options, fd, fd);
    } catch (...) {
        close(fd);
        throw;
    }
    // The child has its own copies of the descriptor, so its output goes on after this close.
    close(fd);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        wait();
    }
}

void ChildProcess::kill(int signal) {
    // Reaches the child alone, whereas the destructor kills its whole group.
    if (!reaped_) ::kill(pid_, signal);
}

int ChildProcess::wait() {
    if (!reaped_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ChildProcess::running() {
    if (reaped_) return false;
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    // This call has taken the exit status, so it is kept in status_ for a later wait().
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so it needs a writable string. An unset or empty
    // TMPDIR means /tmp.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(templ.data())) throw std::system_error(errno, std::system_category(), "mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    // Errors go into `ec` and are dropped, because a destructor must not throw.
    std::error_code ec;
    // Make read-only leftovers of a test removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The file may have appeared during the last sleep, so it is looked for once more.
    return fs::exists(path);
}

bool running_under_wine() {
    return false;
}

}  // namespace vesk::testing
