/*
 * Forwards test traffic to loopback servers, with an accept thread that gives each client
 * connection a thread of its own. That thread reads one request head, records its request line,
 * connects to the target and then copies bytes both ways until one side ends. The threads share
 * the recorded lines under a mutex, and a stop pipe that every poll watches. Destruction writes
 * one byte to that pipe and joins the threads before the descriptors they use are closed.
 */
#include "tests/support/test_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vesk::testing {

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

// send may take only part of the data, so this loops until all is gone; size 0 succeeds without a
// call, which suits an empty rest after a CONNECT head. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connection to `host`:`port`, which must be this machine; -1 when it cannot be made.
int connect_loopback(const std::string& host, int port) {
    // Names are compared as text and never resolved, so the alias needs no DNS entry.
    if (host != "127.0.0.1" && host != "localhost" && host != TestProxy::kLoopbackAlias) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "host:port" split; false when it is not of that form.
bool split_authority(const std::string& authority, std::string& host, int& port) {
    const auto colon = authority.rfind(':');
    // "localhost:8080" gives "localhost" and 8080; a missing colon or nothing after it is refused
    // here, and stoi throws on text that does not start with a number.
    if (colon == std::string::npos || colon + 1 == authority.size()) return false;
    host = authority.substr(0, colon);
    try {
        port = std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
        return false;
    }
    return port > 0 && port < 65536;
}

}  // namespace

struct TestProxy::Impl {
    int listen_fd = -1;
    // The byte written at stop is never read, so the read end stays readable and wakes every
    // thread that polls it, now or later.
    int stop_pipe[2] = {-1, -1};
    int port = 0;
    std::thread acceptor;
    // Guards lines, and the appends to connections.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    // Finished threads stay here too, until the destructor joins them.
    std::vector<std::thread> connections;

