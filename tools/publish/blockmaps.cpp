/*
 * Hashes a copied file and, when it has a mode and is larger than the threshold, builds its block
 * map from the same chunks. hash_copy fills in the item, then hands the finished map to
 * MapStore::put, which names it by its own digest and returns the record pointing to it.
 */
#include "tools/publish/blockmaps.h"

#include <memory>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "tools/publish/error.h"
#include "update/blockmap.h"
#include "update/formats.h"
#include "update/hash_index.h"

namespace vesk::publish {

namespace fs = std::filesystem;

Json MapStore::put(const std::string& map, const std::string& subs) {
    const std::string hash = platform::sha256_hex(map);
    const std::string rel = std::string(blockmap::FOLDER) + "/" + hash + ".map";
    std::lock_guard guard(lock_);
    // The lock is held through both writes, so a concurrent caller with the same map waits while
    // they run.
    if (written_.insert(hash).second) {
        fs::create_directories(out_ / blockmap::FOLDER);
        platform::write_file(out_ / safe_rel(rel), map);
        platform::write_file(out_ / safe_rel(rel + blockmap::SUB_SUFFIX), subs);
    }
    return Json{{"p", rel}, {"s", static_cast<std::int64_t>(map.size())}, {"h", hash}};
}

void hash_copy(Item& item, const fs::path& dst, std::int64_t map_threshold,
               std::uint32_t map_block_size, MapStore& maps) {
    const auto size = static_cast<std::int64_t>(fs::file_size(dst));
    if (!item.mode || size <= map_threshold) {
        std::int64_t read = 0;
        item.hash = sha256_file(dst, [&read](std::int64_t n) { read += n; });
        item.size = read;
        return;
    }
    blockmap::Builder builder(size, blockmap::block_size_for(size, map_block_size));
    platform::Sha256 digest;
    platform::InputFile in(dst);
    auto buf = std::make_unique<char[]>(HASH_CHUNK);
    std::int64_t read = 0;
    while (std::size_t n = in.read(buf.get(), HASH_CHUNK)) {
        digest.update(buf.get(), n);
        builder.add(buf.get(), n);
        read += static_cast<std::int64_t>(n);
    }
    // The builder was set up for the size taken before the read; with another byte count, map and
    // size would describe different contents.
    if (read != size) throw PublishError(shown(item.rel) + ": changed while it was published");
    item.hash = digest.hex_digest();
    item.size = size;
    item.map = maps.put(builder.map_bytes(), builder.sub_bytes());
}

}  // namespace vesk::publish
