// Planning a delta: which stretches of the new file lie in the old one (found with one pass of
// the rolling sum over the old file, wherever the data shifted) and which must come from the
// network.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/blockmap.h"

namespace vesk::delta {

// Where a stretch of the new file comes from: the old file at `from`, or (from < 0) the network.
struct Segment {
    std::int64_t at = 0;
    std::int64_t length = 0;
    std::int64_t from = -1;
    bool local() const { return from >= 0; }
    bool operator==(const Segment&) const = default;
};

// The old file could not be read as it was found (unreadable, or changed while it was read):
// a failure of the delta alone, after which the file comes whole. It is no failure of the disk
// that takes the download.
class OldFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The old file, read at any offset.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::int64_t size() const = 0;
    // Exactly `n` bytes from `offset`; a failure (or an end too soon) throws.
    virtual void read_at(std::int64_t offset, char* buf, std::size_t n) = 0;
};

// Failures to open or read the file are OldFileError with the system's text.
class FileSource : public Source {
  public:
    FileSource(const std::filesystem::path& path, std::int64_t size);
    std::int64_t size() const override { return size_; }
    void read_at(std::int64_t offset, char* buf, std::size_t n) override;

  private:
    std::optional<platform::InputFile> file_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// Called every SCAN_STEP bytes of the scan, and every SCAN_STEP bytes it summed to compare
// blocks, with the bytes scanned so far; false ends the scan.
using Checkpoint = std::function<bool(std::int64_t scanned)>;
inline constexpr std::int64_t SCAN_STEP = 32 * 1024 * 1024;

// Per block of `map`, an offset of the old file that holds the block's bytes, or -1. One pass
// over the old file, which ends early once every block is found. Absent when `go_on` said stop,
// when the scan's work (bytes scanned plus bytes summed) would pass `work_limit`, or when the
// map's sums repeat in a way no real file's do.
std::optional<std::vector<std::int64_t>> find_blocks(const blockmap::Map& map, Source& old,
                                                     const Checkpoint& go_on = {},
                                                     std::int64_t work_limit = INT64_MAX);

// The blocks at the edges of each run of blocks not found, next to a found block: their sub-block
// sums tell how much of them the old file still holds.
std::vector<std::size_t> edge_blocks(const std::vector<std::int64_t>& found);

// The whole new file as segments in its order, each one as long as it can be: found blocks from
// the old file, the rest from the network. `subs` holds fetched sub-block sums (SUB_ENTRY_SIZE
// bytes) of edge blocks; those that do not agree with the map's strong sum are passed over, the
// others let the old bytes at a run's edges (at the offsets of the neighbouring found blocks) be
// taken too. Stretches from the old file shorter than `min_local` between two from the network
// are fetched with them, which costs less than a range of their own.
std::vector<Segment> make_plan(const blockmap::Map& map, const std::vector<std::int64_t>& found,
                               const std::map<std::size_t, std::string>& subs, Source& old,
                               std::int64_t min_local = 256);

// Bytes of the plan from the old file and from the network, counting from `from` on.
std::int64_t local_bytes(const std::vector<Segment>& plan, std::int64_t from = 0);
std::int64_t network_bytes(const std::vector<Segment>& plan, std::int64_t from = 0);

// Whether `plan` is a plan for a new file of `size` bytes from an old file of `old_size`:
// segments in order, without gaps, each from the old file lying inside it.
bool valid_plan(const std::vector<Segment>& plan, std::int64_t size, std::int64_t old_size);

}  // namespace vesk::delta
