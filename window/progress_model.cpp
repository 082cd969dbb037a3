/*
 * Carries progress from the work to what the window shows. runner() turns the work's reports and
 * its outcome into events, EventQueue holds them under its mutex, and pump() applies them to
 * ProgressModel's status, detail and bar. The model itself takes no lock, so its calls must not
 * overlap. choose_limit() applies a new bandwidth limit to the gate, the model, the next attempt's
 * options and the saved settings.
 */
#include "window/progress_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "launch/client_settings.h"
#include "platform/platform.h"
#include "update/transfer_gate.h"

namespace vesk {

void EventQueue::put(Event event) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(event));
}

// An empty queue gives nullopt at once instead of waiting, so pump() never blocks for the next
// event.
std::optional<Event> EventQueue::take() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    Event event = std::move(entries_.front());
    entries_.pop_front();
    return event;
}

// Whether the work returns or throws, one closing event follows, put after the work has ended.
void runner(const Work& work, const Options& args, EventQueue& queue) {
    Event last{EventKind::error, {}};
    try {
        const WorkResult result = work(args, [&queue](const Event& e) { queue.put(e); });
        last = {EventKind::finish, std::string(to_string(result))};
    } catch (const std::exception& e) {
        // A LauncherError's what() is its message for the player.
        last = {EventKind::error, e.what()};
    } catch (...) {
        last = {EventKind::error, "알 수 없는 오류"};
    }
    queue.put(std::move(last));
}

std::shared_ptr<const Options> with_repair(const Options& args) {
    auto repair = std::make_shared<Options>(args);
    repair->repair = true;
    return repair;
}

// For "가나다" and n = 2, the third character begins at byte 6 with chars already 2, so the first 6
// bytes are returned and no character is split.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte (10xxxxxx) begins a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n)
            return text.substr(0, i);
    }
    return text;
}

// window_start_ must read the member clock_, as the parameter has been moved from; clock_
// therefore has to be declared before it.
ProgressModel::ProgressModel(Clock clock) : clock_(std::move(clock)), window_start_(clock_()) {}

void ProgressModel::begin_attempt() {
    retry_shown_ = false;
    status_ = CHECKING_TEXT;
    detail_.clear();
    bar_ = 0;
    // Until the next bytes event, set_paused() and set_limit() then leave the emptied detail
    // alone.
    fetching_ = false;
    downloading_ = false;
}

void ProgressModel::set_paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    // A fresh window keeps the paused time out of the next rate; rate 0 hides speed and remaining
    // time until that rate is measured.
    if (!paused) {
        window_start_ = clock_();
        bytes_at_window_start_ = done_;
        rate_ = 0;
    }
    if (fetching_) make_detail();
}

void ProgressModel::set_limit(std::int64_t bytes_per_second) {
    limit_ = bytes_per_second;
    if (fetching_) make_detail();
}

// after_each also runs for the finish event, before false is returned; events behind it stay
// queued.
bool ProgressModel::pump(EventQueue& queue, const std::function<void()>& after_each) {
    while (std::optional<Event> event = queue.take()) {
        const bool go_on = handle(*event);
        if (after_each) after_each();
        if (!go_on) return false;
    }
    return true;
}

bool ProgressModel::handle(const Event& event) {
    switch (event.kind) {
        case EventKind::status:
            status_ = event.text;
            downloading_ = status_.starts_with(DOWNLOADING_TEXT);
            return true;
        case EventKind::bytes:
            on_bytes(event.done, event.total);
            return true;
        case EventKind::file:
            return true;
        case EventKind::error:
            status_ = FAILED_TEXT;
            detail_ = first_chars(event.text, FAILURE_DETAIL_CHARS);
            retry_shown_ = true;
            // Keeps a later pause or limit change from overwriting the failure text with byte
            // counts.
            fetching_ = false;
            return true;
        case EventKind::finish:
            bar_ = BAR_MAX;
            finished_ = true;
            return false;
    }
    return true;  // a kind this window does not know
}

void ProgressModel::on_bytes(std::int64_t done, std::int64_t total) {
    // Keeps the division below from dividing by zero.
    total = std::max<std::int64_t>(total, 1);
    bar_ = static_cast<int>(done * BAR_MAX / total);
    done_ = done;
    total_ = total;
    fetching_ = done < total;
    const auto now = clock_();
    const std::chrono::duration<double> elapsed = now - window_start_;
    // The rate is renewed over windows of at least one second: 3,000,000 bytes in 1.5 s give
    // 2,000,000, shown as 2.0MB/s. Events in between keep the old rate, and a count that fell back
    // gives 0, not a negative rate.
    if (elapsed.count() >= 1.0) {
        rate_ = static_cast<double>(std::max<std::int64_t>(done - bytes_at_window_start_, 0)) /
                elapsed.count();
        window_start_ = now;
        bytes_at_window_start_ = done;
    }
    make_detail();
}

void ProgressModel::make_detail() {
    detail_ = fmt_bytes(done_) + " / " + fmt_bytes(total_);
    if (rate_ > 0 && done_ < total_ && !paused_) {
        // With 90,000,000 bytes left at 1,000,000 a second this is 90 s, shown as 2 minutes;
        // anything under a minute shows as 1.
        const double seconds_left = static_cast<double>(total_ - done_) / rate_;
        // Whole minutes, printed from the double so that a crawling rate cannot overflow an int.
        const double minutes = std::floor(seconds_left / 60) + 1;
        char more[400];
        std::snprintf(more, sizeof more, " · %.1fMB/s · 남은 시간 약 %.0f분", rate_ / 1e6, minutes);
        detail_ += more;
    }
    if (limit_ > 0) detail_ += " · 제한 " + fmt_rate(limit_);
}

LimitChoice choose_limit(std::int64_t limit, const Options& args, ProgressModel& model) {
    if (args.gate) args.gate->set_rate(limit);
    model.set_limit(limit);
    // The next attempt keeps to the player's choice, whatever the command line said.
    auto next = std::make_shared<Options>(args);
    next->max_rate = limit;
    LimitChoice choice{std::move(next), {}};
    // A failed save does not undo the limit: it already holds for this run and the next attempt,
    // and the reason goes back in not_saved.
    try {
        write_client_settings(platform::path_from_utf8(args.client_dir), {.max_rate = limit});
    } catch (const std::exception& e) {
        choice.not_saved = e.what();
    }
    return choice;
}

}  // namespace vesk
