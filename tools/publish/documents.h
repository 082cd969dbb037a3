// The publication's documents: the version as the operator typed it, the records of its files,
// manifest.json with its stable gzip copy, and version.json that points to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/publish/item.h"
#include "update/json.h"

namespace vesk::publish {

inline constexpr const char* VERSION_NAME = "version.json";
inline constexpr const char* MANIFEST_NAME = "manifest.json";
inline constexpr const char* MANIFEST_GZ_NAME = "manifest.json.gz";

// How the operator gave the version: --version (text) or --version-number.
enum class VersionForm { text, number };

// The publication's version exactly as the operator typed it. Text is published as that text
// (a JSON string literal, "\"1.0\"", stands for the text inside it); a number only when it is
// written the one way JSON prints it, since launchers compare numbers by value and 1.1, 1.10
// and 1.100 would be one version. PublishError, with the fix, for anything else and for values
// that launchers read as no version.
Json parse_version(std::string_view typed, VersionForm form);

// The bytes of `text` gzip-compressed the same way on every run: fixed level, no time stamp,
// no file name.
std::string gzip_stable(std::string_view text);

// The documents' bytes, as they are written.
struct Documents {
    std::string manifest;     // manifest.json
    std::string manifest_gz;  // manifest.json.gz
    std::string version;      // version.json
};

// The documents of a publication of `files` (and `launcher`, when there is one), all copied.
Documents make_documents(const Json& version, std::int64_t serial, const std::vector<Item>& files,
                         const Item* launcher);

// The paths that the publication writes of its own: the documents, their temporary names (a
// client file there would be renamed away), their signatures, and the launcher's path.
std::vector<std::string> own_paths(const std::optional<std::string>& launcher_path);

}  // namespace vesk::publish
