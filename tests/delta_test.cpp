// Delta transfer: block maps, planning from an old file, byte-range answers, and downloads that
// build a changed file from the old copy and ranges, with every way back to a whole download.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/fsuid.h>
#include <unistd.h>
#endif

#include <cstring>
#include <iostream>
#include <mutex>
#include <random>

#include "tests/support/blockmap_vector.h"
#include "tests/support/update_fixture.h"
#include "update/blockmap.h"
#include "update/byte_ranges.h"
#include "update/delta.h"
#include "update/delta_plan.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/hash_index.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using delta::Segment;
using testing::EventLog;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

constexpr std::uint32_t kBlock = blockmap::MIN_BLOCK_SIZE;  // 4 KiB: sub-blocks of 256 bytes

class MemorySource : public delta::Source {
  public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    void read_at(std::int64_t offset, char* buf, std::size_t n) override {
        if (offset < 0 || offset + static_cast<std::int64_t>(n) > size())
            throw std::out_of_range("beyond the old bytes");
        std::memcpy(buf, bytes_.data() + offset, n);
    }

  private:
    std::string bytes_;
};

// `s` with `n` bytes at `at` replaced by other bytes.
std::string changed(std::string s, std::size_t at, std::size_t n, std::uint32_t seed = 77) {
    const std::string other = testing::pattern_bytes(n, seed);
    s.replace(at, n, other);
    return s;
}

std::string inserted(std::string s, std::size_t at, std::size_t n) {
    return s.insert(at, testing::pattern_bytes(n, 91));
}

// The new file as the plan builds it: old bytes where it says so, the new file's elsewhere.
std::string rebuild(const std::vector<Segment>& plan, const std::string& old,
                    const std::string& target) {
    std::string out;
    for (const Segment& s : plan)
        out +=
            s.local()
                ? old.substr(static_cast<std::size_t>(s.from), static_cast<std::size_t>(s.length))
                : target.substr(static_cast<std::size_t>(s.at), static_cast<std::size_t>(s.length));
    return out;
}

struct Planned {
    std::vector<Segment> plan;
    std::int64_t network = 0;
};

// Plans `target` from `old` as the launcher does, with the sub-block sums that the server holds.
Planned plan_for(const std::string& old, const std::string& target, std::uint32_t block = kBlock) {
    const testing::PublishedMap published = testing::block_map(target, block);
    const blockmap::Map map = blockmap::parse(published.map, std::ssize(target));
    MemorySource source(old);
    const auto found = delta::find_blocks(map, source);
    std::map<std::size_t, std::string> subs;
    for (std::size_t i : delta::edge_blocks(*found))
        subs[i] = published.subs.substr(i * blockmap::SUB_ENTRY_SIZE, blockmap::SUB_ENTRY_SIZE);
    Planned p{delta::make_plan(map, *found, subs, source), 0};
    p.network = delta::network_bytes(p.plan);
    return p;
}

// ---- block maps ----------------------------------------------------------------------------

TEST(BlockMap, RoundTripAndTheSumsItHolds) {
    const std::string content = testing::pattern_bytes(3 * kBlock + 100, 5);
    const testing::PublishedMap published = testing::block_map(content, kBlock);
    EXPECT_EQ(published.map.size(), blockmap::HEADER_SIZE + 4 * blockmap::ENTRY_SIZE);
    EXPECT_EQ(published.subs.size(), 4 * blockmap::SUB_ENTRY_SIZE);
    const blockmap::Map map = blockmap::parse(published.map, std::ssize(content));
    ASSERT_EQ(map.blocks(), 4u);
    EXPECT_EQ(map.block_length(3), 100u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    blockmap::Summer summer;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(map.weak[i], blockmap::weak_sum(bytes + i * kBlock, map.block_length(i)));
        EXPECT_EQ(map.strong[i],
                  summer.strong(bytes + i * kBlock, map.block_length(i), map.sub_size()));
        // The strong sum binds the companion's sub-block sums.
        EXPECT_EQ(map.strong[i], summer.strong_of_subs(reinterpret_cast<const unsigned char*>(
                                     published.subs.data() + i * blockmap::SUB_ENTRY_SIZE)));
    }
    // The rolling sum agrees with the sum of each window it passes.
    blockmap::Weak weak(kBlock);
    weak.reset(bytes);
    for (std::size_t at = 1; at <= 2 * kBlock + 50; ++at) {
        weak.roll(bytes[at - 1], bytes[at - 1 + kBlock]);
        ASSERT_EQ(weak.value(), blockmap::weak_sum(bytes + at, kBlock)) << at;
    }
}

// The bytes themselves, against a vector made outside the launcher (blockmap_vector.h): fed in
// pieces that do not line up with the blocks, as a file's reads come.
TEST(BlockMap, AKnownFileGivesTheKnownBytes) {
    namespace vector = testing::blockmap_vector;
    const std::string input = vector::input();
    blockmap::Builder builder(std::ssize(input), vector::kBlockSize);
    for (std::size_t at = 0; at < input.size(); at += 1000)
        builder.add(input.data() + at, std::min<std::size_t>(1000, input.size() - at));
    EXPECT_EQ(builder.map_bytes(), vector::map_bytes());
    EXPECT_EQ(testing::sha256(builder.map_bytes()), vector::kMapSha256);
    EXPECT_EQ(builder.sub_bytes().size(), vector::kSubsSize);
    EXPECT_EQ(testing::sha256(builder.sub_bytes()), vector::kSubsSha256);
}

TEST(BlockMap, AKnownMapReadsBack) {
    namespace vector = testing::blockmap_vector;
    const blockmap::Map map = blockmap::parse(vector::map_bytes(), vector::kSize);
    EXPECT_EQ(map.block_size, vector::kBlockSize);
    EXPECT_EQ(map.file_size, static_cast<std::int64_t>(vector::kSize));
    ASSERT_EQ(map.blocks(), 3u);
    EXPECT_EQ(map.sub_size(), 256u);
    EXPECT_EQ(map.block_length(2), 1000u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(map.weak[i], vector::kWeak[i]) << i;
        EXPECT_EQ(map.strong[i], vector::kStrong[i]) << i;
    }
    // The sums the launcher computes over the old file's bytes agree with the known map.
    const std::string input = vector::input();
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    blockmap::Summer summer;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blockmap::weak_sum(bytes + i * vector::kBlockSize, map.block_length(i)),
                  vector::kWeak[i])
            << i;
        EXPECT_EQ(
            summer.strong(bytes + i * vector::kBlockSize, map.block_length(i), map.sub_size()),
            vector::kStrong[i])
            << i;
    }
}

