// What the progress window shows, apart from the widgets: the event queue that every thread
// posts to, the worker body of one attempt, and the state that events drive (status and detail
// text, bar value, retry button, rate). The toolkit layer (window.cpp) only copies this state
// onto its widgets, so everything here runs and is tested without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launch/launch.h"
#include "launch/options.h"
#include "update/progress.h"

namespace vesk {

inline constexpr int BAR_MAX = 1000;
inline constexpr const char* CHECKING_TEXT = "업데이트 확인 중…";
inline constexpr const char* FAILED_TEXT = "실패 — 다시 시도해 주세요";
inline constexpr std::size_t FAILURE_DETAIL_CHARS = 160;
inline constexpr const char* PAUSED_TEXT = "일시 정지됨";
inline constexpr const char* PAUSE_TEXT = "일시 정지";  // the pause button while running
inline constexpr const char* RESUME_TEXT = "계속";      // the same button while paused

// Unbounded first-in-first-out queue: any thread puts, the UI thread takes without waiting.
class EventQueue {
  public:
    void put(Event event);
    std::optional<Event> take();  // nothing when empty

  private:
    std::mutex mutex_;
    std::deque<Event> entries_;
};

// The launch sequence as the window runs it; vesk::work, or a stand-in in tests.
using Work = std::function<WorkResult(const Options&, const Post&)>;

// The body of one attempt's worker thread: runs `work` with a sink that only puts on `queue`,
// then puts `finish` with the result, or `error` with the failure's text.
void runner(const Work& work, const Options& args, EventQueue& queue);

// The failure state's repair button: the window's options for an attempt that hashes every
// listed file whatever the hash index says.
std::shared_ptr<const Options> with_repair(const Options& args);

// The first `n` characters of UTF-8 `text` (characters, not bytes).
std::string first_chars(const std::string& text, std::size_t n);

// The window's state. Only the UI thread touches it.
class ProgressModel {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressModel(Clock clock = std::chrono::steady_clock::now);

    // The attempt that `start` begins: retry hidden, checking text, no detail, empty bar. The
    // rate state carries on.
    void begin_attempt();

    // Handles the waiting entries in order; stops after `finish`, leaving the rest queued.
    // Returns true while pumping should go on, false once `finish` has been handled.
    // `after_each`, when given, runs after every entry handled.
    bool pump(EventQueue& queue, const std::function<void()>& after_each = {});

    // Handles one entry; false for `finish`.
    bool handle(const Event& event);

    // Paused, the status says so and the detail holds the bytes alone: no rate, no time left
    // (nothing moves). Resumed, the rate is measured anew from that moment.
    void set_paused(bool paused);
    bool paused() const { return paused_; }
    // The limit that the detail line names (bytes per second; 0: none).
    void set_limit(std::int64_t bytes_per_second);
    // The pause button: shown while files are fetched (not while they are checked).
    bool pause_shown() const { return downloading_ && fetching_ && !retry_shown_ && !finished_; }

    const std::string& status() const { return paused_ ? paused_status_ : status_; }
    const std::string& detail() const { return detail_; }
    int bar() const { return bar_; }
    bool retry_shown() const { return retry_shown_; }
    double rate() const { return rate_; }  // bytes per second, last measured
    bool finished() const { return finished_; }

  private:
    void on_bytes(std::int64_t done, std::int64_t total);
    void make_detail();

    Clock clock_;
    std::string status_ = CHECKING_TEXT;
    std::string detail_;
    int bar_ = 0;
    bool retry_shown_ = false;
    bool finished_ = false;
    bool fetching_ = false;     // the bytes of the phase are not all done
    bool downloading_ = false;  // the phase is the download (its status says so)
    bool paused_ = false;
    const std::string paused_status_ = PAUSED_TEXT;
    std::int64_t limit_ = 0;
    std::int64_t done_ = 0, total_ = 0;  // the last bytes event's
    // Rate state: made once with the window and never reset, so that a retry or a new phase
    // measures on from where the last window of at least a second began.
    std::chrono::steady_clock::time_point window_start_;
    std::int64_t bytes_at_window_start_ = 0;
    double rate_ = 0;
};

// The player's choice of a bandwidth limit (0: none), from either window: in force at once for
// the downloads under way (`args.gate`) and shown by `model`, kept for the next attempt (the
// returned options), and remembered for the client folder. `not_saved`: why the folder's
// settings could not be written (empty when they were).
struct LimitChoice {
    std::shared_ptr<const Options> args;
    std::string not_saved;
};
LimitChoice choose_limit(std::int64_t limit, const Options& args, ProgressModel& model);

}  // namespace vesk
