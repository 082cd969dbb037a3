/*
 * Runs nginx as a child process on a configuration generated into a temporary folder, and reads
 * its requests back from the access log there. Both constructors end in start(), which tries free
 * ports until start_on() has a server that has shown itself to be its own child. The destructor
 * goes through stop(), which ends and reaps that child before the temporary folder, a member, is
 * removed. pid_ is above zero only while there is a child to reap.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vesk::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* NGINX = "/usr/sbin/nginx";
// Another process may take the free port between our probe and nginx's bind: try again then.
constexpr int kPortTries = 5;
// Generous: the machine is shared and may be loaded (sanitizer builds run beside us).
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);

// A file that cannot be opened reads as empty, because the pid file and the logs are polled before
// nginx has created them.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A path as a quoted nginx configuration string.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        // A quote or a backslash would end or alter the configuration string, so each gets a
        // backslash before it: a"b becomes "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Binds to port 0 so that the system picks a port, reads the number back with getsockname and
// closes the socket, since nginx must bind the port itself.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        close(fd);
        throw std::system_error(e, std::system_category(), "bind 127.0.0.1:0");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// A completed TCP connection is enough; no HTTP request is sent that a test would later count.
bool port_answers(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// As root, nginx would hand its work to "nobody", who cannot read the tests' private folders.
std::string user_directive() {
    // Without root the process cannot change its user, so the directive is left out.
    if (geteuid() != 0) return {};
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (!pw || !gr) return "user root root;\n";
    return std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
}

// upstream_port chooses the kind of server: 0 serves `root` as static files, with the rate limit
// if there is one; another value passes everything on to that port and leaves `root` unused.
std::string config(const fs::path& prefix, const fs::path& root, const std::string& limit_rate,
                   int upstream_port, int port) {
    // One process, no master: nothing outlives it, and a parent-death signal reaches all of it.
    std::string c = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    c += user_directive();
    c += "pid " + quoted(prefix / "nginx.pid") + ";\n";
    c += "error_log " + quoted(prefix / "error.log") + " info;\n";
    c += "events { worker_connections 256; }\n";
    c += "http {\n";
    c += "    default_type application/octet-stream;\n";
    c += "    sendfile on;\n";
    c += "    gzip off;\n";
    c += "    server_tokens off;\n";
    // Tabs separate the fields because the request line and the user agent contain spaces.
    // parse_line() reads the six fields by position, so the order must match there. The doubled
    // backslash leaves \t in the file, which nginx turns into a tab.
    c += "    log_format vesk '$request\\t$status\\t$body_bytes_sent\\t$http_range\\t"
         "$http_user_agent\\t$http_cache_control';\n";
    c += "    access_log " + quoted(prefix / "access.log") + " vesk;\n";
    // Keeps nginx off its built-in folders, which an ordinary user may not be able to write. nginx
    // creates each of these but not their parent "temp", which start() makes.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c += std::string("    ") + kind + "_temp_path " + quoted(prefix / "temp" / kind) + ";\n";
    c += "    server {\n";
    // With a rate limit, a small send buffer keeps nginx from pushing megabytes in one burst
    // into loopback's large default buffers before the limit takes hold.
    c += "        listen 127.0.0.1:" + std::to_string(port) +
         (limit_rate.empty() ? "" : " sndbuf=64k") + ";\n";
    c += "        server_name localhost;\n";
    if (upstream_port != 0) {
        // 0 switches off nginx's limit on the size of a request body.
        c += "        client_max_body_size 0;\n";
        c += "        location / {\n";
        c += "            proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) + ";\n";
        c += "            proxy_request_buffering off;\n";
        c += "            proxy_buffering off;\n";
        c += "            proxy_http_version 1.1;\n";
        c += "        }\n";
    } else {
        c += "        root " + quoted(root) + ";\n";
        if (!limit_rate.empty()) c += "        limit_rate " + limit_rate + ";\n";
        c += "        location / { }\n";
    }
    c += "    }\n";
    c += "}\n";
    return c;
}

// Keeps empty parts, so that positions hold: "a,,b" split at commas gives "a", "" and "b", and an
// empty line gives one empty part.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(sep, start);
        // After the last separator `end` is npos, and npos minus `start` is at least the length of
        // the rest, so substr takes everything that remains.
        parts.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

AccessLogLine parse_line(const std::string& raw) {
    AccessLogLine line;
    line.raw = raw;
    const std::vector<std::string> f = split(raw, '\t');
    // nginx logs a missing value as "-". That and a position past the end of a short line both
    // become empty text.
    auto field = [&](std::size_t i) { return i < f.size() && f[i] != "-" ? f[i] : std::string(); };
    // "GET /version.json?t=1 HTTP/1.1" gives the method, the target and the protocol, of which the
    // last is not kept.
    const std::vector<std::string> request = split(field(0), ' ');
    if (!request.empty()) line.method = request[0];
    if (request.size() > 1) line.target = request[1];
    try {
        line.status = std::stoi(field(1));
        line.body_bytes = std::stoll(field(2));
    } catch (const std::exception&) {
        // An unfinished line: left at zero.
    }
    line.range = field(3);
    line.user_agent = field(4);
    line.cache_control = field(5);
    return line;
}

}  // namespace

Nginx::Nginx(fs::path root, std::string limit_rate)
    : root_(fs::absolute(std::move(root))), limit_rate_(std::move(limit_rate)) {
    // The rate goes into the configuration unquoted, where a space or a semicolon would change the
    // directive, so only letters and digits pass, as in "4m". An empty rate passes too and means
    // no limit. The check comes before start(), so a bad value launches nothing.
    for (char c : limit_rate_)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            throw std::invalid_argument("nginx limit_rate: " + limit_rate_);
    start();
}

// root_ and limit_rate_ stay empty here; the non-zero port makes config() write the proxy server.
Nginx::Nginx(ProxyTo upstream) : upstream_port_(upstream.port) {
    start();
}

void Nginx::start() {
    fs::create_directories(prefix_.path() / "temp");
    // Only a taken port makes start_on() return false and leads to another try with a new port;
    // its other failures throw and end the loop at once.
    for (int attempt = 0; attempt < kPortTries; ++attempt)
        if (start_on(free_port())) return;
    throw std::runtime_error("nginx found no free port; its error log:\n" + error_log());
}

Nginx::~Nginx() {
    stop();
}

bool Nginx::start_on(int port) {
    const fs::path conf = prefix_.path() / "nginx.conf";
    {
        std::ofstream out(conf, std::ios::binary | std::ios::trunc);
        out << config(prefix_.path(), root_, limit_rate_, upstream_port_, port);
        if (!out) throw std::runtime_error("cannot write " + conf.string());
    }
    // Leftovers of an earlier attempt: the readiness check below must see a pid file written by
    // this child, and the error log must begin with this attempt.
    fs::remove(prefix_.path() / "nginx.pid");
    fs::remove(prefix_.path() / "error.log");

    // Everything the child needs is made before fork: a multithreaded parent's child may only
    // call async-signal-safe functions until it execs.
    const std::string prefix_arg = prefix_.path().string() + "/";
    const std::string conf_arg = conf.string();
    const std::string error_arg = (prefix_.path() / "error.log").string();
    // These pointers lead into the strings above, which therefore have to stay alive until execv.
    std::vector<const char*> argv{
        NGINX, "-p", prefix_arg.c_str(), "-c", conf_arg.c_str(), "-e", error_arg.c_str(), nullptr};
    const int out_fd = open((prefix_.path() / "nginx.out").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || null_fd < 0) {
        const int e = errno;
        if (out_fd >= 0) close(out_fd);
        if (null_fd >= 0) close(null_fd);
        throw std::system_error(e, std::system_category(), "open");
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets stop() kill the whole group through the negative pid.
        setpgid(0, 0);
        // A test process that dies without its destructors (a crash, a sanitizer abort) takes
        // nginx with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come. The child then
        // already has another parent, which this comparison shows, and it ends itself.
        if (getppid() != parent) _exit(127);
        // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in
        // nginx while the original descriptors close.
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execv(NGINX, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    const int fork_errno = errno;
    close(out_fd);
    close(null_fd);
    if (pid < 0) throw std::system_error(fork_errno, std::system_category(), "fork");
    // Set before the wait, because the time-out path below calls stop(), which works on pid_.
    pid_ = pid;
    port_ = port;

    // Ours once the port answers and nginx has written its pid file: it writes that file
    // only after it has bound the port, so a stranger on the port cannot pass for it.
    const std::string own_pid = std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so its number may be given to another process; stop()
            // must not signal it.
            pid_ = -1;
            const std::string log = error_log() + read_all(prefix_.path() / "nginx.out");
            if (log.find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("nginx ended at start-up; its error log:\n" + log);
        }
        std::string pid_text = read_all(prefix_.path() / "nginx.pid");
        while (!pid_text.empty() && (pid_text.back() == '\n' || pid_text.back() == ' '))
            pid_text.pop_back();
        // The pid file holds the number and a newline, trimmed above: "4321\n" matches the child
        // 4321. Both conditions are needed, since the port alone could be answered by a stranger.
        if (pid_text == own_pid && port_answers(port)) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            // An exception that leaves a constructor does not run the destructor, so the child has
            // to be stopped here.
            stop();
            throw std::runtime_error("nginx did not answer on port " + std::to_string(port) +
                                     "; its error log:\n" + error_log());
        }
        std::this_thread::sleep_for(kPoll);
    }
}

void Nginx::stop() {
    if (pid_ <= 0) return;
    // Fast shutdown; then, if nginx does not end, the hard way.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // 0 means that nginx still runs. An error other than an interruption means that there is
        // no child left to wait for.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid_, SIGKILL);
            // SIGKILL cannot be ignored, so this wait has no time limit; it is only repeated when
            // a signal interrupts it.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    pid_ = -1;
}

std::string Nginx::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<AccessLogLine> Nginx::access_log_lines() const {
    std::vector<AccessLogLine> lines;
    std::istringstream in(read_all(prefix_.path() / "access.log"));
    for (std::string raw; std::getline(in, raw);)
        if (!raw.empty()) lines.push_back(parse_line(raw));
    return lines;
}

std::vector<AccessLogLine> Nginx::wait_for_requests(std::size_t count,
                                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<AccessLogLine> lines = access_log_lines();
        // A time-out is no error here: the caller gets the shorter list and has to check its size.
        // The log is read before the clock, so even a zero time-out gives one reading.
        if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(kPoll);
    }
}

std::string Nginx::error_log() const {
    return read_all(prefix_.path() / "error.log");
}

}  // namespace vesk::testing
