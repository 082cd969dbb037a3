// The test server's own answers where the client under test never shows them: explicit
// ranges, unsatisfiable ranges, persistent connections and "Connection: close", and that a
// stalled answer never holds up the server's end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/test_http_server.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// A raw client socket: sends bytes as given and reads until the server closes.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        timeval tv{20, 0};  // a server that never closes fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(fd_); }

    void send(const std::string& s) {
        ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // Everything until the server closes; "<timeout>" appended when it does not.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return out;
            if (n < 0) return out + "<timeout>";
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
};

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(TestHttpServer, AnswersRangesAsAStaticHostDoes) {
    TestHttpServer server;
    server.put("/f", "0123456789");
    const struct {
        std::string range;
        std::string status_line, content_range, body;
    } cases[] = {
        {"bytes=0-", "HTTP/1.1 206", "bytes 0-9/10", "0123456789"},
        {"bytes=3-", "HTTP/1.1 206", "bytes 3-9/10", "3456789"},
        {"bytes=2-4", "HTTP/1.1 206", "bytes 2-4/10", "234"},
        {"bytes=8-100", "HTTP/1.1 206", "bytes 8-9/10", "89"},
        {"bytes=-3", "HTTP/1.1 206", "bytes 7-9/10", "789"},
        {"bytes=10-", "HTTP/1.1 416", "bytes */10", "416 Range Not Satisfiable\n"},
        {"bytes=5-2", "HTTP/1.1 200", "", "0123456789"},  // unreadable: ignored
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(get("/f", "Range: " + c.range + "\r\nConnection: close\r\n"));
        const std::string answer = client.read_to_end();
        const auto split = answer.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << c.range << ": " << answer;
        const std::string head = answer.substr(0, split), body = answer.substr(split + 4);
        EXPECT_EQ(head.substr(0, 12), c.status_line) << c.range;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos)
            << c.range;
        if (!c.content_range.empty()) {
            EXPECT_NE(head.find("Content-Range: " + c.content_range), std::string::npos) << c.range;
        }
        EXPECT_EQ(body, c.body) << c.range;
    }
}

TEST(TestHttpServer, KeepsTheConnectionUntilAskedToClose) {
    TestHttpServer server;
    server.put("/a", "AAA");
    server.put("/b", "BB");
    RawClient client(server.port());
    // Both requests at once: the second is read from what is left after the first.
    client.send(get("/a") + get("/b?x=1", "Connection: close\r\n"));
    const std::string answer = client.read_to_end();
    EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << answer;
    const auto second = answer.find("\r\n\r\nAAAHTTP/1.1 200 OK\r\n");
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_EQ(answer.find("Connection: close"), answer.rfind("Connection: close")) << answer;
    EXPECT_GT(answer.find("Connection: close"), second) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 6), "\r\n\r\nBB") << answer;
    EXPECT_EQ(server.connections(), 1u);

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].target, "/b?x=1");
    EXPECT_EQ(log[1].path, "/b");
    EXPECT_EQ(log[1].query, "x=1");
    EXPECT_EQ(log[1].headers.at("connection"), "close");
    EXPECT_EQ(server.requests_for("/a").size(), 1u);
}

TEST(TestHttpServer, FaultsLastForTheirCountOnly) {
    TestHttpServer server;
    server.put("/f", "data");
    server.answer_status("/f", 503, 2);
    for (const char* expected : {"HTTP/1.1 503", "HTTP/1.1 503", "HTTP/1.1 200"}) {
        RawClient client(server.port());
        client.send(get("/f", "Connection: close\r\n"));
        EXPECT_EQ(client.read_to_end().substr(0, 12), expected);
    }
}

TEST(TestHttpServer, StopsAtOnceWhileAnswersAreStalled) {
    const auto started = std::chrono::steady_clock::now();
    {
        TestHttpServer server;
        server.put("/before", "x");
        server.put("/inside", std::string(1000, 'x'));
        server.stall("/before", 1h);
        server.stall_after("/inside", 10, 1h);
        RawClient a(server.port()), b(server.port());
        a.send(get("/before"));
        b.send(get("/inside"));
        while (server.requests().size() < 2)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(TestHttpServer, KeepsTheCaFileWhileItRuns) {
    std::string path;
    {
        TestHttpServer server{TlsOptions{}};
        path = server.ca_file();
        std::ifstream in(path);
        std::stringstream pem;
        pem << in.rdbuf();
        EXPECT_EQ(pem.str().rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << path;
        EXPECT_EQ(server.base(), "https://127.0.0.1:" + std::to_string(server.port()));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vesk::testing
