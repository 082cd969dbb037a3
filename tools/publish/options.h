// What the operator asks of a publication: the folders, the version and serial, the launcher
// that goes with it, the signing key, the block maps and the compressed objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/compress.h"
#include "tools/publish/signing.h"
#include "update/blockmap.h"
#include "update/json.h"

namespace vesk::publish {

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
    // Client files that zstd shrinks by at least 5% and 4 KiB also get a compressed object (in
    // COMPRESSED_FOLDER) at this level, frames of `frame_size` plain bytes; none without.
    std::optional<int> compress_level;
    std::int64_t frame_size = DEFAULT_FRAME_SIZE;
};

}  // namespace vesk::publish
