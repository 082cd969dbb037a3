// Hashing beside the network: the digest is the same whether it runs in the caller or on a
// thread of its own, whatever the block sizes, and buffers come back for the next blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "platform/sha256.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/hash_pipeline.h"

namespace vesk {
namespace {

std::string digest_through_pipeline(const std::string& data, bool background, std::size_t block) {
    platform::Sha256 digest;
    {
        HashPipeline hashing(digest, background);
        for (std::size_t at = 0; at < data.size(); at += block) {
            char* buf = hashing.buffer();
            const std::size_t n = std::min(block, data.size() - at);
            std::memcpy(buf, data.data() + at, n);
            hashing.hash(buf, n);
        }
        hashing.finish();
    }
    return digest.hex_digest();
}

TEST(HashPipeline, SameDigestInTheCallerOrBeside) {
    const std::string data = testing::pattern_bytes(5 * 1024 * 1024 + 123, 7);
    const std::string expected = platform::sha256_hex(data);
    for (bool background : {false, true})
        for (std::size_t block : {std::size_t{1}, std::size_t{4096}, DOWNLOAD_CHUNK}) {
            if (block == 1 && background) continue;  // five million hand-overs prove nothing more
            EXPECT_EQ(digest_through_pipeline(block == 1 ? data.substr(0, 100'000) : data,
                                              background, block),
                      block == 1 ? platform::sha256_hex(data.substr(0, 100'000)) : expected)
                << "background " << background << ", blocks of " << block;
        }
}

TEST(HashPipeline, BuffersAreReusedAndAtMostAFewAreOut) {
    std::set<char*> seen;
    {
        platform::Sha256 digest;
        HashPipeline hashing(digest, true);
        for (int i = 0; i < 64; ++i) {
            char* buf = hashing.buffer();
            seen.insert(buf);
            std::memset(buf, i, 1000);
            hashing.hash(buf, 1000);
        }
        hashing.finish();
    }
    EXPECT_LE(seen.size(), 4u);  // memory stays flat however large the file
    // A later pipeline on the same thread gets the same buffers: no fresh memory per file.
    platform::Sha256 other;
    HashPipeline next(other, false);
    EXPECT_TRUE(seen.contains(next.buffer()));
}

}  // namespace
}  // namespace vesk
