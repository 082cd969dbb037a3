// VeskLauncher.exe under Wine, end to end against nginx on this machine: a fresh install with
// Korean names and nested folders into a Korean client folder, the quick path, a partial
// update, the packaged self-replacement of the running .exe, and the Windows test game client
// checking its token. Built into the Linux test suite when the build is configured with the
// Windows build folder (VESK_WINDOWS_BUILD); a missing .exe there is a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/support/e2e_client.h"
#include "tests/support/fs_faults.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/secret_forms.h"
#include "tests/support/update_fixture.h"
#include "tests/windows/wine.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Nginx;
using testing::ProcessResult;
using testing::TempDir;

using testing::kGameExe;
using testing::kLauncherExe;
using testing::kWindowsBuild;
using testing::kWinePrefix;
using testing::win_path;
const fs::path kSignedLauncherExe = kWindowsBuild / "tests" / "vesk-launcher-signed.exe";
const fs::path kTestKeys = fs::path(VESK_SOURCE_DIR) / "tests" / "data";
const fs::path kHoldFileExe = kWindowsBuild / "tests" / "hold_file.exe";

struct WindowsE2e : testing::E2eClientTest {
    WindowsE2e() : E2eClientTest("vesk win e2e ", "클라이언트 폴더") {}  // a Korean --client-dir

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kLauncherExe))
            << kLauncherExe << " is missing: build " << kWindowsBuild << " first";
        ASSERT_TRUE(fs::exists(kGameExe)) << kGameExe << " is missing";
        E2eClientTest::SetUp();
        fs::copy_file(kGameExe, src.parent_path() / "dorvan.exe.tmp");
        fs::rename(src.parent_path() / "dorvan.exe.tmp", src / "dorvan.exe");
    }

    testing::ProcessOptions wine_options() const {
        testing::ProcessOptions o;
        o.env["WINEPREFIX"] = kWinePrefix.string();
        o.env["VESK_FAKE_GAME_RECORD"] = win_path(record);
        o.cwd = root.path();
        return o;
    }

    ProcessResult run_launcher(const std::string& base, std::vector<std::string> args) override {
        return launcher(kLauncherExe, base, std::move(args));
    }

    // Runs `exe` under Wine with the console-mode arguments and `args`.
    ProcessResult launcher(const fs::path& exe, const std::string& base,
                           std::vector<std::string> args) {
        std::vector<std::string> argv{VESK_WINE_RUN, exe.string(),   "--headless",    "--base",
                                      base,          "--client-dir", win_path(client)};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(argv, wine_options());
    }
};

TEST_F(WindowsE2e, InstallQuickPathPartialUpdateAndTheGame) {
    install_quick_path_and_partial_update({
        // The Windows game client, started in the Korean client folder, accepted its token.
        .after_the_install =
            [&](const ProcessResult&, const nlohmann::json& game) {
                EXPECT_TRUE(game["token_ok"].get<bool>()) << game.dump();
                EXPECT_EQ(game["argv"][0], win_path(client / "dorvan.exe"));
                EXPECT_EQ(game["argv"][1].get<std::string>().substr(0, 11), "vesklaunch:");
                EXPECT_EQ(game["std"], nlohmann::json({"null", "null", "null"}));
            },
        .before_the_update = {},
        .after_the_update = [&] { expect_client_matches_source(); },
    });
}

