/*
 * Runs the launcher's replacement of its own executable on real files, with the new program served
 * by a test HTTP server. A fixture test hands self_update a version document that names a launcher
 * by path, size and digest, then looks at the executable and the .new and .old files beside it.
 * Whether a successor ran is read from a record that the started program writes. The executable's
 * path, the launcher arguments and one environment variable are process-wide, so the fixture sets
 * them up and puts them back. The last two tests cover the removal of an old executable and need
 * no server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launch/identity.h"
#include "platform/platform.h"
#include "tests/support/expect_error.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/self_update.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

// The running launcher is played by a copy of the test game client, which records how it was
// started; the "new launcher" is the same program with other trailing bytes.
struct SelfUpdateFixture : ::testing::Test {
    TestHttpServer server;
    TempDir root{"vesk self "};
    fs::path exe_dir = root / "install dir";
    fs::path exe = exe_dir / "VeskLauncher";
    fs::path client = root / "client";
    // Written by the started program itself, so its presence is the proof that a successor ran.
    fs::path record = root / "successor.json";
    std::string program = testing::read_text(VESK_FAKE_GAME_EXE);
    // The appended texts are 12 and 13 bytes long, so the size alone tells the two programs apart;
    // SameSizeOtherContentIsReplaced covers the digest.
    std::string old_exe = program + "old launcher";
    std::string new_exe = program + "new launcher!";
    EventLog log;
    RecordedWaits waits;
    // Member initializers run before the test body, so this holds the arguments from before a test
    // changes them.
    std::vector<std::string> saved_args = launcher_arguments();

    void SetUp() override {
        fs::create_directories(exe_dir);
        fs::create_directories(client);
        testing::write_text(exe, old_exe);
        fs::permissions(exe, fs::perms::owner_all);
        // Makes the updater take this copy for the running launcher, so that the switch happens in
        // the temporary folder.
        identity_testing::set_executable(exe);
        server.put("/launcher/VeskLauncher", new_exe);
        ::setenv("VESK_FAKE_GAME_RECORD", record.c_str(), 1);
    }
    void TearDown() override {
        identity_testing::set_executable({});
        set_launcher_arguments(saved_args);
        ::unsetenv("VESK_FAKE_GAME_RECORD");
    }

    // Size and digest are computed from `content`, so the record is consistent in itself; a test
    // gets a mismatch by serving other bytes than those it passes here.
    Json doc_for(const std::string& content) {
        return Json{{"format", 1},
                    {"version", "1"},
                    {"launcher",
                     {{"p", "launcher/VeskLauncher"},
                      {"s", content.size()},
                      {"h", testing::sha256(content)}}}};
    }
    // Successive updaters share the client folder, `log` and `waits`, so what they record adds up
    // within a test. `options` lets a test put its own function in place of the file move.
    std::unique_ptr<Updater> updater(UpdaterOptions options = {}) {
        return testing::make_updater(client, {server.base()}, log, waits, std::move(options));
    }
};

TEST_F(SelfUpdateFixture, ReplacesTheExecutableAndStartsTheSuccessor) {
    // The flag stands first and last on purpose: the successor must get it once, at the end, with
    // the other arguments in order. The base holds a space to show that argument boundaries
    // survive the start.
    set_launcher_arguments(
        {"--self-updated", "--base", "http://a b", "--headless", "--self-updated"});
    // A leftover from an earlier switch must not block this one: the old launcher takes over its
    // name.
    testing::write_text(fs::path(exe.string() + ".old"), "an older leftover");
    auto u = updater();
    EXPECT_TRUE(u->self_update(doc_for(new_exe)));

    EXPECT_EQ(testing::read_text(exe), new_exe);
    EXPECT_EQ(testing::read_text(exe.string() + ".old"), old_exe);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_FALSE(fs::exists(part_path(exe.string() + ".new", testing::sha256(new_exe))));
    EXPECT_EQ(log.statuses(), std::vector<std::string>{"런처를 새 판으로 바꾸는 중…"});
    const auto size = static_cast<std::int64_t>(new_exe.size());
    EXPECT_EQ(log.bytes().back(), std::make_pair(size, size));

    // The successor runs as a separate process, so its record may appear after self_update has
    // returned.
    ASSERT_TRUE(testing::wait_for_file(record)) << "the successor was not started";
    const auto j = nlohmann::json::parse(testing::read_text(record));
    EXPECT_EQ(j["argv"], nlohmann::json({exe.string(), "--base", "http://a b", "--headless",
                                         "--self-updated"}));
    EXPECT_EQ(j["cwd"], client.string());
    // Just the three standard descriptors; a socket or file leaked from the launcher would add a
    // number here.
    EXPECT_EQ(j["fds"], nlohmann::json({0, 1, 2}));
}

TEST_F(SelfUpdateFixture, NothingToReplace) {
    // A missing, null or empty launcher record means there is nothing to do, unlike a record with
    // a member missing, which is a FormatError.
    const Json cases[] = {
        Json{{"format", 1}, {"version", "1"}},
        Json{{"format", 1}, {"version", "1"}, {"launcher", nullptr}},
        Json{{"format", 1}, {"version", "1"}, {"launcher", Json::object()}},
        doc_for(old_exe),  // the running executable already matches
    };
    for (const Json& doc : cases) {
        auto u = updater();
        EXPECT_FALSE(u->self_update(doc)) << doc.dump();
    }
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(testing::read_text(exe), old_exe);
}

TEST_F(SelfUpdateFixture, SameSizeOtherContentIsReplaced) {
    std::string same_size = old_exe;
    // Flips the lowest bit of the last byte, 'r' to 's': the length stays equal and the digest
    // alone shows the difference.
    same_size.back() ^= 1;
    server.put("/launcher/VeskLauncher", same_size);
    auto u = updater();
    EXPECT_TRUE(u->self_update(doc_for(same_size)));
    EXPECT_EQ(testing::read_text(exe), same_size);
}

TEST_F(SelfUpdateFixture, IncompleteRecordFailsBeforeAnythingIsWritten) {
    for (const char* missing : {"p", "s", "h"}) {
        Json doc = doc_for(new_exe);
        doc["launcher"].erase(missing);
        auto u = updater();
        EXPECT_THROW(u->self_update(doc), FormatError) << missing;
    }
    EXPECT_TRUE(server.requests().empty());
    // The one file is the old launcher; no .new file or piece was begun.
    EXPECT_EQ(testing::folder_contents(exe_dir).size(), 1u);
}

TEST_F(SelfUpdateFixture, FailedDownloadLeavesTheExecutableAlone) {
    server.cut_after("/launcher/VeskLauncher", 1000);
    auto u = updater();
    EXPECT_THROW(u->self_update(doc_for(new_exe)), LauncherError);
    EXPECT_EQ(testing::read_text(exe), old_exe);
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    // Each of the three attempts resumed the piece and added what arrived before the cut; the
    // piece stays beside the executable for a later run to resume.
    EXPECT_EQ(fs::file_size(part_path(exe.string() + ".new", testing::sha256(new_exe))), 3000u);
    // The wait grows by two seconds an attempt and also follows the third, last failure.
    EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
}

TEST_F(SelfUpdateFixture, ALauncherLongerThanItsRecordIsNotTaken) {
    server.put("/launcher/VeskLauncher", std::string(new_exe.size() + (1 << 20), 'x'));
    auto u = updater();
    testing::expect_error<LauncherError>(
        [&] { u->self_update(doc_for(new_exe)); },
        [&](const LauncherError& e) {
            EXPECT_NE(std::string(e.what()).find("보다 많이 보냈다"), std::string::npos)
                << e.what();
        },
        "an oversized launcher was taken");
    EXPECT_TRUE(testing::read_text(exe) == old_exe);
    // Covers the partial piece too: bytes beyond the recorded size must not reach the disk, though
    // the server offers 1 MiB more.
    for (const auto& [name, content] : testing::folder_contents(exe_dir))
        EXPECT_LE(content.size(), new_exe.size()) << name;
}

// The second rename fails: the launcher's own name must not stay empty.
TEST_F(SelfUpdateFixture, AFailedSwitchPutsTheOldLauncherBack) {
    const fs::path fresh = exe.string() + ".new";
    auto u = updater({.replace = [&](const fs::path& from, const fs::path& to) {
        // Refuses just the move of the new file into place. The old launcher's move aside goes
        // through, and so does its return.
        if (from == fresh) throw std::system_error(EIO, std::system_category(), "switch");
        platform::replace_file(from, to);
    }});
    EXPECT_THROW(u->self_update(doc_for(new_exe)), std::system_error);
    EXPECT_EQ(testing::read_text(exe), old_exe);
    EXPECT_EQ(testing::read_text(fresh), new_exe);
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_FALSE(fs::exists(record)) << "a successor was started";
    // The next attempt takes the complete new file and finishes the switch.
    auto again = updater();
    EXPECT_TRUE(again->self_update(doc_for(new_exe)));
    EXPECT_EQ(testing::read_text(exe), new_exe);
}

// A scanner holding the fresh launcher (or an earlier launcher its ".old") is waited for; one
// that does not let go ends the switch with the player's message, the old launcher in place.
TEST_F(SelfUpdateFixture, AHeldFileIsWaitedForThenNamed) {
    const fs::path fresh = exe.string() + ".new";
    const std::error_code held(ETXTBSY, std::system_category());
    // -1 is a file that is not let go, 2 one that is freed after two refusals. The failing case
    // must run first: it leaves the old launcher in place, whereas after a success the executable
    // would already match the document.
    for (const int holds : {-1, 2}) {
        int refused = 0;
        waits.waits.clear();
        auto u = updater({.replace = [&](const fs::path& from, const fs::path& to) {
            // With holds = 2 the counter reads 0 and 1 on the refused moves and 2 on the third,
            // which passes.
            if (from == fresh && (holds < 0 || refused++ < holds))
                throw std::system_error(held, "switch");
            platform::replace_file(from, to);
        }});
        // The full schedule of waits: two refusals use its first two entries, a file held
        // throughout uses it up before the player's message.
        const auto all = platform::held_waits();
        if (holds > 0) {
            EXPECT_TRUE(u->self_update(doc_for(new_exe)));
            EXPECT_EQ(testing::read_text(exe), new_exe);
            EXPECT_EQ(waits.get(),
                      std::vector<std::chrono::milliseconds>(all.begin(), all.begin() + holds));
            continue;
        }
        EXPECT_TRUE(testing::expect_error<LauncherError>(
            [&] { u->self_update(doc_for(new_exe)); },
            "VeskLauncher 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 시도해 "
            "주세요.",
            "a held launcher"));
        EXPECT_EQ(testing::read_text(exe), old_exe);
        EXPECT_EQ(waits.get(), std::vector<std::chrono::milliseconds>(all.begin(), all.end()));
    }
}

TEST(RemoveWhenFree, RetriesEveryHalfSecondUntilTheFileIsFree) {
    const struct {
        int failures;
        std::error_code error;
        // The limit of 120 waits of 500 ms makes one minute. A missing file is not worth waiting
        // for, hence 0 in the last row.
        std::size_t waits;
    } cases[] = {
        {0, {}, 0},
        {3, std::make_error_code(std::errc::device_or_resource_busy), 3},
        {1000, std::make_error_code(std::errc::permission_denied), 120},
        {1000, std::make_error_code(std::errc::no_such_file_or_directory), 0},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::vector<std::chrono::milliseconds> waits;
        _remove_when_free(
            "/x/VeskLauncher.old",
            [&](const fs::path&) {
                if (calls++ < c.failures) throw std::system_error(c.error, "remove");
            },
            [&](std::chrono::milliseconds d) { waits.push_back(d); });
        EXPECT_EQ(waits.size(), c.waits);
        for (auto w : waits)
            EXPECT_EQ(w, 500ms);
        // 1000 failures stand for a file that stays held. Giving up takes as many calls as waits,
        // 120, since a wait follows the last failure too; the missing file still costs one call.
        // Otherwise the successful call adds one: 3 failures make 4 calls.
        EXPECT_EQ(calls, c.failures == 1000 ? static_cast<int>(std::max<std::size_t>(c.waits, 1))
                                            : c.failures + 1);
    }
}

TEST(CleanupLeftovers, RemovesTheOldExecutableInTheBackground) {
    TempDir dir;
    const fs::path exe = dir / "VeskLauncher";
    testing::write_text(exe, "running");
    testing::write_text(exe.string() + ".old", "previous");
    identity_testing::set_executable(exe);
    // The program is read while the override is in force; the removal then goes on in the
    // background after the override is gone.
    cleanup_leftovers(running_program());
    identity_testing::set_executable({});
    // Polls for up to 200 times 10 ms, two seconds, as there is no handle to wait on.
    for (int i = 0; i < 200 && fs::exists(exe.string() + ".old"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace vesk
