// The publication step: turns a client folder into the static files that the update servers
// serve (client files, manifest.json, manifest.json.gz, version.json, optionally the launcher).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/publish/signing.h"
#include "update/blockmap.h"
#include "update/json.h"

namespace vesk::publish {

// A publication that cannot be made: the text names the file or setting at fault, one problem
// per line.
class PublishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The launcher's name in the client folder when nothing else tells it.
inline constexpr const char* DEFAULT_LAUNCHER_NAME = "VeskLauncher.exe";
// Files larger than this get a block map when nothing else is said.
inline constexpr std::int64_t DEFAULT_MAP_THRESHOLD = std::int64_t{64} << 20;

struct Options {
    std::filesystem::path client_dir;
    Json version;                   // the publication's "version"; see parse_version
    std::filesystem::path out_dir;  // must be missing or empty, and outside the client folder
    // The launcher executable to publish, if any.
    std::optional<std::filesystem::path> launcher;
    // Its path under the base; empty: "launcher/" + the executable's file name.
    std::string launcher_path;
    // The launcher's file name in the client folder (it and its ".new"/".old" are never
    // listed); empty: the executable's file name, else DEFAULT_LAUNCHER_NAME.
    std::string launcher_name;
    // fnmatch patterns (without flags: "*" also matches "/") on the relative path; a file that
    // matches one gets mode "n", every other file "a".
    std::vector<std::string> fetch_only_when_missing;
    // The publication serial written into version.json and the manifest: it must grow from
    // one publication to the next (launchers with keys refuse to go back).
    std::int64_t serial = 0;
    // Signs version.json and manifest.json (".minisig" beside each) with this key.
    std::optional<SecretKey> sign_key;
    // The publication now live: a folder holding its version.json, or the URL of an update
    // base. The new publication must differ from it in version and be above it in serial.
    std::string previous;
    // The private settings file that the launcher executable must have been built with, as its
    // build-info file (the executable's name + BUILD_INFO_SUFFIX) records.
    std::optional<std::filesystem::path> launcher_settings;
    // Client files larger than this get a block map (in blockmap::FOLDER), so that launchers
    // holding an older copy fetch only the changed blocks; its block size (doubled for a file
    // whose map would pass blockmap::MAP_LIMIT).
    std::int64_t map_threshold = DEFAULT_MAP_THRESHOLD;
    std::uint32_t map_block_size = blockmap::DEFAULT_BLOCK_SIZE;
};

// Beside every launcher that the build links: the settings it was built with (path and
// SHA-256, never the launch key), its update bases and publication keys.
inline constexpr const char* BUILD_INFO_SUFFIX = ".buildinfo.json";

struct Summary {
    std::size_t files = 0;     // client files listed
    std::int64_t bytes = 0;    // their total size
    std::size_t left_out = 0;  // launcher state files, pieces and launcher files skipped
    std::size_t maps = 0;      // files with a block map
    std::vector<std::string> unused_patterns;  // patterns that matched no file
    // What the published launcher's build-info says, in one line; empty without one.
    std::string launcher_build;
};

// How the operator gave the version: --version (text) or --version-number.
enum class VersionForm { text, number };

// The publication's version exactly as the operator typed it. Text is published as that text
// (a JSON string literal, "\"1.0\"", stands for the text inside it); a number only when it is
// written the one way JSON prints it, since launchers compare numbers by value and 1.1, 1.10
// and 1.100 would be one version. PublishError, with the fix, for anything else and for values
// that launchers read as no version.
Json parse_version(std::string_view typed, VersionForm form);

// Writes the publication of `options.client_dir` into `options.out_dir`: first the client files
// and the launcher, then manifest.json and manifest.json.gz, version.json last, each document
// through a temporary name and a rename. Every problem in the client folder, and every reason
// not to publish (the output folder, the live publication, the launcher's build), is found
// before anything is written; a failure later removes what this call wrote. PublishError,
// naming the file or folder and what to do, for all of them.
Summary publish(const Options& options);

// The bytes of `text` gzip-compressed the same way on every run: fixed level, no time stamp,
// no file name.
std::string gzip_stable(std::string_view text);

}  // namespace vesk::publish
