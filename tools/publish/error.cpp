/*
 * Builds the text of the publisher's error messages, quoting names and paths through
 * quote_for_message.
 */
#include "tools/publish/error.h"

#include "update/formats.h"

namespace vesk::publish {

std::string shown(const std::string& text) {
    return quote_for_message(text);
}

std::string shown(const std::filesystem::path& path) {
    return quote_for_message(path.string());
}

// Always throws, so nothing after a call to it runs.
void refuse(const std::string& what, const std::error_code& ec, const std::string& fix) {
    throw PublishError(what + ": " + ec.message() + "; " + fix);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        // The newline goes between lines, so the result has none at its end.
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace vesk::publish
