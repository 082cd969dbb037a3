// XXTEA decryption, written from the published algorithm: the launcher only encrypts, the game
// client (and the tests) decrypt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::testing {

inline void xxtea_decrypt_words(std::span<std::uint32_t> v, const std::array<std::uint32_t, 4>& k) {
    const std::uint32_t n = static_cast<std::uint32_t>(v.size());
    const std::uint32_t delta = 0x9E3779B9;
    std::uint32_t rounds = 6 + 52 / n;
    std::uint32_t sum = rounds * delta;
    std::uint32_t y = v[0], z;
    auto mx = [&](std::uint32_t p, std::uint32_t e) {
        return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
    };
    while (rounds-- > 0) {
        const std::uint32_t e = (sum >> 2) & 3;
        std::uint32_t p;
        for (p = n - 1; p > 0; --p) {
            z = v[p - 1];
            y = v[p] -= mx(p, e);
        }
        z = v[n - 1];
        y = v[0] -= mx(p, e);
        sum -= delta;
    }
}

// The 32 hexadecimal digits of a token as four little-endian words, or nothing.
inline std::optional<std::array<std::uint32_t, 4>> token_words(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    std::array<std::uint32_t, 4> w{};
    for (int i = 0; i < 16; ++i) {
        unsigned byte = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = hex[2 * i + j];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return std::nullopt;
            byte = byte * 16 + d;
        }
        w[i / 4] |= static_cast<std::uint32_t>(byte) << (8 * (i % 4));
    }
    return w;
}

}  // namespace vesk::testing
