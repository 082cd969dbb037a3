// The launch token that the game client requires: one XXTEA block holding a tag, the time it
// was made, a random word and a check word, written as 32 lowercase hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "token/xxtea.h"

namespace vesk {

// Shared with the game client; it recognises our tokens by them.
inline constexpr std::uint32_t TOKEN_TAG = 0x564B4C31;  // "VKL1"
inline constexpr std::uint32_t TOKEN_CHECK_MASK = 0xA5C3E17B;

// The first 16 bytes of `key` as four little-endian words. std::invalid_argument when the key
// is shorter than 16 bytes.
KeyWords token_key_words(std::string_view key);

// A fresh token from the system clock and the secure random source.
std::string make_launch_token(std::string_view key);

// The same, for a given time (whole seconds since the epoch) and random word.
std::string make_launch_token(std::string_view key, std::uint64_t unix_seconds,
                              std::uint32_t random_word);

}  // namespace vesk
