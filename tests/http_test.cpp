// The one request form that reaches the update servers, against a fault-injecting server.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "tests/support/expect_error.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_proxy.h"
#include "tests/support/update_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::TestHttpServer;
using testing::TlsOptions;

std::string fetch(const std::string& url, std::int64_t start = 0) {
    return http_open(url, start)->read_all();
}

// The shortened time-out for one test; the product's own afterwards.
struct ShortTimeout {
    explicit ShortTimeout(std::chrono::milliseconds t) { http_testing::set_timeout(t); }
    ~ShortTimeout() { http_testing::set_timeout(0ms); }
};

// Trust the test CA for one test; the system's roots afterwards.
struct TrustCa {
    explicit TrustCa(const std::string& file) { http_testing::set_ca_file(file); }
    ~TrustCa() { http_testing::set_ca_file(""); }
};

// The failure of `f`, which must be an exception of type E; its text.
template <class E, class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong kind of failure: " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no failure";
    return {};
}

bool names_timeout(const std::string& text) {
    return text.find("timed out") != std::string::npos;
}

TEST(HttpOpen, SendsTheLauncherHeadersAndNoRangeFromTheStart) {
    TestHttpServer server;
    server.put("/f.bin", "0123456789");
    auto response = http_open(server.base() + "/f.bin");
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->read_all(), "0123456789");

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].headers.at("user-agent"), "VeskUpdater/1.0");
    EXPECT_EQ(log[0].headers.at("cache-control"), "no-cache");
    EXPECT_EQ(log[0].headers.count("range"), 0u);
    EXPECT_EQ(log[0].headers.count("accept-encoding"), 0u);
}

TEST(HttpOpen, AsksForTheBytesFromStartOn) {
    TestHttpServer server;
    server.put("/f.bin", "0123456789");
    const struct {
        std::int64_t start;
        std::string range, body;
    } cases[] = {{1, "bytes=1-", "123456789"}, {9, "bytes=9-", "9"}};
    for (const auto& c : cases) {
        server.clear_requests();
        auto response = http_open(server.base() + "/f.bin", c.start);
        EXPECT_EQ(response->status(), 206);
        EXPECT_EQ(response->read_all(), c.body);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].headers.at("range"), c.range);
        EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "VeskUpdater/1.0");
    }

    // A server that ignores the range answers 200 with the whole file; the caller sees which.
    server.ignore_range("/f.bin");
    auto whole = http_open(server.base() + "/f.bin", 4);
    EXPECT_EQ(whole->status(), 200);
    EXPECT_EQ(whole->read_all(), "0123456789");
}

