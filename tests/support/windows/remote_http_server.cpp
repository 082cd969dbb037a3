// TestHttpServer and RefusingPort for the tests under Wine: the servers run on the Linux side,
// in tests/windows/test_server_host.cpp, which this file drives over one control connection
// per test process. Its port comes from the environment (VESK_TEST_SERVER_PORT).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_proxy.h"

namespace vesk::testing {

namespace {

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

class Control {
  public:
    static Control& get() {
        static Control control;
        return control;
    }

    // Sends one command (with `payload` after its line when given) and returns the answer's
    // words after "ok"; the answer's own payload, when its last word counts one, in `data`.
    std::vector<std::string> call(const std::vector<std::string>& words,
                                  const std::string* payload = nullptr,
                                  std::string* data = nullptr) {
        std::lock_guard lock(mutex_);
        std::string line;
        for (const std::string& w : words)
            line += (line.empty() ? "" : " ") + escape(w);
        if (payload) line += " " + std::to_string(payload->size());
        line += "\n";
        send(line);
        if (payload) send(*payload);
        const std::string answer = read_line();
        std::istringstream in(answer);
        std::vector<std::string> out;
        for (std::string w; in >> w;)
            out.push_back(w);
        if (out.empty() || out[0] != "ok")
            throw std::runtime_error("test server host: " + answer + " (for: " + line + ")");
        out.erase(out.begin());
        if (data) *data = read_bytes(std::stoull(out.back()));
        return out;
    }

  private:
    Control() {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup");
        const char* port = std::getenv("VESK_TEST_SERVER_PORT");
        if (!port || !*port)
            throw std::runtime_error(
                "VESK_TEST_SERVER_PORT is not set: the Linux-side test server host is not "
                "running (run the tests through ctest in the Windows build folder)");
        sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        if (sock_ == INVALID_SOCKET ||
            ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("cannot reach the test server host on port ") +
                                     port);
    }

    void send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const int n =
                ::send(sock_, data.data() + done,
                       static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)), 0);
            if (n <= 0) throw std::runtime_error("test server host: connection lost");
            done += static_cast<std::size_t>(n);
        }
    }

    void fill() {
        char buf[64 * 1024];
        const int n = ::recv(sock_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("test server host: connection lost");
        buffer_.append(buf, static_cast<std::size_t>(n));
    }

    std::string read_line() {
        std::size_t end;
        while ((end = buffer_.find('\n')) == std::string::npos)
            fill();
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

    std::string read_bytes(std::size_t n) {
        while (buffer_.size() < n)
            fill();
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    std::mutex mutex_;
    SOCKET sock_ = INVALID_SOCKET;
    std::string buffer_;
};

}  // namespace

struct TestHttpServer::Impl {
    std::string id;
    int port = 0;
    bool tls = false;
    std::unique_ptr<TempDir> ca_dir;
    std::string ca_path;

    Impl(const std::vector<std::string>& command) {
        std::string pem;
        const auto r = Control::get().call(command, nullptr, &pem);
        id = r.at(0);
        port = std::stoi(r.at(1));
        if (!pem.empty()) {
            tls = true;
            ca_dir = std::make_unique<TempDir>("vesk-test-ca-");
            const auto path = ca_dir->path() / "ca.pem";
            write_text(path, pem);
            ca_path = platform::utf8_of(path);
        }
    }
    ~Impl() {
        try {
            Control::get().call({"close", id});
        } catch (const std::exception&) {
        }
    }
    void call(std::vector<std::string> words, const std::string* payload = nullptr) {
        words.insert(words.begin() + 1, id);
        Control::get().call(words, payload);
    }
};

namespace {
std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list)
        out += (out.empty() ? "" : ",") + s;
    return out.empty() ? "," : out;
}
std::string n(long long v) {
    return std::to_string(v);
}
}  // namespace

TestHttpServer::TestHttpServer()
    : impl_(std::make_unique<Impl>(std::vector<std::string>{"new", "plain"})) {}
TestHttpServer::TestHttpServer(TlsOptions tls)
    : impl_(std::make_unique<Impl>(
          std::vector<std::string>{"new", "tls", join(tls.dns_names), join(tls.ips),
                                   n(tls.valid_from.count()), n(tls.valid_until.count())})) {}
TestHttpServer::TestHttpServer(int port)
    : impl_(std::make_unique<Impl>(std::vector<std::string>{"new", "port", n(port)})) {}
TestHttpServer::~TestHttpServer() = default;

std::string TestHttpServer::base() const {
    // Wine's WinHTTP checks a certificate's name only against host names: a TLS server is
    // reached as localhost (its certificate names both).
    return impl_->tls ? "https://localhost:" + n(impl_->port)
                      : "http://127.0.0.1:" + n(impl_->port);
}

int TestHttpServer::port() const {
    return impl_->port;
}

