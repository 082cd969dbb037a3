/*
 * Encrypts a run of 32-bit words in place: each step adds to one word a mix of its two neighbours,
 * the pass's running sum and a key word.
 */
#include "token/xxtea.h"

#include <stdexcept>

namespace vesk {

std::uint32_t _mx(std::uint32_t z, std::uint32_t y, std::uint32_t s, std::uint32_t p,
                  std::uint32_t e, const KeyWords& k) {
    // uint32_t arithmetic wraps modulo 2^32 and shifts are logical, as the cipher requires.
    const std::uint32_t a = ((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4));
    const std::uint32_t b = (s ^ y) + (k[(p & 3) ^ e] ^ z);
    return a ^ b;
}

std::span<std::uint32_t> xxtea_encrypt_words(std::span<std::uint32_t> v, const KeyWords& k) {
    const std::size_t n = v.size();
    if (n < 2) throw std::invalid_argument("xxtea_encrypt_words: fewer than 2 words");
    // Shorter blocks get more passes: 4 words give 6 + 52 / 4 = 19, more than 52 words give 6.
    std::uint32_t cycles = 6 + 52 / static_cast<std::uint32_t>(n);
    std::uint32_t s = 0;
    std::uint32_t z = v[n - 1];
    while (cycles-- > 0) {
        s = (s + DELTA) & M;
        const std::uint32_t e = (s >> 2) & 3;
        for (std::size_t p = 0; p < n; ++p) {
            // The last word's right neighbour is v[0], already changed in this pass.
            const std::uint32_t y = v[(p + 1) % n];
            v[p] += _mx(z, y, s, static_cast<std::uint32_t>(p), e, k);
            z = v[p];
        }
    }
    return v;
}

}  // namespace vesk