    Impl() {
        if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw_errno("pipe2");
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) throw_errno("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, so the system picks a free one and getsockname reads it
        // back.
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd, 64) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw_errno("proxy listen");
        port = ntohs(addr.sin_port);
        // Started last, because the thread uses listen_fd and the stop pipe at once.
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &c, 1);
        // The acceptor goes first: once it has ended nothing appends to connections, so the loop
        // below needs no lock. Holding the mutex there could deadlock, since serve takes it to
        // record its line.
        if (acceptor.joinable()) acceptor.join();
        for (std::thread& t : connections)
            t.join();
        ::close(listen_fd);
        ::close(stop_pipe[0]);
        ::close(stop_pipe[1]);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stop is looked at before accepting, so a client still waiting in the queue gets no
            // new thread.
            if (fds[1].revents) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            // serve returns from many places and leaves its client open; closing it here covers
            // them all.
            connections.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Reads until the request's head has arrived; false at the end of the stream or on stop.
    bool read_head(int fd, std::string& buffer) {
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            // Stop reading an endless head: the size is checked before each read, so the buffer
            // can pass 64 KiB by at most one chunk. Bytes after the blank line may arrive in the
            // same read and stay in the buffer for serve.
            if (buffer.size() > 64 * 1024 || !wait_readable(fd)) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR) return false;
        // Stop wins over waiting data. A hang-up or error on fd also counts as readable, and recv
        // then reports it.
        return !fds[1].revents;
    }

    // The value of header `name` (lower case) in the request head `head`, empty when absent.
    static std::string header_value(const std::string& head, const std::string& name) {
        // Starting at the first line end skips the request line. From "GET /f HTTP/1.1", "Host:
        // localhost:8080", the name "host" gives "localhost:8080"; the first match wins.
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next - at - 2);
            const auto colon = line.find(':');
            std::string key = line.substr(0, colon);
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (colon != std::string::npos && key == name) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                return value;
            }
            at = next;
        }
        return {};
    }

    // Handles one request per connection. A return without an answer shows the client just a
    // closed connection.
    void serve(int client) {
        std::string buffer;
        if (!read_head(client, buffer)) return;
        const std::size_t line_end = buffer.find("\r\n");
        std::string line = buffer.substr(0, line_end);
        // First and last space: in "GET /f HTTP/1.1" they are at 3 and 6, so the target is the 2
        // characters from 4. With a single space both are equal and the line is refused.
        const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return;
        const std::string method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // A request in origin form (Wine's WinHTTP sends its requests to a proxy so) goes to
        // the server its Host header names, and is kept as the absolute form would name it.
        if (method != "CONNECT" && target.rfind('/', 0) == 0) {
            const std::string host =
                header_value(buffer.substr(0, buffer.find("\r\n\r\n") + 2), "host");
            if (host.empty()) return;
            target = "http://" + host + target;
            // sp2 still refers to the old line, whose tail " HTTP/1.1" is taken before the
            // assignment replaces it.
            line = method + " " + target + line.substr(sp2);
        }
        {
            // Recorded before connecting, so a request whose target cannot be reached is listed
            // too. The block frees the lock before the long relay, which would otherwise hold up
            // other connections and requests().
            std::lock_guard lock(mutex);
            lines.push_back(line);
        }
        std::string host;
        int port = 0;

        if (method == "CONNECT") {
            if (!split_authority(target, host, port)) return;
            const int server = connect_loopback(host, port);
            if (server < 0) {
                const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
                send_all(client, refused.data(), refused.size());
                return;
            }
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            // A client may send tunnel bytes without waiting for the 200; those already read must
            // reach the server ahead of what relay copies.
            const std::string rest = buffer.substr(buffer.find("\r\n\r\n") + 4);
            if (send_all(client, ok.data(), ok.size()) &&
                send_all(server, rest.data(), rest.size()))
                relay(client, server);
            ::close(server);
            return;
        }

        // An absolute URL: sent on in origin form, with the connection closed after the answer
        // (so that every request comes to the proxy with its own line).
        const std::string scheme = "http://";
        if (target.rfind(scheme, 0) != 0) return;
        const auto path_start = target.find('/', scheme.size());
        const std::string authority = target.substr(scheme.size(), path_start - scheme.size());
        const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
        if (!split_authority(authority, host, port)) return;
        const int server = connect_loopback(host, port);
        if (server < 0) return;
        std::string head = method + " " + path + line.substr(line.rfind(' ')) + "\r\n";
        // line_end indexes buffer, which still holds the request as received even if line was
        // rewritten above.
        std::size_t at = line_end + 2;
        const std::size_t head_end = buffer.find("\r\n\r\n");
        // head_end is where the last header's own line end begins, so at reaches head_end + 2
        // after that header, or at once when there are none.
        while (at < head_end + 2) {
            const std::size_t next = buffer.find("\r\n", at);
            const std::string header = buffer.substr(at, next - at);
            at = next + 2;
            std::string name = header.substr(0, header.find(':'));
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Dropped because the proxy adds its own "Connection: close", which a kept keep-alive
            // would contradict.
            if (name == "connection" || name == "proxy-connection" || name == "keep-alive")
                continue;
            head += header + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        // Body bytes that came with the head go along here; relay carries the rest.
        head += buffer.substr(head_end + 4);
        if (send_all(server, head.data(), head.size())) relay(client, server);
        ::close(server);
    }

    // Copies bytes both ways until either side ends or the proxy stops.
    void relay(int a, int b) {
        for (;;) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                char chunk[16 * 1024];
                const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                // 1 - i is the opposite side. The end of one side ends both directions, and the
                // caller then closes the sockets.
                if (n <= 0 || !send_all(fds[1 - i].fd, chunk, static_cast<std::size_t>(n))) return;
            }
        }
    }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
TestProxy::~TestProxy() = default;

int TestProxy::port() const {
    // Needs no lock: the port is set before the accept thread starts and does not change
    // afterwards.
    return impl_->port;
}

std::string TestProxy::address() const {
    return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestProxy::requests() const {
    // The copy is made under the lock, as connection threads may be appending. A line is recorded
    // before its request is forwarded, so a client that has its answer finds the line here.
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

}  // namespace vesk::testing
