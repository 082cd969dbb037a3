#include "update/delta_plan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace vesk::delta {

namespace fs = std::filesystem;
using blockmap::Map;

namespace {

// The old file is read in pieces of this size (plus one block) while scanning.
constexpr std::size_t kScanBuffer = 4 * 1024 * 1024;

std::uint64_t load_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

std::uint64_t next_power_of_two(std::uint64_t n) {
    std::uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// A weak sum shared by more distinct blocks than this is no chance collision (two of a
// million blocks share a weak sum about once in eight thousand maps): such a map is made to
// slow the scan down, and is not worth a delta.
constexpr std::size_t kMostBlocksPerWeakSum = 64;

// The full-length blocks of a map by their sums: a bit filter that turns away most offsets at
// the cost of one memory read, then the distinct weak sums by open addressing, each with its
// blocks sorted by strong sum. Blocks with the same two sums form a group, found all at once.
// Built in O(n log n) and looked up in O(log n) however the sums repeat.
class WeakIndex {
  public:
    explicit WeakIndex(const Map& map) : map_(map) {
        for (std::size_t i = 0; i < map.blocks(); ++i)
            if (map.block_length(i) == map.block_size)
                order_.push_back(static_cast<std::uint32_t>(i));
        std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::tie(map.weak[a], map.strong[a], a) <
                   std::tie(map.weak[b], map.strong[b], b);
        });
        for (std::size_t k = 0; k < order_.size();) {
            Run run{static_cast<std::uint32_t>(k), 0, 0};
            const std::uint32_t w = map.weak[order_[k]];
            std::size_t end = k;
            while (end < order_.size() && map.weak[order_[end]] == w) {
                if (end == k || map.strong[order_[end]] != map.strong[order_[end - 1]])
                    ++run.unfound;
                ++end;
            }
            run.end = static_cast<std::uint32_t>(end);
            absurd_ = absurd_ || run.unfound > kMostBlocksPerWeakSum;
            runs_.push_back(run);
            k = end;
        }
        const std::uint64_t bits = std::clamp<std::uint64_t>(
            next_power_of_two(runs_.size() * 16), std::uint64_t{1} << 16, std::uint64_t{1} << 26);
        filter_shift_ = 64 - std::countr_zero(bits);
        filter_.assign(bits / 64, 0);
        const std::uint64_t slots = next_power_of_two(std::max<std::size_t>(runs_.size() * 2, 16));
        slot_shift_ = 64 - std::countr_zero(slots);
        slots_.assign(slots, 0);
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            const std::uint32_t w = map.weak[order_[runs_[r].begin]];
            const std::uint64_t f = filter_bit(w);
            filter_[f / 64] |= std::uint64_t{1} << (f % 64);
            std::uint64_t s = slot(w);
            while (slots_[s] != 0)  // distinct weak sums only: chains stay short
                s = (s + 1) & (slots_.size() - 1);
            slots_[s] = static_cast<std::uint32_t>(r + 1);
        }
    }

    // Whether one weak sum is shared by too many distinct blocks to be chance.
    bool absurd() const { return absurd_; }

    bool maybe(std::uint32_t w) const {
        const std::uint64_t f = filter_bit(w);
        return (filter_[f / 64] >> (f % 64)) & 1;
    }

    // Whether some block with weak sum `w` is not found yet.
    bool wanted(std::uint32_t w) const {
        const Run* run = find_run(w);
        return run && run->unfound > 0;
    }

    // The lowest-numbered block with sums `w` and `strong` when its group is not found yet;
    // `n` otherwise.
    std::size_t unfound_block(std::uint32_t w, std::uint32_t strong,
                              const std::vector<std::int64_t>& found) const {
        const Run* run = find_run(w);
        if (!run) return map_.blocks();
        const auto blocks = group(*run, strong);
        return !blocks.empty() && found[blocks.front()] < 0 ? blocks.front() : map_.blocks();
    }

    // Marks every block with the sums of full-length block `j` as lying at `pos`; returns how
    // many were not found before.
    std::size_t claim(std::size_t j, std::int64_t pos, std::vector<std::int64_t>& found) {
        Run& run = runs_[run_of(map_.weak[j]) - 1];  // j is full-length: its run exists
        const auto blocks = group(run, map_.strong[j]);
        if (blocks.empty() || found[blocks.front()] >= 0) return 0;
        for (std::uint32_t b : blocks)
            found[b] = pos;
        --run.unfound;
        return blocks.size();
    }

  private:
    struct Run {
        std::uint32_t begin, end;  // its blocks in order_
        std::uint32_t unfound;     // its groups not found yet
    };

    // The run of weak sum `w`, as its number + 1; 0 when no full-length block has that sum.
    std::uint32_t run_of(std::uint32_t w) const {
        for (std::uint64_t s = slot(w); slots_[s] != 0; s = (s + 1) & (slots_.size() - 1))
            if (map_.weak[order_[runs_[slots_[s] - 1].begin]] == w) return slots_[s];
        return 0;
    }
    const Run* find_run(std::uint32_t w) const {
        const std::uint32_t r = run_of(w);
        return r ? &runs_[r - 1] : nullptr;
    }

    // The blocks of `run` whose strong sum is `strong` (sorted by it within the run).
    // (A span and two binary searches rather than std::ranges::equal_range, which clang 14's
    // concepts cannot take from libstdc++ 12: the fuzz targets build with clang.)
    std::span<const std::uint32_t> group(const Run& run, std::uint32_t strong) const {
        const auto first = order_.begin() + run.begin, last = order_.begin() + run.end;
        const auto lo = std::lower_bound(
            first, last, strong,
            [this](std::uint32_t b, std::uint32_t s) { return map_.strong[b] < s; });
        const auto hi = std::upper_bound(
            lo, last, strong,
            [this](std::uint32_t s, std::uint32_t b) { return s < map_.strong[b]; });
        return {lo, hi};
    }

    std::uint64_t filter_bit(std::uint32_t w) const {
        return (w * 0x9E3779B97F4A7C15ULL) >> filter_shift_;
    }
    std::uint64_t slot(std::uint32_t w) const {
        return ((w ^ 0x5bd1e995u) * 0xC2B2AE3D27D4EB4FULL) >> slot_shift_;
    }

    const Map& map_;
    std::vector<std::uint32_t> order_;
    std::vector<Run> runs_;
    bool absurd_ = false;
    std::vector<std::uint64_t> filter_;
    int filter_shift_ = 0;
    std::vector<std::uint32_t> slots_;
    int slot_shift_ = 0;
};

