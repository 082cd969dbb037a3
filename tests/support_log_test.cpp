// The log for support: where it is written, how it keeps the run before and stops at its size
// limit, and what it never shows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "launch/support_log.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "tests/support/fs_faults.h"
#include "tests/support/process.h"
#include "update/formats.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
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
    fs::path client = root.path() / platform::path_from_utf8("클라이언트 폴더");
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

}  // namespace
}  // namespace vesk
