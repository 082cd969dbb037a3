// The fault-injecting test server for the Windows tests: a Linux program that runs
// TestHttpServer instances (plain or TLS) on request of a test under Wine, over one control
// connection per test process. The Windows side of tests/support/test_http_server.h
// (tests/support/windows/remote_http_server.cpp) speaks to it, so the same tests drive the same
// server on both systems.
//
// Protocol: one command per line, words separated by blanks, each word escaped (%25 %20 %0A
// %0D); a command that carries bytes names their count as its last word and the bytes follow
// the line. Answers: "ok WORDS..." (then bytes, when the last word counts them) or
// "error TEXT". Everything a connection made is stopped when it closes.
//
// Usage: vesk-test-server-host --port-file FILE   (writes the control port there, then serves)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_http_server.h"
#include "tests/support/test_proxy.h"

namespace {

using vesk::testing::RefusingPort;
using vesk::testing::TestHttpServer;
using vesk::testing::TestProxy;
using vesk::testing::TlsOptions;

// Undoes escape() for one word. Each percent sign with two characters after it is read as a hex
// byte: in "a%20b" the sign is at index 1, "20" gives 32, a blank, and the index moves on to the
// "b". A percent sign among the last two characters has no full pair after it and stays as it is.
std::string unescape(const std::string& word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 2 < word.size()) {
            out += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

// Only what would break the line protocol is escaped: blanks split words and line ends split
// commands. The percent sign itself must be escaped too, or unescape() would decode text that
// merely looks like a code. "50% off" becomes "50%25%20off".
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case ' ':
                out += "%20";
                break;
            case '\n':
                out += "%0A";
                break;
            case '\r':
                out += "%0D";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Serves one control connection and owns its socket and everything it creates. One thread runs it
// and no other Connection shares its maps, so they need no lock. When it is destroyed, the maps
// destroy the servers, ports and proxies still open.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }

    // Answers commands strictly one after the other until the peer closes or a send fails. An
    // exception from a command becomes an "error" line and the loop goes on, so a refused command
    // does not cost the test its other servers.
    void serve() {
        std::string line;
        while (read_line(line)) {
            std::vector<std::string> w;
            std::istringstream in(line);
            for (std::string word; in >> word;)
                w.push_back(unescape(word));
            // A blank line gets no answer at all, not even "ok".
            if (w.empty()) continue;
            try {
                if (!answer(w)) return;
            } catch (const std::exception& e) {
                // Escaping keeps the whole message one word on one line, even when the exception's
                // text has line breaks.
                if (!send("error " + escape(e.what()) + "\n")) return;
            }
        }
    }

  private:
    // Carries out one command and sends its answer. False means only that the answer could not be
    // sent; a missing word, a bad number or an unknown id throws instead, through at() or stoll,
    // and serve() reports it.
    bool answer(const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        auto num = [&](std::size_t i) { return std::stoll(w.at(i)); };
        auto times = [&](std::size_t i) { return static_cast<int>(num(i)); };
        auto ms = [&](std::size_t i) { return std::chrono::milliseconds(num(i)); };
        if (cmd == "new") {
            std::unique_ptr<TestHttpServer> server;
            if (w.at(1) == "plain") server = std::make_unique<TestHttpServer>();
            if (w.at(1) == "port") server = std::make_unique<TestHttpServer>(times(2));
            if (w.at(1) == "tls") {
                TlsOptions tls;
                tls.dns_names = split(w.at(2));
                tls.ips = split(w.at(3));
                // The validity times count only as a pair: with words 0 to 5 present the size is 6
                // and both are read, otherwise the defaults of TlsOptions stay.
                if (w.size() > 5) {
                    tls.valid_from = std::chrono::seconds(num(4));
                    tls.valid_until = std::chrono::seconds(num(5));
                }
                server = std::make_unique<TestHttpServer>(tls);
            }
            if (!server) throw std::runtime_error("unknown server kind " + w.at(1));
            const int id = next_id_++;
            std::string pem;
            if (w.at(1) == "tls") pem = read_file(server->ca_file());
            // The answer is built before the server is moved into the map, since the pointer is
            // empty afterwards. Its last word is the size of the CA file that follows; for a
            // server without TLS that is 0 and no bytes come, as in "ok 1 40123 0".
            const std::string head = "ok " + std::to_string(id) + " " +
                                     std::to_string(server->port()) + " " +
                                     std::to_string(pem.size()) + "\n";
            servers_[id] = std::move(server);
            return send(head) && send(pem);
        }
        if (cmd == "refusing") {
            auto port = std::make_unique<RefusingPort>();
            const int id = next_id_++;
            const std::string head =
                "ok " + std::to_string(id) + " " + std::to_string(port->port()) + "\n";
            refusing_[id] = std::move(port);
            return send(head);
        }
        if (cmd == "proxy") {
            auto proxy = std::make_unique<TestProxy>();
            const int id = next_id_++;
            const std::string head =
                "ok " + std::to_string(id) + " " + std::to_string(proxy->port()) + "\n";
            proxies_[id] = std::move(proxy);
            return send(head);
        }
        if (cmd == "proxy_requests") {
            nlohmann::json lines = proxies_.at(times(1))->requests();
            const std::string text = lines.dump();
            return send("ok " + std::to_string(text.size()) + "\n") && send(text);
        }
        if (cmd == "close_proxy") {
            // Erasing an id that is not there is no error, so closing twice still answers "ok".
            proxies_.erase(times(1));
            return send("ok\n");
        }
        if (cmd == "close_refusing") {
            refusing_.erase(times(1));
            return send("ok\n");
        }
        // Everything below acts on a server whose id is the second word. The commands for proxies
        // and refusing ports must therefore be handled above, as their ids are not in this map and
        // at() would throw.
        TestHttpServer& s = *servers_.at(times(1));
        if (cmd == "close") {
            // The reference s is dead from here on; this branch must not use it again.
            servers_.erase(times(1));
        } else if (cmd == "put") {
            // The content is not in the words: it follows the command line, and read_bytes() must
            // take exactly that many bytes so that the next command starts in the right place.
            s.put(w.at(2), read_bytes(num(3)));
        } else if (cmd == "remove") {
            s.remove(w.at(2));
        } else if (cmd == "header") {
            s.add_header(w.at(2), w.at(3));
        } else if (cmd == "status") {
            s.answer_status(w.at(2), times(3), times(4));
        } else if (cmd == "ignore_range") {
            s.ignore_range(w.at(2), times(3));
        } else if (cmd == "shift_range") {
            s.shift_range(w.at(2), num(3), times(4));
        } else if (cmd == "cut_after") {
            s.cut_after(w.at(2), num(3), times(4));
        } else if (cmd == "stall") {
            s.stall(w.at(2), ms(3), times(4));
        } else if (cmd == "stall_after") {
            s.stall_after(w.at(2), num(3), ms(4), times(5));
        } else if (cmd == "corrupt") {
            s.corrupt(w.at(2), times(3));
        } else if (cmd == "throttle") {
            s.throttle(w.at(2), num(3), ms(4), times(5));
        } else if (cmd == "redirect") {
            s.redirect(w.at(2), w.at(3), times(4), times(5));
        } else if (cmd == "html") {
            s.html_page(w.at(2), times(3));
        } else if (cmd == "multipart") {
            // The fault travels as a number, so the sender must use the values of the Multipart
            // enumeration.
            s.multipart_fault(w.at(2), static_cast<TestHttpServer::Multipart>(num(3)), times(4));
        } else if (cmd == "clear") {
            s.clear_requests();
        } else if (cmd == "connections") {
            return send("ok " + std::to_string(s.connections()) + "\n");
        } else if (cmd == "send_buffer") {
            s.limit_send_buffer(static_cast<int>(num(2)));
        } else if (cmd == "body_bytes") {
            return send("ok " + std::to_string(s.body_bytes_sent()) + "\n");
        } else if (cmd == "body_seconds") {
            // One word for each entry, without a count; with no entries the answer is a bare "ok".
            std::string line = "ok";
            for (const std::int64_t n : s.body_bytes_per_second())
                line += " " + std::to_string(n);
            return send(line + "\n");
        } else if (cmd == "requests") {
            // Made an array explicitly, so that a server without requests answers "[]" with the
            // size 2 and not "null".
            nlohmann::json all = nlohmann::json::array();
            for (const auto& r : s.requests())
                all.push_back({{"method", r.method},
                               {"target", r.target},
                               {"path", r.path},
                               {"query", r.query},
                               {"headers", r.headers}});
            const std::string text = all.dump();
            return send("ok " + std::to_string(text.size()) + "\n") && send(text);
        } else {
            throw std::runtime_error("unknown command " + cmd);
        }
        // Reached by the commands that have nothing to report; those with a result have returned
        // above.
        return send("ok\n");
    }

    // Splits at commas and drops empty items. Since a word cannot be empty on the line, a lone ","
    // is a way to pass an empty list.
    static std::vector<std::string> split(const std::string& list) {
        std::vector<std::string> out;
        std::istringstream in(list);
        for (std::string item; std::getline(in, item, ',');)
            if (!item.empty()) out.push_back(item);
        return out;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Waits for more input and appends it to buffer_. False means that the peer closed the
    // connection or that receiving failed.
    bool fill() {
        char buf[64 * 1024];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Takes one line without its line end. Bytes received beyond it stay in buffer_ for
    // read_bytes() or the next call; a last line without a line end is dropped when the peer
    // closes.
    bool read_line(std::string& line) {
        std::size_t end;
        while ((end = buffer_.find('\n')) == std::string::npos)
            if (!fill()) return false;
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
    }

    // Uses up what read_line() left in buffer_ before it receives more. After "put 1 /a 3" and its
    // line end, "xyzclose 1" yields "xyz" and leaves "close 1" as the next command.
    std::string read_bytes(long long n) {
        while (buffer_.size() < static_cast<std::size_t>(n))
            if (!fill()) throw std::runtime_error("control connection closed");
        std::string out = buffer_.substr(0, static_cast<std::size_t>(n));
        buffer_.erase(0, static_cast<std::size_t>(n));
        return out;
    }

    // The kernel may take only part of the data, so the rest is sent in further rounds. Empty data
    // succeeds at once.
    bool send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::string buffer_;
    // Shared by the three maps, so an id is never given twice within a connection. Another
    // connection counts from 1 again, and its ids mean other objects.
    int next_id_ = 1;
    std::map<int, std::unique_ptr<TestHttpServer>> servers_;
    std::map<int, std::unique_ptr<RefusingPort>> refusing_;
    std::map<int, std::unique_ptr<TestProxy>> proxies_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string port_file;
    // Stops one short of the end because the option needs a value; as the last argument it is
    // ignored and the usage is shown.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--port-file") port_file = argv[i + 1];
    if (port_file.empty()) {
        std::fprintf(stderr, "usage: %s --port-file FILE\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Reachable from this machine only. The port stays 0 from the initialisation, so the system
    // picks a free one and getsockname() tells which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("control socket");
        return 1;
    }
    {
        // Written under another name and then renamed, so whoever waits for the port file never
        // reads it half written. The temporary stream is closed at the end of its statement,
        // before the rename, and the socket already listens by then.
        const std::string tmp = port_file + ".part";
        std::ofstream(tmp) << ntohs(addr.sin_port) << "\n";
        std::rename(tmp.c_str(), port_file.c_str());
    }
    for (;;) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The socket is captured by value, as the loop goes on at once. The temporary Connection
        // lives until serve() returns; its destructor then closes the socket and ends what the
        // test left running.
        std::thread([client] { Connection(client).serve(); }).detach();
    }
}