TEST(HttpOpen, DeliversAGzipBodyAsStored) {
    TestHttpServer server;
    const std::string stored =
        testing::gzip(std::string(50'000, 'a') + testing::pattern_bytes(1000, 3));
    server.put("/manifest.json.gz", stored);
    // Even when the host labels it as a content coding, nothing is undone.
    server.add_header("/manifest.json.gz", "Content-Encoding: gzip");
    EXPECT_EQ(fetch(server.base() + "/manifest.json.gz"), stored);
    EXPECT_EQ(server.requests().at(0).headers.count("accept-encoding"), 0u);
}

TEST(HttpOpen, FollowsRedirectsWithTheSameHeaders) {
    TestHttpServer server, elsewhere;
    const std::string body = testing::pattern_bytes(5000, 1);
    server.put("/new.bin", body);
    elsewhere.put("/moved.bin", body);
    const struct {
        int status;
        std::string location, final_path;
        TestHttpServer* final_server;
    } cases[] = {
        {301, server.base() + "/new.bin", "/new.bin", &server},
        {302, "/new.bin", "/new.bin", &server},
        {303, server.base() + "/new.bin", "/new.bin", &server},
        {307, server.base() + "/new.bin", "/new.bin", &server},
        {308, server.base() + "/new.bin", "/new.bin", &server},
        {302, elsewhere.base() + "/moved.bin", "/moved.bin", &elsewhere},
    };
    for (const auto& c : cases) {
        for (std::int64_t start : {0, 7}) {
            SCOPED_TRACE(std::to_string(c.status) + " to " + c.location + " from " +
                         std::to_string(start));
            server.clear_requests();
            elsewhere.clear_requests();
            server.redirect("/old.bin", c.location, c.status);
            auto response = http_open(server.base() + "/old.bin", start);
            EXPECT_EQ(response->status(), start > 0 ? 206 : 200);
            EXPECT_EQ(response->read_all(), body.substr(start));

            const auto first = server.requests_for("/old.bin");
            const auto second = c.final_server->requests_for(c.final_path);
            ASSERT_EQ(first.size(), 1u);
            ASSERT_EQ(second.size(), 1u);
            for (const auto* req : {&first[0], &second[0]}) {
                EXPECT_EQ(req->headers.at("user-agent"), "VeskUpdater/1.0");
                EXPECT_EQ(req->headers.at("cache-control"), "no-cache");
                EXPECT_EQ(req->headers.count("accept-encoding"), 0u);
                if (start > 0) {
                    EXPECT_EQ(req->headers.at("range"), "bytes=7-");
                } else {
                    EXPECT_EQ(req->headers.count("range"), 0u);
                }
            }
        }
    }
}

TEST(HttpOpen, RefusesARedirectToAnotherScheme) {
    TestHttpServer server, target;
    const std::string port = std::to_string(target.port());
    for (const std::string& location : std::vector<std::string>{
             "ftp://127.0.0.1:" + port + "/f.bin", "file:///etc/hostname",
             "gopher://127.0.0.1:" + port + "/f.bin", "scp://127.0.0.1:" + port + "/f.bin"}) {
        server.redirect("/f.bin", location);
        failure_of<NetworkError>([&] { fetch(server.base() + "/f.bin"); });
    }
    EXPECT_EQ(target.connections(), 0u);
}

TEST(HttpOpen, AnErrorStatusIsAnHttpErrorNamingTheCode) {
    TestHttpServer server;
    server.put("/f.bin", "data");
    for (int status : {400, 401, 403, 404, 410, 416, 500, 502, 503}) {
        server.answer_status("/f.bin", status);
        testing::expect_error<HttpError>(
            [&] { http_open(server.base() + "/f.bin"); },
            [&](const HttpError& e) {
                EXPECT_EQ(e.status(), status);
                EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos)
                    << e.what();
            },
            std::to_string(status) + " accepted");
    }
    // Not published at all: the server's own 404.
    testing::expect_error<HttpError>([&] { http_open(server.base() + "/missing.bin"); },
                                     [&](const HttpError& e) { EXPECT_EQ(e.status(), 404); },
                                     "missing file accepted");
    // A redirect that leads to an error status ends in that status.
    server.redirect("/old.bin", "/missing.bin");
    EXPECT_EQ(failure_of<HttpError>([&] { http_open(server.base() + "/old.bin"); }).find("404") !=
                  std::string::npos,
              true);
}

TEST(HttpOpen, ABodyCutShortFailsOnRead) {
    TestHttpServer server;
    const std::string body = testing::pattern_bytes(300'000, 2);
    server.put("/f.bin", body);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1000}, body.size() - 1}) {
        server.cut_after("/f.bin", cut);
        auto response = http_open(server.base() + "/f.bin");
        EXPECT_EQ(response->status(), 200);
        std::string got;
        const std::string text = failure_of<NetworkError>([&] {
            char buf[4096];
            while (std::size_t n = response->read(buf, sizeof buf))
                got.append(buf, n);
        });
        EXPECT_FALSE(text.empty());
        // Every byte that arrived is delivered before the failure.
        EXPECT_TRUE(got == body.substr(0, cut)) << got.size() << " of " << cut;
    }
    // The connection closed by the server is not reused for the next request.
    server.remove("/f.bin");
    server.put("/g.bin", body);
    EXPECT_EQ(fetch(server.base() + "/g.bin"), body);
}

