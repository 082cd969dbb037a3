// The console front end (--headless): the launch sequence with progress as plain lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "launch/options.h"
#include "update/progress.h"

namespace vesk {

// Writes events as lines, each flushed at once. `bytes` lines are written only when more than
// 2 seconds have passed since the last one (the first always is); while a repair checks every
// file they also give the rate since the line before. Safe from any thread.
class ConsoleSink {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ConsoleSink(std::FILE* out, Clock clock = std::chrono::steady_clock::now);

    void operator()(const Event& event);

  private:
    std::FILE* out_;
    Clock clock_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_bytes_;
    std::int64_t done_at_last_ = 0;  // the count on the last bytes line
    bool checking_ = false;          // the last status was a repair's check of every file
};

// Runs `work` once with a ConsoleSink; prints the result or error line (and, on standard error,
// where the support log is); returns 0 or 1.
int run_headless(const Options& args, std::FILE* out = stdout);

// Runs --uninstall; prints what it removed, what it kept and what it could not remove; returns
// 0, or 1 when anything could not be removed or the uninstall could not run.
int run_uninstall(const Options& args, std::FILE* out = stdout);

}  // namespace vesk
