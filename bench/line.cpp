#include "bench/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <vector>

namespace vesk::bench {

namespace {

// What the line holds at most beside the rate: one chunk, and small socket buffers on both
// sides, so that neither the server's count of bytes sent nor the client's arrival runs far
// ahead of the rate.
constexpr std::size_t kChunk = 16 * 1024;
constexpr int kSocketBuffer = 32 * 1024;
// Bytes of rate gathered before reading from a server: fewer, larger reads.
constexpr double kLeast = 4096;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void set_buffer(int fd, int option) {
    const int size = kSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) fail("setsockopt");
}

// Each write goes out at once, as a web server's does: Nagle's wait for the peer's delayed
// acknowledgement would hold the last bytes of every answer for some 40 ms.
void no_delay(int fd) {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) fail("setsockopt");
}

void non_blocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// All of `n` bytes to a non-blocking socket (requests: a few hundred bytes).
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN) {
            pollfd f{fd, POLLOUT, 0};
            ::poll(&f, 1, 1000);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

struct Pair {
    int client = -1, server = -1;
    std::vector<char> buf = std::vector<char>(kChunk);
    std::size_t at = 0, len = 0;  // bytes from the server waiting for the client: [at, len)
    bool server_ended = false;
    bool closed = false;
    ~Pair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

}  // namespace

Line::Line(int server_port, double bytes_per_second)
    : server_port_(server_port), rate_(bytes_per_second) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(listen_fd_);
        errno = err;
        fail("listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

Line::~Line() {
    const char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string Line::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void Line::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Pair>> pairs;
    double tokens = 0;
    auto last = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        tokens = std::min(tokens + rate_ * std::chrono::duration<double>(now - last).count(),
                          static_cast<double>(kChunk));
        last = now;

        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        bool waiting_for_rate = false;
        for (const auto& p : pairs) {
            short server_events = 0;
            if (p->len == 0 && !p->server_ended) {
                if (tokens >= kLeast)
                    server_events = POLLIN;
                else
                    waiting_for_rate = true;
            }
            fds.push_back({p->client, static_cast<short>(POLLIN | (p->len > 0 ? POLLOUT : 0)), 0});
            fds.push_back({p->server, server_events, 0});
        }
        // Until enough rate has come, when a server has more to send.
        const int timeout =
            waiting_for_rate
                ? std::max(1, static_cast<int>(std::ceil((kLeast - tokens) / rate_ * 1000)))
                : 1000;
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        const std::size_t polled = pairs.size();
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                auto p = std::make_unique<Pair>();
                p->client = client;
                try {
                    p->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (p->server < 0) fail("socket");
                    set_buffer(p->server, SO_RCVBUF);  // before connecting: the window
                    set_buffer(p->client, SO_SNDBUF);
                    const sockaddr_in a = loopback(server_port_);
                    if (::connect(p->server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
                        fail("connect");
                    no_delay(p->client);
                    no_delay(p->server);
                    non_blocking(p->client);
                    non_blocking(p->server);
                    pairs.push_back(std::move(p));
                } catch (const std::system_error&) {
                    // Not connected: the client sees its connection closed.
                }
            }
        }
        for (std::size_t i = 0; i < polled; ++i) {
            Pair& p = *pairs[i];
            const short client_events = fds[2 + 2 * i].revents;
            const short server_events = fds[3 + 2 * i].revents;
            if (client_events & (POLLIN | POLLHUP | POLLERR)) {
                char request[16 * 1024];
                const ssize_t n = ::recv(p.client, request, sizeof request, 0);
                if (n > 0) {
                    if (!send_all(p.server, request, static_cast<std::size_t>(n))) p.closed = true;
                } else if (n == 0 || errno != EAGAIN) {
                    p.closed = true;  // the client went away: so does its connection upstream
                }
            }
            // (A hang-up is reported whatever was asked: read only into an empty buffer.)
            if (!p.closed && p.len == 0 && (server_events & (POLLIN | POLLHUP | POLLERR))) {
                const auto want = std::min(kChunk, static_cast<std::size_t>(std::max(tokens, 1.0)));
                const ssize_t n = ::recv(p.server, p.buf.data(), want, 0);
                if (n > 0) {
                    p.at = 0;
                    p.len = static_cast<std::size_t>(n);
                    tokens -= static_cast<double>(n);
                } else if (n == 0 || errno != EAGAIN) {
                    p.server_ended = true;
                }
            }
            if (!p.closed && p.len > p.at) {
                const ssize_t w = ::send(p.client, p.buf.data() + p.at, p.len - p.at, MSG_NOSIGNAL);
                if (w > 0) {
                    p.at += static_cast<std::size_t>(w);
                    delivered_ += w;
                } else if (w < 0 && errno != EAGAIN) {
                    p.closed = true;
                }
                if (p.at == p.len) p.at = p.len = 0;
            }
            if (p.server_ended && p.len == 0) p.closed = true;
        }
        std::erase_if(pairs, [](const auto& p) { return p->closed; });
    }
}

}  // namespace vesk::bench
