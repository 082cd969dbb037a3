// --uninstall: what it takes back from a client folder installed from a publication, and what
// it leaves (a player's files, the game's settings and saves, anything a link points to).
#include <gtest/gtest.h>

#include <set>

#include "launch/options.h"
#include "platform/platform.h"
#include "tests/support/fs_faults.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "update/formats.h"
#include "update/uninstall.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::Publication;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

struct Uninstall : ::testing::Test {
    TestHttpServer server;
    TempDir root{"vesk uninstall "};
    fs::path client = root / "client folder";
    fs::path outside = root / "outside";
    EventLog log;
    RecordedWaits waits;
    Publication pub;

    void SetUp() override {
        fs::create_directories(client);
        pub.version = "2026.12.1";
        pub.files = {
            {"dorvan.exe", "game program", "a"},
            {"data/맵/지도 1.dat", std::string(5000, 'm'), "a"},
            {"data/deep/a.dat", "deep", "a"},
            {"save/settings.ini", "volume=3", "n"},
            {"linked/inside.dat", "inside", "a"},
            {"sound/a.ogg", "ogg", "a"},
        };
        pub.serve(server);
        ASSERT_EQ(testing::make_updater(client, {server.base()}, log, waits)->run(), RunResult::ok);

        // What a link points to lies outside the folder and must stay as it is.
        fs::create_directories(outside / "dir");
        testing::write_text(outside / "target.txt", "not the game's");
        testing::write_text(outside / "dir" / "inside.dat", "not the game's either");
        fs::remove(client / "sound" / "a.ogg");
        fs::create_symlink(outside / "target.txt", client / "sound" / "a.ogg");
        fs::remove_all(client / "linked");
        fs::create_directory_symlink(outside / "dir", client / "linked");

        testing::write_text(client / "data" / "my notes.txt", "the player's own");
        testing::write_text(client / "data" / "deep" / "b.dat.0123456789ab.veskdl", "piece");
        testing::write_text(client / "data" / "deep" / "b.dat.0123456789ab.plan.veskdl", "plan");
        testing::write_text(client / ".vesk_master", "");
        testing::write_text(client / ".vesk_unpublished", "");
        testing::write_text(client / ".vesk_launcher.log", "this run's log");
        testing::write_text(client / ".vesk_launcher.log.1", "the run before's log");
        ASSERT_TRUE(fs::exists(client / LOCAL_MANIFEST_NAME));
    }

    // Every entry below the client folder, links as themselves, folders with a trailing "/".
    std::set<std::string> entries() {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(client);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(client).generic_string();
            out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
        }
        return out;
    }

    void expect_outside_untouched() {
        EXPECT_EQ(testing::read_text(outside / "target.txt"), "not the game's");
        EXPECT_EQ(testing::read_text(outside / "dir" / "inside.dat"), "not the game's either");
    }

    testing::ProcessResult run_launcher(std::vector<std::string> args,
                                        const fs::path& exe = VESK_LAUNCHER_EXE) {
        args.insert(args.begin(), exe.string());
        return testing::run_process(args);
    }
};

TEST_F(Uninstall, KeepsThePlayersFilesAndTheSettingsAndFollowsNoLink) {
    // The packaged launcher in the folder it serves, started as the uninstaller starts it.
    const fs::path launcher = client / "VeskLauncher";
    fs::copy_file(VESK_LAUNCHER_EXE, launcher);
    testing::write_text(client / "VeskLauncher.new", "new");
    testing::write_text(client / "VeskLauncher.old", "old");

    const auto r = run_launcher({"--uninstall"}, launcher);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"VeskLauncher", "data/", "data/my notes.txt",
                                                "save/", "save/settings.ini"}));
    EXPECT_EQ(testing::read_text(client / "save" / "settings.ini"), "volume=3");
    expect_outside_untouched();
    EXPECT_NE(r.out.find("지움 파일 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("남김 save/settings.ini\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("결과 uninstalled 남긴 파일 1개"), std::string::npos) << r.out;
}

TEST_F(Uninstall, AllTakesTheSettingsToo) {
    const auto r = run_launcher({"--uninstall", "--all", "--client-dir", client.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(entries(), (std::set<std::string>{"data/", "data/my notes.txt"}));
    expect_outside_untouched();
    EXPECT_NE(r.out.find("결과 uninstalled 남긴 파일 0개"), std::string::npos) << r.out;
}

TEST_F(Uninstall, TheEngineCountsWhatItRemovedAndNamesWhatItKept) {
    testing::write_text(client / "VeskLauncher.exe", "launcher");
    testing::write_text(client / "VeskLauncher.exe.old", "old");
    const UninstallResult result = uninstall_client(client, false, "VeskLauncher.exe");
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(result.kept, std::vector<std::string>{"save/settings.ini"});
    // Five listed (two of them links), two pieces, the leftover, the state files and markers.
    EXPECT_GE(result.removed, 5 + 2 + 1 + 4);
    EXPECT_EQ(entries(), (std::set<std::string>{"VeskLauncher.exe", "data/", "data/my notes.txt",
                                                "save/", "save/settings.ini"}));
    expect_outside_untouched();
    // Run again, there is nothing left to take.
    EXPECT_EQ(uninstall_client(client, false, "VeskLauncher.exe").removed, 0);
}

TEST_F(Uninstall, AFileItCannotRemoveIsReportedAfterTheRestHasGone) {
    const fs::path held = client / "data" / "deep" / "a.dat";
    {
        testing::ImmutableFile hold(held);
        if (!hold.ok()) GTEST_SKIP() << "no immutable attribute here";
        const auto r = run_launcher({"--uninstall", "--client-dir", client.string()});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("지우지 못함 data/deep/a.dat: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("오류 파일 1개를 지우지 못했습니다."), std::string::npos) << r.out;
        // The local copy stays, for the uninstall run again.
        EXPECT_EQ(entries(), (std::set<std::string>{".vesk_manifest.json", "data/", "data/deep/",
                                                    "data/deep/a.dat", "data/my notes.txt", "save/",
                                                    "save/settings.ini"}));
        expect_outside_untouched();
    }
    // Once the file is free, the uninstall run again finishes.
    const auto again = run_launcher({"--uninstall", "--client-dir", client.string()});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(entries(),
              (std::set<std::string>{"data/", "data/my notes.txt", "save/", "save/settings.ini"}));
}

TEST_F(Uninstall, RefusesWhileAnotherLauncherHoldsTheFolder) {
    const auto before = entries();
    const auto lock = platform::FolderLock::try_lock(client);
    ASSERT_TRUE(lock);
    const auto r = run_launcher({"--uninstall", "--client-dir", client.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("오류 이 폴더에서 런처가 실행 중이라 지울 수 없습니다."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(entries(), before);
}

TEST_F(Uninstall, AllAloneIsAUsageError) {
    const auto before = entries();
    const auto r = run_launcher({"--all", "--client-dir", client.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: VeskLauncher"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: argument --all: only allowed with --uninstall"), std::string::npos)
        << r.err;
    EXPECT_EQ(entries(), before);

    const ParsedCommandLine parsed = parse_options({"--uninstall", "--all"});
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run);
    EXPECT_TRUE(parsed.options.uninstall);
    EXPECT_TRUE(parsed.options.all);
    EXPECT_FALSE(parse_options({"--uninstall"}).options.all);
}

}  // namespace
}  // namespace vesk
