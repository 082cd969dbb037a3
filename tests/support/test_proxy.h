// An HTTP proxy on 127.0.0.1 for tests: forwards plain HTTP requests (absolute URLs) and tunnels
// HTTPS through CONNECT, to loopback targets only (127.0.0.1, localhost, kLoopbackAlias), and keeps
// the request line of every request it was asked to forward, so that a test sees which requests
// went through it. A request in origin form ("GET /f HTTP/1.1") goes to the server its Host header
// names.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vesk::testing {

class TestProxy {
  public:
    // A name that only the proxy knows, for 127.0.0.1: a test names its servers so, and exempts
    // 127.0.0.1 and localhost in its proxy settings, so that nothing else goes through the proxy.
    static constexpr const char* kLoopbackAlias = "vesk-proxied.test";

    TestProxy();
    // Stops, closes every connection, joins threads.
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int port() const;
    std::string address() const;  // "127.0.0.1:PORT"
    // The request lines received so far, in arrival order: "GET http://127.0.0.1:N/f HTTP/1.1",
    // "CONNECT localhost:N HTTP/1.1" (one in origin form as its absolute form would read).
    std::vector<std::string> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
