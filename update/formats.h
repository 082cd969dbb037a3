// The publication's documents as the launcher reads them, the rule that turns a manifest path
// into a local path, and the local manifest copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/json.h"

namespace vesk {

inline constexpr const char* LOCAL_MANIFEST_NAME = ".vesk_manifest.json";

// The manifest path `rel` ("/" between elements) as a local relative path. Rejects, with a
// FormatError, a path that begins with "/", holds ":" or a backslash, or has an empty, "." or
// ".." element. Looks only at the text.
std::filesystem::path safe_rel(std::string_view rel);
// The checks of safe_rel alone (the same FormatError), for callers that join the text to a
// folder themselves.
void check_rel(std::string_view rel);

// `text` quoted for a message: in single quotes (double quotes when it holds a single quote and
// no double quote), with backslashes, the quote and unprintable characters escaped.
std::string quote_for_message(std::string_view text);

// An object whose "format" is the number 1 and whose "files" is an array.
bool valid_manifest(const Json& m);

// The local manifest copy of client folder `d`, or absent when it is missing, unreadable,
// malformed, invalid or without a "version". Never fails.
std::optional<Json> load_local_manifest(const std::filesystem::path& d);

// Stores `m` as the local manifest copy, atomically.
void save_local_manifest(const std::filesystem::path& d, const Json& m);

// Writes `content` to `path` + ".tmp", then renames that over `path` in one step.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace vesk
