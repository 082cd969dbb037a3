// The progress sink through which every layer reports, and the events it carries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vesk {

enum class EventKind {
    status,  // text: a status line to show
    bytes,   // done, total: progress of the current phase in bytes (total may be 0)
    file,    // text: relative path of a file that was downloaded and recorded
    finish,  // window only: text is the work result
    error,   // window only: text is the failure's text
};

struct Event {
    EventKind kind;
    std::string text;
    std::int64_t done = 0;
    std::int64_t total = 0;

    static Event status(std::string text) { return {EventKind::status, std::move(text)}; }
    static Event bytes(std::int64_t done, std::int64_t total) {
        return {EventKind::bytes, {}, done, total};
    }
    static Event file(std::string rel) { return {EventKind::file, std::move(rel)}; }
};

constexpr std::string_view kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::status:
            return "status";
        case EventKind::bytes:
            return "bytes";
        case EventKind::file:
            return "file";
        case EventKind::finish:
            return "finish";
        case EventKind::error:
            return "error";
    }
    return "?";
}

// The status while a repair reads every listed file; its bytes events count the bytes checked.
inline constexpr const char* REPAIR_CHECKING_TEXT = "파일 검사 중…";
// How the status of the download phase begins, whatever follows ("(3개 · 3.3MB)").
inline constexpr std::string_view DOWNLOADING_TEXT = "업데이트 받는 중…";

// Callable from any thread.
using Post = std::function<void(const Event&)>;

// A byte count in decimal units: "%.1fGB" from 1,000,000,000 up, "%.1fMB" below.
inline std::string fmt_bytes(std::int64_t n) {
    char buf[48];
    if (n >= 1'000'000'000)
        std::snprintf(buf, sizeof buf, "%.1fGB", static_cast<double>(n) / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(n) / 1e6);
    return buf;
}

// A rate in the same units: "%.1fMB/s" (or "%.1fGB/s"), below 1 MB/s "%.0fKB/s".
inline std::string fmt_rate(std::int64_t bytes_per_second) {
    char buf[48];
    if (bytes_per_second >= 1'000'000) return fmt_bytes(bytes_per_second) + "/s";
    std::snprintf(buf, sizeof buf, "%.0fKB/s", static_cast<double>(bytes_per_second) / 1e3);
    return buf;
}

}  // namespace vesk