// The log for support under Wine: each run's in the client folder, the one before beside it; a
// failure names its URL, and neither holds the test key or the token the game received.
TEST_F(WindowsE2e, TheLogNamesTheFailingURLAndHoldsNoSecret) {
    testing::write_text(client / "settings.ini", "the player's own");
    const fs::path out = publish("1.0");
    {
        Nginx web(out);
        const ProcessResult r = run_launcher(web.base(), {});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ASSERT_TRUE(testing::wait_for_file(record, 30s)) << "the game client was not started";
    const std::string token = nlohmann::json::parse(testing::read_text(record))["argv"][1];

    fs::remove(out / "데이터/한글 파일.txt");
    testing::write_text(client / "데이터/한글 파일.txt", "damaged");
    Nginx web(out);
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    ASSERT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("로그 " + win_path(client / ".vesk_launcher.log")), std::string::npos)
        << r.err;
    const std::string install = testing::read_text(client / ".vesk_launcher.log.1");
    EXPECT_NE(
        install.find(" 게임 시작 " + win_path(client / "dorvan.exe") + " vesklaunch:<가림>\n"),
        std::string::npos)
        << install;
    EXPECT_NE(install.find("/data/nested/deep/a.bin 3000000 바이트 "), std::string::npos)
        << install;
    const std::string log = testing::read_text(client / ".vesk_launcher.log");
    EXPECT_NE(log.find(" 받기 실패 " + web.base() + "/%EB%8D%B0%EC%9D%B4%ED%84%B0/" +
                       "%ED%95%9C%EA%B8%80%20%ED%8C%8C%EC%9D%BC.txt: The requested URL returned "
                       "error: 404\n"),
              std::string::npos)
        << log;

    const auto settings = nlohmann::json::parse(
        testing::read_text(fs::path(VESK_SOURCE_DIR) / "tests/data/vesk_launcher_private.json"));
    for (const std::string& text : {install, log}) {
        testing::expect_none_of(text, settings["LAUNCH_KEY"], "the launch key");
        testing::expect_none_of(text, token.substr(token.find(':') + 1), "the launch token");
    }
}

// VeskLauncher.exe installs a vesk-publish --compress publication: the file that compresses
// comes as its object (two frames), the others as they lie, every file as in the source.
TEST_F(WindowsE2e, InstallsACompressedPublication) {
    std::string lines;
    for (int i = 0; lines.size() < 5'000'000; ++i)
        lines += "line " + std::to_string(i) + ": the goblin walks to the river tower\n";
    testing::write_text(src / "데이터/scripts.txt", lines);
    const fs::path out = publish("1.0", {"--compress"});
    ASSERT_TRUE(fs::exists(out / "vesk-compressed"));
    Nginx web(out);
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_client_matches_source();
    // Every object the manifest names came, the text file's among them (dorvan.exe may
    // compress too), and not the text file itself.
    std::set<std::string> named, fetched;
    const auto manifest = nlohmann::json::parse(testing::read_text(out / "manifest.json"));
    for (const auto& record : manifest["files"])
        if (record.contains("z")) named.insert("/" + record["z"]["p"].get<std::string>());
    EXPECT_GE(named.size(), 1u);
    for (const std::string& target : targets(web.wait_for_requests(2 + named.size()))) {
        EXPECT_NE(target, "/%EB%8D%B0%EC%9D%B4%ED%84%B0/scripts.txt") << "fetched plain";
        if (target.starts_with("/vesk-compressed/")) fetched.insert(target);
    }
    EXPECT_EQ(fetched, named);
}

// VeskLauncher.exe hashes on the process's usable cores and finds the damage the index hides.
TEST_F(WindowsE2e, RepairFindsAFileDamagedInPlace) {
    repair_finds_a_file_damaged_in_place();
}

TEST_F(WindowsE2e, FailuresEndOnTheErrorLine) {
    TempDir empty;
    Nginx web(empty.path());
    const ProcessResult r = launcher(kLauncherExe, web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("오류 업데이트 목록이 서버에 없습니다."), std::string::npos) << r.out;

    // Where no window can be made (Wine without an X display), the launcher says so and
    // points to console mode.
    auto no_display = wine_options();
    no_display.env["DISPLAY"] = std::nullopt;
    const ProcessResult gui = testing::run_process(
        {VESK_WINE_RUN, kLauncherExe.string(), "--no-update", "--client-dir", win_path(client)},
        no_display);
    EXPECT_EQ(gui.exit_code, 1);
    EXPECT_EQ(gui.err.rfind("창을 열 수 없습니다: ", 0), 0u) << gui.err;
    EXPECT_TRUE(gui.err.ends_with("\n창 없이 실행하려면 --headless 를 붙여 주세요.\n")) << gui.err;
}

