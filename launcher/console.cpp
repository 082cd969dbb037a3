/*
 * Turns progress events and final outcomes into plain text lines, and outcomes into exit statuses.
 * The headless run gives the launch sequence a callback into one sink, then writes the closing
 * result or error line itself, outside the sink's lock. The sink carries state from event to
 * event: a status decides whether later byte lines show a rate, and each byte line written is the
 * base for the next. The uninstall uses no sink and reports once its work has ended.
 */
#include "launcher/console.h"

#include <exception>
#include <string>

#include "launch/launch.h"
#include "platform/platform.h"
#include "update/errors.h"
#include "update/formats.h"

namespace vesk {

namespace {
constexpr auto kBytesInterval = std::chrono::seconds(2);

// A stream to a pipe or file is usually block-buffered; without the flush a script would see the
// lines late.
void write_line(std::FILE* out, const std::string& line) {
    platform::write_text(out, line + "\n");
    std::fflush(out);
}
}  // namespace

ConsoleSink::ConsoleSink(std::FILE* out, Clock clock) : out_(out), clock_(std::move(clock)) {}

void ConsoleSink::operator()(const Event& event) {
    std::lock_guard lock(mutex_);
    switch (event.kind) {
        case EventKind::bytes: {
            const auto now = clock_();
            // A dropped event leaves last_bytes_ and done_at_last_ alone, so interval and rate
            // both count from the last line written. Past this test the gap exceeds 2 seconds, so
            // the rate never divides by zero.
            if (last_bytes_ && now - *last_bytes_ <= kBytesInterval) return;
            std::string line = "  " + fmt_bytes(event.done) + " / " + fmt_bytes(event.total);
            // While every file is checked, the rate since the last line: a repair of a large
            // folder takes minutes, and the rate tells the disk's part.
            if (checking_ && last_bytes_ && event.done >= done_at_last_) {
                // 50,000,000 more bytes in 2.5 s give 20.0MB/s. A count that has started over is
                // below done_at_last_ and gets no rate.
                const std::chrono::duration<double> elapsed = now - *last_bytes_;
                char rate[64];
                std::snprintf(
                    rate, sizeof rate, " · %.1fMB/s",
                    static_cast<double>(event.done - done_at_last_) / 1e6 / elapsed.count());
                line += rate;
            }
            last_bytes_ = now;
            done_at_last_ = event.done;
            write_line(out_, line);
            return;
        }
        case EventKind::file:
            // A name with a line break would forge a line of its own for a reader.
            write_line(out_, "  받음 " + display_path(event.text));
            return;
        case EventKind::status:
            // Any other status text turns the rate off again.
            checking_ = event.text == REPAIR_CHECKING_TEXT;
            write_line(out_, std::string(kind_name(event.kind)) + " " + event.text);
            return;
        default:
            write_line(out_, std::string(kind_name(event.kind)) + " " + event.text);
            return;
    }
}

int run_headless(const Options& args, std::FILE* out) {
    const auto started = std::chrono::steady_clock::now();
    ConsoleSink sink(out);
    try {
        // The sink's mutex makes it uncopyable, so the callback refers to it and must not be
        // called after this function returns.
        const WorkResult result = work(args, [&sink](const Event& e) { sink(e); });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1fs", elapsed.count());
        write_line(out, "결과 " + std::string(to_string(result)) + " " + seconds);
        return 0;
    } catch (const std::exception& e) {
        write_line(out, std::string("오류 ") + e.what());
        // Beside the failure, apart from the lines a script reads: where support finds more.
        if (const auto log = support_log_path(); !log.empty())
            write_line(stderr, "로그 " + platform::utf8_of(log));
        return 1;
    }
}

int run_uninstall(const Options& args, std::FILE* out) {
    UninstallResult result;
    try {
        result = uninstall(args);
    } catch (const std::exception& e) {
        write_line(out, std::string("오류 ") + e.what());
        return 1;
    }
    write_line(out, "지움 파일 " + std::to_string(result.removed) + "개");
    // The player's settings and saves: each named, up to a screenful.
    constexpr std::size_t kKeptShown = 20;
    // With 23 kept files, 20 are named and the line after the loop counts the other 3.
    for (std::size_t i = 0; i < result.kept.size() && i < kKeptShown; ++i)
        write_line(out, "남김 " + display_path(result.kept[i]));
    if (result.kept.size() > kKeptShown)
        write_line(out, "남김 그 밖에 " + std::to_string(result.kept.size() - kKeptShown) + "개");
    for (const auto& [path, why] : result.failed)
        write_line(out, "지우지 못함 " + path + ": " + why);
    // Kept files leave the status at 0; one failed removal makes it 1 and replaces the result
    // line.
    if (!result.failed.empty()) {
        write_line(out, "오류 파일 " + std::to_string(result.failed.size()) +
                            "개를 지우지 못했습니다. 그 파일을 쓰는 프로그램을 닫고 다시 "
                            "시도하세요.");
        return 1;
    }
    write_line(out, "결과 uninstalled 남긴 파일 " + std::to_string(result.kept.size()) + "개");
    return 0;
}

}  // namespace vesk
