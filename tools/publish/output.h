// Writing the output folder: the copies of the files with their digests, block maps and
// compressed objects, then
// the documents and their signatures, version.json last; and removing it all after a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tools/publish/compress.h"
#include "tools/publish/documents.h"
#include "tools/publish/item.h"
#include "tools/publish/signing.h"

namespace vesk::publish {

// Makes the output folder (and the folders above it) if it is missing.
void make_output_folder(const std::filesystem::path& out);

// Copies every item to its place under `out` and takes size and digest from the copy, so the
// records describe exactly the bytes that the servers will serve; client files above
// `map_threshold` get a block map, and with `objects` the ones that compress well a compressed
// object. One thread per core.
void copy_and_hash(std::vector<Item>& items, const std::filesystem::path& out,
                   std::int64_t map_threshold, std::uint32_t map_block_size,
                   ObjectStore* objects = nullptr);

// Writes manifest.json and manifest.json.gz, their signatures when there is a `key`, and
// version.json last, each through a temporary name and a rename.
void write_documents(const std::filesystem::path& out, const Documents& docs,
                     const std::optional<SecretKey>& key);

// Removes what a failed run wrote: the output folder was empty or missing at the start
// (`created`: missing).
void remove_written(const std::filesystem::path& out, bool created);

}  // namespace vesk::publish
