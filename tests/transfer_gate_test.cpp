// The downloads' gate: the shared limit through a clock that only the gate's sleeper moves, and
// the pause that holds readers until resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "update/transfer_gate.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that stands still until the gate sleeps, and then moves by the sleep.
struct FakeTime {
    Clock::time_point now = Clock::time_point() + 1000s;
    std::vector<std::chrono::milliseconds> sleeps;

    TransferGate gate() {
        return TransferGate([this] { return now; },
                            [this](std::chrono::milliseconds d) {
                                sleeps.push_back(d);
                                now += d;
                            });
    }
    double seconds_since(Clock::time_point start) const {
        return std::chrono::duration<double>(now - start).count();
    }
};

// Takes `total` bytes in leaves of at most `want`; how many leaves it took.
int take_all(TransferGate& gate, std::int64_t total, std::size_t want) {
    int leaves = 0;
    while (total > 0) {
        const std::size_t ask = std::min<std::size_t>(want, static_cast<std::size_t>(total));
        const std::size_t n = gate.take(ask);
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, ask);
        total -= static_cast<std::int64_t>(n);
        ++leaves;
    }
    return leaves;
}

TEST(TransferGate, WithoutALimitGivesWhatIsAskedAndNeverWaits) {
    FakeTime time;
    TransferGate gate = time.gate();
    EXPECT_EQ(gate.rate(), 0);
    EXPECT_EQ(gate.take(1 << 20), 1u << 20);
    EXPECT_EQ(take_all(gate, 100 << 20, 1 << 20), 100);
    EXPECT_TRUE(time.sleeps.empty());
}

TEST(TransferGate, TheLimitHoldsOverTimeForEveryRate) {
    for (const std::int64_t rate : {1'000LL, 64'000LL, 2'000'000LL, 50'000'000LL}) {
        FakeTime time;
        TransferGate gate = time.gate();
        gate.set_rate(rate);
        const auto start = time.now;
        const std::int64_t total = rate * 10;
        take_all(gate, total, 1 << 20);
        // Ten seconds' worth takes ten seconds (the bucket starts empty, so every leave is paid
        // for in full).
        EXPECT_NEAR(time.seconds_since(start), 10.0, 0.01) << rate;
    }
}

TEST(TransferGate, LeavesAreSmallSharesOfASecond) {
    FakeTime time;
    TransferGate gate = time.gate();
    gate.set_rate(2'000'000);
    EXPECT_EQ(gate.take(1 << 20), 64u * 1024);  // at most 64 KiB
    gate.set_rate(160'000);
    EXPECT_EQ(gate.take(1 << 20), 10'000u);  // a sixteenth of a second's worth
    gate.set_rate(1);
    EXPECT_EQ(gate.take(1 << 20), 1u);  // never nothing
}

TEST(TransferGate, AnIdleSpellBuysAtMostASixteenthOfASecondsBurst) {
    FakeTime time;
    TransferGate gate = time.gate();
    gate.set_rate(1'000'000);
    time.now += 60s;  // a minute without reading
    // What may be read at once, without a wait: a sixteenth of a second's worth, no more.
    std::int64_t unpaid = 0;
    while (time.sleeps.empty())
        unpaid += static_cast<std::int64_t>(gate.take(1 << 20));
    EXPECT_GE(unpaid, 62'500);
    EXPECT_LE(unpaid, 62'500 + 64 * 1024);
}

TEST(TransferGate, WhatAReadDidNotUseIsGivenBack) {
    FakeTime time;
    TransferGate gate = time.gate();
    gate.set_rate(100'000);
    const auto start = time.now;
    for (int i = 0; i < 100; ++i) {
        const std::size_t n = gate.take(6'250);
        gate.give_back(n - 1);  // each read found one byte only
    }
    // 100 bytes used of a 100'000 per second limit: the first leave paid for (a sixteenth of
    // a second) and little more, where the hundred leaves kept would have cost 6.25 seconds.
    EXPECT_LT(time.seconds_since(start), 0.2);
}

TEST(TransferGate, APauseHoldsReadersUntilResumed) {
    TransferGate gate;
    EXPECT_FALSE(gate.paused());
    gate.pause();
    gate.pause();  // twice is one pause
    EXPECT_TRUE(gate.paused());
    EXPECT_EQ(gate.pauses(), 1u);

    std::atomic<int> passed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            gate.take(100);
            ++passed;
        });
    while (gate.held() < 3)
        std::this_thread::yield();
    EXPECT_EQ(passed, 0);
    gate.resume();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(passed, 3);
    EXPECT_FALSE(gate.paused());
    EXPECT_EQ(gate.held(), 0);

    gate.pause();
    EXPECT_EQ(gate.pauses(), 2u);
    gate.resume();
}

TEST(TransferGate, APauseIsNoIdleSpellThatFillsTheBucket) {
    FakeTime time;
    TransferGate gate = time.gate();
    gate.set_rate(1'000'000);
    gate.take(1 << 20);
    gate.pause();
    time.now += 3600s;
    gate.resume();
    time.sleeps.clear();
    gate.take(1 << 20);
    EXPECT_FALSE(time.sleeps.empty()) << "an hour's pause was paid out as a burst";
}

}  // namespace
}  // namespace vesk