TEST(BlockMap, DamagedMapsAreRefused) {
    const std::string content = testing::pattern_bytes(2 * kBlock + 1, 6);
    const std::string good = testing::block_map(content, kBlock).map;
    auto with = [&](std::size_t at, std::string bytes) {
        std::string m = good;
        m.replace(at, bytes.size(), bytes);
        return m;
    };
    const struct {
        const char* what;
        std::string map;
        std::int64_t size;
    } cases[] = {
        {"another magic", with(0, "VESKMAP2"), std::ssize(content)},
        {"block size not a power of two", with(8, std::string("\x01\x10\x00\x00", 4)),
         std::ssize(content)},
        {"block size too small", with(8, std::string("\x00\x08\x00\x00", 4)), std::ssize(content)},
        {"eight sub-blocks", with(12, std::string("\x08\x00\x00\x00", 4)), std::ssize(content)},
        {"another file size", good, std::ssize(content) + 1},
        {"block count off", with(24, std::string("\x04", 1)), std::ssize(content)},
        {"cut short", good.substr(0, good.size() - 1), std::ssize(content)},
        {"a byte too many", good + "x", std::ssize(content)},
        {"header only", good.substr(0, 20), std::ssize(content)},
    };
    for (const auto& c : cases)
        EXPECT_THROW(blockmap::parse(c.map, c.size), FormatError) << c.what;
    EXPECT_NO_THROW(blockmap::parse(good, std::ssize(content)));
}

TEST(BlockMap, LargeFilesGetLargerBlocksSoTheMapStaysBounded) {
    EXPECT_EQ(blockmap::block_size_for(std::int64_t{2} << 30, 65536), 65536u);
    const std::int64_t huge = std::int64_t{1} << 40;
    const std::uint32_t size = blockmap::block_size_for(huge, 65536);
    EXPECT_LE(blockmap::map_size(huge, size), blockmap::MAP_LIMIT);
    EXPECT_GT(blockmap::map_size(huge, size / 2), blockmap::MAP_LIMIT);
}

// ---- planning ------------------------------------------------------------------------------

TEST(DeltaPlan, FindsOldBlocksWhereverTheyMovedAndFetchesLittleMore) {
    const std::string old = testing::pattern_bytes(60 * kBlock + 1234, 1);
    const std::string zeros(8 * kBlock, '\0');
    const std::string aligned = old.substr(0, 60 * kBlock);
    std::string swapped = old;
    swapped.replace(5 * kBlock + 17, 3 * kBlock, old.substr(40 * kBlock + 3, 3 * kBlock));
    swapped.replace(40 * kBlock + 3, 3 * kBlock, old.substr(5 * kBlock + 17, 3 * kBlock));
    const struct {
        const char* what;
        std::string old, target;
        std::int64_t most;  // bytes from the network, at most
    } cases[] = {
        {"unchanged", old, old, 0},
        // One sub-block on either side of a change at most, thanks to the edge sums.
        {"100 bytes changed in a block", old, changed(old, 20 * kBlock + 1000, 100), 512},
        {"changes in place at three places", old,
         changed(changed(changed(old, 3 * kBlock + 5, 3000), 30 * kBlock, 1, 8), 50 * kBlock + 4000,
                 kBlock),
         3000 + 1 + kBlock + 6 * 256},
        {"unaligned insertion", old, inserted(old, 10 * kBlock + 1001, 5000), 5000 + 512},
        {"deletion", old, old.substr(0, 7 * kBlock + 77) + old.substr(7 * kBlock + 77 + 999), 512},
        {"regions swapped", old, swapped, 4 * kBlock},
        {"appended", old, old + testing::pattern_bytes(3000, 4), 3000 + 256},
        {"cut at the end", old, old.substr(0, 33 * kBlock + 10), 0},
        {"first block changed", old, changed(old, 0, 10), 256},
        {"repeated blocks found once in the old file", zeros + aligned, aligned + zeros + zeros, 0},
        {"old file shorter than a block", old.substr(0, 1000), old, std::ssize(old)},
        {"old file empty", "", old, std::ssize(old)},
        {"nothing in common", old, testing::pattern_bytes(old.size(), 2), std::ssize(old)},
    };
    for (const auto& c : cases) {
        const Planned p = plan_for(c.old, c.target);
        EXPECT_TRUE(delta::valid_plan(p.plan, std::ssize(c.target), std::ssize(c.old))) << c.what;
        EXPECT_EQ(rebuild(p.plan, c.old, c.target), c.target) << c.what;
        EXPECT_LE(p.network, c.most) << c.what;
        EXPECT_EQ(delta::local_bytes(p.plan) + p.network, std::ssize(c.target)) << c.what;
        for (std::size_t k = 1; k < p.plan.size(); ++k)  // as few segments as can be
            EXPECT_FALSE(!p.plan[k].local() && !p.plan[k - 1].local()) << c.what;
    }
}

TEST(DeltaPlan, SubSumsThatDisagreeWithTheMapArePassedOver) {
    const std::string old = testing::pattern_bytes(20 * kBlock, 3);
    const std::string target = changed(old, 8 * kBlock + 2000, 50);
    const testing::PublishedMap published = testing::block_map(target, kBlock);
    const blockmap::Map map = blockmap::parse(published.map, std::ssize(target));
    MemorySource source(old);
    const auto found = delta::find_blocks(map, source);
    ASSERT_EQ(delta::edge_blocks(*found), std::vector<std::size_t>{8});
    // Sums claiming that every sub-block of block 8 is in the old file.
    std::string forged(blockmap::SUB_ENTRY_SIZE, '\0');
    blockmap::Summer summer;
    for (std::size_t k = 0; k < blockmap::SUBS; ++k) {
        const std::uint64_t sum = summer.sub_sum(
            reinterpret_cast<const unsigned char*>(old.data() + 8 * kBlock + k * 256), 256);
        std::memcpy(forged.data() + k * 8, &sum, 8);
    }
    const auto plan = delta::make_plan(map, *found, {{8, forged}}, source);
    EXPECT_EQ(rebuild(plan, old, target), target);
    EXPECT_EQ(delta::network_bytes(plan), kBlock);  // the block whole, as without sums
}

