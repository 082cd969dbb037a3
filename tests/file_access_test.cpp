// Files that another program holds, and folders the player cannot write: the retry of a held
// file's operation through the sleeper seam, the check before the first replacement, the
// player's messages, and the write check of a folder.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/expect_error.h"
#include "tests/support/fs_faults.h"
#include "tests/support/update_fixture.h"
#include "update/errors.h"
#include "update/file_access.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_error.h"
#endif

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The failure with which the system refuses an operation on a file that another program holds.
std::error_code held_code() {
#ifdef _WIN32
    // The code Windows gives when a file is opened in a way its current holder does not share.
    return platform::windows_error(ERROR_SHARING_VIOLATION);
#else
    // The code Linux gives for writing to a program file that is being run.
    return {ETXTBSY, std::system_category()};
#endif
}

// Stands in for real sleeping: each wait asked for is written down and returns at once, so the
// tests can check a schedule of many seconds without spending it. The callback from sleep() keeps
// a pointer to this object, so the Recorder must outlive it.
struct Recorder {
    std::vector<milliseconds> waits;
    platform::Sleep sleep() {
        return [this](milliseconds d) { waits.push_back(d); };
    }
};

// The waits expected after n failed tries, as a prefix of the real schedule, so the tests need not
// repeat its numbers. n must not exceed the schedule's length: the range is not checked.
std::vector<milliseconds> first_waits(std::size_t n) {
    const auto all = platform::held_waits();
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(HeldFiles, TheWaitsGrowAndAddUpToAboutTwentySeconds) {
    const auto waits = platform::held_waits();
    // An ASSERT, because front() and back() below need a list that is not empty.
    ASSERT_GE(waits.size(), 5u);
    EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
    // is_sorted also accepts equal waits, so this asks for real growth.
    EXPECT_LT(waits.front(), waits.back());
    const milliseconds total = std::accumulate(waits.begin(), waits.end(), milliseconds(0));
    EXPECT_GE(total, 15s);
    EXPECT_LE(total, 20s);
}

TEST(HeldFiles, OnlyAHoldIsTriedAgain) {
    struct Case {
        const char* what;
        std::error_code failure;
        int failures;  // before the operation succeeds; -1: never
        std::size_t waits;
        bool fails;
    };
    const std::size_t all = platform::held_waits().size();
    const Case cases[] = {
        {"a hold of a moment", held_code(), 3, 3, false},
        {"a hold that outlasts every wait", held_code(), -1, all, true},
        {"a hold released at the last try", held_code(), static_cast<int>(all), all, false},
        {"a full disk", std::make_error_code(std::errc::no_space_on_device), -1, 0, true},
        {"a missing file", std::make_error_code(std::errc::no_such_file_or_directory), -1, 0, true},
    };
    for (const Case& c : cases) {
        Recorder rec;
        int tries = 0;
        auto operation = [&] {
            // With failures = 3, tries is 0, 1 and 2 on the throwing calls and the fourth call
            // returns, which makes three waits. With -1 the first test already decides, and every
            // call throws.
            if (c.failures < 0 || tries++ < c.failures) throw std::system_error(c.failure, "f");
        };
        if (c.fails) {
            try {
                platform::retry_while_held(rec.sleep(), operation);
                ADD_FAILURE() << c.what << ": no failure";
            } catch (const std::system_error& e) {
                // The original error has to come out with its code unchanged, both for a hold that
                // outlasts the waits and for an error that is no hold.
                EXPECT_EQ(e.code(), c.failure) << c.what;
            }
        } else {
            EXPECT_NO_THROW(platform::retry_while_held(rec.sleep(), operation)) << c.what;
        }
        // Compares the lengths as well as the number of waits. A schedule of n waits allows n + 1
        // tries, so a hold that fails exactly n times still ends in success.
        EXPECT_EQ(rec.waits, first_waits(c.waits)) << c.what;
    }
}

TEST(HeldFiles, TheMessageNamesTheFileAndWhoHoldsIt) {
    const fs::path game = fs::path("C:/Games/Vesk") / GAME_EXE;
    const platform::Holder the_game{"Dorvan", game};
    const platform::Holder scanner{"Virus Shield", fs::path("C:/Program Files/VS/vsscan.exe")};
    // The display name equals the file name here, so the message gives it once, where the
    // scanner's gets its file name in brackets.
    const platform::Holder indexer{"SearchIndexer.exe", fs::path("C:/Windows/SearchIndexer.exe")};
    struct Case {
        std::string rel;
        std::vector<platform::Holder> holders;
        std::string message;
    };
    // With no known holder the wording depends on the file: the game's own program is taken as
    // proof that the game runs, another file only gives "if the game is on". A holder whose path
    // is the game's is called 게임, not by its display name. A line break in a file name is escaped
    // and the name quoted.
    const Case cases[] = {
        {"data/a.pak",
         {},
         "data/a.pak 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 시도해 주세요."},
        {"dorvan.exe",
         {},
         "dorvan.exe 을(를) 바꿀 수 없습니다 — 게임이 켜져 있습니다. 게임을 끈 뒤 다시 시도해 "
         "주세요."},
        {"data/a.pak",
         {the_game},
         "data/a.pak 을(를) 바꿀 수 없습니다 — 게임이 켜져 있습니다. 게임을 끈 뒤 다시 시도해 "
         "주세요."},
        {"data/a.pak",
         {scanner, indexer},
         "data/a.pak 을(를) 바꿀 수 없습니다 — Virus Shield(vsscan.exe), SearchIndexer.exe "
         "이(가) 이 파일을 쓰고 있습니다. 모두 끈 뒤 다시 시도해 주세요."},
        {"dorvan.exe",
         {the_game, scanner},
         "dorvan.exe 을(를) 바꿀 수 없습니다 — 게임, Virus Shield(vsscan.exe) 이(가) 이 파일을 "
         "쓰고 있습니다. 모두 끈 뒤 다시 시도해 주세요."},
        {"data/줄\n바꿈.txt",
         {},
         "'data/줄\\n바꿈.txt' 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 "
         "시도해 주세요."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(held_message(c.rel, c.holders, game), c.message) << c.rel;
}

TEST(HeldFiles, AnOperationStillHeldFailsWithTheMessage) {
    testing::TempDir dir;
    Recorder rec;
    const fs::path file = dir / "data.pak";
    testing::write_text(file, "held");
    EXPECT_TRUE(testing::expect_error<LauncherError>(
        [&] {
            // The operation throws on every call, so the message may come only after the whole
            // schedule is used up. The expected text asks holders_of as well, so it does not
            // depend on what the system reports for this file.
            while_held(rec.sleep(), {file}, "data.pak", dir / GAME_EXE,
                       [] { throw std::system_error(held_code(), "data.pak"); });
        },
        held_message("data.pak", platform::holders_of({file}), dir / GAME_EXE),
        "an operation still held"));
    EXPECT_EQ(rec.waits, first_waits(platform::held_waits().size()));
}

struct HoldCheckFixture : ::testing::Test {
    testing::TempDir dir;
    Recorder rec;
    std::map<fs::path, int> looks;  // per file: how many looks find it held; -1: every one
    // Built from `dir`, which must therefore stay declared above it.
    std::vector<FileToReplace> files{{dir / "a.pak", "a.pak"}, {dir / GAME_EXE, GAME_EXE}};

    // A scripted replacement for the system's check: each look at a listed file uses up one of its
    // held looks, and a file not listed is free. The callback points to the fixture's `looks`, so
    // a test may fill them in first.
    HeldCheck held() {
        return [this](const fs::path& p) -> std::optional<std::error_code> {
            auto it = looks.find(p);
            if (it == looks.end() || it->second == 0) return std::nullopt;
            // A count of -1 is left alone and so never runs out.
            if (it->second > 0) --it->second;
            return held_code();
        };
    }
};

TEST_F(HoldCheckFixture, NothingHeldMeansNoWait) {
    check_none_held(files, dir / GAME_EXE, rec.sleep(), held());
    EXPECT_TRUE(rec.waits.empty());
}

TEST_F(HoldCheckFixture, AHoldOfAMomentIsWaitedFor) {
    looks[dir / "a.pak"] = 3;
    looks[dir / GAME_EXE] = 1;
    check_none_held(files, dir / GAME_EXE, rec.sleep(), held());
    // Three waits, not 3 + 1: the two holds must run out during the same waits, not one file after
    // the other.
    EXPECT_EQ(rec.waits, first_waits(3));
}

TEST_F(HoldCheckFixture, TheGameStillRunningAtTheEndIsNamed) {
    looks[dir / "a.pak"] = 2;
    // a.pak comes first in the list but is free after two looks, so the error has to name the file
    // still held at the end.
    looks[dir / GAME_EXE] = -1;
    EXPECT_TRUE(testing::expect_error<LauncherError>(
        [&] { check_none_held(files, dir / GAME_EXE, rec.sleep(), held()); },
        "dorvan.exe 을(를) 바꿀 수 없습니다 — 게임이 켜져 있습니다. 게임을 끈 뒤 다시 시도해 "
        "주세요.",
        "the game still running"));
    // One schedule covers all the files; it does not start again when a.pak is released.
    EXPECT_EQ(rec.waits, first_waits(platform::held_waits().size()));
}

TEST(WriteCheck, AWritableFolderKeepsNothingOfTheCheck) {
    testing::TempDir dir;
    // Two missing levels, so the parent folder has to be made too.
    const fs::path folder = dir / "new/client";
    check_writable(folder);  // made when missing
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    // A leftover under the check's own file name must neither make the next check fail nor stay
    // behind.
    testing::write_text(folder / WRITE_CHECK_NAME, "left by a run cut short");
    check_writable(folder);
    EXPECT_TRUE(fs::is_empty(folder));
}

#ifndef _WIN32
// Windows' folder rights have no counterpart under Wine: the end-to-end test locks a folder on
// the Linux side instead.
TEST(WriteCheck, AFolderThatCannotBeWrittenIsNamed) {
    testing::TempDir dir;
    const fs::path folder = dir / "Program Files/Vesk";
    // Made before the lock, so the failure comes from writing into an existing folder and not from
    // creating it.
    fs::create_directories(folder);
    // Declared after `dir`, so it is destroyed first, before TempDir's own destructor runs.
    testing::ImmutableFile locked(folder);
    if (!locked.ok()) GTEST_SKIP() << "this file system cannot lock a folder";
    EXPECT_TRUE(testing::expect_error<LauncherError>(
        [&] { check_writable(folder); },
        "이 폴더에는 파일을 쓸 수 없습니다: " + folder.string() +
            "\n게임을 내 폴더(사용자 폴더 아래나 다른 드라이브)에 설치한 뒤 다시 시도해 주세요.",
        "a folder that cannot be written"));
}
#endif

}  // namespace
}  // namespace vesk