// A window onto the old file that moves forward only.
class Window {
  public:
    Window(Source& old, std::size_t capacity) : old_(old), buf_(capacity) {}

    // The bytes [pos, pos + n), which must lie in the file; n at most the capacity.
    const unsigned char* get(std::int64_t pos, std::size_t n) {
        if (pos >= at_ &&
            pos + static_cast<std::int64_t>(n) <= at_ + static_cast<std::int64_t>(len_))
            return buf_.data() + (pos - at_);
        std::size_t keep = 0;
        if (pos >= at_ && pos < at_ + static_cast<std::int64_t>(len_)) {
            keep = static_cast<std::size_t>(at_ + static_cast<std::int64_t>(len_) - pos);
            std::memmove(buf_.data(), buf_.data() + (pos - at_), keep);
        }
        at_ = pos;
        const std::int64_t left = old_.size() - (pos + static_cast<std::int64_t>(keep));
        const std::size_t more =
            static_cast<std::size_t>(std::min<std::int64_t>(buf_.size() - keep, left));
        old_.read_at(pos + static_cast<std::int64_t>(keep),
                     reinterpret_cast<char*>(buf_.data() + keep), more);
        len_ = keep + more;
        return buf_.data();
    }

    // The offset up to which bytes are held, and where a held offset lies.
    std::int64_t end() const { return at_ + static_cast<std::int64_t>(len_); }
    const unsigned char* ptr(std::int64_t pos) const {
        return buf_.data() + static_cast<std::size_t>(pos - at_);
    }

  private:
    Source& old_;
    std::vector<unsigned char> buf_;
    std::int64_t at_ = 0;
    std::size_t len_ = 0;
};

}  // namespace

FileSource::FileSource(const fs::path& path, std::int64_t size) : size_(size) {
    try {
        file_.emplace(path);
    } catch (const std::system_error& e) {
        throw OldFileError(e.what());
    }
}

void FileSource::read_at(std::int64_t offset, char* buf, std::size_t n) {
    if (offset < 0 || offset + static_cast<std::int64_t>(n) > size_)
        throw std::out_of_range("read beyond the old file");
    try {
        if (offset != pos_) {
            file_->seek(offset);
            pos_ = offset;
        }
        while (n > 0) {
            const std::size_t got = file_->read(buf, n);
            if (got == 0) throw OldFileError("the old file became shorter while it was read");
            buf += got;
            n -= got;
            pos_ += static_cast<std::int64_t>(got);
        }
    } catch (const std::system_error& e) {
        pos_ = -1;  // where the file stands is unknown: the next read seeks
        throw OldFileError(e.what());
    }
}

