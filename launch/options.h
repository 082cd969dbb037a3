// The command line: the options record and its parser.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

class TransferGate;

struct Options {
    std::string client_dir;         // absolute once main has settled it
    std::vector<std::string> base;  // every --base in order; empty means "the default bases"
    bool no_update = false;
    bool no_launch = false;
    // Every listed file is hashed, whatever the hash index says, and what differs is fetched.
    bool repair = false;
    bool headless = false;
    // Takes back what the launcher put into the client folder (no window, no update, no game);
    // with `all`, the game's own settings and saves too.
    bool uninstall = false;
    bool all = false;
    bool self_updated = false;  // set by a predecessor that replaced the executable; unread
    // --max-rate in bytes per second; 0: not given (the client folder's setting holds).
    std::int64_t max_rate = 0;
    // Not from the command line: the window's hold on the downloads (its pause and the limit
    // the player sets). Empty: the run makes its own.
    std::shared_ptr<TransferGate> gate{};
};

struct ParsedCommandLine {
    enum class Outcome { run, help, rejected };
    Outcome outcome = Outcome::run;
    Options options;
    std::string message;  // help text, or usage and error for a rejected command line
    // Where the --client-dir values stand among the arguments: the index of the argument that
    // holds the value, and whether it is joined to the option ("--client-dir=VALUE").
    std::vector<std::pair<std::size_t, bool>> client_dir_values;
};

inline constexpr const char* PROGRAM_NAME = "VeskLauncher";

// A rate as --max-rate takes it: a whole number of bytes per second, greater than zero, with an
// optional suffix K, M or G (either letter case) for thousands, millions or billions.
// Nothing for anything else.
std::optional<std::int64_t> parse_rate(std::string_view text);

// Parses the arguments that follow the program's name. Long options may be shortened to any
// prefix that names one option only; values follow as the next argument or after "=".
ParsedCommandLine parse_options(const std::vector<std::string>& args);

// `args` with every --client-dir value replaced by `client_dir`, for a successor launcher
// that starts in another working folder.
std::vector<std::string> with_client_dir(const std::vector<std::string>& args,
                                         const ParsedCommandLine& parsed,
                                         const std::string& client_dir);

}  // namespace vesk
