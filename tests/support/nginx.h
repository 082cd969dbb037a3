// A private nginx on 127.0.0.1 that serves a folder as static files, for end-to-end runs of the
// launcher against a real web server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace vesk::testing {

// One request as the access log records it.
struct AccessLogLine {
    std::string raw;
    std::string method;
    std::string target;  // path and query as requested, e.g. "/version.json?t=1700000000"
    int status = 0;
    std::int64_t body_bytes = 0;
    std::string range;          // the Range header, empty when none was sent
    std::string user_agent;     // empty when none was sent
    std::string cache_control;  // the request's Cache-Control header, empty when none was sent
};

// An nginx that passes every request on to a server on 127.0.0.1:port (bodies unbuffered and
// of any size), logging each as it arrived: what the server behind it was sent.
struct ProxyTo {
    int port;
};

class Nginx {
  public:
    // Starts nginx serving `root` (static files: sendfile, byte ranges, no gzip) on a free
    // port, and returns once the port answers. Throws with nginx's error log when it does not
    // start. `limit_rate`, when given, caps each response's rate, in nginx's notation ("4m":
    // 4 MB per second), so that a transfer lasts long enough to be interrupted.
    explicit Nginx(std::filesystem::path root, std::string limit_rate = {});
    explicit Nginx(ProxyTo upstream);
    ~Nginx();  // stops nginx and waits for it
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string base() const;  // "http://127.0.0.1:PORT"
    const std::filesystem::path& root() const { return root_; }
    int port() const { return port_; }

    // Every request logged so far, in the order the requests ended.
    std::vector<AccessLogLine> access_log_lines() const;
    // The log once it holds at least `count` requests (nginx writes a line just after the
    // response went out, so a client may have finished before its line is there); what there
    // is after the time-out.
    std::vector<AccessLogLine> wait_for_requests(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string error_log() const;

  private:
    bool start_on(int port);
    void stop();

    void start();

    std::filesystem::path root_;
    std::string limit_rate_;
    int upstream_port_ = 0;
    TempDir prefix_{"vesk-nginx-"};
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vesk::testing