namespace {

// One scan of the old file for the blocks of a map (find_blocks), from its first byte on.
class BlockScan {
  public:
    BlockScan(const Map& map, Source& old, WeakIndex& index, const Checkpoint& go_on,
              std::int64_t work_limit)
        : map_(map),
          n_(map.blocks()),
          found_(n_, -1),
          old_size_(old.size()),
          block_(map.block_size),
          index_(index),
          weak_(map.block_size),
          window_(old, std::max<std::size_t>(kScanBuffer, 2 * map.block_size) + 1),
          missing_(n_),
          go_on_(go_on),
          work_limit_(work_limit) {}

    // False when a checkpoint or the work limit ends the scan.
    bool run() {
        while (pos_ < old_size_ && missing_ > 0) {
            if (!checkpoint()) return false;
            if (guessing_ && guess_ < n_ && guess_holds()) continue;
            guessing_ = false;
            if (pos_ + block_ > old_size_) break;
            if (!roll_to_a_block()) return false;
        }
        return true;
    }

    // A short last block can also lie at the old file's end.
    std::vector<std::int64_t> found() {
        const std::size_t last = n_ - 1;
        const std::size_t len = map_.block_length(last);
        const std::int64_t tail = old_size_ - static_cast<std::int64_t>(len);
        if (found_[last] < 0 && len < map_.block_size && tail >= 0 &&
            summer_.strong(window_.get(tail, len), len, map_.sub_size()) == map_.strong[last])
            found_[last] = tail;
        return std::move(found_);
    }

  private:
    // Block `j` lies at `pos`: so do the blocks not found yet with the same sums.
    void claim(std::size_t j, std::int64_t pos) {
        if (map_.block_length(j) == map_.block_size) {
            missing_ -= index_.claim(j, pos, found_);
        } else if (found_[j] < 0) {
            found_[j] = pos;
            --missing_;
        }
    }

    // The scan's work: the bytes it rolled over (its offset) and the bytes it summed strongly.
    // Where sums repeat, or a map is made to match often, summing costs far more than rolling:
    // both count, towards the checkpoints and the limit.
    bool checkpoint() {
        if (pos_ + summed_ > work_limit_) return false;
        if (pos_ < next_check_ && summed_ < next_summed_check_) return true;
        if (pos_ >= next_check_) next_check_ = pos_ + SCAN_STEP;
        if (summed_ >= next_summed_check_) next_summed_check_ = summed_ + SCAN_STEP;
        return !go_on_ || go_on_(pos_);
    }

    std::uint32_t strong_at(std::int64_t at, std::size_t len) {
        summed_ += static_cast<std::int64_t>(len);
        return summer_.strong(window_.get(at, len), len, map_.sub_size());
    }

    // After a found block, the next one is most likely the block that follows it: tried first,
    // with its strong sum alone, before rolling (two blocks in a row then agree).
    bool guess_holds() {
        const std::size_t len = map_.block_length(guess_);
        if (pos_ + static_cast<std::int64_t>(len) > old_size_ ||
            strong_at(pos_, len) != map_.strong[guess_])
            return false;
        claim(guess_, pos_);
        pos_ += static_cast<std::int64_t>(len);
        ++guess_;
        return true;
    }

    // Rolls the weak sum on from the offset until a block not found yet lies there, or the old
    // file ends. False when a checkpoint or the work limit ends the scan.
    bool roll_to_a_block() {
        const auto block = static_cast<std::size_t>(block_);
        weak_.reset(window_.get(pos_, block));
        for (;;) {
            const std::uint32_t w = weak_.value();
            if (index_.maybe(w) && index_.wanted(w)) {
                const std::size_t hit = index_.unfound_block(w, strong_at(pos_, block), found_);
                if (hit < n_) {
                    claim(hit, pos_);
                    pos_ += block_;
                    guess_ = hit + 1;
                    guessing_ = true;
                    return true;
                }
                if (!checkpoint()) return false;
            }
            if (pos_ + block_ >= old_size_) {
                pos_ = old_size_;
                return true;
            }
            if (pos_ + block_ >= window_.end()) window_.get(pos_, block + 1);
            // Rolls on while the window holds the incoming byte and the filter turns every
            // offset away: the loop that runs over changed data.
            const unsigned char* p = window_.ptr(pos_);
            const std::int64_t rolls =
                std::max<std::int64_t>(1, std::min(window_.end() - block_, next_check_) - pos_);
            std::int64_t i = 0;
            do {
                weak_.roll(p[i], p[i + block_]);
                ++i;
            } while (i < rolls && !index_.maybe(weak_.value()));
            pos_ += i;
            if ((pos_ >= next_check_ || pos_ + summed_ > work_limit_) && !checkpoint())
                return false;
        }
    }

