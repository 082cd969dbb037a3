/*
 * Computes block maps from a file's bytes and parses them back with strict checks. Builder
 * collects the bytes into blocks and, at the end of each, appends a weak sum, a strong sum and the
 * sub-block sums; parse turns the map part into a Map. The weak sums of Builder and of the rolling
 * Weak both come from polynomial(), so a window moved over an old file can match the entries of a
 * map. The size functions are shared by writing and parsing, which keeps both sides agreed on the
 * layout.
 */
#include "update/blockmap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "update/errors.h"

namespace vesk::blockmap {

namespace {

std::uint64_t load_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

std::uint32_t load_u32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>(v >> (8 * i));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>(v >> (8 * i));
}

}  // namespace

// Rounds up: 150000 bytes in blocks of 65536 give 215535 / 65536 = 3. An empty file has no blocks.
// `block_size` must not be zero and `file_size` must not be negative.
std::uint64_t block_count(std::int64_t file_size, std::uint32_t block_size) {
    return (static_cast<std::uint64_t>(file_size) + block_size - 1) / block_size;
}

std::uint64_t map_size(std::int64_t file_size, std::uint32_t block_size) {
    return HEADER_SIZE + block_count(file_size, block_size) * ENTRY_SIZE;
}

// A power of two has a single bit set, so ANDing it with itself less one gives 0. Zero would pass
// that test but fails the minimum.
bool valid_block_size(std::uint64_t block_size) {
    return block_size >= MIN_BLOCK_SIZE && block_size <= MAX_BLOCK_SIZE &&
           (block_size & (block_size - 1)) == 0;
}

// For 256 GiB and a wanted 64 KiB, the map is 32 MiB plus its header; at 128 KiB the header still
// takes it past 16 MiB, so the result is 256 KiB. The loop ends at MAX_BLOCK_SIZE even if the map
// is still too large.
std::uint32_t block_size_for(std::int64_t file_size, std::uint32_t wanted) {
    std::uint32_t size = wanted;
    while (size < MAX_BLOCK_SIZE && map_size(file_size, size) > MAP_LIMIT)
        size *= 2;
    return size;
}

Weak::Weak(std::size_t window) : window_(window) {
    std::uint64_t power = 1, base = WEAK_MULTIPLIER;  // M^window, by squaring
    for (std::size_t e = window; e > 0; e >>= 1) {
        if (e & 1) power *= base;
        base *= base;
    }
    // roll() multiplies the old sum by M before subtracting, which raises the leaving byte's
    // factor from M^(window-1) to M^window. The table saves that multiplication at each step.
    for (unsigned b = 0; b < 256; ++b)
        out_term_[b] = (b + 1) * power;
}

namespace {

// sum((p[i] + 1) * M^(n-1-i)) modulo 2^64, four bytes a step so that the multiplications do not
// wait for each other.
std::uint64_t polynomial(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t m1 = WEAK_MULTIPLIER, m2 = m1 * m1, m3 = m2 * m1, m4 = m3 * m1;
    std::uint64_t h = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        h = h * m4 + (p[i] + 1u) * m3 + (p[i + 1] + 1u) * m2 + (p[i + 2] + 1u) * m1 +
            (p[i + 3] + 1u);
    // Takes the zero to three bytes left over: with n = 6, one step of four and then two single
    // ones.
    for (; i < n; ++i)
        h = h * m1 + (p[i] + 1u);
    return h;
}

}  // namespace

void Weak::reset(const unsigned char* p) {
    h_ = polynomial(p, window_);
}

std::uint32_t weak_sum(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(polynomial(p, n) >> 32);
}

std::uint64_t Summer::sub_sum(const unsigned char* p, std::size_t n) {
    return XXH3_64bits(p, n);
}

void Summer::sub_sums(const unsigned char* p, std::size_t n, std::size_t sub_size,
                      unsigned char* out) {
    // Clearing first leaves zeros for sub-blocks past the data. With n = 10000 and sub_size =
    // 4096, the sums cover 4096, 4096 and 1808 bytes, and thirteen entries stay zero.
    std::memset(out, 0, SUB_ENTRY_SIZE);
    for (std::size_t k = 0; k < SUBS && k * sub_size < n; ++k) {
        const std::uint64_t sum =
            XXH3_64bits(p + k * sub_size, std::min(sub_size, n - k * sub_size));
        for (std::size_t i = 0; i < SUB_SUM_SIZE; ++i)
            out[k * SUB_SUM_SIZE + i] = static_cast<unsigned char>(sum >> (8 * i));
    }
}

