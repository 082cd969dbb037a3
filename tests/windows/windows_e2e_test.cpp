// VeskLauncher.exe under Wine, end to end against nginx on this machine: a fresh install with
// Korean names and nested folders into a Korean client folder, the quick path, a partial
// update, the packaged self-replacement of the running .exe, and the Windows test game client
// checking its token. Built into the Linux test suite when the build is configured with the
// Windows build folder (VESK_WINDOWS_BUILD); a missing .exe there is a failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/e2e_client.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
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

}  // namespace
}  // namespace vesk
