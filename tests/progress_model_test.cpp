// The progress window's logic without a display: events in, what the window shows out, on a
// clock that the test drives.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "update/errors.h"
#include "window/font_family.h"
#include "window/progress_model.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A model on a clock that moves only when the test says so.
struct Clocked {
    // Must stay above the model: members are initialized in this order, and the model is handed a
    // clock that reads this one.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The clock holds a pointer to this object, so a Clocked must not be copied or moved: the new
    // model would go on reading the old object's time.
    ProgressModel model{[this] { return now; }};

    void bytes_after(milliseconds wait, std::int64_t done, std::int64_t total) {
        // The clock moves before the event is handled, so the model sees the bytes as arriving at
        // the end of the wait.
        now += wait;
        model.handle(Event::bytes(done, total));
    }
};

Event error_event(std::string text) {
    return {EventKind::error, std::move(text)};
}
Event finish_event(std::string result) {
    return {EventKind::finish, std::move(result)};
}

std::size_t utf8_chars(const std::string& s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a character counts
    // once, by its first byte: "가" has three bytes and adds 1.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(ProgressModel, StartsCheckingWithAnEmptyBarAndNoRetry) {
    Clocked c;
    EXPECT_EQ(c.model.status(), "업데이트 확인 중…");
    EXPECT_EQ(c.model.detail(), "");
    EXPECT_EQ(c.model.bar(), 0);
    EXPECT_FALSE(c.model.retry_shown());
    EXPECT_EQ(c.model.rate(), 0);
}

// One `bytes` event after a wait, and what the window shows afterwards.
struct BytesStep {
    // Counted from the step before, not from the start of the case.
    milliseconds wait;
    std::int64_t done, total;
    // In thousandths: 1000 is a full bar, and more is possible when done passes total.
    int bar;
    std::string detail;
};

struct BytesCase {
    const char* name;
    std::vector<BytesStep> steps;
};

