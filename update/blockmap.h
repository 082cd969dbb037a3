// Block maps: what a publication tells about a large file so that a launcher holding an older
// copy can find the blocks it already has and fetch only the rest.
//
// A map describes the file in blocks of a power-of-two size (64 KiB by default); each block is
// cut into 16 sub-blocks. Per block the map holds a weak rolling sum, which finds the block at
// any offset of the old file, and a strong sum that confirms it. Beside the map, in its
// companion file (the map's path with ".sub" appended), lie the sub-block sums of every block;
// the launcher fetches them only for the blocks at the edges of a change, to take the unchanged
// sub-blocks there from the old file too. The strong sum of a block is made from its sub-block
// sums, so a fetched set of sub-block sums is checked against the verified map.
//
// Map file (all numbers little-endian):
//   0   8  "VESKMAP1"
//   8   4  block size in bytes, a power of two from 4 KiB to 16 MiB
//   12  4  sub-blocks per block: 16
//   16  8  the file's size in bytes
//   24  8  the number of blocks: the file's size divided by the block size, rounded up
//   32     per block, 8 bytes: the weak sum (4 bytes), then the strong sum (4 bytes)
// Companion file: per block, 16 sub-block sums of 8 bytes (zero for sub-blocks past the end of
// a short last block).
//
// Sums: a sub-block's sum is the XXH3 64-bit hash (seed 0) of its bytes, written little-endian;
// a block's strong sum is the low 32 bits of the XXH3 64-bit hash of its 128 bytes of sub-block
// sums. The weak sum is the top 32 bits of sum((byte + 1) * M^(n-1-i)) modulo 2^64 over the
// block's n bytes, M being WEAK_MULTIPLIER: a polynomial sum that rolls one byte at a time.
// None of them needs to resist a forger: the file's SHA-256 decides, and a wrong block only
// costs the download of the whole file. XXH3 runs an order of magnitude faster than SHA-256, and
// the scan sums every block of the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::blockmap {

inline constexpr std::uint32_t DEFAULT_BLOCK_SIZE = 64 * 1024;
inline constexpr std::uint32_t MIN_BLOCK_SIZE = 4 * 1024;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 16 * 1024 * 1024;
inline constexpr std::size_t SUBS = 16;
inline constexpr std::size_t HEADER_SIZE = 32;
inline constexpr std::size_t ENTRY_SIZE = 8;
inline constexpr std::size_t SUB_SUM_SIZE = 8;
inline constexpr std::size_t SUB_ENTRY_SIZE = SUBS * SUB_SUM_SIZE;
// The largest map a launcher fetches; the publisher picks larger blocks for a file whose map
// would be larger (a 64 KiB block map stays below it up to 128 GiB).
inline constexpr std::size_t MAP_LIMIT = 16 * 1024 * 1024;
inline constexpr std::uint64_t WEAK_MULTIPLIER = 0x9E3779B97F4A7C15ULL;
inline constexpr const char* MAGIC = "VESKMAP1";
// Under the update base, the folder of the publication's maps; and the companion's suffix.
inline constexpr const char* FOLDER = "vesk-blockmaps";
inline constexpr const char* SUB_SUFFIX = ".sub";

// The number of blocks, and the map's size, for a file of `file_size` bytes.
std::uint64_t block_count(std::int64_t file_size, std::uint32_t block_size);
std::uint64_t map_size(std::int64_t file_size, std::uint32_t block_size);
// `wanted`, doubled until the file's map fits MAP_LIMIT.
std::uint32_t block_size_for(std::int64_t file_size, std::uint32_t wanted);
// Whether a map may use `block_size`.
bool valid_block_size(std::uint64_t block_size);

// The weak sum over a window of fixed length, moved one byte at a time.
class Weak {
  public:
    explicit Weak(std::size_t window);
    // Starts over with the window's bytes at `p`.
    void reset(const unsigned char* p);
    // Moves the window one byte on: `out` leaves at its start, `in` enters at its end.
    void roll(unsigned char out, unsigned char in) {
        h_ = h_ * WEAK_MULTIPLIER + (in + 1u) - out_term_[out];
    }
    std::uint32_t value() const { return static_cast<std::uint32_t>(h_ >> 32); }

  private:
    std::size_t window_;
    std::uint64_t h_ = 0;
    std::uint64_t out_term_[256];  // (byte + 1) * M^window
};

// The weak sum of `n` bytes.
std::uint32_t weak_sum(const unsigned char* p, std::size_t n);

// Strong and sub-block sums.
class Summer {
  public:
    // The sub-block sums of a block's `n` bytes (sub-blocks of `sub_size`) into `out`
    // (SUB_ENTRY_SIZE bytes, zero past the data).
    void sub_sums(const unsigned char* p, std::size_t n, std::size_t sub_size, unsigned char* out);
    // One sub-block's sum.
    std::uint64_t sub_sum(const unsigned char* p, std::size_t n);
    // The strong sum of a block from its SUB_ENTRY_SIZE bytes of sub-block sums.
    std::uint32_t strong_of_subs(const unsigned char* subs);
    // The strong sum of a block's `n` bytes.
    std::uint32_t strong(const unsigned char* p, std::size_t n, std::size_t sub_size);
};

struct Map {
    std::uint32_t block_size = 0;
    std::int64_t file_size = 0;
    std::vector<std::uint32_t> weak, strong;

    std::size_t blocks() const { return weak.size(); }
    std::size_t sub_size() const { return block_size / SUBS; }
    std::int64_t block_start(std::size_t i) const {
        return static_cast<std::int64_t>(i) * block_size;
    }
    std::size_t block_length(std::size_t i) const {
        const std::int64_t left = file_size - block_start(i);
        return left < block_size ? static_cast<std::size_t>(left) : block_size;
    }
};

// The map in `bytes`, which must describe a file of `file_size` bytes; FormatError otherwise.
Map parse(std::string_view bytes, std::int64_t file_size);

// Makes the map and its companion from a file's bytes, given in order.
class Builder {
  public:
    Builder(std::int64_t file_size, std::uint32_t block_size);
    void add(const char* data, std::size_t n);
    // Once every byte was added: the map file's and the companion file's bytes.
    std::string map_bytes() const;
    const std::string& sub_bytes() const { return subs_; }

  private:
    void end_block();

    std::int64_t file_size_;
    std::uint32_t block_size_;
    std::int64_t added_ = 0;
    std::vector<unsigned char> block_;
    std::string entries_, subs_;
    Summer summer_;
};

}  // namespace vesk::blockmap
