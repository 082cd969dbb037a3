#include "platform/windows_command_line.h"

namespace vesk::platform {

std::string join_windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) {
        if (!line.empty()) line += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are doubled, and the quote itself escaped.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Trailing backslashes are doubled only when a closing quote follows them.
        line.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) line += '"';
    }
    return line;
}

}  // namespace vesk::platform
