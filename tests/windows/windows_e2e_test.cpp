// VeskLauncher.exe under Wine, end to end against nginx on this machine: a fresh install with
// Korean names and nested folders into a Korean client folder, the quick path, a partial
// update, the packaged self-replacement of the running .exe, and the Windows test game client
// checking its token. Built into the Linux test suite when the build is configured with the
// Windows build folder (VESK_WINDOWS_BUILD); a missing .exe there is a failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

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

struct WindowsE2e : ::testing::Test {
    TempDir root{"vesk win e2e "};
    fs::path src = root / "source client";
    fs::path client = root / "클라이언트 폴더";  // a Korean --client-dir
    fs::path record = root / "game.json";
    int publications = 0;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kLauncherExe))
            << kLauncherExe << " is missing: build " << kWindowsBuild << " first";
        ASSERT_TRUE(fs::exists(kGameExe)) << kGameExe << " is missing";
        fs::create_directories(client);
        fs::copy_file(kGameExe, src.parent_path() / "dorvan.exe.tmp");
        fs::create_directories(src);
        fs::rename(src.parent_path() / "dorvan.exe.tmp", src / "dorvan.exe");
        testing::write_text(src / "data/nested/deep/a.bin", testing::pattern_bytes(3'000'000, 1));
        testing::write_text(src / "데이터/한글 파일.txt", "안녕하세요");
        testing::write_text(src / "empty.dat", "");
    }

    fs::path publish(const std::string& version, std::vector<std::string> extra = {}) {
        const fs::path out = root / ("publication " + std::to_string(++publications));
        std::vector<std::string> argv{VESK_PUBLISH_EXE, "--client", src.string(), "--version",
                                      version,          "--out",    out.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const ProcessResult r = testing::run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return out;
    }

    testing::ProcessOptions wine_options() const {
        testing::ProcessOptions o;
        o.env["WINEPREFIX"] = kWinePrefix.string();
        o.env["VESK_FAKE_GAME_RECORD"] = win_path(record);
        o.cwd = root.path();
        return o;
    }

    // Runs `exe` under Wine with the console-mode arguments and `args`.
    ProcessResult launcher(const fs::path& exe, const std::string& base,
                           std::vector<std::string> args) {
        std::vector<std::string> argv{VESK_WINE_RUN, exe.string(),   "--headless",    "--base",
                                      base,          "--client-dir", win_path(client)};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(argv, wine_options());
    }

    void expect_client_matches_source() {
        for (const auto& [rel, content] : testing::folder_contents(src))
            EXPECT_TRUE(testing::read_text(client / rel) == content) << rel;
    }

    static std::vector<std::string> targets(const std::vector<testing::AccessLogLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.target.substr(0, l.target.find('?')));
        return out;
    }
};

TEST_F(WindowsE2e, InstallQuickPathPartialUpdateAndTheGame) {
    testing::write_text(client / "settings.ini", "the player's own settings");
    {
        Nginx web(publish("1.0"));
        const ProcessResult r = launcher(kLauncherExe, web.base(), {});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const char* rel :
             {"dorvan.exe", "data/nested/deep/a.bin", "데이터/한글 파일.txt", "empty.dat"})
            EXPECT_NE(r.out.find(std::string("  받음 ") + rel + "\n"), std::string::npos) << rel;
        EXPECT_NE(
            r.out.find("status 업데이트 완료 (4개)\nstatus 게임을 시작합니다\n결과 launched "),
            std::string::npos)
            << r.out;
        expect_client_matches_source();
        EXPECT_EQ(testing::read_text(client / "settings.ini"), "the player's own settings");

        // The Windows game client, started in the Korean client folder, accepted its token.
        ASSERT_TRUE(testing::wait_for_file(record, 30s));
        const auto game = nlohmann::json::parse(testing::read_text(record));
        EXPECT_TRUE(game["token_ok"].get<bool>()) << game.dump();
        EXPECT_EQ(game["argv"][0], win_path(client / "dorvan.exe"));
        EXPECT_EQ(game["argv"][1].get<std::string>().substr(0, 11), "vesklaunch:");
        EXPECT_EQ(game["std"], nlohmann::json({"null", "null", "null"}));

        // The next start: nothing changed, exactly one request.
        const std::size_t before = web.wait_for_requests(6).size();
        const ProcessResult again = launcher(kLauncherExe, web.base(), {"--no-launch"});
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(again.out.substr(0, again.out.find("결과")),
                  "status 파일 확인 중…\n  0.0MB / 0.0MB\nstatus 최신 판입니다\n");
        const auto lines = web.wait_for_requests(before + 1, 3s);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().target.substr(0, 16), "/version.json?t=");
    }
    // One changed file: only that file travels.
    testing::write_text(src / "data/nested/deep/a.bin", testing::pattern_bytes(3'000'000, 2));
    Nginx web(publish("1.1"));
    const ProcessResult r = launcher(kLauncherExe, web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  받음 data/nested/deep/a.bin\nstatus 업데이트 완료 (1개)\n결과 ok "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(targets(web.wait_for_requests(3)),
              (std::vector<std::string>{"/version.json", "/manifest.json.gz",
                                        "/data/nested/deep/a.bin"}));
    expect_client_matches_source();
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
    fs::remove(newer / "version.json.minisig");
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
