// A known vector of the block map: a small fixed file, and its map and companion as made by a
// program that shares no code with the launcher or vesk-publish
// (tests/data/make_blockmap_vector.c: the format of update/blockmap.h written out by hand, XXH3
// from the system's xxhash.h, checked against xxHash's published sum of no bytes). The weak sums
// were checked once more by a Python loop over the polynomial itself. The reader and the writer
// are checked against these bytes, not only against each other, so a change to both fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::testing::blockmap_vector {

// 9192 bytes: two whole blocks of 4 KiB and a short one of 1000 bytes, whose last sub-block is
// short too (232 bytes) and whose last 12 sub-block sums are zero.
inline constexpr std::uint32_t kBlockSize = 4096;
inline constexpr std::size_t kSize = 9192;

inline std::string input() {
    std::string out(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i)
        out[i] = static_cast<char>((i * 7 + i / 1000) % 251);
    return out;
}

// The map file (`xxd -i map.bin`).
inline std::string map_bytes() {
    static constexpr unsigned char bytes[] = {
        0x56, 0x45, 0x53, 0x4b, 0x4d, 0x41, 0x50, 0x31, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00,
        0x00, 0x00, 0xe8, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0xba, 0x54, 0x69, 0x4f, 0xd0, 0x4c, 0xbe, 0xf5, 0x39, 0x47,
        0x42, 0x99, 0xcb, 0xfa, 0xe5, 0xb9, 0xeb, 0x9a, 0xca, 0x38, 0xc4, 0xdd, 0x73, 0xe5};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// What the map's header and entries say, read by eye from the bytes above.
inline constexpr std::uint32_t kWeak[3] = {0x4f6954ba, 0x99424739, 0x38ca9aeb};
inline constexpr std::uint32_t kStrong[3] = {0xf5be4cd0, 0xb9e5facb, 0xe573ddc4};

// The SHA-256 of the map (also its name under vesk-blockmaps/) and of the companion's 384 bytes.
inline constexpr const char* kMapSha256 =
    "985269af9f83707e8b7e154cde45f4943b90991a35676e2737dad60fd61d8b2a";
inline constexpr const char* kSubsSha256 =
    "39403cb4e916f78f24616e019622674055a8f165c0e7d24b6ebfcfebd4642406";
inline constexpr std::size_t kSubsSize = 3 * 128;

}  // namespace vesk::testing::blockmap_vector
