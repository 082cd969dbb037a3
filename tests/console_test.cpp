/*
 * Checks the text that the console sink and the headless run write, down to the exact characters.
 * Most tests hand a temporary file to the code under test and compare all that was written with
 * the expected lines. The sink tests send it events one by one, and two of them pass their own
 * clock so that time moves only when the test says so. The last two tests call the headless run on
 * an empty folder and check its exit code along with its output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "launcher/console.h"
#include "tests/support/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Captures what the sink writes.
class Captured {
  public:
    Captured() : file_(std::tmpfile()) {}
    // Closing a tmpfile also deletes it. Tests declare the Captured before the sink, so the sink
    // is destroyed while its file is still open.
    ~Captured() { std::fclose(file_); }
    std::FILE* file() { return file_; }
    std::string text() {
        // A stream must be flushed or repositioned between writing and reading. Reading from the
        // start to the end returns everything written so far.
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, file_))
            out.append(buf, n);
        return out;
    }

  private:
    std::FILE* file_;
};

TEST(FmtBytes, DecimalUnits) {
    EXPECT_EQ(fmt_bytes(0), "0.0MB");
    EXPECT_EQ(fmt_bytes(1), "0.0MB");
    // 1.25 is an exact tie in binary and goes to the even digit, hence 1.2.
    EXPECT_EQ(fmt_bytes(1'250'000), "1.2MB");
    // The unit is chosen before rounding: 999.999999 stays in MB and rounds up to 1000.0.
    EXPECT_EQ(fmt_bytes(999'999'999), "1000.0MB");
    EXPECT_EQ(fmt_bytes(1'000'000'000), "1.0GB");
    EXPECT_EQ(fmt_bytes(12'345'678'901), "12.3GB");
}

TEST(ConsoleSink, WritesEachKindAsALine) {
    Captured out;
    ConsoleSink sink(out.file());
    sink(Event::status("파일 확인 중…"));
    sink(Event::bytes(0, 0));
    sink(Event::file("data/맵.dat"));
    EXPECT_EQ(out.text(), "status 파일 확인 중…\n  0.0MB / 0.0MB\n  받음 data/맵.dat\n");
}

TEST(ConsoleSink, ANameWithALineBreakCannotForgeALine) {
    Captured out;
    ConsoleSink sink(out.file());
    // Written raw, the second half would read as a result line of its own. The break becomes a
    // backslash and an n, and the name is quoted.
    sink(Event::file("a\n결과 ok 0.1s"));
    EXPECT_EQ(out.text(), "  받음 'a\\n결과 ok 0.1s'\n");
}

TEST(ConsoleSink, BytesLinesNeedMoreThanTwoSecondsBetweenThem) {
    Captured out;
    Clock::time_point now{};
    // The clock reads now by reference, so assigning to now moves the sink's time.
    ConsoleSink sink(out.file(), [&] { return now; });
    const struct {
        std::chrono::milliseconds at;
        std::int64_t done;
    } steps[] = {{0ms, 1'000'000},    {1000ms, 2'000'000}, {2000ms, 3'000'000},
                 {2500ms, 4'000'000}, {4500ms, 5'000'000}, {4501ms, 6'000'000}};
    for (const auto& s : steps) {
        now = Clock::time_point{} + 100h + s.at;
        sink(Event::bytes(s.done, 10'000'000));
    }
    // 0 s is written, 1 s and exactly 2 s are dropped, 2.5 s is written, 4.5 s is only 2 s
    // after that and dropped, 4.501 s is written. Nothing is caught up later.
    EXPECT_EQ(out.text(), "  1.0MB / 10.0MB\n  4.0MB / 10.0MB\n  6.0MB / 10.0MB\n");
}

TEST(ConsoleSink, ARepairsCheckShowsTheRateSinceTheLineBefore) {
    Captured out;
    Clock::time_point now = Clock::time_point{} + 100h;
    ConsoleSink sink(out.file(), [&] { return now; });
    // This status text turns the rate on. The rate covers only the step since the last bytes line:
    // 500 MB in 2.5 s, then 400 MB in 4 s. The first line has nothing before it and shows none.
    sink(Event::status(REPAIR_CHECKING_TEXT));
    sink(Event::bytes(0, 900'000'000));
    now += 2500ms;
    sink(Event::bytes(500'000'000, 900'000'000));  // 200 MB/s
    now += 4s;
    sink(Event::bytes(900'000'000, 900'000'000));  // 100 MB/s
    // Another phase: bytes lines without a rate again.
    sink(Event::status("업데이트 받는 중… (1개 · 1.0MB)"));
    now += 3s;
    sink(Event::bytes(1'000'000, 1'000'000));
    EXPECT_EQ(out.text(),
              "status 파일 검사 중…\n"
              "  0.0MB / 900.0MB\n"
              "  500.0MB / 900.0MB · 200.0MB/s\n"
              "  900.0MB / 900.0MB · 100.0MB/s\n"
              "status 업데이트 받는 중… (1개 · 1.0MB)\n"
              "  1.0MB / 1.0MB\n");
}

TEST(ConsoleSink, LinesFromManyThreadsNeverInterleave) {
    Captured out;
    ConsoleSink sink(out.file());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < 200; ++i) {
                sink(Event::file("worker" + std::to_string(t) + "/file" + std::to_string(i)));
                sink(Event::bytes(i, 200));
            }
        });
    for (auto& th : threads)
        th.join();
    const std::string text = out.text();
    size_t files = 0, bytes_lines = 0, pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        // Without this check, a missing final line break would make end + 1 wrap to 0 and the loop
        // start over.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind("  받음 worker", 0) == 0)
            ++files;
        else if (line.find(" / ") != std::string::npos)
            ++bytes_lines;
        else
            ADD_FAILURE() << "mangled line: " << line;
        pos = end + 1;
    }
    // 4 threads times 200 names: file lines are not held back by the two-second rule.
    EXPECT_EQ(files, 800u);
    EXPECT_EQ(bytes_lines, 1u);  // the 2-second rule holds across threads
}

TEST(RunHeadless, ResultLineAfterASkippedUpdate) {
    testing::TempDir dir;
    Captured out;
    Options o;
    o.client_dir = dir.path().string();
    o.no_update = true;
    o.no_launch = true;
    EXPECT_EQ(run_headless(o, out.file()), 0);
    EXPECT_EQ(out.text(), "status 업데이트를 건너뜁니다(개발용)\n결과 ok 0.0s\n");
}

TEST(RunHeadless, ErrorLineKeepsTheMessageWhole) {
    testing::TempDir dir;
    Captured out;
    Options o;
    o.client_dir = dir.path().string();
    o.no_update = true;
    // With no_launch left unset the run goes on to the start of the game, which fails because the
    // folder is empty. The error line then stands in place of the result line.
    EXPECT_EQ(run_headless(o, out.file()), 1);
    EXPECT_EQ(out.text(),
              "status 업데이트를 건너뜁니다(개발용)\nstatus 게임을 시작합니다\n오류 dorvan.exe 이 "
              "없습니다.\n");
}

}  // namespace
}  // namespace vesk