TEST(ProgressModel, BytesSetBarRateAndDetail) {
    // A rate is measured once a second or more has passed since the last measurement; the first
    // window opens with the model, at 0 bytes. In the case of the short window, 1 MB in the first
    // second gives 1.0MB/s. After 999 ms more that rate is kept, and 1 ms later 2 MB in a full
    // second give 2.0MB/s. The 197 MB left then take 98.5 s: one whole minute plus one is shown as
    // 2. In the phase change, done falls from 5 MB to 2 MB within a window, so the rate becomes 0
    // and its text disappears.
    const BytesCase cases[] = {
        {"quick path: 1 of 1 fills the bar, no rate text", {{0ms, 1, 1, 1000, "0.0MB / 0.0MB"}}},
        {"total 0 counts as 1",
         {{0ms, 0, 0, 0, "0.0MB / 0.0MB"}, {0ms, 1, 0, 1000, "0.0MB / 0.0MB"}}},
        {"the bar is truncated, not rounded",
         {{0ms, 2, 3, 666, "0.0MB / 0.0MB"}, {0ms, 999'999, 1'000'000, 999, "1.0MB / 1.0MB"}}},
        {"no rate before the first second; then rate and minutes left",
         {{500ms, 1'000'000, 10'000'000, 100, "1.0MB / 10.0MB"},
          {500ms, 2'000'000, 10'000'000, 200, "2.0MB / 10.0MB · 2.0MB/s · 남은 시간 약 1분"}}},
        {"a window shorter than a second keeps the last rate",
         {{1000ms, 1'000'000, 200'000'000, 5, "1.0MB / 200.0MB · 1.0MB/s · 남은 시간 약 4분"},
          {999ms, 1'500'000, 200'000'000, 7, "1.5MB / 200.0MB · 1.0MB/s · 남은 시간 약 4분"},
          {1ms, 3'000'000, 200'000'000, 15, "3.0MB / 200.0MB · 2.0MB/s · 남은 시간 약 2분"}}},
        {"minutes: whole minutes left plus one",
         {{2000ms, 2'000'000, 122'000'000, 16, "2.0MB / 122.0MB · 1.0MB/s · 남은 시간 약 3분"},
          {1000ms, 3'000'000, 122'000'000, 24, "3.0MB / 122.0MB · 1.0MB/s · 남은 시간 약 2분"}}},
        {"done reaching or passing total: no rate text",
         {{1000ms, 5'000'000, 5'000'000, 1000, "5.0MB / 5.0MB"},
          {1000ms, 6'000'000, 5'000'000, 1200, "6.0MB / 5.0MB"}}},
        {"a phase change: the old rate until the next measurement, which gives 0",
         {{1000ms, 5'000'000, 10'000'000, 500, "5.0MB / 10.0MB · 5.0MB/s · 남은 시간 약 1분"},
          {300ms, 1'000'000, 20'000'000, 50, "1.0MB / 20.0MB · 5.0MB/s · 남은 시간 약 1분"},
          {700ms, 2'000'000, 20'000'000, 100, "2.0MB / 20.0MB"},
          {1000ms, 4'000'000, 20'000'000, 200, "4.0MB / 20.0MB · 2.0MB/s · 남은 시간 약 1분"}}},
        {"gigabytes",
         {{1000ms, 1'500'000'000, 3'000'000'000, 500,
           "1.5GB / 3.0GB · 1500.0MB/s · 남은 시간 약 1분"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new model for every case, so no rate or open window carries over.
        Clocked c;
        for (const auto& step : tc.steps) {
            c.bytes_after(step.wait, step.done, step.total);
            EXPECT_EQ(c.model.bar(), step.bar) << step.done << " of " << step.total;
            EXPECT_EQ(c.model.detail(), step.detail) << step.done << " of " << step.total;
        }
        // Byte counts alone change neither the status line nor the retry button.
        EXPECT_EQ(c.model.status(), "업데이트 확인 중…");
        EXPECT_FALSE(c.model.retry_shown());
    }
}

TEST(ProgressModel, StatusFileAndUnknownKinds) {
    Clocked c;
    // 3 MB of 6 MB in one second sets a bar of 500 and a rate of 3,000,000, so that a change made
    // by the events below would be noticed.
    c.bytes_after(1000ms, 3'000'000, 6'000'000);
    const std::string detail = c.model.detail();

    c.model.handle(Event::status("파일 확인 중…"));
    EXPECT_EQ(c.model.status(), "파일 확인 중…");

    // A file event and a kind outside the known ones must both pass without effect on what is
    // shown.
    for (const Event& ignored :
         {Event::file("data/맵.dat"), Event{static_cast<EventKind>(42), "?"}}) {
        EXPECT_TRUE(c.model.handle(ignored));
        EXPECT_EQ(c.model.status(), "파일 확인 중…");
        EXPECT_EQ(c.model.detail(), detail);
        EXPECT_EQ(c.model.bar(), 500);
        EXPECT_EQ(c.model.rate(), 3'000'000);
        EXPECT_FALSE(c.model.retry_shown());
        EXPECT_FALSE(c.model.finished());
    }
}

TEST(FirstChars, CountsCharactersNotBytes) {
    // A line break counts as one character and an emoji of four bytes does too. Four characters of
    // "a\n가😀b" are 1 + 1 + 3 + 4 = 9 bytes, and the cut must not fall inside one.
    const struct {
        std::string text;
        std::size_t n;
        std::string expected;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"가나다라", 3, "가나다"},
        {"a\n가😀b", 4, "a\n가😀"},
        {"😀😀", 1, "😀"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(first_chars(tc.text, tc.n), tc.expected) << tc.text;
}

TEST(ProgressModel, AFailureShowsItsFirst160CharactersAndTheRetryButton) {
    // A two-line LauncherError-like message of 302 Korean characters (3 bytes each in UTF-8).
    std::string text = "업데이트 서버에 연결할 수 없습니다.\n(";
    while (utf8_chars(text) < 300)
        text += "한";
    text += ")";
    // No character here takes more than three bytes, so over 480 bytes means over 160 characters
    // and the text must really be cut.
    ASSERT_GT(text.size(), 160u * 3);

    Clocked c;
    c.bytes_after(1000ms, 1'000'000, 4'000'000);
    c.model.handle(error_event(text));
    EXPECT_EQ(c.model.status(), "실패 — 다시 시도해 주세요");
    EXPECT_EQ(utf8_chars(c.model.detail()), 160u);
    // The match can only be at position 0, so this holds just when the detail is the beginning of
    // the text.
    EXPECT_EQ(text.rfind(c.model.detail(), 0), 0u) << "not a prefix: " << c.model.detail();
    EXPECT_NE(c.model.detail().find('\n'), std::string::npos) << "the line break is kept";
    EXPECT_TRUE(c.model.retry_shown());
    EXPECT_EQ(c.model.bar(), 250) << "the bar stays where it was";

    // A text under the limit is shown whole and replaces the earlier failure.
    c.model.handle(error_event("짧은 오류"));
    EXPECT_EQ(c.model.detail(), "짧은 오류");
}

TEST(ProgressModel, RetryResetsWhatIsShownButNotTheRateState) {
    Clocked c;
    c.bytes_after(1000ms, 2'000'000, 10'000'000);  // rate 2 MB/s, measuring window opens here
    c.model.handle(error_event("실패 1"));
    ASSERT_TRUE(c.model.retry_shown());

    // This wait counts towards the measuring window opened before the failure, as begin_attempt
    // leaves that window open.
    c.now += 200ms;
    c.model.begin_attempt();
    EXPECT_FALSE(c.model.retry_shown());
    EXPECT_EQ(c.model.status(), "업데이트 확인 중…");
    EXPECT_EQ(c.model.detail(), "");
    EXPECT_EQ(c.model.bar(), 0);
    // Only what is shown starts over; the measured rate survives into the next attempt.
    EXPECT_EQ(c.model.rate(), 2'000'000);

    // 0.5 s after the retry but only 0.7 s into the window opened before it: no measurement,
    // the old rate still shows.
    c.bytes_after(500ms, 500'000, 1'000'000);
    // 0.5 MB left at 2 MB/s is a quarter of a second: no whole minutes, plus one.
    EXPECT_EQ(c.model.detail(), "0.5MB / 1.0MB · 2.0MB/s · 남은 시간 약 1분");
    // The window opened before the retry ends now; done fell below its start: rate 0.
    c.bytes_after(300ms, 600'000, 1'000'000);
    EXPECT_EQ(c.model.rate(), 0);
    // A rate of 0 takes the time left away with it.
    EXPECT_EQ(c.model.detail(), "0.6MB / 1.0MB");

    // A second failure places the retry button again.
    c.model.handle(error_event("실패 2"));
    EXPECT_TRUE(c.model.retry_shown());
    EXPECT_EQ(c.model.status(), "실패 — 다시 시도해 주세요");
    EXPECT_EQ(c.model.detail(), "실패 2");
}

TEST(ProgressModel, PausedShowsSoWithoutRateAndTimeLeftAndMeasuresAnewOnResume) {
    Clocked c;
    EXPECT_FALSE(c.model.pause_shown()) << "nothing is fetched yet";
    // The pause button needs this status as well as bytes still to come.
    c.model.handle(Event::status("업데이트 받는 중…"));
    c.bytes_after(0ms, 0, 100'000'000);
    c.bytes_after(1000ms, 10'000'000, 100'000'000);
    EXPECT_TRUE(c.model.pause_shown());
    EXPECT_EQ(c.model.detail(), "10.0MB / 100.0MB · 10.0MB/s · 남은 시간 약 1분");

    // Pausing changes the display at once, without an event; the rate and the time left go, the
    // byte counts stay.
    c.model.set_paused(true);
    EXPECT_TRUE(c.model.paused());
    EXPECT_TRUE(c.model.pause_shown()) << "the same button resumes";
    EXPECT_EQ(c.model.status(), "일시 정지됨");
    EXPECT_EQ(c.model.detail(), "10.0MB / 100.0MB");
    // What was under way when the pause came still arrives: counted, no rate shown.
    c.bytes_after(5000ms, 10'500'000, 100'000'000);
    EXPECT_EQ(c.model.detail(), "10.5MB / 100.0MB");
    // A status that arrives during the pause must not cover the paused text.
    c.model.handle(Event::status("업데이트 받는 중…"));
    EXPECT_EQ(c.model.status(), "일시 정지됨");

    c.now += 600s;
    // Resuming drops the old rate and opens a new window at the current time and count.
    c.model.set_paused(false);
    EXPECT_EQ(c.model.status(), "업데이트 받는 중…");
    EXPECT_EQ(c.model.detail(), "10.5MB / 100.0MB") << "no rate yet: none measured since";
    // The rate from the resume on, not over the ten minutes paused.
    c.bytes_after(1000ms, 20'500'000, 100'000'000);
    // From 10.5 MB to 20.5 MB in the one second since the resume. Had the 600 s of pause been
    // counted, the rate would be close to nothing.
    EXPECT_DOUBLE_EQ(c.model.rate(), 10'000'000);

    // The status still says that files are fetched; done reaching total is what hides the button.
    c.bytes_after(1000ms, 100'000'000, 100'000'000);
    EXPECT_FALSE(c.model.pause_shown()) << "all fetched";
}

TEST(ProgressModel, TheLimitIsNamedBesideTheBytes) {
    Clocked c;
    // In bytes per second, like the rate; 0 takes the limit away again.
    c.model.set_limit(2'000'000);
    c.bytes_after(0ms, 0, 40'000'000);
    // The limit shows even before a rate has been measured.
    EXPECT_EQ(c.model.detail(), "0.0MB / 40.0MB · 제한 2.0MB/s");
    c.bytes_after(1000ms, 2'000'000, 40'000'000);
    EXPECT_EQ(c.model.detail(), "2.0MB / 40.0MB · 2.0MB/s · 남은 시간 약 1분 · 제한 2.0MB/s");
    // The detail follows a new limit without waiting for the next event, and the measured rate
    // stays. Below 1 MB/s the limit is given in KB: 500,000 becomes 500KB/s.
    c.model.set_limit(500'000);
    EXPECT_EQ(c.model.detail(), "2.0MB / 40.0MB · 2.0MB/s · 남은 시간 약 1분 · 제한 500KB/s");
    c.model.set_limit(0);
    EXPECT_EQ(c.model.detail(), "2.0MB / 40.0MB · 2.0MB/s · 남은 시간 약 1분");
}

TEST(ProgressModel, APauseButtonOnlyWhileFilesAreFetched) {
    Clocked c;
    c.model.handle(Event::status("파일 확인 중…"));
    // The same 5 of 10 bytes come again under the fetching status, so the status alone makes the
    // difference.
    c.bytes_after(0ms, 5, 10);
    EXPECT_FALSE(c.model.pause_shown()) << "files are checked, not fetched";
    // The fetching words are followed by a count and a size here, and the button must still
    // appear.
    c.model.handle(Event::status("업데이트 받는 중… (1개 · 0.0MB)"));
    c.bytes_after(0ms, 5, 10);
    EXPECT_TRUE(c.model.pause_shown());
    c.model.handle(error_event("실패"));
    EXPECT_FALSE(c.model.pause_shown());
    // A new attempt starts out checking, so the button waits for the fetching status and bytes to
    // come again.
    c.model.begin_attempt();
    EXPECT_FALSE(c.model.pause_shown());
    c.model.handle(Event::status("업데이트 받는 중… (1개 · 0.0MB)"));
    c.bytes_after(0ms, 5, 10);
    EXPECT_TRUE(c.model.pause_shown());
    // Finishing hides the button even though only 5 of 10 bytes were counted.
    c.model.handle(finish_event("ok"));
    EXPECT_FALSE(c.model.pause_shown());
}

TEST(ProgressModel, PumpStopsAtFinishAndLeavesTheRestQueued) {
    Clocked c;
    EventQueue queue;
    int handled = 0;
    // True tells the caller to go on pumping; false comes once a finish event has been handled. An
    // empty queue returns at once and does not run the callback.
    EXPECT_TRUE(c.model.pump(queue, [&] { ++handled; })) << "an empty queue";
    EXPECT_EQ(handled, 0);

    queue.put(Event::status("최신 판입니다"));
    queue.put(Event::bytes(1, 1));
    EXPECT_TRUE(c.model.pump(queue, [&] { ++handled; }));
    // The callback ran once for each of the two events.
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(c.model.status(), "최신 판입니다");
    EXPECT_FALSE(queue.take()) << "one pump handles everything that waits";

    queue.put(Event::status("게임을 시작합니다"));
    queue.put(Event::bytes(0, 10));
    // Placed in the middle, so that the two events after it show whether the pump really stops
    // here.
    queue.put(finish_event("restarted"));
    queue.put(Event::status("after"));
    queue.put(error_event("after"));
    // The callback may be left out.
    EXPECT_FALSE(c.model.pump(queue));
    EXPECT_TRUE(c.model.finished());
    EXPECT_EQ(c.model.status(), "게임을 시작합니다");
    // The last count was 0 of 10, so it is the finish event that fills the bar.
    EXPECT_EQ(c.model.bar(), 1000);
    // The error behind the finish was not handled, otherwise the retry button would show.
    EXPECT_FALSE(c.model.retry_shown());

    // What was left comes out unchanged and in order.
    auto left = queue.take();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->kind, EventKind::status);
    EXPECT_EQ(left->text, "after");
    left = queue.take();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->kind, EventKind::error);
    EXPECT_FALSE(queue.take());
}

TEST(Runner, PutsWhatWorkPostedThenFinishOrError) {
    // Not derived from std::exception, so a handler for that type does not catch it and runner has
    // to deal with anything thrown.
    struct NotAnException {};
    // A result ends in a finish event that carries its name, a throw in an error event that
    // carries the exception's text. Either way, what the work posted before comes first.
    const struct {
        const char* name;
        Work work;
        EventKind last;
        std::string text;
    } cases[] = {
        {"a result",
         [](const Options&, const Post& post) {
             post(Event::status("게임을 시작합니다"));
             return WorkResult::launched;
         },
         EventKind::finish, "launched"},
        {"restarted",
         [](const Options&, const Post& post) {
             post(Event::status("런처를 새 판으로 바꾸는 중…"));
             return WorkResult::restarted;
         },
         EventKind::finish, "restarted"},
        {"a LauncherError: its message",
         [](const Options&, const Post& post) -> WorkResult {
             post(Event::status("파일 확인 중…"));
             // The lambda never returns a value, so its result type is written out; without it the
             // type would be void and would not fit Work.
             throw LauncherError("디스크 공간이 부족합니다\n(원인)");
         },
         EventKind::error, "디스크 공간이 부족합니다\n(원인)"},
        {"an ordinary failure: its own text",
         [](const Options&, const Post& post) -> WorkResult {
             post(Event::status("파일 확인 중…"));
             throw std::runtime_error("HTTP 500");
         },
         EventKind::error, "HTTP 500"},
        {"anything else thrown",
         [](const Options&, const Post& post) -> WorkResult {
             post(Event::status("파일 확인 중…"));
             throw NotAnException{};
         },
         EventKind::error, "알 수 없는 오류"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EventQueue queue;
        // Runs on this thread, so all events are in the queue when it returns and none has to be
        // waited for.
        runner(tc.work, Options{}, queue);
        const auto first = queue.take();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, EventKind::status);
        const auto last = queue.take();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->kind, tc.last);
        EXPECT_EQ(last->text, tc.text);
        // Exactly one closing event follows what the work posted.
        EXPECT_FALSE(queue.take());
    }
}

TEST(Runner, RunsTheRealLaunchSequence) {
    testing::TempDir client;
    Options args;
    args.client_dir = client.path().string();
    // With both switches set, the real sequence neither updates nor starts a game, so an empty
    // client folder is enough.
    args.no_update = true;
    args.no_launch = true;
    EventQueue queue;
    runner(work, args, queue);
    const auto status = queue.take();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "업데이트를 건너뜁니다(개발용)");
    const auto finish = queue.take();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->kind, EventKind::finish);
    // Nothing was launched or restarted, so the result is the plain "ok".
    EXPECT_EQ(finish->text, "ok");
}

TEST(EventQueue, TakesInOrderWhatManyThreadsPut) {
    // The byte fields are borrowed as labels: total holds the number of the thread, done its
    // running count from 0 to 1999.
    constexpr int THREADS = 4, EACH = 2000;
    EventQueue queue;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([&queue, t] {
            for (int i = 0; i < EACH; ++i)
                queue.put(Event::bytes(i, t));
        });
    // The UI side takes while they put.
    std::vector<std::int64_t> next(THREADS, 0);
    int taken = 0;
    while (taken < THREADS * EACH) {
        if (auto e = queue.take()) {
            ASSERT_EQ(e->done, next[e->total]) << "out of order for thread " << e->total;
            ++next[e->total];
            ++taken;
        } else {
            // take does not wait on an empty queue, so the loop gives the posting threads a turn
            // and tries again.
            std::this_thread::yield();
        }
    }
    for (auto& p : posters)
        p.join();
    // All 8000 events were taken and every thread has ended, so anything still here would be a
    // duplicate.
    EXPECT_FALSE(queue.take());
}

TEST(WindowFont, FallsBackToAnInstalledKoreanFamily) {
    // The order of preference decides, not the order of the installed list: NanumGothic beats
    // NanumBarunGothic although it comes later. Letter case does not matter and the installed
    // spelling is returned, as with "noto sans cjk kr". With no match, or nothing installed, the
    // answer is still Malgun Gothic.
    const struct {
        std::vector<std::string> installed;
        std::string chosen;
    } cases[] = {
        {{"DejaVu Sans", "Malgun Gothic", "NanumGothic"}, "Malgun Gothic"},
        {{"DejaVu Sans", "NanumBarunGothic", "NanumGothic"}, "NanumGothic"},
        {{"DejaVu Sans", "NanumBarunGothic"}, "NanumBarunGothic"},
        {{"noto sans cjk kr"}, "noto sans cjk kr"},
        {{"맑은 고딕", "NanumGothic"}, "맑은 고딕"},
        {{"DejaVu Sans", "Liberation Sans"}, "Malgun Gothic"},
        {{}, "Malgun Gothic"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(window_font_family(tc.installed), tc.chosen);
}

TEST(WindowFont, AmongHangulFamiliesTakesAListedOneWhenNoneIsPreferred) {
    // These families can all show Hangul, so when none is a preferred one the first in the list
    // will do: Batang, not Malgun Gothic. Only an empty list falls back to that name.
    const struct {
        std::vector<std::string> hangul;
        std::string chosen;
    } cases[] = {
        {{"NanumGothic", "Malgun Gothic"}, "Malgun Gothic"},
        {{"NanumSquare", "NanumGothic"}, "NanumGothic"},
        {{"Batang", "Gungsuh"}, "Batang"},
        {{}, "Malgun Gothic"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(hangul_font_family(tc.hangul), tc.chosen);
}

}  // namespace
}  // namespace vesk
