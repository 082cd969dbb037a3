// How the publishing tool refuses: one error type for everything the operator must fix, and
// the shape of its messages (the path quoted, the system's reason, what to do).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::publish {

// A publication that cannot be made: the text names the file or setting at fault, one problem
// per line.
class PublishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A text or a path as the messages show it (quoted when it would mislead otherwise).
std::string shown(const std::string& text);
std::string shown(const std::filesystem::path& path);

// A refusal for a file operation that failed: what could not be done to which path, the
// system's reason, and what to do.
[[noreturn]] void refuse(const std::string& what, const std::error_code& ec,
                         const std::string& fix);

// The problems of one run, one per line, for a single PublishError.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace vesk::publish