std::uint32_t Summer::strong_of_subs(const unsigned char* subs) {
    return static_cast<std::uint32_t>(XXH3_64bits(subs, SUB_ENTRY_SIZE));
}

std::uint32_t Summer::strong(const unsigned char* p, std::size_t n, std::size_t sub_size) {
    unsigned char subs[SUB_ENTRY_SIZE];
    sub_sums(p, n, sub_size, subs);
    return strong_of_subs(subs);
}

Map parse(std::string_view bytes, std::int64_t file_size) {
    if (bytes.size() < HEADER_SIZE || bytes.substr(0, 8) != MAGIC)
        throw FormatError("블록 지도가 아니다");
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t block_size = load_u32(p + 8);
    const std::uint32_t subs = load_u32(p + 12);
    const std::uint64_t size = load_u64(p + 16);
    const std::uint64_t count = load_u64(p + 24);
    // Comes before block_count, which would divide by a zero block size.
    if (!valid_block_size(block_size) || subs != SUBS)
        throw FormatError("블록 지도의 블록 크기가 잘못되었다: " + std::to_string(block_size));
    // The count must match the size the caller expects before it sizes the vectors, and the exact
    // length check after it keeps the entry loop inside `bytes`.
    if (file_size < 0 || size != static_cast<std::uint64_t>(file_size) ||
        count != block_count(file_size, block_size))
        throw FormatError("블록 지도가 목록의 파일 크기와 맞지 않는다");
    if (bytes.size() > MAP_LIMIT || bytes.size() != map_size(file_size, block_size))
        throw FormatError("블록 지도의 길이가 잘못되었다: " + std::to_string(bytes.size()));
    Map map;
    map.block_size = block_size;
    map.file_size = file_size;
    map.weak.resize(count);
    map.strong.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        map.weak[i] = load_u32(p + HEADER_SIZE + i * ENTRY_SIZE);
        map.strong[i] = load_u32(p + HEADER_SIZE + i * ENTRY_SIZE + 4);
    }
    return map;
}

Builder::Builder(std::int64_t file_size, std::uint32_t block_size)
    : file_size_(file_size), block_size_(block_size) {
    block_.reserve(block_size);
}

// Input may be cut anywhere, as blocks are refilled across calls. Reaching file_size_ closes a
// short last block: 150000 bytes end as 65536, 65536 and 18928.
void Builder::add(const char* data, std::size_t n) {
    while (n > 0) {
        const std::size_t take = std::min<std::size_t>(n, block_size_ - block_.size());
        block_.insert(block_.end(), data, data + take);
        data += take;
        n -= take;
        added_ += static_cast<std::int64_t>(take);
        if (block_.size() == block_size_ || added_ == file_size_) end_block();
    }
}

void Builder::end_block() {
    if (block_.empty()) return;
    unsigned char subs[SUB_ENTRY_SIZE];
    summer_.sub_sums(block_.data(), block_.size(), block_size_ / SUBS, subs);
    put_u32(entries_, weak_sum(block_.data(), block_.size()));
    // Made from the sums just computed, so the block's bytes go through XXH3 once.
    put_u32(entries_, summer_.strong_of_subs(subs));
    subs_.append(reinterpret_cast<const char*>(subs), SUB_ENTRY_SIZE);
    block_.clear();
}

std::string Builder::map_bytes() const {
    // Before the last byte arrives a block may still be open, and the header would promise more
    // entries than there are.
    if (added_ != file_size_) throw std::logic_error("block map: the file is not complete");
    std::string out = MAGIC;
    put_u32(out, block_size_);
    put_u32(out, static_cast<std::uint32_t>(SUBS));
    put_u64(out, static_cast<std::uint64_t>(file_size_));
    put_u64(out, block_count(file_size_, block_size_));
    return out + entries_;
}

}  // namespace vesk::blockmap
