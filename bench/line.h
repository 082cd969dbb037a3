// A line of fixed rate in front of a server on 127.0.0.1, as a player's link would be: what the
// server sends reaches the clients at a rate shared by all their connections, whether one long
// answer or many short ones; requests pass at once. A web server's own per-answer limit (nginx's
// limit_rate) starts each answer with a second's worth at once, which a client of many short
// answers never waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vesk::bench {

class Line {
  public:
    Line(int server_port, double bytes_per_second);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    std::string base() const;  // "http://127.0.0.1:PORT"
    // Bytes delivered to clients so far: what crossed the line, headers included.
    std::int64_t delivered() const { return delivered_.load(); }

  private:
    void run();

    int server_port_;
    double rate_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<std::int64_t> delivered_{0};
    std::thread thread_;
};

}  // namespace vesk::bench
