#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

#include "tests/support/xxtea_decrypt.h"
#include "token/launch_token.h"
#include "token/xxtea.h"

namespace vesk {
namespace {

struct Vector {
    KeyWords key;
    std::vector<std::uint32_t> plain;
    std::vector<std::uint32_t> cipher;
};

// Published XXTEA vectors (TeaCrypt, Logan J. Drews) for blocks of 2, 3 and 4 words.
const Vector kVectors[] = {
    {{0, 0, 0, 0}, {0, 0}, {0x053704AB, 0x575D8C80}},
    {{0, 0, 0, 0}, {0x01020304, 0x05060708}, {0xE6911910, 0x0C35DCDA}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01234567, 0x89ABCDEF},
     {0x34354989, 0xDD7D1A7A}},
    {{0, 0, 0, 0}, {0x00010203, 0x04050607, 0x08090A0B}, {0x5A545AAC, 0x684EB2CB, 0x3E1B8AA0}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01234567, 0x89ABCDEF, 0x01234567},
     {0xEBC5DD46, 0xBE0FEE71, 0xC6BF7193}},
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0xE6C8D5FF, 0x070FB6E4, 0x98A534F7, 0xAC03E399}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F},
     {0x3EA0E16C, 0x9969535A, 0xE4796D50, 0xF217EEEA}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF},
     {0x2B4AB1A4, 0x0E487B6D, 0x9A3AACC7, 0xE4132216}},
};

TEST(Xxtea, MatchesPublishedVectorsAndDecryptsBack) {
    for (const Vector& v : kVectors) {
        std::vector<std::uint32_t> block = v.plain;
        xxtea_encrypt_words(block, v.key);
        EXPECT_EQ(block, v.cipher);
        testing::xxtea_decrypt_words(block, v.key);
        EXPECT_EQ(block, v.plain);
    }
}

TEST(Xxtea, RefusesBlocksOfFewerThanTwoWords) {
    std::vector<std::uint32_t> one{1};
    EXPECT_THROW(xxtea_encrypt_words(one, KeyWords{}), std::invalid_argument);
}

const std::string kKey = "0123456789abcdefGHIJKLMNOPQRSTUV";

std::array<std::uint32_t, 4> decrypt(const std::string& token, std::string_view key) {
    auto words = testing::token_words(token);
    EXPECT_TRUE(words.has_value()) << token;
    testing::xxtea_decrypt_words(*words, token_key_words(key));
    return *words;
}

TEST(LaunchToken, DecryptsToTagTimeRandomAndCheckWord) {
    const std::string token = make_launch_token(kKey, 1'700'000'000, 0xDEADBEEF);
    ASSERT_EQ(token.size(), 32u);
    const auto w = decrypt(token, kKey);
    EXPECT_EQ(w[0], TOKEN_TAG);
    EXPECT_EQ(w[1], 1'700'000'000u);
    EXPECT_EQ(w[2], 0xDEADBEEFu);
    EXPECT_EQ(w[3], 1'700'000'000u ^ 0xDEADBEEFu ^ TOKEN_CHECK_MASK);
}

TEST(LaunchToken, KeyWordsAreLittleEndian) {
    const KeyWords k = token_key_words(
        "\x01\x02\x03\x04"
        "abcdefghijkl");
    EXPECT_EQ(k[0], 0x04030201u);
    EXPECT_EQ(k[1], 0x64636261u);
}

TEST(LaunchToken, OnlyTheFirstSixteenKeyBytesCount) {
    std::string other = kKey;
    other[16] = 'x';
    other[31] = 'y';
    EXPECT_EQ(make_launch_token(kKey, 5, 6), make_launch_token(other, 5, 6));
    std::string changed = kKey;
    changed[15] = 'x';
    EXPECT_NE(make_launch_token(kKey, 5, 6), make_launch_token(changed, 5, 6));
}

TEST(LaunchToken, TimeWrapsModulo2To32) {
    const auto w = decrypt(make_launch_token(kKey, (1ull << 32) + 7, 1), kKey);
    EXPECT_EQ(w[1], 7u);
}

TEST(LaunchToken, IsAlways32LowercaseHexDigits) {
    for (std::uint32_t r : {0u, 1u, 0xFFFFFFFFu, 0x00010000u}) {
        const std::string token = make_launch_token(kKey, 0, r);
        ASSERT_EQ(token.size(), 32u);
        for (char c : token)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    }
}

TEST(LaunchToken, FreshTokensDrawNewRandomWordsAndTheCurrentTime) {
    std::set<std::string> tokens;
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    for (int i = 0; i < 20; ++i) {
        const std::string token = make_launch_token(kKey);
        tokens.insert(token);
        const auto w = decrypt(token, kKey);
        EXPECT_EQ(w[0], TOKEN_TAG);
        EXPECT_GE(w[1], before);
        EXPECT_LE(w[1], before + 5);
        EXPECT_EQ(w[3], w[1] ^ w[2] ^ TOKEN_CHECK_MASK);
    }
    EXPECT_EQ(tokens.size(), 20u);
}

TEST(LaunchToken, ShortKeyIsAnOrdinaryFailure) {
    EXPECT_THROW(make_launch_token("fifteen bytes!!"), std::invalid_argument);
    EXPECT_NO_THROW(make_launch_token("sixteen bytes!!!"));
}

}  // namespace
}  // namespace vesk