TEST(HttpOpen, AStallBeforeTheAnswerTimesOut) {
    TestHttpServer server;
    server.put("/f.bin", "data");
    server.stall("/f.bin", 1h);
    ShortTimeout timeout(1s);
    const auto started = std::chrono::steady_clock::now();
    const std::string text = failure_of<NetworkError>([&] { http_open(server.base() + "/f.bin"); });
    EXPECT_TRUE(names_timeout(text)) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(HttpOpen, AStallInTheBodyTimesOutOnRead) {
    TestHttpServer server;
    const std::string body = testing::pattern_bytes(100'000, 4);
    server.put("/f.bin", body);
    ShortTimeout timeout(1s);
    for (std::size_t delivered : {std::size_t{0}, std::size_t{50'000}}) {
        server.stall_after("/f.bin", delivered, 1h);
        auto response = http_open(server.base() + "/f.bin");
        std::string got;
        const std::string text = failure_of<NetworkError>([&] {
            char buf[1000];
            while (std::size_t n = response->read(buf, sizeof buf))
                got.append(buf, n);
        });
        EXPECT_TRUE(names_timeout(text)) << text;
        EXPECT_EQ(got, body.substr(0, delivered));
    }
}

// read_some hands over what has arrived instead of waiting for a full buffer: the bytes before
// a stall are the caller's (to write to disk) while the rest is still on its way.
TEST(HttpOpen, ReadSomeReturnsWhatHasArrivedBeforeAStall) {
    TestHttpServer server;
    const std::string body = testing::pattern_bytes(200'000, 6);
    server.put("/f.bin", body);
    server.stall_after("/f.bin", 60'000, 500ms);
    auto response = http_open(server.base() + "/f.bin");
    std::string got;
    std::vector<char> buf(1 << 20);
    while (got.size() < 60'000) {
        const std::size_t n = response->read_some(buf.data(), buf.size());
        ASSERT_GT(n, 0u);
        got.append(buf.data(), n);
    }
    EXPECT_EQ(got.size(), 60'000u) << "read_some waited through the stall";
    while (std::size_t n = response->read_some(buf.data(), buf.size()))
        got.append(buf.data(), n);
    EXPECT_TRUE(got == body);
}

TEST(HttpOpen, ASlowTransferThatKeepsDeliveringIsNotCutOff) {
    TestHttpServer server;
    const std::string body = testing::pattern_bytes(24'000, 5);
    server.put("/f.bin", body);
    // About 3 seconds in all, never more than a fifth of the time-out without data.
    server.throttle("/f.bin", 2000, 200ms);
    ShortTimeout timeout(1s);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.base() + "/f.bin"), body);
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpOpen, ATricklingTransferIsNotCutOff) {
    TestHttpServer server;
    server.put("/f.bin", "0123");
    server.throttle("/f.bin", 1, 1200ms);  // each wait well within the time-out
    ShortTimeout timeout(2s);
    EXPECT_EQ(fetch(server.base() + "/f.bin"), "0123");
}

TEST(HttpOpen, AStallAfterMuchDataTimesOutAfterTheTimeOut) {
    TestHttpServer server;
    server.put("/f.bin", std::string(1'000'000, 'x'));
    server.stall_after("/f.bin", 500'000, 1h);
    ShortTimeout timeout(1s);
    auto response = http_open(server.base() + "/f.bin");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(response->read_all(), NetworkError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(HttpOpen, ARefusedConnectionIsANetworkError) {
    RefusingPort port;
    const std::string text = failure_of<NetworkError>([&] { http_open(port.base() + "/f.bin"); });
    EXPECT_NE(text.find(std::to_string(port.port())), std::string::npos) << text;
}

TEST(HttpOpen, ReadsFillTheBufferUntilTheEnd) {
    TestHttpServer server;
    const std::string body = testing::pattern_bytes(3'000'000, 6);
    server.put("/big.bin", body);
    for (std::size_t size : {std::size_t{1}, std::size_t{13}, std::size_t{4096},
                             std::size_t{100'000}, std::size_t{1} << 20, std::size_t{8} << 20}) {
        SCOPED_TRACE(size);
        auto response = http_open(server.base() + "/big.bin");
        std::vector<char> buf(size);
        std::string got;
        got.reserve(body.size());
        while (std::size_t n = response->read(buf.data(), size)) {
            // Short only at the end of the body.
            if (got.size() + n < body.size()) {
                ASSERT_EQ(n, size);
            }
            got.append(buf.data(), n);
        }
        EXPECT_EQ(response->read(buf.data(), size), 0u);
        ASSERT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
    }
}

TEST(HttpOpen, ASlowReaderGetsEveryByte) {
    TestHttpServer server;
    const std::string body = testing::pattern_bytes(6'000'000, 7);
    server.put("/big.bin", body);
    auto response = http_open(server.base() + "/big.bin");
    std::string got;
    char buf[70'000];
    // Pauses that let the socket fill up while nothing reads, then reads of mixed sizes.
    for (std::size_t size : {std::size_t{10}, std::size_t{70'000}, std::size_t{1}}) {
        std::this_thread::sleep_for(300ms);
        got.append(buf, response->read(buf, size));
    }
    for (std::size_t i = 0;; ++i) {
        const std::size_t n = response->read(buf, i % 2 ? sizeof buf : 333);
        if (n == 0) break;
        got.append(buf, n);
    }
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

TEST(HttpOpen, FourThreadsEachGetTheirOwnBytes) {
    TestHttpServer server;
    std::vector<std::string> bodies;
    for (std::uint32_t i = 0; i < 4; ++i) {
        bodies.push_back(testing::pattern_bytes(3'000'000 + i * 1111, 10 + i));
        server.put("/f" + std::to_string(i) + ".bin", bodies.back());
    }
    std::vector<std::string> got(4);
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            try {
                // Twice each: the second request reuses the thread's connection.
                for (int round = 0; round < 2; ++round) {
                    auto response = http_open(server.base() + "/f" + std::to_string(i) + ".bin");
                    std::string body;
                    std::vector<char> buf(1000 + i * 17'000);
                    while (std::size_t n = response->read(buf.data(), buf.size()))
                        body.append(buf.data(), n);
                    got[i] = std::move(body);
                    if (got[i] != bodies[i]) return;
                }
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(got[i].size(), bodies[i].size()) << i;
        EXPECT_TRUE(got[i] == bodies[i]) << i;
    }
}

TEST(HttpOpen, ReusesTheThreadsConnectionAndSurvivesAbandonedBodies) {
    TestHttpServer server;
    const std::string big = testing::pattern_bytes(2'000'000, 8),
                      small = testing::pattern_bytes(100, 9);
    server.put("/big.bin", big);
    server.put("/small.bin", small);
    EXPECT_EQ(fetch(server.base() + "/small.bin"), small);
    EXPECT_EQ(fetch(server.base() + "/small.bin"), small);
    EXPECT_EQ(server.connections(), 1u);

    // A body dropped half-read, then two responses open at once on one thread.
    {
        auto dropped = http_open(server.base() + "/big.bin");
        char buf[10];
        EXPECT_EQ(dropped->read(buf, sizeof buf), sizeof buf);
    }
    auto a = http_open(server.base() + "/big.bin");
    auto b = http_open(server.base() + "/small.bin");
    EXPECT_EQ(b->read_all(), small);
    EXPECT_TRUE(a->read_all() == big);
}

TEST(HttpOpen, HttpsNeedsATrustedCertificateForTheHost) {
    TestHttpServer server{TlsOptions{}};
    server.put("/f.bin", "secret");
    EXPECT_EQ(server.base().rfind("https://", 0), 0u);

    failure_of<NetworkError>([&] { http_open(server.base() + "/f.bin"); });
    {
        TrustCa trust(server.ca_file());
        EXPECT_EQ(fetch(server.base() + "/f.bin"), "secret");
        // The headers travel inside TLS too.
        EXPECT_EQ(server.requests().back().headers.at("user-agent"), "VeskUpdater/1.0");
    }
    // Trust ends with the test CA: the connection made under it is not reused. Wine's WinHTTP
    // pools connections across sessions (Windows keeps them per session), so under Wine the
    // connection trusted a moment ago answers again.
    if (!testing::running_under_wine())
        failure_of<NetworkError>([&] { http_open(server.base() + "/f.bin"); });

    TestHttpServer other{TlsOptions{{"other.example"}, {}}};
    other.put("/f.bin", "secret");
    TrustCa trust(other.ca_file());
    failure_of<NetworkError>([&] { http_open(other.base() + "/f.bin"); });
    // Windows refuses the name before sending anything. Wine's WinHTTP leaves the name
    // unchecked for a root it does not know and sends the request; the launcher still refuses
    // the answer (above).
    if (!testing::running_under_wine()) {
        EXPECT_TRUE(other.requests().empty());
    }
}

// A certificate refused for its dates (a computer's clock set wrong) or for a chain that ends at
// an unknown root (security software or a proxy that inspects HTTPS) keeps the HTTP client's
// own text, with one line after it telling the player what to check. Other refusals get none.
// Wine's WinHTTP refuses such certificates with ERROR_WINHTTP_SECURE_CHANNEL_ERROR and no word
// of the reason, where Windows says it (tests/windows/winhttp_test.cpp checks how the
// launcher reads what Windows says): under Wine only the refusal that the launcher makes itself,
// of a chain that ends at another CA than the one trusted, is tried for real.
TEST(HttpOpen, RefusedCertificatesSayWhatThePlayerCanCheck) {
    using std::chrono::hours;
    struct Case {
        const char* what;
        std::chrono::seconds valid_from, valid_until;
        enum { own_ca, other_ca, system_roots } trust;
        const char* hint;
        bool wine_says_why;
    };
    const Case cases[] = {
        {"valid only from tomorrow", hours(24), hours(24 * 8), Case::own_ca, CLOCK_HINT, false},
        {"expired yesterday", -hours(24 * 8), -hours(24), Case::own_ca, CLOCK_HINT, false},
        {"signed by a CA not trusted", -hours(1), hours(24), Case::other_ca, INSPECTION_HINT, true},
        {"signed by a CA unknown to the system", -hours(1), hours(24), Case::system_roots,
         INSPECTION_HINT, false},
    };
    TestHttpServer other_ca{TlsOptions{}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (testing::running_under_wine() && !c.wine_says_why) continue;
        TlsOptions tls;
        tls.valid_from = c.valid_from;
        tls.valid_until = c.valid_until;
        TestHttpServer server{tls};
        server.put("/f.bin", "secret");
        std::optional<TrustCa> trust;
        if (c.trust == Case::own_ca) trust.emplace(server.ca_file());
        if (c.trust == Case::other_ca) trust.emplace(other_ca.ca_file());
        const std::string text =
            failure_of<NetworkError>([&] { http_open(server.base() + "/f.bin"); });
        const std::string line = std::string("\n") + c.hint;
        ASSERT_GT(text.size(), line.size()) << text;
        EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
        // The client's own text comes first, on a line of its own.
        EXPECT_GT(text.find('\n'), 0u) << text;
        EXPECT_EQ(text.find('\n'), text.size() - line.size()) << text;
    }

    // A certificate for another host name is no matter of the clock nor of an inspector.
    TestHttpServer other_host{TlsOptions{{"other.example"}, {}}};
    TrustCa trust(other_host.ca_file());
    const std::string text = failure_of<NetworkError>([&] { http_open(other_host.base() + "/f"); });
    EXPECT_EQ(text.find(CLOCK_HINT), std::string::npos) << text;
    EXPECT_EQ(text.find(INSPECTION_HINT), std::string::npos) << text;
}

#ifdef _WIN32
// The proxy settings of the player's Internet Options, as Windows keeps them for WinHTTP and the
// rest (the current user's DefaultConnectionSettings: a proxy and its exceptions, no automatic
// configuration), set for one test and put back afterwards.
class UseProxy {
  public:
    UseProxy(const std::string& address, const std::string& no_proxy = "") {
        DWORD size = 0;
        had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                            &size) == ERROR_SUCCESS;
        if (had_) {
            saved_.resize(size);
            RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, saved_.data(),
                         &size);
        }
        std::string bypass = no_proxy;
        for (char& c : bypass)
            if (c == ',') c = ';';
        // Its form: version, change counter, flags (1 direct, 2 a named proxy), then the proxy,
        // its exceptions and the configuration script's URL, each a length and its characters.
        std::string blob;
        const auto put = [&](std::uint32_t v) { blob.append(reinterpret_cast<char*>(&v), 4); };
        const auto put_text = [&](const std::string& t) {
            put(static_cast<std::uint32_t>(t.size()));
            blob += t;
        };
        put(0x46);
        put(++counter_);
        put(1 | 2);
        put_text(address);
        put_text(bypass);
        put_text("");
        blob.append(32, '\0');
        EXPECT_EQ(set(blob.data(), blob.size()), ERROR_SUCCESS);
    }
    ~UseProxy() {
        if (had_)
            set(saved_.data(), saved_.size());
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
    }
    UseProxy(const UseProxy&) = delete;
    UseProxy& operator=(const UseProxy&) = delete;

  private:
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
    static inline std::uint32_t counter_ = 0x1000;
    LSTATUS set(const void* data, std::size_t size) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY, data,
                               static_cast<DWORD>(size));
    }
    bool had_ = false;
    std::vector<char> saved_;
};
#else
// The proxy settings a player's session gives libcurl: the usual environment variables, set
// for one test and put back afterwards.
class UseProxy {
  public:
    UseProxy(const std::string& address, const std::string& no_proxy = "") {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("http_proxy", ("http://" + address).c_str(), 1);
        ::setenv("https_proxy", ("http://" + address).c_str(), 1);
        if (!no_proxy.empty()) ::setenv("no_proxy", no_proxy.c_str(), 1);
    }
    ~UseProxy() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    UseProxy(const UseProxy&) = delete;
    UseProxy& operator=(const UseProxy&) = delete;

  private:
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",   "no_proxy",
                                             "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<std::string> > > saved_;
};
#endif

// Players behind a proxy reach the update servers through it: plain HTTP as a forwarded
// request, HTTPS through a CONNECT tunnel, the certificate still checked against the server's
// name; hosts the settings exempt are reached directly. The servers are named by the proxy's
// alias, and the settings exempt 127.0.0.1 and localhost, so that other tests running meanwhile
// (under Wine the settings are the prefix's, which they share) keep going directly.
TEST(HttpOpen, GoesThroughTheProxyThePlayersSettingsName) {
    testing::TestProxy proxy;
    const std::string alias = testing::TestProxy::kLoopbackAlias;
    TestHttpServer plain;
    TestHttpServer secure{TlsOptions{{alias}, {}}};
    plain.put("/f.bin", "plain");
    plain.put("/g.bin", "direct");
    secure.put("/f.bin", "secure");
    TrustCa trust(secure.ca_file());
    const std::string plain_url = "http://" + alias + ":" + std::to_string(plain.port()) + "/f.bin";
    const std::string secure_host = alias + ":" + std::to_string(secure.port());

    UseProxy use(proxy.address(), "127.0.0.1,localhost");
    EXPECT_EQ(fetch(plain_url), "plain");
    EXPECT_EQ(fetch("https://" + secure_host + "/f.bin"), "secure");
    const std::vector<std::string> expected{"GET " + plain_url + " HTTP/1.1",
                                            "CONNECT " + secure_host + " HTTP/1.1"};
    EXPECT_EQ(proxy.requests(), expected);
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].target, "/f.bin");
    EXPECT_EQ(plain.requests()[0].headers.at("user-agent"), "VeskUpdater/1.0");
    EXPECT_EQ(secure.requests().size(), 1u);

    // An exempt host.
    EXPECT_EQ(fetch(plain.base() + "/g.bin"), "direct");
    EXPECT_EQ(proxy.requests(), expected) << "an exempt host went through the proxy";
    EXPECT_EQ(plain.requests().size(), 2u);
}

}  // namespace
}  // namespace vesk