std::string TestHttpServer::ca_file() const {
    return impl_->ca_path;
}

void TestHttpServer::put(const std::string& path, std::string body) {
    impl_->call({"put", path}, &body);
}

void TestHttpServer::remove(const std::string& path) {
    impl_->call({"remove", path});
}

void TestHttpServer::add_header(const std::string& path, const std::string& line) {
    impl_->call({"header", path, line});
}

void TestHttpServer::answer_status(const std::string& path, int status, int times) {
    impl_->call({"status", path, n(status), n(times)});
}

void TestHttpServer::ignore_range(const std::string& path, int times) {
    impl_->call({"ignore_range", path, n(times)});
}

void TestHttpServer::shift_range(const std::string& path, std::size_t bytes, int times) {
    impl_->call({"shift_range", path, n(static_cast<long long>(bytes)), n(times)});
}

void TestHttpServer::cut_after(const std::string& path, std::size_t bytes, int times) {
    impl_->call({"cut_after", path, n(static_cast<long long>(bytes)), n(times)});
}

void TestHttpServer::stall(const std::string& path, std::chrono::milliseconds d, int times) {
    impl_->call({"stall", path, n(d.count()), n(times)});
}

void TestHttpServer::stall_after(const std::string& path, std::size_t bytes,
                                 std::chrono::milliseconds d, int times) {
    impl_->call({"stall_after", path, n(static_cast<long long>(bytes)), n(d.count()), n(times)});
}

void TestHttpServer::corrupt(const std::string& path, int times) {
    impl_->call({"corrupt", path, n(times)});
}

void TestHttpServer::throttle(const std::string& path, std::size_t chunk,
                              std::chrono::milliseconds pause, int times) {
    impl_->call({"throttle", path, n(static_cast<long long>(chunk)), n(pause.count()), n(times)});
}

void TestHttpServer::redirect(const std::string& path, const std::string& location, int status,
                              int times) {
    impl_->call({"redirect", path, location, n(status), n(times)});
}

void TestHttpServer::html_page(const std::string& path, int times) {
    impl_->call({"html", path, n(times)});
}

void TestHttpServer::multipart_fault(const std::string& path, Multipart how, int times) {
    impl_->call({"multipart", path, n(static_cast<long long>(how)), n(times)});
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::string text;
    Control::get().call({"requests", impl_->id}, nullptr, &text);
    std::vector<HttpRequest> out;
    for (const auto& j : nlohmann::json::parse(text)) {
        HttpRequest r;
        r.method = j.at("method");
        r.target = j.at("target");
        r.path = j.at("path");
        r.query = j.at("query");
        r.headers = j.at("headers").get<std::map<std::string, std::string>>();
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<HttpRequest> TestHttpServer::requests_for(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (HttpRequest& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

bool TestHttpServer::on_request(std::function<void(const HttpRequest&)>) {
    return false;  // the requests arrive at the host, out of a callback's reach
}

void TestHttpServer::clear_requests() {
    impl_->call({"clear"});
}

void TestHttpServer::limit_send_buffer(int bytes) {
    impl_->call({"send_buffer", std::to_string(bytes)});
}

std::int64_t TestHttpServer::body_bytes_sent() const {
    return std::stoll(Control::get().call({"body_bytes", impl_->id}).at(0));
}

std::vector<std::int64_t> TestHttpServer::body_bytes_per_second() const {
    std::vector<std::int64_t> out;
    for (const std::string& n : Control::get().call({"body_seconds", impl_->id}))
        out.push_back(std::stoll(n));
    return out;
}

std::size_t TestHttpServer::connections() const {
    return std::stoull(Control::get().call({"connections", impl_->id}).at(0));
}

RefusingPort::RefusingPort() {
    const auto r = Control::get().call({"refusing"});
    fd_ = std::stoi(r.at(0));  // the host's id for it
    port_ = std::stoi(r.at(1));
}

RefusingPort::~RefusingPort() {
    try {
        Control::get().call({"close_refusing", std::to_string(fd_)});
    } catch (const std::exception&) {
    }
}

std::string RefusingPort::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// The proxy runs on the Linux side too, beside the servers it reaches.
struct TestProxy::Impl {
    std::string id;
    int port = 0;
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
    const auto r = Control::get().call({"proxy"});
    impl_->id = r.at(0);
    impl_->port = std::stoi(r.at(1));
}

TestProxy::~TestProxy() {
    try {
        Control::get().call({"close_proxy", impl_->id});
    } catch (const std::exception&) {
    }
}

int TestProxy::port() const {
    return impl_->port;
}

std::string TestProxy::address() const {
    return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestProxy::requests() const {
    std::string text;
    Control::get().call({"proxy_requests", impl_->id}, nullptr, &text);
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

}  // namespace vesk::testing