TEST(DeltaPlan, ScanStopsWhenTheCheckpointSaysSo) {
#if defined(__SANITIZE_THREAD__)
    // The scan and its checkpoints run on the calling thread alone: TSan has no race to find
    // in them, and its instrumented reads of the old file are slow. ASan and UBSan check them.
    GTEST_SKIP() << "one thread: nothing for TSan here";
#endif
    const std::string old = testing::pattern_bytes(3 * delta::SCAN_STEP / 2, 9);
    const std::string target = testing::pattern_bytes(kBlock * 4, 10);
    const blockmap::Map map =
        blockmap::parse(testing::block_map(target, kBlock).map, std::ssize(target));
    MemorySource source(old);
    std::vector<std::int64_t> seen;
    EXPECT_FALSE(delta::find_blocks(map, source, [&](std::int64_t scanned) {
        seen.push_back(scanned);
        return false;
    }));
    EXPECT_EQ(seen, std::vector<std::int64_t>{delta::SCAN_STEP});
}

// An old file of `size` zero bytes that reads nothing from the disk, counting what is read.
class ZeroSource : public delta::Source {
  public:
    explicit ZeroSource(std::int64_t size) : size_(size) {}
    std::int64_t size() const override { return size_; }
    void read_at(std::int64_t offset, char* buf, std::size_t n) override {
        if (offset < 0 || offset + static_cast<std::int64_t>(n) > size_)
            throw std::out_of_range("beyond the old bytes");
        std::memset(buf, 0, n);
        read += static_cast<std::int64_t>(n);
    }
    std::int64_t read = 0;

  private:
    std::int64_t size_;
};

// A map of `n` blocks of 4 KiB whose sums are given per block.
blockmap::Map map_of(std::size_t n, const std::function<std::uint32_t(std::size_t)>& weak,
                     const std::function<std::uint32_t(std::size_t)>& strong) {
    blockmap::Map map;
    map.block_size = kBlock;
    map.file_size = static_cast<std::int64_t>(n) * kBlock;
    for (std::size_t i = 0; i < n; ++i) {
        map.weak.push_back(weak(i));
        map.strong.push_back(strong(i));
    }
    return map;
}

const std::string kZeroBlock(kBlock, '\0');
std::uint32_t zero_weak() {
    return blockmap::weak_sum(reinterpret_cast<const unsigned char*>(kZeroBlock.data()), kBlock);
}
std::uint32_t zero_strong() {
    blockmap::Summer summer;
    return summer.strong(reinterpret_cast<const unsigned char*>(kZeroBlock.data()), kBlock,
                         kBlock / blockmap::SUBS);
}

// A mostly-zero 1 GiB file in 4 KiB blocks: 262,144 equal blocks are indexed without one probe
// per pair of them (which took minutes), and all are found at once by the first match.
TEST(DeltaPlan, RepeatedBlocksAreIndexedOnceAndFoundTogether) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread: nothing for TSan here";  // its gigabyte took three minutes
#endif
    constexpr std::size_t n = 262'144;
    const std::uint32_t w = zero_weak(), st = zero_strong();
    const blockmap::Map map = map_of(
        n, [&](std::size_t i) { return i == n / 2 ? w + 1 : w; },
        [&](std::size_t i) { return i == n / 2 ? st + 1 : st; });
    ZeroSource old(map.file_size);
    const auto found = delta::find_blocks(map, old);
    ASSERT_TRUE(found);
    for (std::size_t i = 0; i < n; ++i) {
        if (i == n / 2) continue;
        ASSERT_GE((*found)[i], 0) << i;
    }
    EXPECT_EQ((*found)[n / 2], -1);
}

// A map made to slow the scan down: one weak sum for blocks of distinct strong sums. Too many of
// them is no real file; fewer are bounded by the scan's work limit, which also bounds a scan of
// a huge old file for a small new one.
TEST(DeltaPlan, HostileMapsAndHugeOldFilesAreBoundedByTheScansWork) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread: nothing for TSan here";  // as above
#endif
    const std::uint32_t w = zero_weak(), st = zero_strong();
    {
        SCOPED_TRACE("2,097,148 blocks with one weak sum");
        const blockmap::Map map = map_of(
            2'097'148, [&](std::size_t) { return w; },
            [&](std::size_t i) { return st + 1 + static_cast<std::uint32_t>(i); });
        ZeroSource old(std::int64_t{1} << 30);
        EXPECT_FALSE(delta::find_blocks(map, old));
        EXPECT_EQ(old.read, 0);
    }
    const struct {
        const char* what;
        blockmap::Map map;
        std::int64_t old_size;
    } cases[] = {
        {"64 blocks of the zero block's weak sum, none of its strong sum",
         map_of(
             64, [&](std::size_t) { return w; },
             [&](std::size_t i) { return st + 1 + static_cast<std::uint32_t>(i); }),
         std::int64_t{1} << 30},
        {"an 8 MiB file against a 100 GiB old one",
         blockmap::parse(testing::block_map(testing::pattern_bytes(8 << 20, 4), kBlock).map,
                         8 << 20),
         std::int64_t{100} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t limit = scan_limit(c.map.file_size, Rates{});
        ZeroSource old(c.old_size);
        EXPECT_FALSE(delta::find_blocks(c.map, old, {}, limit));
        EXPECT_LE(old.read, limit + 8 * 1024 * 1024);
        EXPECT_GE(old.read, c.map.file_size);  // it did try
    }
    // While the network is measured, the checkpoints weigh the scan instead.
    EXPECT_EQ(scan_limit(8 << 20, Rates{12.5e6, 1e9}), INT64_MAX);
    EXPECT_EQ(scan_limit(8 << 20, Rates{}),
              UNMEASURED_SCAN_FACTOR * (8 << 20) + UNMEASURED_SCAN_BASE);
}