    const Map& map_;
    const std::size_t n_;
    std::vector<std::int64_t> found_;
    const std::int64_t old_size_;
    const std::int64_t block_;
    WeakIndex& index_;
    blockmap::Summer summer_;
    blockmap::Weak weak_;
    Window window_;
    std::size_t missing_;
    const Checkpoint& go_on_;
    const std::int64_t work_limit_;
    std::int64_t pos_ = 0, summed_ = 0;
    std::int64_t next_check_ = SCAN_STEP, next_summed_check_ = SCAN_STEP;
    std::size_t guess_ = 0;
    bool guessing_ = true;
};

}  // namespace

std::optional<std::vector<std::int64_t>> find_blocks(const Map& map, Source& old,
                                                     const Checkpoint& go_on,
                                                     std::int64_t work_limit) {
    if (map.blocks() == 0 || old.size() == 0) return std::vector<std::int64_t>(map.blocks(), -1);
    WeakIndex index(map);
    if (index.absurd()) return std::nullopt;
    BlockScan scan(map, old, index, go_on, work_limit);
    if (!scan.run()) return std::nullopt;
    return scan.found();
}

std::vector<std::size_t> edge_blocks(const std::vector<std::int64_t>& found) {
    std::vector<std::size_t> out;
    const std::size_t n = found.size();
    for (std::size_t i = 0; i < n;) {
        if (found[i] >= 0) {
            ++i;
            continue;
        }
        const std::size_t a = i;
        while (i < n && found[i] < 0)
            ++i;
        const std::size_t b = i - 1;
        if (a > 0) out.push_back(a);
        if (i < n && (out.empty() || out.back() != b)) out.push_back(b);
    }
    return out;
}

namespace {

// Appends a segment to `out`, joined to the last one where it goes on from it.
void add_segment(std::vector<Segment>& out, std::int64_t at, std::int64_t len, std::int64_t from) {
    if (len <= 0) return;
    if (!out.empty()) {
        Segment& b = out.back();
        if (b.local() == (from >= 0) && (from < 0 || b.from + b.length == from)) {
            b.length += len;
            return;
        }
    }
    out.push_back({at, len, from < 0 ? -1 : from});
}

// The edges of a stretch of blocks that the scan did not find: how much of its first and last
// block the old file still holds beside the found blocks around it, by the sub-block sums.
class Edges {
  public:
    Edges(const Map& map, const std::map<std::size_t, std::string>& subs, Source& old)
        : map_(map), subs_(subs), old_(old), buf_(map.sub_size()) {}

    // The bytes at the start of block `a` that the old file holds `shift` bytes from their place.
    std::int64_t left(std::size_t a, std::int64_t shift) {
        std::int64_t left = 0;
        if (const unsigned char* sums = sums_of(a)) {
            for (std::size_t k = 0; k < subs_in(a) && old_holds(a, k, shift, sums); ++k)
                left = std::min<std::int64_t>(static_cast<std::int64_t>((k + 1) * map_.sub_size()),
                                              static_cast<std::int64_t>(map_.block_length(a)));
        }
        return left;
    }

    // The bytes at the end of block `b`, up to `end` and from `from` on, that the old file holds
    // `shift` bytes from their place.
    std::int64_t right(std::size_t b, std::int64_t shift, std::int64_t from, std::int64_t end) {
        std::int64_t right = 0;
        if (const unsigned char* sums = sums_of(b)) {
            for (std::size_t k = subs_in(b); k-- > 0;) {
                const std::int64_t t =
                    map_.block_start(b) + static_cast<std::int64_t>(k * map_.sub_size());
                if (t < from || !old_holds(b, k, shift, sums)) break;
                right = end - t;
            }
        }
        return right;
    }

