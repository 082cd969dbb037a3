// A block map and its sub-block sums as a hostile server may send them (checked against their
// record only after a server chose them), and an old file: whatever the bytes, the scan stays
// within its work limit and the plan, when there is one, builds exactly the new file's length
// from ranges inside the old file.
//
// Input: the map (its header says how long it is), then the sub-block sums of its blocks, then
// the old file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "update/blockmap.h"
#include "update/delta_plan.h"

namespace {

class MemorySource : public vesk::delta::Source {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    void read_at(std::int64_t offset, char* buf, std::size_t n) override {
        vesk::fuzz::require(offset >= 0 && offset + static_cast<std::int64_t>(n) <= size());
        std::memcpy(buf, bytes_.data() + offset, n);
        read += static_cast<std::int64_t>(n);
    }
    std::int64_t read = 0;

  private:
    std::string_view bytes_;
};

std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    if (size < blockmap::HEADER_SIZE) return 0;
    // The file size the record would give: the one the header claims (the parser checks the
    // rest against it), kept small enough for a fuzzing run.
    const std::uint64_t claimed = load_u64(data + 16);
    if (claimed > (std::uint64_t{1} << 24)) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t blocks =
        static_cast<std::size_t>(std::min<std::uint64_t>(load_u64(data + 24), size));
    const std::size_t map_size =
        std::min(size, blockmap::HEADER_SIZE + blocks * blockmap::ENTRY_SIZE);
    blockmap::Map map;
    try {
        map = blockmap::parse(input.substr(0, map_size), static_cast<std::int64_t>(claimed));
    } catch (const FormatError&) {
        return 0;
    }
    const std::string_view subs =
        input.substr(map_size, std::min(size - map_size, map.blocks() * blockmap::SUB_ENTRY_SIZE));
    MemorySource old(input.substr(map_size + subs.size()));

    constexpr std::int64_t kLimit = 1 << 20;
    const auto found = delta::find_blocks(map, old, {}, kLimit);
    fuzz::require(old.read <= kLimit + 3 * static_cast<std::int64_t>(map.block_size) +
                                  (std::int64_t{4} << 20) + 1);
    if (!found) return 0;
    fuzz::require(found->size() == map.blocks());
    std::map<std::size_t, std::string> edge_sums;
    for (std::size_t i : delta::edge_blocks(*found)) {
        fuzz::require(i < map.blocks());
        const std::size_t at = i * blockmap::SUB_ENTRY_SIZE;
        if (at + blockmap::SUB_ENTRY_SIZE <= subs.size())
            edge_sums[i] = std::string(subs.substr(at, blockmap::SUB_ENTRY_SIZE));
    }
    const std::vector<delta::Segment> plan = delta::make_plan(map, *found, edge_sums, old);
    fuzz::require(delta::valid_plan(plan, map.file_size, old.size()));
    fuzz::require(delta::local_bytes(plan) + delta::network_bytes(plan) == map.file_size);
    return 0;
}
