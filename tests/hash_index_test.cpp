/*
 * Runs file hashing and the index of known hashes against real files in a temporary folder. The
 * index links a relative path to a size, a modification time and a hash: put takes the first two
 * from the file on disk, get compares them with the disk again, and find needs only the path.
 * Tests of loading write the JSON by hand and then construct an Index, which reads it.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <thread>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "tests/support/process.h"
#include "update/hash_index.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// File times as the system keeps them: to the nanosecond here, in 100-nanosecond ticks on
// Windows.
#ifdef _WIN32
constexpr std::int64_t kTick = 100;
// A multiple of 100, so the time survives the trip through Windows ticks and reads back equal.
constexpr std::int64_t kTimeA = 1'765'000'000'123'456'700;
#else
constexpr std::int64_t kTick = 1;
constexpr std::int64_t kTimeA = 1'765'000'000'123'456'789;
#endif

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes nanoseconds since 1970. A failed ASSERT leaves only this helper, so the calling test would
// go on with the file's old time.
void set_mtime(const fs::path& p, std::int64_t ns) {
#ifdef _WIN32
    // Windows keeps 100-nanosecond ticks since 1601.
    const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + 116'444'736'000'000'000);
    // One second after 1970 is 10'000'000 ticks plus the offset between the epochs,
    // 116'444'736'010'000'000 in all, stored as its low and high 32 bits.
    const FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);
#else
    // The access time stays as it is; kTimeA splits into 1'765'000'000 seconds and 123'456'789
    // nanoseconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
#endif
}

TEST(Sha256File, CallsBackOncePerChunk) {
    TempDir dir;
    // The callback gets each chunk's own length, not a running total. A file that ends exactly on
    // a chunk border brings no extra call with 0, and an empty file brings no call.
    const struct {
        std::size_t size;
        std::vector<std::int64_t> calls;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {HASH_CHUNK, {static_cast<std::int64_t>(HASH_CHUNK)}},
        {HASH_CHUNK + 1, {static_cast<std::int64_t>(HASH_CHUNK), 1}},
    };
    for (const auto& c : cases) {
        const fs::path f = dir / "f";
        testing::write_text(f, std::string(c.size, 'x'));
        std::vector<std::int64_t> calls;
        const std::string digest = sha256_file(f, [&](std::int64_t n) { calls.push_back(n); });
        EXPECT_EQ(calls, c.calls) << c.size;
        EXPECT_EQ(digest, platform::sha256_hex(std::string(c.size, 'x')));
    }
    EXPECT_EQ(sha256_file(dir / "f"), platform::sha256_hex(std::string(HASH_CHUNK + 1, 'x')));
    testing::write_text(dir / "e", "");
    EXPECT_EQ(sha256_file(dir / "e"), kEmptySha);
    EXPECT_THROW(sha256_file(dir / "missing"), std::system_error);
}

struct IndexFixture : ::testing::Test {
    TempDir dir;
    fs::path index_file = dir / ".vesk_update_index.json";
    // The time is set last, because writing the content would move it.
    fs::path file(const std::string& name, const std::string& content, std::int64_t mtime_ns) {
        const fs::path p = dir / name;
        testing::write_text(p, content);
        set_mtime(p, mtime_ns);
        return p;
    }
};

TEST_F(IndexFixture, SavedFormIsCompactAsciiInFirstInsertionOrder) {
    const auto a = file("a", "aaa", kTimeA);
    const auto k = file("k", "k", 1'765'000'000'000'000'100);
    Index index(dir.path());
    index.put("데이터/맵.dat", k, "hk");
    index.put("z/a", a, "ha");
    index.put("emoji😀\"\\", a, "he");
    index.put("데이터/맵.dat", a, "hk2");  // replaced in place
    index.save();
    // The first entry has size 3, not 1: the second put for that key took the size and time of
    // "aaa" along with the new hash, yet kept its place. The emoji lies beyond 16 bits, so it is
    // escaped as a surrogate pair.
    EXPECT_EQ(testing::read_text(index_file), "{\"\\ub370\\uc774\\ud130/\\ub9f5.dat\":[3," +
                                                  std::to_string(kTimeA) +
                                                  ",\"hk2\"],"
                                                  "\"z/a\":[3," +
                                                  std::to_string(kTimeA) +
                                                  ",\"ha\"],"
                                                  "\"emoji\\ud83d\\ude00\\\"\\\\\":[3," +
                                                  std::to_string(kTimeA) + ",\"he\"]}");
    EXPECT_FALSE(fs::exists(dir / ".vesk_update_index.json.tmp"));

    Index loaded(dir.path());
    ASSERT_EQ(loaded.size(), 3u);
    ASSERT_TRUE(loaded.find("데이터/맵.dat"));
    EXPECT_EQ(loaded.find("데이터/맵.dat")->mtime_ns, kTimeA);
    EXPECT_EQ(loaded.find("emoji😀\"\\")->hash, "he");
    loaded.put("new", k, "hn");
    loaded.save();
    const std::string text = testing::read_text(index_file);
    EXPECT_LT(text.find("emoji"), text.find("\"new\""));  // loaded entries first, in file order
}

TEST_F(IndexFixture, GetAnswersOnlyForTheRecordedSizeAndTime) {
    // Ends in 00 so that Windows stores it exactly, and t + kTick is the next time the system can
    // tell apart.
    const std::int64_t t = 1'765'000'000'123'456'700;
    const auto f = file("f", "12345", t);
    Index index(dir.path());
    EXPECT_FALSE(index.get("f", f));
    index.put("f", f, "hash");
    EXPECT_EQ(index.get("f", f), "hash");
    EXPECT_FALSE(index.get("other", f));

    set_mtime(f, t + kTick);  // touched: another time, same content
    EXPECT_FALSE(index.get("f", f));
    set_mtime(f, t);
    testing::write_text(f, "54321");  // changed in place, size and time restored
    set_mtime(f, t);
    EXPECT_EQ(index.get("f", f), "hash");  // the index goes by size and time alone
    testing::write_text(f, "123456");
    set_mtime(f, t);
    EXPECT_FALSE(index.get("f", f));
    // A missing file is an error, not a miss, and a put that throws must leave no entry behind.
    EXPECT_THROW(index.get("f", dir / "missing"), std::system_error);
    EXPECT_THROW(index.put("g", dir / "missing", "h"), std::system_error);
    EXPECT_FALSE(index.find("g"));
}

TEST_F(IndexFixture, DamagedFilesReadAsMissingEntries) {
    // Text that does not parse, starts with a byte order mark or is no object at the top gives an
    // empty index. Inside an object a bad entry is dropped alone: it needs exactly an integer
    // size, an integer time and a string hash. The big time is above the signed 64-bit maximum,
    // 9223372036854775807.
    const struct {
        std::string text;
        std::vector<std::string> kept;
    } cases[] = {
        {"", {}},
        {"{\"a\":[1,2,\"h\"]", {}},  // truncated
        {"[[1,2,\"h\"]]", {}},
        {"\"text\"", {}},
        {"\xEF\xBB\xBF{\"a\":[1,2,\"h\"]}", {}},
        {"{\"a\":[1,2,\"h\"],\"b\":[1,2],\"c\":[1,\"2\",\"h\"],\"d\":{\"x\":1},\"e\":[1,2,\"h\",4],"
         "\"f\":[1.5,2,\"h\"],\"g\":[1,2,3],\"h\":[[1],2,\"h\"],\"i\":null,\"j\":[1,2,\"ok\"]}",
         {"a", "j"}},
        {"{\"big\":[1,18446744073709551615,\"h\"],\"a\":[1,2,\"h\"]}", {"a"}},
        {"{\"a\":[1,2,\"first\"],\"a\":[3,4,\"second\"]}", {"a"}},
    };
    for (const auto& c : cases) {
        testing::write_text(index_file, c.text);
        Index index(dir.path());
        EXPECT_EQ(index.size(), c.kept.size()) << c.text;
        for (const auto& k : c.kept)
            EXPECT_TRUE(index.find(k)) << c.text << " / " << k;
    }
    // Relies on the last case above still being in the index file; of two equal keys the later one
    // wins.
    Index dup(dir.path());
    EXPECT_EQ(dup.find("a")->hash, "second");
}

TEST_F(IndexFixture, PutFromSeveralThreads) {
    std::vector<fs::path> files;
    for (int i = 0; i < 64; ++i)
        files.push_back(file("f" + std::to_string(i), "x", 1'000'000'000));
    Index index(dir.path());
    std::vector<std::thread> threads;
    // Thread t puts files t, t + 4, t + 8 and so on, 16 each with no overlap, so a lost entry
    // would show in the size. The test takes no lock around put.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < 64; i += 4)
                index.put("f" + std::to_string(i), files[i], "h");
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(index.size(), 64u);
}

TEST_F(IndexFixture, AFailedSaveLeavesThePreviousFile) {
    testing::write_text(index_file, "{\"a\":[1,2,\"h\"]}");
    // A folder under the temporary name makes save fail before the real index file is replaced.
    fs::create_directories(dir / ".vesk_update_index.json.tmp");
    Index index(dir.path());
    index.put("b", file("b", "b", 1), "h");
    EXPECT_THROW(index.save(), std::system_error);
    EXPECT_EQ(testing::read_text(index_file), "{\"a\":[1,2,\"h\"]}");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(IndexLookup, ThousandsOfEntriesAreAllFoundAndNothingElse) {
    testing::TempDir dir;
    std::string text = "{";
    for (int i = 0; i < 5000; ++i)
        text += (i ? "," : "") + std::string("\"data/폴더") + std::to_string(i % 37) + "/file" +
                std::to_string(i) + ".bin\":[" + std::to_string(i) + ",1765000000000000000,\"h" +
                std::to_string(i) + "\"]";
    text += "}";
    testing::write_text(dir / ".vesk_update_index.json", text);
    Index index(dir.path());
    ASSERT_EQ(index.size(), 5000u);
    for (int i = 0; i < 5000; ++i) {
        const IndexEntry* e =
            index.find("data/폴더" + std::to_string(i % 37) + "/file" + std::to_string(i) + ".bin");
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(e->size, i);
        EXPECT_EQ(e->hash, "h" + std::to_string(i));
    }
    // Both parts exist, but not together: file0 is in folder 0, since 0 % 37 is 0.
    EXPECT_FALSE(index.find("data/폴더1/file0.bin"));
    EXPECT_FALSE(index.find(""));
}

}  // namespace
}  // namespace vesk
