// The publication step: turns a client folder into the static files that the update servers
// serve (client files, their block maps and compressed objects, manifest.json,
// manifest.json.gz, version.json, optionally the launcher).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish/error.h"
#include "tools/publish/options.h"

namespace vesk::publish {

struct Summary {
    std::size_t files = 0;          // client files listed
    std::int64_t bytes = 0;         // their total size
    std::size_t left_out = 0;       // launcher state files, pieces and launcher files skipped
    std::size_t maps = 0;           // files with a block map
    std::size_t compressed = 0;     // files with a compressed object
    std::size_t objects = 0;        // compressed objects written (identical files share one)
    std::int64_t object_bytes = 0;  // their total size
    std::vector<std::string> unused_patterns;  // patterns that matched no file
    // What the published launcher's build-info says, in one line; empty without one.
    std::string launcher_build;
};

// Writes the publication of `options.client_dir` into `options.out_dir`: first the client files
// and the launcher, then manifest.json and manifest.json.gz, version.json last, each document
// through a temporary name and a rename. Every problem in the client folder, and every reason
// not to publish (the output folder, the live publication, the launcher's build), is found
// before anything is written; a failure later removes what this call wrote. PublishError,
// naming the file or folder and what to do, for all of them.
Summary publish(const Options& options);

}  // namespace vesk::publish
