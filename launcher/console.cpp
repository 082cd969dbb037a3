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
            if (last_bytes_ && now - *last_bytes_ <= kBytesInterval) return;
            last_bytes_ = now;
            write_line(out_, "  " + fmt_bytes(event.done) + " / " + fmt_bytes(event.total));
            return;
        }
        case EventKind::file:
            // A name with a line break would forge a line of its own for a reader.
            write_line(out_, "  받음 " + display_path(event.text));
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
        const WorkResult result = work(args, [&sink](const Event& e) { sink(e); });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1fs", elapsed.count());
        write_line(out, "결과 " + std::string(to_string(result)) + " " + seconds);
        return 0;
    } catch (const std::exception& e) {
        write_line(out, std::string("오류 ") + e.what());
        return 1;
    }
}

}  // namespace vesk
