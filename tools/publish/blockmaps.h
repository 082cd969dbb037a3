// The block maps of a publication: made from the copy in the same read that hashes it, and
// stored content-addressed in blockmap::FOLDER.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "tools/publish/item.h"
#include "update/json.h"

namespace vesk::publish {

// Where the block maps of a publication are written: content-addressed, so that identical files
// share one map, and every map is written once.
class MapStore {
  public:
    explicit MapStore(std::filesystem::path out) : out_(std::move(out)) {}

    // Stores the map and its companion; the record member that points to them.
    Json put(const std::string& map, const std::string& subs);

  private:
    std::filesystem::path out_;
    std::mutex lock_;
    std::set<std::string> written_;
};

// Size and digest of the copy at `dst`, and for a client file above `map_threshold` its block
// map (in `maps`), all from one read.
void hash_copy(Item& item, const std::filesystem::path& dst, std::int64_t map_threshold,
               std::uint32_t map_block_size, MapStore& maps);

}  // namespace vesk::publish
