// XXTEA (Corrected Block TEA), encryption direction only: the launcher makes tokens, the game
// client reads them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vesk {

inline constexpr std::uint32_t DELTA = 0x9E3779B9;
inline constexpr std::uint32_t M = 0xFFFFFFFF;

using KeyWords = std::array<std::uint32_t, 4>;

// The mixing value for one word.
std::uint32_t _mx(std::uint32_t z, std::uint32_t y, std::uint32_t s, std::uint32_t p,
                  std::uint32_t e, const KeyWords& k);

// Encrypts `v` (at least 2 words) in place under `k` and returns it.
std::span<std::uint32_t> xxtea_encrypt_words(std::span<std::uint32_t> v, const KeyWords& k);

}  // namespace vesk
