// Inside the platform layer only: what platform_common.cpp, which holds the code both systems
// share, and the system's own file (platform_posix.cpp or platform_windows.cpp) give each other.
// Callers include platform.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace vesk::platform::detail {

namespace fs = std::filesystem;

// ---- in platform_common.cpp ---------------------------------------------------------------------

// A path as the messages name it: in single quotes, as UTF-8.
std::string quote_path(const fs::path& p);
std::string quote_path(const std::string& utf8);

// The elements of `path` below `root`, or nothing when `path` is not below it.
std::optional<std::vector<fs::path>> elements_below(const fs::path& root, const fs::path& path);

// Adds one "NAME=value" line of an environment block; a line without a name is passed over.
void add_variable(Environment& env, std::string_view line);

// ---- in each system's file ----------------------------------------------------------------------

// Creates the folder `at`, or accepts the folder already there; std::system_error naming `at`
// when the entry there is a link (std::errc::too_many_symbolic_link_levels) or not a folder
// (std::errc::not_a_directory), or cannot be created.
void make_folder(const fs::path& at);

// What an entry on the way to a path is; one that cannot be examined counts as absent.
enum class WayEntry { absent, link, other };
WayEntry way_entry(const fs::path& at);

// Removes the file at `path` when there is one (a link itself, never its target).
void remove_if_present(const fs::path& path);

// The error with which a read refuses a file longer than it allows: the code each system has
// always reported it with.
std::error_code file_too_large();

}  // namespace vesk::platform::detail
