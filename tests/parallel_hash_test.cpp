// Files hashed side by side: the same digests as one by one, in the order given, every byte
// told once, two files truly under way at once, and a failure that reaches the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "update/hash_index.h"
#include "update/parallel_hash.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(HashFiles, SameDigestsInTheGivenOrderWhateverTheThreads) {
    TempDir dir;
    // Sizes out of order (the largest go first), an empty file, one of several chunks.
    const std::vector<std::string> contents{"small", std::string(HASH_CHUNK * 2 + 17, 'b'), "",
                                            std::string(300'000, 'c'), "x"};
    std::vector<FileToHash> files;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const fs::path path = dir / ("f" + std::to_string(i));
        testing::write_text(path, contents[i]);
        files.push_back({path, static_cast<std::int64_t>(contents[i].size())});
        total += static_cast<std::int64_t>(contents[i].size());
    }
    for (const unsigned threads : {1u, 2u, 8u}) {
        std::int64_t told = 0;
        const std::vector<std::string> hashes =
            hash_files(files, threads, [&](std::int64_t n) { told += n; });
        ASSERT_EQ(hashes.size(), contents.size());
        for (std::size_t i = 0; i < contents.size(); ++i)
            EXPECT_EQ(hashes[i], testing::sha256(contents[i])) << threads << " threads, file " << i;
        EXPECT_EQ(told, total) << threads << " threads";
    }
    EXPECT_TRUE(hash_files({}, 4).empty());
    EXPECT_GE(usable_cores(), 1u);
}

// Two FIFOs: the larger is listed (and so begun) first, but its writer only comes after the
// smaller one has been read to its end. Hashed one after the other, the smaller one's reader
// would never come, and the writer's wait for it ends the test as a failure.
TEST(HashFiles, TwoFilesAreUnderWayAtOnce) {
    TempDir dir;
    const fs::path first = dir / "first", second = dir / "second";
    ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);

    bool second_had_a_reader = false;
    std::thread writer([&] {
        // A writer's open without waiting fails (ENXIO) while no one reads the FIFO.
        int fd = -1;
        for (int i = 0; i < 30'000 && fd < 0; ++i) {
            fd = ::open(second.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        second_had_a_reader = fd >= 0;
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "second", 6), 6);
            ::close(fd);
        }
        // The first one is always given its content, so that the hashing ends either way.
        fd = ::open(first.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "first", 5), 5);
        ::close(fd);
        if (!second_had_a_reader) {
            fd = ::open(second.c_str(), O_WRONLY | O_CLOEXEC);
            ::close(fd);
        }
    });
    const std::vector<std::string> hashes = hash_files({{first, 2}, {second, 1}}, 2);
    writer.join();
    EXPECT_TRUE(second_had_a_reader) << "the second file was not begun while the first waited";
    EXPECT_EQ(hashes[0], testing::sha256("first"));
    if (second_had_a_reader) {
        EXPECT_EQ(hashes[1], testing::sha256("second"));
    }
}

TEST(HashFiles, AFailureReachesTheCallerWithTheSystemsText) {
    TempDir dir;
    testing::write_text(dir / "here", "here");
    const std::vector<FileToHash> files{{dir / "here", 4}, {dir / "gone", 4}};
    try {
        hash_files(files, 2);
        FAIL() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("gone"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vesk
