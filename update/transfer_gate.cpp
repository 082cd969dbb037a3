#include "update/transfer_gate.h"

#include <algorithm>

#include "platform/http.h"

namespace vesk {

namespace {

// The bucket holds at most a sixteenth of a second's worth: neither an idle spell nor a reader
// kept from reading (a busy machine) buys more than that as a burst, so that no second sees
// much more than the limit. One leave is at most as much again (and at most 64 KiB), so that
// several downloads share the limit in small turns.
constexpr double kBurstSeconds = 1.0 / 16;
constexpr std::int64_t kLeaveDivisor = 16;
constexpr std::int64_t kLeaveMax = 64 * 1024;

}  // namespace

TransferGate::TransferGate(Clock now, Sleeper sleep)
    : now_(std::move(now)), sleep_(std::move(sleep)), filled_at_(now_()) {}

void TransferGate::set_rate(std::int64_t bytes_per_second) {
    std::lock_guard guard(lock_);
    rate_ = std::max<std::int64_t>(bytes_per_second, 0);
    // Connections opened from now on buffer a thirty-second of a second's worth (the system
    // doubles it) and read no more at once, so that the server's sending follows the limit
    // closely from the start.
    set_receive_buffer(rate_ > 0 ? static_cast<int>(std::clamp<std::int64_t>(rate_ / 32, 8 * 1024,
                                                                             4 * 1024 * 1024))
                                 : 0);
    // A new limit starts from an empty bucket: no burst from the change.
    tokens_ = 0;
    filled_at_ = now_();
}

std::int64_t TransferGate::rate() const {
    std::lock_guard guard(lock_);
    return rate_;
}

void TransferGate::pause() {
    std::lock_guard guard(lock_);
    if (paused_) return;
    paused_ = true;
    ++pauses_;
}

void TransferGate::resume() {
    {
        std::lock_guard guard(lock_);
        if (!paused_) return;
        paused_ = false;
        // The pause is no idle spell that fills the bucket.
        tokens_ = std::min(tokens_, 0.0);
        filled_at_ = now_();
    }
    resumed_.notify_all();
}

bool TransferGate::paused() const {
    std::lock_guard guard(lock_);
    return paused_;
}

std::uint64_t TransferGate::pauses() const {
    std::lock_guard guard(lock_);
    return pauses_;
}

int TransferGate::held() const {
    std::lock_guard guard(lock_);
    return held_;
}

void TransferGate::wait_while_paused() {
    std::unique_lock guard(lock_);
    hold(guard);
}

void TransferGate::hold(std::unique_lock<std::mutex>& guard) {
    if (!paused_) return;
    ++held_;
    resumed_.wait(guard, [this] { return !paused_; });
    --held_;
}

std::size_t TransferGate::take(std::size_t want) {
    std::unique_lock guard(lock_);
    hold(guard);
    if (rate_ <= 0 || want == 0) return want;
    const auto at = now_();
    const double rate = static_cast<double>(rate_);
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(at - filled_at_).count() * rate,
                       rate * kBurstSeconds);
    filled_at_ = at;
    const std::int64_t leave = std::clamp<std::int64_t>(rate_ / kLeaveDivisor, 1, kLeaveMax);
    const std::size_t n = std::min(want, static_cast<std::size_t>(leave));
    tokens_ -= static_cast<double>(n);
    const double debt = -tokens_;
    guard.unlock();
    if (debt > 0)
        sleep_(std::chrono::milliseconds(static_cast<std::int64_t>(debt * 1000 / rate + 0.999)));
    return n;
}

void TransferGate::give_back(std::size_t n) {
    if (n == 0) return;
    std::lock_guard guard(lock_);
    if (rate_ > 0) tokens_ += static_cast<double>(n);
}

std::size_t gated_read(TransferGate& gate, HttpResponse& response, char* buf, std::size_t n) {
    const std::size_t leave = gate.take(n);
    const std::size_t got = response.read(buf, leave);
    gate.give_back(leave - got);
    return got;
}

std::size_t gated_read_some(TransferGate& gate, HttpResponse& response, char* buf, std::size_t n) {
    const std::size_t leave = gate.take(n);
    const std::size_t got = response.read_some(buf, leave);
    gate.give_back(leave - got);
    return got;
}

}  // namespace vesk
