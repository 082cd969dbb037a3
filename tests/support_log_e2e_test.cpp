// The log for support after the real launcher's runs: what it holds, and that it never holds
// the launch key or the token the game received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launch/launch.h"
#include "settings/settings.h"
#include "tests/support/e2e_client.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/secret_forms.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/formats.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expect_none_of;
using testing::ProcessResult;
using testing::read_text;

// ---- the real launcher's runs ------------------------------------------------------------------

struct LauncherLog : testing::E2eClientTest {
    LauncherLog() : E2eClientTest("vesk log ", "클라이언트 폴더") {}
    fs::path state = root / "state";

    void SetUp() override {
        E2eClientTest::SetUp();
        fs::copy_file(VESK_FAKE_GAME_EXE, src / "dorvan.exe");
    }

    ProcessResult run_launcher(const std::string& base, std::vector<std::string> args) override {
        std::vector<std::string> argv{VESK_LAUNCHER_EXE, "--headless",   "--base", base,
                                      "--client-dir",    client.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ProcessOptions o;
        o.env["VESK_FAKE_GAME_RECORD"] = record.string();
        o.env["XDG_STATE_HOME"] = state.string();
        return testing::run_process(argv, o);
    }
};

TEST_F(LauncherLog, AFailureNamesTheURLAndTheSystemsTextAndNoSecret) {
    const fs::path out = publish("1.0");
    // A fresh install that starts the game: its log in the fallback folder (the chosen folder
    // was empty), with every file fetched and the game's start.
    {
        testing::Nginx web(out);
        const ProcessResult r = run_launcher(web.base(), {});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ASSERT_TRUE(testing::wait_for_file(record, 30s)) << "the game client was not started";
    const std::string token = nlohmann::json::parse(read_text(record))["argv"][1];
    ASSERT_TRUE(token.starts_with(LAUNCH_PREFIX)) << token;
    const std::string install = read_text(state / "Vesk" / SUPPORT_LOG_NAME);
    EXPECT_NE(install.find("Vesk 런처 "), std::string::npos) << install;
    EXPECT_NE(install.find("명령줄 VeskLauncher --headless --base "), std::string::npos) << install;
    EXPECT_NE(install.find("클라이언트 폴더 " + client.string() + "\n"), std::string::npos)
        << install;
    for (const auto& [rel, content] : testing::folder_contents(src))
        EXPECT_NE(install.find("/" + encode_url_path(rel) + " " + std::to_string(content.size()) +
                               " 바이트 "),
                  std::string::npos)
            << rel << "\n"
            << install;
    EXPECT_NE(
        install.find(" 게임 시작 " + (client / "dorvan.exe").string() + " vesklaunch:<가림>\n"),
        std::string::npos)
        << install;
    EXPECT_NE(install.find(" 결과 launched\n"), std::string::npos) << install;

    // The next start finds a base that refuses connections (the test settings' first default
    // base, port 9) and a file missing on the other one.
    fs::remove(out / "데이터/한글 파일.txt");
    testing::write_text(client / "데이터/한글 파일.txt", "damaged");
    testing::Nginx web(out);
    const ProcessResult r = run_launcher("http://127.0.0.1:9", {"--base", web.base()});
    ASSERT_EQ(r.exit_code, 1) << r.out;
    const fs::path log_path = client / SUPPORT_LOG_NAME;
    EXPECT_NE(r.err.find("로그 " + log_path.string() + "\n"), std::string::npos) << r.err;
    const std::string log = read_text(log_path);
    EXPECT_NE(log.find(" 요청 http://127.0.0.1:9/version.json?t="), std::string::npos) << log;
    EXPECT_NE(log.find("Couldn't connect to server"), std::string::npos) << log;
    EXPECT_NE(log.find(" 받기 실패 " + web.base() + "/" + encode_url_path("데이터/한글 파일.txt") +
                       ": The requested URL returned error: 404\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" 실패 데이터/한글 파일.txt 받기 실패\\n(The requested URL returned "
                       "error: 404)\n"),
              std::string::npos)
        << log;

    const std::string key = private_settings()->launch_key;
    const std::string token_digits = token.substr(std::string(LAUNCH_PREFIX).size());
    for (const fs::path& file : {log_path, fs::path(state / "Vesk" / SUPPORT_LOG_NAME),
                                 client / PREVIOUS_SUPPORT_LOG_NAME}) {
        if (!fs::exists(file)) continue;
        const std::string text = read_text(file);
        expect_none_of(text, key, "the launch key");
        expect_none_of(text, token_digits, "the launch token");
    }
}

TEST_F(LauncherLog, AnUpdateListsTheFilesFetchedAndHowTheyCame) {
    testing::write_text(client / "settings.ini", "the player's own");
    {
        testing::Nginx web(publish("1.0"));
        ASSERT_EQ(run_launcher(web.base(), {"--no-launch"}).exit_code, 0);
    }
    testing::write_text(src / "data/nested/deep/a.bin", testing::pattern_bytes(3'000'000, 2));
    testing::Nginx web(publish("1.1"));
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string log = read_text(client / SUPPORT_LOG_NAME);
    EXPECT_NE(log.find(" 요청 " + web.base() + "/version.json?t="), std::string::npos) << log;
    EXPECT_NE(log.find(" → HTTP 200, "), std::string::npos) << log;
    EXPECT_NE(log.find(" 받음 " + web.base() + "/data/nested/deep/a.bin 3000000 바이트 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("s (전체 받기)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("한글"), std::string::npos) << "only the changed file was fetched\n" << log;
    EXPECT_NE(log.find(" 상태 업데이트 완료 (1개)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 결과 ok\n"), std::string::npos) << log;
    // The install's own log is the one before.
    EXPECT_NE(read_text(client / PREVIOUS_SUPPORT_LOG_NAME).find("업데이트 완료 (4개)"),
              std::string::npos);
}

}  // namespace
}  // namespace vesk
