#include "launch/support_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "launch/launch.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "update/formats.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMask = "<가림>";

// "2026-12-17T23:41:07.123Z": UTC, so that support reads every player's log the same way.
std::string time_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return buf;
}

bool ends_token(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'';
}

}  // namespace

std::string masked_for_log(std::string_view text) {
    std::string out(text);
    // The token: everything after the prefix up to the argument's end.
    const std::string prefix = LAUNCH_PREFIX;
    for (std::size_t at = out.find(prefix); at != std::string::npos;
         at = out.find(prefix, at + prefix.size())) {
        std::size_t end = at + prefix.size();
        while (end < out.size() && !ends_token(out[end]))
            ++end;
        out.replace(at + prefix.size(), end - at - prefix.size(), kMask);
    }
    // A URL's user and password, which a --base may carry.
    for (std::size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
        const std::size_t start = at + 3;
        std::size_t end = start;
        while (end < out.size() && out[end] != '/' && out[end] != '?' && out[end] != '#' &&
               !ends_token(out[end]))
            ++end;
        const std::size_t userinfo = out.rfind('@', end == 0 ? 0 : end - 1);
        if (userinfo != std::string::npos && userinfo >= start && userinfo < end)
            out.replace(start, userinfo - start, "***");
    }
    // The key is never handed to the log; should it ever be, it is not written.
    if (const PrivateSettings* settings = private_settings();
        settings && !settings->launch_key.empty()) {
        for (std::size_t at = out.find(settings->launch_key); at != std::string::npos;
             at = out.find(settings->launch_key, at))
            out.replace(at, settings->launch_key.size(), kMask);
    }
    return out;
}

fs::path default_log_fallback() {
    const fs::path state = platform::local_state_folder();
    return state.empty() ? fs::path() : state / "Vesk";
}

SupportLog::SupportLog(LogPlaces places) : limit_(places.limit) {
    // A folder that holds nothing yet (a fresh install) is left as the player chose it until
    // the game's files arrive: a first start that fails leaves no file of ours there.
    std::error_code ec;
    const bool fresh =
        !fs::is_directory(places.client_dir, ec) || fs::is_empty(places.client_dir, ec) || ec;
    if (!fresh && open_for_run(places.client_dir)) return;
    if (!places.fallback.empty()) {
        fs::create_directories(places.fallback, ec);
        if (open_for_run(places.fallback)) {
            in_fallback_ = true;
            return;
        }
    }
    if (fresh && fs::is_directory(places.client_dir, ec)) open_for_run(places.client_dir);
}

bool SupportLog::open_for_run(const fs::path& folder) {
    const fs::path log = folder / SUPPORT_LOG_NAME;
    bool append = false;
    if (platform::entry_exists(log)) {
        try {
            platform::replace_file(log, folder / PREVIOUS_SUPPORT_LOG_NAME);
        } catch (const std::exception&) {
            // Held a moment longer by the launcher that started this one (after replacing
            // itself), or a folder whose entries cannot change: this run goes on after the
            // last one in the same file.
            append = true;
        }
    }
    out_.open(log, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out_) {
        out_.clear();
        return false;
    }
    std::error_code ec;
    const auto existing = append ? fs::file_size(log, ec) : 0;
    size_ = ec ? 0 : static_cast<std::int64_t>(existing);
    path_ = log;
    return true;
}

void SupportLog::line(std::string_view text) {
    write(text, false);
}

void SupportLog::final_line(std::string_view text) {
    write(text, true);
}

void SupportLog::event(const Event& event) {
    switch (event.kind) {
        case EventKind::status:
            line("상태 " + event.text);
            return;
        case EventKind::error:
            final_line("오류 " + event.text);
            return;
        default:
            // Bytes come many times a second; files are noted by the downloads themselves.
            return;
    }
}

void SupportLog::close() {
    std::lock_guard guard(mutex_);
    if (out_.is_open()) out_.close();
}

void SupportLog::write(std::string_view text, bool final) {
    std::string body = masked_for_log(text.substr(0, LOG_LINE_LIMIT));
    if (text.size() > LOG_LINE_LIMIT) body += "…";
    for (std::size_t i = 0; (i = body.find_first_of("\r\n", i)) != std::string::npos;)
        body.replace(i, 1, body[i] == '\n' ? "\\n" : "\\r");
    const std::string stamped = time_stamp() + " " + body + "\n";

    std::lock_guard guard(mutex_);
    if (path_.empty()) return;
    const auto size = static_cast<std::int64_t>(stamped.size());
    if (!final && (stopped_ || size_ + size > limit_ - LOG_RESERVE)) {
        if (stopped_) return;
        stopped_ = true;
        const std::string stop = time_stamp() + " 로그가 크기 한도(" +
                                 std::to_string(limit_ / 1024) +
                                 " KiB)에 가까워 이 실행의 나머지 줄은 적지 않습니다\n";
        if (size_ + static_cast<std::int64_t>(stop.size()) > limit_) return;
        body = stop;
    } else {
        if (size_ + size > limit_) return;
        body = stamped;
    }
    if (!out_.is_open()) {
        out_.open(path_, std::ios::binary | std::ios::app);
        if (!out_) {
            out_.clear();
            return;
        }
    }
    // One write and a flush per line: lines from several threads never mix, and what was
    // written before a crash is on disk.
    out_.write(body.data(), static_cast<std::streamsize>(body.size()));
    out_.flush();
    size_ += static_cast<std::int64_t>(body.size());
}

}  // namespace vesk
