// What every fuzz target shares: the reads that the update run makes of a manifest's records,
// and a private folder for the targets that read files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/errors.h"
#include "update/formats.h"
#include "update/json.h"

namespace vesk::fuzz {

// A property that must hold for every input; a violation is a crash the fuzzer keeps.
inline void require(bool holds) {
    if (!holds) std::abort();
}

// Reads every record the way the run and the quick check do. Malformed records are ordinary
// failures (FormatError); any other exception escapes and is reported by the fuzzer.
inline void read_records(const Json& manifest) {
    if (!valid_manifest(manifest)) return;
    for (const Json& record : manifest["files"]) {
        try {
            const std::string& rel = record_path(record);
            check_listed_path(rel, "VeskLauncher.exe");
            const auto local = safe_rel(rel);
            require(!local.empty() && !local.is_absolute());
            require(record_size(record) <= MAX_FILE_SIZE);
            require(record_hash(record).size() == 64);
            (void)display_path(rel);
        } catch (const FormatError&) {
        }
    }
    (void)dump_compact(manifest);
}

// A folder of this process's own below the system's temporary folder.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d =
            std::filesystem::temp_directory_path() / ("vesk-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace vesk::fuzz
