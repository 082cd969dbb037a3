// The log a player can send to support: one file per run in the client folder (or, when that
// folder cannot be written, in the user's local application data), the run before kept beside
// it. Whole time-stamped lines from any thread; never the launch key or token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "update/progress.h"

namespace vesk {

// How large one run's log may grow. Its last LOG_RESERVE bytes are kept for the lines that end
// the run (the failure as shown, the result): once ordinary lines reach the reserve, one line
// says the log stops there and the rest of them are dropped.
inline constexpr std::int64_t LOG_LIMIT = 1024 * 1024;
inline constexpr std::int64_t LOG_RESERVE = 16 * 1024;
// A line longer than this is cut (a failure's text quoting a whole document).
inline constexpr std::size_t LOG_LINE_LIMIT = 4096;

// Where a run's log goes, and how large it may grow (tests make it small).
struct LogPlaces {
    // Empty: a run that leaves the client folder as it is, logged in the fallback folder.
    std::filesystem::path client_dir;
    // The folder used when the client folder cannot be written; empty: none.
    std::filesystem::path fallback;
    std::int64_t limit = LOG_LIMIT;
};

// The fallback folder of this user: "Vesk" in the local application data (local_state_folder).
std::filesystem::path default_log_fallback();

class SupportLog {
  public:
    // Opens the log of a new run: SUPPORT_LOG_NAME in the client folder, the one there before
    // renamed to PREVIOUS_SUPPORT_LOG_NAME (and the one before that dropped). A client folder
    // that cannot be written (the log cannot be made there), or that is missing or empty (a
    // fresh install, which a failed first start must leave as it was), sends it to the
    // fallback folder, made when missing. Never fails: a log that cannot be written anywhere
    // has an empty path() and takes every line without writing it.
    explicit SupportLog(LogPlaces places);

    // Where the log is; empty when it could not be opened anywhere.
    const std::filesystem::path& path() const { return path_; }
    // Whether the log went to the fallback folder.
    bool in_fallback() const { return in_fallback_; }

    // One line, time-stamped; line breaks in `text` become "\n". Safe from any thread.
    void line(std::string_view text);
    // A line that ends the run (the failure as shown, the result): written within the reserve.
    void final_line(std::string_view text);
    // Every progress event that tells a step: status lines and failures.
    void event(const Event& event);
    // Closes the file (a later line opens it again, appending): no handle stays on the file
    // between the runs of one process.
    void close();

  private:
    void write(std::string_view text, bool final);
    bool open_for_run(const std::filesystem::path& folder);

    std::mutex mutex_;
    std::filesystem::path path_;
    bool in_fallback_ = false;
    std::int64_t limit_;
    std::int64_t size_ = 0;
    bool stopped_ = false;  // ordinary lines reached the reserve
    std::ofstream out_;
};

// What no log line may show, masked where it appears: a launch token after "vesklaunch:", the
// password and user of a URL ("https://user:pw@host" shows as "https://***@host"), and the
// launch key this launcher was built with.
std::string masked_for_log(std::string_view text);

}  // namespace vesk
