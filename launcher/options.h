// The command line: the options record and its parser.
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct Options {
    std::string client_dir;         // absolute once main has settled it
    std::vector<std::string> base;  // every --base in order; empty means "the default bases"
    bool no_update = false;
    bool no_launch = false;
    bool headless = false;
    bool self_updated = false;  // set by a predecessor that replaced the executable; unread
};

struct ParsedCommandLine {
    enum class Outcome { run, help, rejected };
    Outcome outcome = Outcome::run;
    Options options;
    std::string message;  // help text, or usage and error for a rejected command line
};

inline constexpr const char* PROGRAM_NAME = "VeskLauncher";

// Parses the arguments that follow the program's name. Long options may be shortened to any
// prefix that names one option only; values follow as the next argument or after "=".
ParsedCommandLine parse_options(const std::vector<std::string>& args);

}  // namespace vesk