// A launcher built with publication keys installs what vesk-publish signed, refuses the same
// publication without its signature, and refuses an older serial after a newer one.
TEST_F(WindowsE2e, ALauncherWithKeysTakesOnlySignedPublicationsAndNeverGoesBack) {
    ASSERT_TRUE(fs::exists(kSignedLauncherExe)) << kSignedLauncherExe << " is missing";
    const std::string key = (kTestKeys / "publish_a.key").string();
    const fs::path newer = publish("4.0", {"--sign", key, "--serial", "20"});
    {
        Nginx web(newer);
        const ProcessResult r = launcher(kSignedLauncherExe, web.base(), {"--no-launch"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        expect_client_matches_source();
    }
    const fs::path older = publish("3.0", {"--sign", key, "--serial", "19"});
    {
        Nginx web(older);
        const ProcessResult r = launcher(kSignedLauncherExe, web.base(), {"--no-launch"});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("오류 서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다."),
                  std::string::npos)
            << r.out;
    }
    // Both copies of the signature: beside the document and under the document's digest.
    fs::remove(newer / "version.json.minisig");
    fs::remove_all(newer / SIGNATURES_FOLDER);
    fs::remove_all(client);
    Nginx web(newer);
    const ProcessResult r = launcher(kSignedLauncherExe, web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("오류 업데이트 서명을 확인할 수 없습니다.\n(version.json: 서명 파일 "
                         "version.json.minisig 이 없습니다)"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(client / "dorvan.exe"));
}

TEST_F(WindowsE2e, PackagedLauncherReplacesItsRunningExeAndTheSuccessorFinishes) {
    // The launcher installed in the client folder; the publication carries a newer build (the
    // same program with bytes appended, which Windows ignores).
    const fs::path exe = client / "VeskLauncher.exe";
    fs::copy_file(kLauncherExe, exe);
    const std::string newer = testing::read_text(kLauncherExe) + "\n-- a newer build --\n";
    testing::write_text(root / "new launcher/VeskLauncher.exe", newer);
    Nginx web(publish("2.0", {"--launcher", (root / "new launcher/VeskLauncher.exe").string(),
                              "--launcher-name", "VeskLauncher.exe"}));

    const ProcessResult first = launcher(exe, web.base(), {"--no-launch"});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("status 런처를 새 판으로 바꾸는 중…\n"), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("결과 restarted "), std::string::npos) << first.out;
    // The running .exe was renamed away and the new one put in its place.
    EXPECT_TRUE(testing::read_text(exe) == newer);

    // The successor, started detached, updates the folder; its clean-up outlasts the refusal
    // to delete the old .exe while the first process still runs.
    for (int i = 0; i < 600 && (!fs::exists(client / ".vesk_manifest.json") ||
                                fs::exists(exe.string() + ".old"));
         ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(client / ".vesk_manifest.json"));
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    expect_client_matches_source();
    EXPECT_TRUE(testing::read_text(exe) == newer);

    // The successor does not replace itself again.
    const ProcessResult again = launcher(exe, web.base(), {"--no-launch"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("런처를 새 판으로"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("status 최신 판입니다\n결과 ok "), std::string::npos) << again.out;
}

// Files held the way a scanner or the game holds them, under Wine, which enforces sharing modes
// between processes as Windows does. The client has version 1.0; version 1.1 changes two files.
struct HeldFilesE2e : WindowsE2e {
    fs::path ready = root / "holding";
    fs::path stop = root / "stop holding";
    const fs::path held = client / "data/nested/deep/a.bin";
    std::unique_ptr<testing::ChildProcess> holder;

    void SetUp() override {
        WindowsE2e::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fs::exists(kHoldFileExe)) << kHoldFileExe << " is missing";
        {
            Nginx web(publish("1.0"));
            const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        testing::write_text(src / "data/nested/deep/a.bin", testing::pattern_bytes(3'000'000, 2));
        testing::write_text(src / "empty.dat", "no longer empty");
    }

    // Whatever still holds a file (the holder, the game) lets it go.
    void TearDown() override {
        testing::write_text(stop, "");
        if (holder) holder->wait();
    }

    // hold_file.exe holding `file` (`how`: "--for-ms N" or "--until STOP"); returns once it
    // holds it.
    void hold(const fs::path& file, const std::vector<std::string>& how) {
        std::vector<std::string> argv{VESK_WINE_RUN, kHoldFileExe.string(), win_path(file),
                                      win_path(ready)};
        argv.insert(argv.end(), how.begin(), how.end());
        holder = std::make_unique<testing::ChildProcess>(argv, wine_options(), root / "hold.out");
        ASSERT_TRUE(testing::wait_for_file(ready, 60s)) << "the file was not held";
    }

    // The client files that the server was asked for, sorted.
    static std::vector<std::string> client_files(const std::vector<testing::AccessLogLine>& lines) {
        std::vector<std::string> out;
        for (const std::string& t : targets(lines))
            if (t != "/version.json" && t != "/manifest.json.gz") out.push_back(t);
        std::sort(out.begin(), out.end());
        return out;
    }
    const std::vector<std::string> changed{"/data/nested/deep/a.bin", "/empty.dat"};
};

// The one case of real waits: a hold of two seconds is waited out, and the update ends.
TEST_F(HeldFilesE2e, AHoldOfTwoSecondsIsWaitedOutAndTheUpdateEnds) {
    Nginx web(publish("1.1"));
    hold(held, {"--for-ms", "2000"});
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_client_matches_source();
    EXPECT_EQ(client_files(web.wait_for_requests(4)), changed);  // each fetched once
}

TEST_F(HeldFilesE2e, AHoldThatDoesNotEndReplacesNothingAndTheRetryUpdates) {
    Nginx web(publish("1.1"));
    hold(held, {"--until", win_path(stop)});
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("오류 data/nested/deep/a.bin 을(를) 바꿀 수 없습니다 — 게임이 켜져 "
                         "있으면 모두 끈 뒤 다시 시도해 주세요."),
              std::string::npos)
        << r.out;
    // Neither changed file was replaced, nor fetched.
    EXPECT_TRUE(testing::read_text(held) == testing::pattern_bytes(3'000'000, 1));
    EXPECT_EQ(testing::read_text(client / "empty.dat"), "");
    EXPECT_TRUE(client_files(web.wait_for_requests(2)).empty());

    testing::write_text(stop, "");
    EXPECT_EQ(holder->wait(), 0);
    holder.reset();
    const ProcessResult again = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    expect_client_matches_source();
    EXPECT_EQ(client_files(web.wait_for_requests(6)), changed);
}

TEST_F(HeldFilesE2e, TheGameRunningFromTheFolderIsSaidAndNothingIsReplaced) {
    // The game started by the launcher (without an update), kept running until told to stop.
    // Windows refuses to replace a running program's file; Wine does not, so the game holds its
    // executable open without sharing writes or deletion, which Wine enforces.
    // Its output goes to a file: the game, which Wine starts as a child of the launcher's own
    // process, would keep a pipe open for as long as it runs.
    auto o = wine_options();
    o.env["VESK_FAKE_GAME_STAY_UNTIL"] = win_path(stop);
    testing::ChildProcess starter({VESK_WINE_RUN, kLauncherExe.string(), "--headless",
                                   "--no-update", "--client-dir", win_path(client)},
                                  o, root / "start.out");
    ASSERT_EQ(starter.wait(), 0) << testing::read_text(root / "start.out");
    ASSERT_TRUE(testing::wait_for_file(record, 60s)) << "the game was not started";
    testing::write_text(src / "dorvan.exe",
                        testing::read_text(src / "dorvan.exe") + "\n-- a newer build --\n");
    Nginx web(publish("1.1"));
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("오류 dorvan.exe 을(를) 바꿀 수 없습니다 — 게임이 켜져 있습니다. 게임을 "
                         "끈 뒤 다시 시도해 주세요."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(testing::read_text(client / "dorvan.exe") == testing::read_text(kGameExe));
    EXPECT_EQ(testing::read_text(client / "empty.dat"), "");

    // The game ends (it removes the stop file as it goes); the next start updates.
    testing::write_text(stop, "");
    for (int i = 0; i < 600 && fs::exists(stop); ++i)
        std::this_thread::sleep_for(50ms);
    const ProcessResult again = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    expect_client_matches_source();
}

TEST_F(HeldFilesE2e, AFolderWithoutWriteRightsIsToldBeforeAnyDownload) {
    Nginx web(publish("1.1"));
    // Wine has no folder rights of its own: the folder is locked on the Linux side.
    testing::ImmutableFile locked(client);
    if (!locked.ok()) GTEST_SKIP() << "this file system cannot lock a folder";
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("오류 이 폴더에는 파일을 쓸 수 없습니다: " + win_path(client) +
                         "\n게임을 내 폴더(사용자 폴더 아래나 다른 드라이브)에 설치한 뒤 다시 "
                         "시도해 주세요."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(client_files(web.wait_for_requests(2)).empty());
}

}  // namespace
}  // namespace vesk
