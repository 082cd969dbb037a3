// The one gate that every byte the downloads take from the network passes: a bandwidth limit
// shared by all downloads at once, and a pause that holds every reader until resumed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "update/updater_options.h"

namespace vesk {

class HttpResponse;

class TransferGate {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `now` and `sleep` are seams: tests hand in a clock that the sleeper moves on.
    explicit TransferGate(Clock now = std::chrono::steady_clock::now, Sleeper sleep = real_sleep);

    // Bytes per second for all readers together; 0: no limit. May change while reading.
    void set_rate(std::int64_t bytes_per_second);
    std::int64_t rate() const;

    // Readers that come to the gate wait until resume; a read under way ends first.
    void pause();
    void resume();
    bool paused() const;
    // How many pauses have begun so far: a try that failed while this changed failed because
    // of the pause (an idle connection closed by the server), not because of the server.
    std::uint64_t pauses() const;
    // Returns once the gate is not paused.
    void wait_while_paused();
    // How many readers the pause is holding now.
    int held() const;

    // Leave to read up to `want` bytes (want > 0): waits while paused, then takes at most a
    // sixteenth of a second's worth from the bucket (which holds no more than that) and waits
    // until the bucket has paid for it. Returns how many bytes may be read (1..want).
    std::size_t take(std::size_t want);
    // Returns what a read granted by take did not use.
    void give_back(std::size_t n);

  private:
    void hold(std::unique_lock<std::mutex>& guard);

    const Clock now_;
    const Sleeper sleep_;
    mutable std::mutex lock_;
    std::condition_variable resumed_;
    std::int64_t rate_ = 0;
    double tokens_ = 0;  // may fall below zero: the debt that the readers sleep off
    std::chrono::steady_clock::time_point filled_at_;
    bool paused_ = false;
    std::uint64_t pauses_ = 0;
    int held_ = 0;
};

// Reads through the gate: HttpResponse::read and read_some with the leave the gate gives.
std::size_t gated_read(TransferGate& gate, HttpResponse& response, char* buf, std::size_t n);
std::size_t gated_read_some(TransferGate& gate, HttpResponse& response, char* buf, std::size_t n);

}  // namespace vesk