  private:
    // The sub-block sums of block `i` when they were fetched and agree with the map.
    const unsigned char* sums_of(std::size_t i) {
        const auto it = subs_.find(i);
        if (it == subs_.end() || it->second.size() != blockmap::SUB_ENTRY_SIZE) return nullptr;
        const auto* p = reinterpret_cast<const unsigned char*>(it->second.data());
        return summer_.strong_of_subs(p) == map_.strong[i] ? p : nullptr;
    }
    // Whether the old file holds sub-block `k` of block `i` at `shift` bytes from its place.
    bool old_holds(std::size_t i, std::size_t k, std::int64_t shift, const unsigned char* sums) {
        const std::int64_t t = map_.block_start(i) + static_cast<std::int64_t>(k * map_.sub_size());
        const std::size_t len = std::min<std::size_t>(
            map_.sub_size(),
            static_cast<std::size_t>(map_.block_start(i) +
                                     static_cast<std::int64_t>(map_.block_length(i)) - t));
        if (t + shift < 0 || t + shift + static_cast<std::int64_t>(len) > old_.size()) return false;
        old_.read_at(t + shift, reinterpret_cast<char*>(buf_.data()), len);
        return summer_.sub_sum(buf_.data(), len) == load_u64(sums + k * blockmap::SUB_SUM_SIZE);
    }
    std::size_t subs_in(std::size_t i) const {
        return (map_.block_length(i) + map_.sub_size() - 1) / map_.sub_size();
    }

    const Map& map_;
    const std::map<std::size_t, std::string>& subs_;
    Source& old_;
    blockmap::Summer summer_;
    std::vector<unsigned char> buf_;
};

// The plan of blocks [a, b], which the scan did not find: what the old file holds at their
// edges beside the found blocks around them, and the network's bytes between.
void plan_stretch(std::vector<Segment>& plan, Edges& edges, const Map& map,
                  const std::vector<std::int64_t>& found, std::size_t a, std::size_t b) {
    const std::int64_t start = map.block_start(a);
    const std::int64_t end = map.block_start(b) + static_cast<std::int64_t>(map.block_length(b));
    std::int64_t left = 0, right = 0;
    std::int64_t left_shift = 0, right_shift = 0;
    if (a > 0) {
        left_shift = found[a - 1] - map.block_start(a - 1);
        left = edges.left(a, left_shift);
    }
    if (b + 1 < map.blocks()) {
        right_shift = found[b + 1] - map.block_start(b + 1);
        right = edges.right(b, right_shift, start + left, end);
    }
    add_segment(plan, start, left, start + left_shift);
    add_segment(plan, start + left, end - right - (start + left), -1);
    add_segment(plan, end - right, right, end - right + right_shift);
}

// Short stretches from the old file between two from the network join the network's.
std::vector<Segment> without_short_copies(const std::vector<Segment>& plan,
                                          std::int64_t min_local) {
    std::vector<Segment> out;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const Segment& s = plan[k];
        const bool between =
            k > 0 && k + 1 < plan.size() && !plan[k - 1].local() && !plan[k + 1].local();
        if (s.local() && between && s.length < min_local)
            add_segment(out, s.at, s.length, -1);
        else
            add_segment(out, s.at, s.length, s.from);
    }
    return out;
}

}  // namespace

std::vector<Segment> make_plan(const Map& map, const std::vector<std::int64_t>& found,
                               const std::map<std::size_t, std::string>& subs, Source& old,
                               std::int64_t min_local) {
    std::vector<Segment> plan;
    Edges edges(map, subs, old);
    const std::size_t n = map.blocks();
    for (std::size_t i = 0; i < n;) {
        if (found[i] >= 0) {
            add_segment(plan, map.block_start(i), static_cast<std::int64_t>(map.block_length(i)),
                        found[i]);
            ++i;
            continue;
        }
        const std::size_t a = i;
        while (i < n && found[i] < 0)
            ++i;
        plan_stretch(plan, edges, map, found, a, i - 1);
    }
    return without_short_copies(plan, min_local);
}

std::int64_t local_bytes(const std::vector<Segment>& plan, std::int64_t from) {
    std::int64_t sum = 0;
    for (const Segment& s : plan)
        if (s.local()) sum += std::max<std::int64_t>(0, s.at + s.length - std::max(s.at, from));
    return sum;
}

std::int64_t network_bytes(const std::vector<Segment>& plan, std::int64_t from) {
    std::int64_t sum = 0;
    for (const Segment& s : plan)
        if (!s.local()) sum += std::max<std::int64_t>(0, s.at + s.length - std::max(s.at, from));
    return sum;
}

bool valid_plan(const std::vector<Segment>& plan, std::int64_t size, std::int64_t old_size) {
    std::int64_t at = 0;
    for (const Segment& s : plan) {
        if (s.at != at || s.length <= 0 || s.length > size - at) return false;
        if (s.local() && (s.from > old_size || s.length > old_size - s.from)) return false;
        if (!s.local() && s.from != -1) return false;
        at += s.length;
    }
    return at == size;
}

}  // namespace vesk::delta