TEST(DeltaPlan, PlansFromDiskAreCheckedAgainstTheFiles) {
    const std::vector<Segment> good{{0, 100, 50}, {100, 20, -1}, {120, 30, 0}};
    EXPECT_TRUE(delta::valid_plan(good, 150, 150));
    const struct {
        const char* what;
        std::vector<Segment> plan;
    } bad[] = {
        {"gap", {{0, 100, 50}, {101, 49, -1}}},
        {"overlap", {{0, 100, 50}, {99, 51, -1}}},
        {"short", {{0, 100, 50}}},
        {"too long", {{0, 100, 50}, {100, 51, -1}}},
        {"beyond the old file", {{0, 100, 51}, {100, 50, -1}}},
        {"empty segment", {{0, 0, -1}, {0, 150, -1}}},
        {"odd source", {{0, 150, -2}}},
        {"negative length", {{0, -5, -1}, {-5, 155, -1}}},
    };
    for (const auto& c : bad)
        EXPECT_FALSE(delta::valid_plan(c.plan, 150, 150)) << c.what;
}

// ---- ranges --------------------------------------------------------------------------------

TEST(ByteRanges, MergedSortedAndJoinedAcrossSmallGaps) {
    const struct {
        std::vector<ByteRange> in;
        std::int64_t gap;
        std::vector<ByteRange> out;
    } cases[] = {
        {{{10, 19}, {0, 4}}, 0, {{0, 4}, {10, 19}}},
        {{{0, 9}, {5, 14}}, 0, {{0, 14}}},             // overlapping
        {{{0, 9}, {10, 19}}, 0, {{0, 19}}},            // touching
        {{{0, 9}, {2, 3}}, 0, {{0, 9}}},               // contained
        {{{0, 9}, {20, 29}}, 10, {{0, 29}}},           // a gap of 10
        {{{0, 9}, {21, 29}}, 10, {{0, 9}, {21, 29}}},  // a gap of 11
        {{}, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_ranges(c.in, c.gap), c.out) << ranges_text(c.in);
}

TEST(ByteRanges, RequestsStayWellUnderTheServersHeaderLimit) {
    std::vector<ByteRange> ranges;
    for (std::int64_t i = 0; i < 1000; ++i)
        ranges.push_back({i * 10'000'000'000 + 1, i * 10'000'000'000 + 999'999});
    const auto groups = group_ranges(ranges);
    std::vector<ByteRange> again;
    for (const auto& g : groups) {
        EXPECT_LE(g.size(), MAX_RANGES_PER_REQUEST);
        EXPECT_LE(("Range: bytes=" + ranges_text(g)).size(), MAX_RANGE_TEXT + 13);
        again.insert(again.end(), g.begin(), g.end());
    }
    EXPECT_EQ(again, ranges);
    EXPECT_GT(groups.size(), 1000 / MAX_RANGES_PER_REQUEST);  // the text bound cut them
    EXPECT_EQ(group_ranges({{0, 9}}).size(), 1u);
    EXPECT_EQ(group_ranges(std::vector<ByteRange>(300, {0, 0})).size(), 3u);
}

TEST(ByteRanges, RequestsAskForBoundedBytesAndLongRangesAreCut) {
    const struct {
        std::vector<ByteRange> in;
        std::int64_t max_bytes;
        std::vector<std::vector<ByteRange>> out;
    } cases[] = {
        {{{0, 99}}, 40, {{{0, 39}}, {{40, 79}}, {{80, 99}}}},
        {{{0, 9}, {20, 29}, {40, 49}}, 25, {{{0, 9}, {20, 29}, {40, 44}}, {{45, 49}}}},
        {{{0, 9}, {20, 29}}, 10, {{{0, 9}}, {{20, 29}}}},  // exactly full
        {{{5, 5}, {7, 7}}, 1'000, {{{5, 5}, {7, 7}}}},
        {{{0, 9}},
         0,
         {{{0, 0}},
          {{1, 1}},
          {{2, 2}},
          {{3, 3}},
          {{4, 4}},
          {{5, 5}},
          {{6, 6}},
          {{7, 7}},
          {{8, 8}},
          {{9, 9}}}},  // no room is room for a byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_ranges(c.in, MAX_RANGES_PER_REQUEST, MAX_RANGE_TEXT, c.max_bytes), c.out)
            << ranges_text(c.in) << " in requests of " << c.max_bytes;
    // Beside the bound on ranges: 300 single bytes in requests of 100 bytes.
    EXPECT_EQ(group_ranges(std::vector<ByteRange>(300, {0, 0}), 128, MAX_RANGE_TEXT, 100).size(),
              3u);
}

// A multipart answer as nginx writes it.
std::string multipart(const std::string& file, const std::vector<ByteRange>& parts,
                      const std::string& boundary = "00000000000000000042") {
    std::string out;
    for (const ByteRange& r : parts)
        out += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" +
               "Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
               "/" + std::to_string(file.size()) + "\r\n\r\n" +
               file.substr(static_cast<std::size_t>(r.first), static_cast<std::size_t>(r.length()));
    return out + "\r\n--" + boundary + "--\r\n";
}

// Reads every wanted range from an answer, the body arriving `step` bytes at a time.
std::string read_ranges(int status, const std::string& type, const std::string& range,
                        std::int64_t total, const std::vector<ByteRange>& wanted,
                        const std::string& body, std::size_t step) {
    std::size_t at = 0;
    RangeReader reader(status, type, range, total, wanted, [&](char* b, std::size_t n) {
        const std::size_t k = std::min({n, step, body.size() - at});
        std::memcpy(b, body.data() + at, k);
        at += k;
        return k;
    });
    std::string out;
    while (!reader.done())
        reader.next([&](const char* p, std::size_t n) { out.append(p, n); });
    return out;
}

TEST(RangeAnswers, PartsAreReadInTheOrderAskedWhateverTheirFraming) {
    const std::string file = testing::pattern_bytes(100'000, 12);
    const std::vector<ByteRange> wanted{{10, 19}, {1000, 1999}, {50'000, 99'999}};
    std::string expected;
    for (const ByteRange& r : wanted)
        expected += file.substr(static_cast<std::size_t>(r.first), r.length());
    const std::string type = "multipart/byteranges; boundary=00000000000000000042";
    const struct {
        const char* what;
        int status;
        std::string type, range, body;
    } cases[] = {
        {"nginx's framing", 206, type, "", multipart(file, wanted)},
        {"a quoted boundary and a preamble", 206,
         "Multipart/ByteRanges; boundary=\"00000000000000000042\"", "",
         "this is a preamble" + multipart(file, wanted)},
        {"two ranges joined into one part", 206, type, "",
         multipart(file, {{10, 1999}, {50'000, 99'999}})},
        {"one range cut into two parts", 206, type, "",
         multipart(file, {{10, 19}, {1000, 1499}, {1500, 1999}, {50'000, 99'999}})},
        {"one part answering everything", 206, "application/octet-stream", "bytes 10-99999/100000",
         file.substr(10)},
    };
    for (const auto& c : cases)
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20})
            EXPECT_EQ(read_ranges(c.status, c.type, c.range, 100'000, wanted, c.body, step),
                      expected)
                << c.what << ", " << step << " bytes at a time";
}

TEST(RangeAnswers, AnythingButTheRangesAskedForIsNotServed) {
    const std::string file = testing::pattern_bytes(10'000, 13);
    const std::vector<ByteRange> wanted{{0, 99}, {5000, 5099}};
    const std::string type = "multipart/byteranges; boundary=00000000000000000042";
    const std::string good = multipart(file, wanted);
    std::string long_header = good;
    long_header.insert(good.find("Content-Type"), "X-Padding: " + std::string(5000, 'x') + "\r\n");
    const struct {
        const char* what;
        int status;
        std::string type, range, body;
    } cases[] = {
        {"the whole file (200)", 200, "application/octet-stream", "", file},
        {"parts out of order", 206, type, "", multipart(file, {wanted[1], wanted[0]})},
        {"a part missing", 206, type, "", multipart(file, {wanted[0]})},
        {"another boundary in the body", 206, type, "", multipart(file, wanted, "XYZ")},
        {"no boundary announced", 206, "multipart/byteranges", "", good},
        {"a part of another file", 206, type, "",
         std::string(good).replace(good.find("/10000"), 6, "/10001")},
        {"a part without Content-Range", 206, type, "",
         std::string(good).replace(good.find("Content-Range"), 7, "X-Range")},
        {"a malformed Content-Range", 206, type, "",
         std::string(good).replace(good.find("bytes 0-99"), 10, "bytes 99-0")},
        {"part headers without end", 206, type, "", long_header},
        {"cut inside a part", 206, type, "", good.substr(0, good.size() - 200)},
        {"no CRLF after a part", 206, type, "",
         std::string(good).replace(good.find("\r\n--", 60), 2, "xx")},
        {"one part, not the ranges", 206, "application/octet-stream", "bytes 50-149/10000",
         file.substr(50, 100)},
        {"one part of another file", 206, "application/octet-stream", "bytes 0-9999/20000", file},
        {"one part without Content-Range", 206, "application/octet-stream", "", file},
        {"a status that is no range answer", 204, "", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_THROW(read_ranges(c.status, c.type, c.range, 10'000, wanted, c.body, 4096),
                     RangesNotServed)
            << c.what;
}

// ---- when a delta pays ---------------------------------------------------------------------

TEST(DeltaChoice, ScanAndPlanPayOnlyAgainstTheMeasuredWholeDownload) {
    constexpr std::int64_t GB = 1'000'000'000;
    const struct {
        const char* what;
        std::int64_t old_size, rest;
        Rates rates;
        bool scan;
    } scans[] = {
        {"100 Mbit/s line, 2 GB", 2 * GB, 2 * GB, {12.5e6, 1e9}, true},
        {"loopback, as fast as the disk", 2 * GB, 2 * GB, {1e9, 1e9}, false},
        {"scan just a tenth of the download", GB, 2 * GB, {2e8, 1e9}, true},
        {"scan a little more than a tenth", GB, 2 * GB, {2.1e8, 1e9}, false},
        {"a little left to fetch", 2 * GB, 10'000'000, {12.5e6, 1e9}, false},
        {"nothing measured yet", 2 * GB, 2 * GB, {}, true},
    };
    for (const auto& c : scans)
        EXPECT_EQ(scan_pays(c.old_size, c.rest, c.rates), c.scan) << c.what;
    const struct {
        const char* what;
        std::int64_t local, network, rest;
        Rates rates;
        bool build;
    } plans[] = {
        {"1% changed, slow line", 2 * GB, 20'000'000, 2 * GB, {12.5e6, 1e9}, true},
        {"1% changed, network as fast as the disk", 2 * GB, 20'000'000, 2 * GB, {1e9, 1e9}, false},
        {"everything changed", 0, 2 * GB, 2 * GB, {12.5e6, 1e9}, false},
        {"network not measured", GB, GB, 2 * GB, {0, 1e9}, true},
    };
    for (const auto& c : plans)
        EXPECT_EQ(plan_pays(c.local, c.network, c.rest, c.rates), c.build) << c.what;
}

TEST(DeltaChoice, MapMembersTheLauncherCannotUseAreIgnored) {
    const std::string hash(64, 'a');
    const Json good{{"p", "vesk-blockmaps/x.map"}, {"s", 1000}, {"h", hash}};
    ASSERT_TRUE(block_map_of(Json{{"map", good}}));
    EXPECT_EQ(block_map_of(Json{{"map", good}})->path, "vesk-blockmaps/x.map");
    const Json bad[] = {
        Json::object(),
        Json{{"map", 0}},
        Json{{"map", "vesk-blockmaps/x.map"}},
        Json{{"map", {{"p", "../x.map"}, {"s", 1000}, {"h", hash}}}},
        Json{{"map", {{"p", "x.map"}, {"s", 10}, {"h", hash}}}},
        Json{{"map", {{"p", "x.map"}, {"s", std::int64_t{1} << 30}, {"h", hash}}}},
        Json{{"map", {{"p", "x.map"}, {"s", 1000}, {"h", std::string(64, 'A')}}}},
        Json{{"map", {{"s", 1000}, {"h", hash}}}},
    };
    for (const Json& record : bad)
        EXPECT_FALSE(block_map_of(record)) << record.dump();
}

// ---- downloads -----------------------------------------------------------------------------

// The first byte that a Range header asks for.
std::int64_t first_byte(const std::string& range) {
    return std::stoll(range.substr(range.find('=') + 1));
}

// A changed file served with its map, and its older copy at the destination.
struct DeltaDownload : ::testing::Test {
    TestHttpServer server;
    TempDir dir;
    EventLog log;
    RecordedWaits waits;
    std::string rel = "data/world.pak";
    std::string old = testing::pattern_bytes(96 * kBlock + 300, 21);
    // Three changed regions, one shift: several ranges, each between old blocks.
    std::string body = inserted(changed(changed(old, 10 * kBlock + 100, 3000), 40 * kBlock, 5000),
                                70 * kBlock + 7, 2000);
    std::string sha = testing::sha256(body);
    testing::PublishedMap published = testing::block_map(body, kBlock);
    BlockMapRef map{published.member["p"], std::ssize(published.map), published.member["h"]};
    fs::path dst = dir / "data/world.pak";
    fs::path part = part_path(dst, sha);

    void SetUp() override {
        server.put("/" + rel, body);
        server.put("/" + map.path, published.map);
        server.put("/" + map.path + blockmap::SUB_SUFFIX, published.subs);
        testing::write_text(dst, old);
    }

    std::unique_ptr<Updater> updater(std::vector<std::string> bases = {},
                                     UpdaterOptions options = {.delta_use = DeltaUse::always}) {
        if (bases.empty()) bases = {server.base()};
        auto u = testing::make_updater(dir.path(), bases, log, waits, std::move(options));
        u->downloader().start(std::ssize(body));
        return u;
    }

    // The file in place, no piece or plan left, and every byte counted once.
    void expect_done(Updater& u) {
        EXPECT_EQ(testing::read_text(dst), body);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(plan_path(part)));
        EXPECT_EQ(u.downloader().done_bytes(), std::ssize(body));
        for (const auto& [done, total] : log.bytes()) {
            EXPECT_LE(done, total);
            EXPECT_GE(done, 0);
        }
        ASSERT_FALSE(log.bytes().empty());
        EXPECT_EQ(log.bytes().back().first, std::ssize(body));
    }

    // The Range headers of the requests for the file itself ("-" for none).
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const auto& r : server.requests_for("/" + rel)) {
            auto it = r.headers.find("range");
            out.push_back(it == r.headers.end() ? "-" : it->second);
        }
        return out;
    }

    // Bytes of the file asked for with ranges.
    std::int64_t ranged_bytes() {
        std::int64_t sum = 0;
        for (const std::string& r : ranges()) {
            if (r == "-" || r.back() == '-') return -1;  // a whole or open-ended request
            for (std::size_t at = 6; at < r.size();) {
                std::size_t comma = r.find(',', at);
                if (comma == std::string::npos) comma = r.size();
                const std::string one = r.substr(at, comma - at);
                sum += std::stoll(one.substr(one.find('-') + 1)) - std::stoll(one) + 1;
                at = comma + 1;
            }
        }
        return sum;
    }
};

TEST_F(DeltaDownload, BuildsTheFileFromTheOldCopyAndAFewRanges) {
    auto u = updater();
    u->download(rel, std::ssize(body), sha, dst, &map);
    expect_done(*u);
    EXPECT_EQ(server.requests_for("/" + map.path).size(), 1u);
    EXPECT_EQ(server.requests_for("/" + map.path + blockmap::SUB_SUFFIX).size(), 1u);
    const auto asked = ranges();
    ASSERT_EQ(asked.size(), 1u);  // every range in one request
    EXPECT_EQ(std::count(asked[0].begin(), asked[0].end(), ','), 2);
    EXPECT_LE(ranged_bytes(), 3000 + 5000 + 2000 + 6 * 256);
    // The status tells what is fetched and what is taken from the old file.
    ASSERT_FALSE(log.statuses().empty());
    EXPECT_NE(log.statuses().back().find("재사용"), std::string::npos) << log.statuses().back();
    EXPECT_TRUE(waits.get().empty());
}

// The byte ranges of a Range header.
std::vector<ByteRange> parse_ranges(const std::string& header) {
    std::vector<ByteRange> out;
    for (std::size_t at = header.find('=') + 1; at < header.size();) {
        std::size_t comma = header.find(',', at);
        if (comma == std::string::npos) comma = header.size();
        const std::string one = header.substr(at, comma - at);
        out.push_back({std::stoll(one), std::stoll(one.substr(one.find('-') + 1))});
        at = comma + 1;
    }
    return out;
}

TEST_F(DeltaDownload, RangeRequestsAskForBoundedBytesWithAtMostTwoOpen) {
    // A long changed region beside the short ones: its range is cut across requests.
    body = changed(body, 50 * kBlock, 6 * kBlock, 5);
    sha = testing::sha256(body);
    published = testing::block_map(body, kBlock);
    map = {published.member["p"], std::ssize(published.map), published.member["h"]};
    part = part_path(dst, sha);
    SetUp();
    std::mutex seen_lock;
    std::vector<std::int64_t> piece_when_asked;  // the piece's size as each range request came
    const bool seen = server.on_request([&](const testing::HttpRequest& r) {
        if (r.path != "/" + rel || !r.headers.contains("range")) return;
        std::error_code ec;
        const auto n = fs::file_size(part, ec);
        std::lock_guard lock(seen_lock);
        piece_when_asked.push_back(ec ? 0 : static_cast<std::int64_t>(n));
    });

    const std::int64_t bound = 2 * kBlock;
    auto u = updater({}, {.delta_use = DeltaUse::always, .range_request_bytes = bound});
    u->download(rel, std::ssize(body), sha, dst, &map);
    expect_done(*u);

    std::vector<std::vector<ByteRange>> asked;
    for (const std::string& r : ranges())
        asked.push_back(parse_ranges(r));
    ASSERT_GE(asked.size(), 4u);
    int cuts = 0;  // requests that go on where the one before stopped inside a range
    for (std::size_t i = 0; i < asked.size(); ++i) {
        std::int64_t bytes = 0;
        for (const ByteRange& r : asked[i])
            bytes += r.length();
        EXPECT_LE(bytes, bound) << "request " << i;
        if (i > 0) {
            EXPECT_GT(asked[i].front().first, asked[i - 1].back().last) << "request " << i;
            cuts += asked[i].front().first == asked[i - 1].back().last + 1;
        }
    }
    EXPECT_GE(cuts, 2);
    EXPECT_LE(ranged_bytes(), 3000 + 5000 + 2000 + 6 * kBlock + 8 * 256);
    // A request is sent only once every byte of the request two before it is in the piece, and
    // the two open requests' connections are reused. (The Windows tests' server runs on the
    // Linux host, out of a callback's reach.)
    if (seen) {
        ASSERT_EQ(piece_when_asked.size(), asked.size());
        for (std::size_t i = 2; i < asked.size(); ++i)
            EXPECT_GT(piece_when_asked[i], asked[i - 2].back().last) << "request " << i;
        EXPECT_LE(server.connections(), 2u);
    }
}

TEST_F(DeltaDownload, WithoutAnOldFileOrWithDeltasOffTheFileComesWhole) {
    {
        auto u = updater({}, {.delta_use = DeltaUse::never});
        u->download(rel, std::ssize(body), sha, dst, &map);
        expect_done(*u);
    }
    fs::remove(dst);
    log.clear();
    auto u = updater();
    u->download(rel, std::ssize(body), sha, dst, &map);
    expect_done(*u);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
    EXPECT_TRUE(server.requests_for("/" + map.path).empty());
}

TEST_F(DeltaDownload, ServersThatDoNotServeTheRangesGetAWholeDownload) {
    const std::string path = "/" + rel;
    const struct {
        const char* what;
        std::function<void()> fault;
        const char* then;  // the request after the delta gave up
    } cases[] = {
        // Refused at once, before anything was built: the file comes whole.
        {"the whole file for ranges (200)", [&] { server.ignore_range(path); }, "-"},
        {"multipart refused (200)",
         [&] { server.multipart_fault(path, TestHttpServer::Multipart::whole_file); }, "-"},
        {"416", [&] { server.answer_status(path, 416, 1); }, "-"},
        {"400 (a Range header too long)", [&] { server.answer_status(path, 400, 1); }, "-"},
        // Found out after the old file's first blocks: the rest comes from the piece's end.
        {"parts out of order",
         [&] { server.multipart_fault(path, TestHttpServer::Multipart::reversed); }, "bytes="},
        {"malformed parts",
         [&] { server.multipart_fault(path, TestHttpServer::Multipart::no_boundary); }, "bytes="},
        {"parts of another file",
         [&] { server.multipart_fault(path, TestHttpServer::Multipart::wrong_total); }, "bytes="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_text(dst, old);
        server.clear_requests();
        log.clear();
        c.fault();
        auto u = updater();
        u->download(rel, std::ssize(body), sha, dst, &map);
        expect_done(*u);
        const auto asked = ranges();
        ASSERT_GE(asked.size(), 2u);
        EXPECT_NE(asked[0].find(','), std::string::npos);  // the delta's request
        // Then a plain download: from the piece's end, or whole where ranges are ignored.
        EXPECT_EQ(asked[1].find(','), std::string::npos) << asked[1];
        EXPECT_EQ(asked[1].substr(0, std::strlen(c.then)), c.then) << asked[1];
        EXPECT_TRUE(asked[1] == "-" || asked[1].back() == '-') << asked[1];
        EXPECT_TRUE(waits.get().empty());
        // The server is remembered: a second file from it is not tried as a delta.
        EXPECT_TRUE(u->downloader().deltas.refused(server.base()));
        server.multipart_fault(path, TestHttpServer::Multipart::whole_file, 0);
        server.answer_status(path, 416, 0);
        server.ignore_range(path, 0);
    }
}

// Any failure of the delta's own parts ends the delta, not the download: an error status for the
// range requests (the plain request may well be served), an old file that cannot be read or
// that changes under the build. The rest of the file comes whole from the piece's end, at once.
TEST_F(DeltaDownload, RangeErrorsAndOldFilesThatFailEndTheDeltaNotTheDownload) {
    const std::string path = "/" + rel;
    struct Case {
        const char* what;
        std::function<bool()> fault;  // false: the case does not apply here
    };
    const Case cases[] = {
        {"403 for the ranges",
         [&] {
             server.answer_status(path, 403, 1);
             return true;
         }},
        {"502 for the ranges",
         [&] {
             server.answer_status(path, 502, 1);
             return true;
         }},
        {"503 for the ranges",
         [&] {
             server.answer_status(path, 503, 1);
             return true;
         }},
        {"the old file shrinks while the piece is built",
         [&] {
             return server.on_request([&](const testing::HttpRequest& r) {
                 if (r.path == path && r.headers.contains("range")) fs::resize_file(dst, 1000);
             });
         }},
#ifndef _WIN32
        // As root, files cannot be made unreadable: this thread's file-system identity becomes
        // an ordinary user's for the download, who owns the folder but not the old file.
        {"an old file the launcher cannot read",
         [&] {
             for (const fs::path& p : {dir.path(), dst.parent_path()})
                 if (::chown(p.c_str(), 65534, 65534) != 0) return false;
             fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
             return true;
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_text(dst, old);
        server.clear_requests();
        log.clear();
        if (!c.fault()) {
            std::cout << "skipped here: " << c.what << "\n";
            continue;
        }
        auto u = updater();
#ifndef _WIN32
        const bool as_user = std::string(c.what) == "an old file the launcher cannot read";
        if (as_user) ::setfsuid(65534);
        try {
            u->download(rel, std::ssize(body), sha, dst, &map);
        } catch (...) {
            if (as_user) ::setfsuid(0);
            throw;
        }
        if (as_user) ::setfsuid(0);
#else
        u->download(rel, std::ssize(body), sha, dst, &map);
#endif
        expect_done(*u);
        EXPECT_TRUE(waits.get().empty());  // no failed try, no wait
        const auto asked = ranges();
        ASSERT_FALSE(asked.empty());
        // Then one plain request: from the piece's end, or whole.
        EXPECT_TRUE(asked.back() == "-" || asked.back().back() == '-') << asked.back();
        EXPECT_FALSE(
            u->downloader().deltas.refused(server.base()));  // the server does serve ranges
        server.on_request(nullptr);
    }
}

TEST_F(DeltaDownload, AMapThatDoesNotCheckOutMeansAWholeDownload) {
    const struct {
        const char* what;
        std::function<void()> fault;
    } cases[] = {
        {"missing", [&] { server.remove("/" + map.path); }},
        {"another map", [&] { server.put("/" + map.path, testing::block_map(old, kBlock).map); }},
        {"longer", [&] { server.put("/" + map.path, published.map + "x"); }},
        {"server error", [&] { server.answer_status("/" + map.path, 500); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_text(dst, old);
        server.put("/" + map.path, published.map);
        server.answer_status("/" + map.path, 500, 0);
        server.clear_requests();
        log.clear();
        c.fault();
        auto u = updater();
        u->download(rel, std::ssize(body), sha, dst, &map);
        expect_done(*u);
        EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    }
}

TEST_F(DeltaDownload, AMismatchAfterADeltaMeansAWholeDownloadAndTheOldFileStays) {
    server.corrupt("/" + rel, 1);  // the delta's ranges arrive damaged
    auto u = updater();
    u->download(rel, std::ssize(body), sha, dst, &map);
    expect_done(*u);
    const auto asked = ranges();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].find(','), std::string::npos);
    EXPECT_EQ(asked[1], "-");
    EXPECT_EQ(waits.get(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)});

    // A delta that never gets its ranges leaves the old file as it was.
    testing::write_text(dst, old);
    server.answer_status("/" + rel, 503);
    auto failing = updater();
    EXPECT_THROW(failing->download(rel, std::ssize(body), sha, dst, &map), LauncherError);
    EXPECT_EQ(testing::read_text(dst), old);
}

TEST_F(DeltaDownload, AHalfBuiltPieceResumesWithoutTheMapOrTheBytesItHolds) {
    // Every answer to the delta's ranges breaks off: the piece grows by what came, try by try.
    server.cut_after("/" + rel, 1500);
    auto first = updater();
    EXPECT_THROW(first->download(rel, std::ssize(body), sha, dst, &map), LauncherError);
    ASSERT_TRUE(fs::exists(part));
    ASSERT_TRUE(fs::exists(plan_path(part)));
    const std::string piece = testing::read_text(part);
    ASSERT_GT(piece.size(), 10 * kBlock);
    ASSERT_LT(piece.size(), body.size());
    EXPECT_EQ(piece, body.substr(0, piece.size()));
    EXPECT_EQ(testing::read_text(dst), old);
    // No try asked again for what the piece held when it started.
    std::int64_t reached = 0;
    for (const std::string& r : ranges()) {
        EXPECT_GT(first_byte(r), reached) << r;
        reached = first_byte(r);
    }

    // The next run: the plan on disk spares the map and the scan.
    server.cut_after("/" + rel, 0, 0);
    server.clear_requests();
    log.clear();
    auto next = updater();
    next->download(rel, std::ssize(body), sha, dst, &map);
    expect_done(*next);
    EXPECT_TRUE(server.requests_for("/" + map.path).empty());
    EXPECT_TRUE(server.requests_for("/" + map.path + blockmap::SUB_SUFFIX).empty());
    EXPECT_EQ(log.bytes().front().first, std::ssize(piece));  // the piece counts at once
    for (const std::string& r : ranges())
        EXPECT_GE(first_byte(r), std::ssize(piece)) << r;
}

TEST_F(DeltaDownload, APlanForAnotherOldFileIsNotUsed) {
    server.cut_after("/" + rel, 1500);
    EXPECT_THROW(updater()->download(rel, std::ssize(body), sha, dst, &map), LauncherError);
    ASSERT_TRUE(fs::exists(plan_path(part)));
    // The old file changes between the runs: the plan no longer describes it.
    const std::string edited = changed(old, 60 * kBlock, 10, 5);
    testing::write_text(dst, edited);
    server.cut_after("/" + rel, 0, 0);
    server.clear_requests();
    auto next = updater();
    next->download(rel, std::ssize(body), sha, dst, &map);
    EXPECT_EQ(testing::read_text(dst), body);
    EXPECT_EQ(server.requests_for("/" + map.path).size(), 1u);  // planned anew
}

// ---- the update run ------------------------------------------------------------------------

struct DeltaRunFixture : ::testing::Test {
    TestHttpServer server;
    TempDir root;
    fs::path client = root / "client";
    EventLog log;
    RecordedWaits waits;
    testing::Publication pub;
    std::string old = testing::pattern_bytes(64 * kBlock, 31);

    void SetUp() override {
        pub.version = "2";
        pub.files = {{"data/world.pak", changed(old, 20 * kBlock + 9, 700), "a", kBlock},
                     {"readme.txt", "version 2", "a"}};
        pub.serve(server);
        testing::write_text(client / "data/world.pak", old);
        testing::write_text(client / "readme.txt", "version 1");
    }

    std::unique_ptr<Updater> updater(UpdaterOptions options = {.delta_use = DeltaUse::always}) {
        return testing::make_updater(client, {server.base()}, log, waits, std::move(options));
    }
};

TEST_F(DeltaRunFixture, TheRunTellsWhatItFetchesAndWhatItReuses) {
    // A plan left for another content of the file goes; one for this download stays until used.
    const fs::path dst = client / "data/world.pak";
    const fs::path part = part_path(dst, testing::sha256(pub.files[0].content));
    const fs::path stale = plan_path(part_path(dst, std::string(64, 'e')));
    testing::write_text(stale, "old plan");
    ASSERT_EQ(updater()->run(), RunResult::ok);
    for (const auto& f : pub.files)
        EXPECT_EQ(testing::read_text(client / safe_rel(f.p)), f.content) << f.p;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(plan_path(part)));
    const std::vector<std::string> statuses = log.statuses();
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[1], "업데이트 받는 중… (2개 · 0.3MB)");
    // 700 bytes changed: three sub-blocks fetched, the rest of the 256 KiB reused.
    EXPECT_EQ(statuses[2], "업데이트 받는 중… (2개 · 0.0MB 받기, 0.3MB 재사용)");
    EXPECT_EQ(statuses[3], "업데이트 완료 (2개)");
    const auto asked = server.requests_for("/data/world.pak");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].headers.at("range"),
              "bytes=" + std::to_string(20 * kBlock) + "-" + std::to_string(20 * kBlock + 767));
}

TEST_F(DeltaRunFixture, TheDiskCheckCountsTheWholeNewFileBesideTheOldOne) {
    // The piece takes the new file's size while the old file stays, however little is fetched.
    const auto wanted = static_cast<std::uint64_t>(pub.files[0].content.size() + 9) + 268'435'456;
    auto u = updater(
        {.free_space = [&](const fs::path&) { return wanted - 1; }, .delta_use = DeltaUse::always});
    EXPECT_THROW(u->run(), LauncherError);
    EXPECT_EQ(testing::read_text(client / "data/world.pak"), old);
    auto enough = updater(
        {.free_space = [&](const fs::path&) { return wanted; }, .delta_use = DeltaUse::always});
    EXPECT_EQ(enough->run(), RunResult::ok);
}

}  // namespace
}  // namespace vesk
