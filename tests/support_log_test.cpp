// The log for support: where it is written, how it keeps the run before and stops at its size
// limit, what it holds after the real launcher's runs, and what it never holds.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "launch/launch.h"
#include "launch/support_log.h"
#include "settings/settings.h"
#include "tests/support/e2e_client.h"
#include "tests/support/fs_faults.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/secret_forms.h"
#include "tests/support/update_fixture.h"
#include "update/formats.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expect_none_of;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// ---- the log file itself ----------------------------------------------------------------------

struct LogFile : ::testing::Test {
    TempDir root;
    fs::path client = root / "클라이언트 폴더";
    fs::path fallback = root / "state" / "Vesk";

    void SetUp() override {
        fs::create_directories(client);
        testing::write_text(client / "dorvan.exe", "game");
    }
    LogPlaces places(std::int64_t limit = LOG_LIMIT) { return {client, fallback, limit}; }
};

TEST_F(LogFile, EachRunStartsAFileAndKeepsTheOneBefore) {
    for (const char* run : {"first", "second", "third"}) {
        SupportLog log(places());
        EXPECT_EQ(log.path(), client / SUPPORT_LOG_NAME);
        EXPECT_FALSE(log.in_fallback());
        log.line(std::string("run ") + run);
    }
    const std::string now = read_text(client / SUPPORT_LOG_NAME);
    const std::string before = read_text(client / PREVIOUS_SUPPORT_LOG_NAME);
    EXPECT_NE(now.find(" run third\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("second"), std::string::npos) << now;
    EXPECT_NE(before.find(" run second\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("first"), std::string::npos) << before;
    EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(LogFile, LinesAreTimeStampedWholeAndOnePerLine) {
    {
        SupportLog log(places());
        log.line("실패\n(두 번째 줄)");
        // Lines from several threads at once never mix.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i)
                    log.line("thread " + std::to_string(t) + " line " + std::to_string(i) +
                             std::string(100, 'x'));
            });
        for (auto& t : threads)
            t.join();
    }
    const std::vector<std::string> lines = lines_of(read_text(client / SUPPORT_LOG_NAME));
    ASSERT_EQ(lines.size(), 801u);
    // "2026-12-17T23:41:07.123Z " before every line.
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), 25u) << line;
        EXPECT_EQ(line[4], '-') << line;
        EXPECT_EQ(line[10], 'T') << line;
        EXPECT_EQ(line.substr(23, 2), "Z ") << line;
    }
    EXPECT_EQ(lines[0].substr(25), "실패\\n(두 번째 줄)");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(std::string(100, 'x'))) << lines[i];
}

TEST_F(LogFile, AtItsLimitItSaysSoAndKeepsRoomForTheRunsEnd) {
    constexpr std::int64_t kLimit = 64 * 1024;
    {
        SupportLog log(places(kLimit));
        for (int i = 0; i < 2000; ++i)
            log.line("line " + std::to_string(i) + " " + std::string(80, '.'));
        log.final_line("실패 업데이트 서버에 연결할 수 없습니다.");
        log.final_line("결과 실패");
    }
    const std::string text = read_text(client / SUPPORT_LOG_NAME);
    EXPECT_LE(static_cast<std::int64_t>(text.size()), kLimit);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[lines.size() - 3].find("로그가 크기 한도(64 KiB)에 가까워"), std::string::npos)
        << lines[lines.size() - 3];
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(" 실패 업데이트 서버에 연결할 수 없습니다."));
    EXPECT_TRUE(lines.back().ends_with(" 결과 실패"));
    EXPECT_NE(text.find(" line 0 "), std::string::npos);
    EXPECT_EQ(text.find(" line 1999 "), std::string::npos);

    // The next run starts an empty file again; the full one is kept as the one before.
    SupportLog next(places(kLimit));
    next.line("next run");
    next.close();
    EXPECT_EQ(read_text(client / PREVIOUS_SUPPORT_LOG_NAME), text);
    EXPECT_EQ(lines_of(read_text(client / SUPPORT_LOG_NAME)).size(), 1u);
}

TEST_F(LogFile, AClientFolderThatCannotBeWrittenLogsToTheFallback) {
    testing::ImmutableFile locked(client);
    if (!locked.ok()) GTEST_SKIP() << "no immutable attribute here (tests run as root)";
    if (std::ofstream probe(client / "probe"); probe) GTEST_SKIP() << "the folder is writable";
    {
        SupportLog log(places());
        EXPECT_EQ(log.path(), fallback / SUPPORT_LOG_NAME);
        EXPECT_TRUE(log.in_fallback());
        log.line("in the fallback");
    }
    EXPECT_NE(read_text(fallback / SUPPORT_LOG_NAME).find(" in the fallback\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(client / SUPPORT_LOG_NAME));
}

TEST_F(LogFile, AFreshInstallsEmptyFolderStaysEmpty) {
    const fs::path fresh = root / "new install";
    for (const bool made : {false, true}) {
        if (made) fs::create_directories(fresh);
        SupportLog log({fresh, fallback});
        EXPECT_EQ(log.path(), fallback / SUPPORT_LOG_NAME) << made;
        log.line("fresh");
    }
    EXPECT_TRUE(fs::is_empty(fresh));
}

TEST(LogMasking, SecretsNeverReachALine) {
    const std::string key = private_settings()->launch_key;
    const struct {
        std::string in, out;
    } cases[] = {
        {"게임 시작 /c/dorvan.exe vesklaunch:0123456789abcdef0123456789abcdef",
         "게임 시작 /c/dorvan.exe vesklaunch:<가림>"},
        {"\"vesklaunch:00ff\" 다음", "\"vesklaunch:<가림>\" 다음"},
        {"요청 https://player:secret@patch.example.com/version.json → HTTP 200",
         "요청 https://***@patch.example.com/version.json → HTTP 200"},
        {"--base http://a@b:8080", "--base http://***@b:8080"},
        {"no user https://patch.example.com/a@b.txt", "no user https://patch.example.com/a@b.txt"},
        {"key " + key + " twice " + key, "key <가림> twice <가림>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(masked_for_log(c.in), c.out) << c.in;
}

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
