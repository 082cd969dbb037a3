/*
 * Packs a tag, the time, a random word and a check word into one 16-byte block, encrypts it with
 * XXTEA under the launch key and writes it as 32 lowercase hex digits.
 */
#include "token/launch_token.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include "platform/sha256.h"

namespace vesk {

KeyWords token_key_words(std::string_view key) {
    // A longer key is accepted, but only its first 16 bytes are used.
    if (key.size() < 16)
        throw std::invalid_argument("launch key must be at least 16 bytes, got " +
                                    std::to_string(key.size()));
    KeyWords k{};
    for (int i = 0; i < 4; ++i) {
        // Little-endian: bytes 01 02 03 04 give 0x04030201. The cast stops bytes from 0x80 up
        // sign-extending over the others.
        for (int b = 3; b >= 0; --b)
            k[i] = (k[i] << 8) | static_cast<unsigned char>(key[4 * i + b]);
    }
    return k;
}

std::string make_launch_token(std::string_view key, std::uint64_t unix_seconds,
                              std::uint32_t random_word) {
    const KeyWords k = token_key_words(key);
    const auto time_word = static_cast<std::uint32_t>(unix_seconds);  // modulo 2^32
    // Before encryption, the last three words XOR to TOKEN_CHECK_MASK.
    std::array<std::uint32_t, 4> block{TOKEN_TAG, time_word, random_word,
                                       time_word ^ random_word ^ TOKEN_CHECK_MASK};
    xxtea_encrypt_words(block, k);

    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint32_t w : block) {
        // Low byte first, as the key is read, whatever the host's byte order: 0x04030201 becomes
        // "01020304".
        for (int b = 0; b < 4; ++b) {
            const unsigned byte = (w >> (8 * b)) & 0xff;
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

std::string make_launch_token(std::string_view key) {
    token_key_words(key);  // a short key fails before the clock or the random source are read
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return make_launch_token(key, static_cast<std::uint64_t>(seconds),
                             platform::secure_random_u32());
}

}  // namespace vesk
