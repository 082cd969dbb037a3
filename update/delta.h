// Delta transfer: a changed file whose record points to a block map is built from the older
// copy in the client folder and byte ranges of the new one, strictly in the file's order, so
// that its piece stays a prefix of the new file and resumes like any other. Whatever a delta
// does not build (it does not pay, the server does not serve ranges, the answer is not what was
// asked) the plain download fetches from the piece's end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "update/delta_plan.h"
#include "update/json.h"
#include "update/progress.h"

namespace vesk {

// A file record's "map" member: where the file's block map lies under the base, and the map's
// size and SHA-256.
struct BlockMapRef {
    std::string path;
    std::int64_t size = 0;
    std::string hash;
};

// The record's block map; absent when it has none, or one this launcher cannot use (the file is
// then fetched whole, as a launcher that does not know the member does).
std::optional<BlockMapRef> block_map_of(const Json& record);

// The plan kept beside the piece `part` while a delta builds it, so that a delta resumed by a
// later run neither fetches the map nor scans the old file again. Its name ends like a piece's:
// the update run's clean-up treats it as one.
std::filesystem::path plan_path(const std::filesystem::path& part);

// The plan in the bytes of a plan file, when it is one for the map of SHA-256 `map_hash`, the
// old file as `old` describes it and a new file of `size` bytes, and a valid plan for them.
std::optional<std::vector<delta::Segment>> read_plan(std::string_view bytes,
                                                     const std::string& map_hash,
                                                     const platform::FileStatus& old,
                                                     std::int64_t size);

// When downloads try a delta: as the measured rates tell (the product), or always or never
// (tests and benchmarks).
enum class DeltaUse { measured, always, never };

// Rates that the update run has measured, in bytes per second; 0 while not measured.
struct Rates {
    double network = 0;
    double local = 0;
};

// What one range request of a delta asks for at most. At most two are open at a time, so what
// a server has sent beyond the piece when a run is killed stays within twice this; together
// they keep a line busy up to a round trip of about 30 ms at 100 Mbit/s.
inline constexpr std::int64_t RANGE_REQUEST_BYTES = 384 * 1024;

// How much of a whole download's time the scan of the old file may cost at most: when a delta
// turns out not to pay after the scan, the update is that much slower than a whole download.
inline constexpr double SCAN_SHARE = 0.1;

// Whether scanning `scan_bytes` of an old file costs at most SCAN_SHARE of fetching `rest` bytes
// whole. Unmeasured rates do not stop a scan: the scan's own checkpoints measure the local rate.
bool scan_pays(std::int64_t scan_bytes, std::int64_t rest, const Rates& rates);

// While the network's rate is not measured, a scan may do at most this many times the bytes
// still to fetch in work (bytes scanned and summed), plus UNMEASURED_SCAN_BASE: reading is
// seldom slower than a player's line, so a delta then never costs much more than a whole
// download, however large the old file or however its blocks repeat.
inline constexpr std::int64_t UNMEASURED_SCAN_FACTOR = 4;
inline constexpr std::int64_t UNMEASURED_SCAN_BASE = 64 * 1024 * 1024;
// The work limit of a scan for `rest` bytes still to fetch at `rates`.
std::int64_t scan_limit(std::int64_t rest, const Rates& rates);
// Whether copying `local` bytes from the old file and fetching `network` bytes is quicker than
// fetching `rest` bytes whole. (Writing and hashing the piece cost the same either way.)
bool plan_pays(std::int64_t local, std::int64_t network, std::int64_t rest, const Rates& rates);

// What the deltas of one update run share: the rates they measured (the network's from the maps
// they fetched, the disk's from their scans and copies), the bases that did not serve ranges,
// and the bytes taken from old files, which the status line tells.
class DeltaRun {
  public:
    Rates rates() const;
    void add_network(std::int64_t bytes, double seconds);
    void add_local(std::int64_t bytes, double seconds);
    bool refused(const std::string& base) const;
    void refuse(const std::string& base);
    // The run's downloads: how many files, how many bytes in all.
    void start(std::size_t files, std::int64_t bytes);
    // Changes the bytes taken from old files by `change`; the status line that tells it.
    std::string reuse(std::int64_t change);

  private:
    mutable std::mutex lock_;
    std::int64_t net_bytes_ = 0, local_bytes_ = 0;
    double net_seconds_ = 0, local_seconds_ = 0;
    std::set<std::string> refused_;
    std::size_t files_ = 0;
    std::int64_t bytes_ = 0, reused_ = 0;
};

// What a delta takes from its run: where it tells the bytes it reuses, what the run's deltas
// share, and the run's settings for deltas.
class TransferGate;

struct DeltaContext {
    const Post& post;
    DeltaRun& deltas;
    DeltaUse use;
    std::int64_t range_request_bytes;
    TransferGate& gate;
};

// The delta of one file, across the tries of its download.
class DeltaJob {
  public:
    using Sink = std::function<void(const char*, std::size_t)>;

    DeltaJob(DeltaContext context, std::string rel, std::int64_t size, std::filesystem::path dst,
             std::filesystem::path part, BlockMapRef map);

    // Hands `sink` the new file's bytes from `have` on, in order, as far as a delta builds them
    // from the old file at the destination and byte ranges from `base`; returns the offset it
    // reached. It stops early, for good, when a delta does not pay or `base` does not serve the
    // ranges. Failures of the network or the local disk reach the caller, with everything handed
    // over a prefix of the new file for the next try to resume.
    std::int64_t build(const std::string& base, std::int64_t have, const Sink& sink);

    // The piece failed its check: the file is fetched whole from now on.
    void give_up();

    // A whole fetch of the file costs `wire_bytes` on the wire (its compressed object): a delta
    // is weighed against that share of the file's bytes, not against all of them.
    void weigh_whole_fetch(std::int64_t wire_bytes);

    // The bytes of the new file taken from the old one so far.
    std::int64_t reused() const { return reused_; }

  private:
    // Whether a delta goes on from `have`: the old file is there and a plan that pays is loaded
    // or made (and kept beside the piece).
    bool prepare(const std::string& base, std::int64_t have);
    // Hands the sink the plan's bytes from `pos` on, which it advances, from the old file and
    // range requests to `base`.
    void follow_plan(const std::string& base, const Sink& sink, std::int64_t& pos);
    bool make_plan(const std::string& base, std::int64_t have, std::int64_t old_size);
    std::map<std::size_t, std::string> fetch_sub_sums(const std::string& base,
                                                      const blockmap::Map& map,
                                                      const std::vector<std::size_t>& blocks);
    bool load_plan();
    void save_plan() const;
    void drop_plan();
    // No more delta for this file; `reused` bytes were taken from the old file by this try.
    void stop(std::int64_t reused);
    void set_reused(std::int64_t reused);

    DeltaContext run_;
    std::string rel_;
    std::int64_t size_;
    std::filesystem::path dst_, part_;
    BlockMapRef map_;
    bool off_ = false;
    std::optional<platform::FileStatus> old_;
    std::optional<std::vector<delta::Segment>> plan_;
    std::int64_t reused_ = 0;   // this file's share of the run's reused bytes
    double whole_share_ = 1.0;  // a whole fetch's bytes on the wire per byte of the file
};

}  // namespace vesk
