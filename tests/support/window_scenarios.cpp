/*
 * Drives a real launcher process from outside: it serves documents or failures over HTTP, waits
 * for lines in the window's test log, clicks at the places that log gives, and then checks the
 * exit code and the files left behind. The log is the only view of the window's state, so each
 * scenario waits for a line before it reads a button's box or clicks. Counts run over the whole
 * log, so a second occurrence is awaited by asking for two. The server is declared before the
 * launcher and so is destroyed after it.
 */
#include "tests/support/window_scenarios.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "tests/support/test_http_server.h"
#include "window/progress_model.h"

namespace vesk::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<int> exit_within(ChildProcess& child, std::chrono::milliseconds timeout) {
    // wait() is reached only once the child has ended, so it does not block beyond the time-out.
    // On a time-out the child is left running and the caller decides.
    if (!eventually([&] { return !child.running(); }, timeout)) return std::nullopt;
    return child.wait();
}

void WindowTest::SetUp() {
    // Checked first, so that a machine without Xvfb skips the test, while an Xvfb that is
    // installed but does not start fails it.
    if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    fs::create_directories(client);
}

void WindowTest::click_button(const std::string& name) const {
    const std::string info = window_info();
    const Box b = button(name);
    // An ASSERT leaves only this function: the scenario goes on without the click and fails at its
    // next wait.
    ASSERT_GT(b.w, 0) << "no " << name << " button in the log";
    // The log gives boxes relative to the window, the X server wants screen positions, and the
    // click goes to the middle. With the window at 100 and a button at 300 that is 80 wide, x is
    // 100 + 300 + 40 = 440.
    xvfb_->click(info_number(info, "Absolute upper-left X:") + b.x + b.w / 2,
                 info_number(info, "Absolute upper-left Y:") + b.y + b.h / 2);
}

void WindowTest::screenshot(const std::string& name) const {
    xvfb_->screenshot("Vesk", artifacts() / name);
}

void WindowTest::retry_after_a_failure(const std::function<void()>& at_the_first_failure,
                                       const std::function<void(ChildProcess&)>& before_closing) {
    install_game();
    TestHttpServer server;
    server.answer_status("/version.json", 500);
    server.answer_status("/manifest.json", 500);
    auto launcher = launch({"--base", server.base()});

    // Two passes over the one base, 2 seconds apart, then the failure.
    ASSERT_TRUE(wait_logged("retry shown")) << launcher_output();
    EXPECT_EQ(logged("status ").back(), "실패 — 다시 시도해 주세요");
    // rfind with position 0 tests for a prefix. The log writes a line break as a backslash and an
    // n, hence the doubled backslash.
    EXPECT_EQ(logged("detail ").back().rfind("업데이트 서버에 연결할 수 없습니다.\\n(", 0), 0u)
        << logged("detail ").back();
    if (at_the_first_failure) at_the_first_failure();
    // Taken before the click, as the mark that the retry's requests must pass. That it is above
    // zero shows the first failure came from the server's answers.
    const std::size_t first_attempt = server.requests().size();
    EXPECT_GT(first_attempt, 0u);
    // Where the first failure placed the button (the row moves up as the retry empties the
    // detail line, and the hidden button's last place is that one).
    const Box before = button("retry");

    click_button("retry");
    ASSERT_TRUE(wait_logged("retry hidden")) << "the retry button was not hidden";
    EXPECT_TRUE(eventually([&] { return server.requests().size() > first_attempt; }, 30s))
        << "no new request after retry";
    // One from the start and one from the retry; a third would mean that a single click began more
    // than one attempt.
    EXPECT_EQ(count_logged("status 업데이트 확인 중…"), 2u);

    // The second failure places the button again, in the same place.
    ASSERT_TRUE(wait_logged("retry shown", 2)) << launcher_output();
    const Box after = button("retry");
    EXPECT_EQ(std::tie(after.x, after.y, after.w, after.h),
              std::tie(before.x, before.y, before.w, before.h));
    if (before_closing) before_closing(*launcher);

    click_button("close");
    const auto code = exit_within(*launcher, 30s);
    ASSERT_TRUE(code) << "the close button did not end the launcher\n" << read_text(log);
    EXPECT_EQ(*code, 0);
    // The game writes this record when it starts, so its absence shows that a failed update did
    // not lead to a launch.
    EXPECT_FALSE(fs::exists(record));
}

void WindowTest::a_failure_offers_the_log(const std::function<void()>& with_the_button) {
    // An update that its one base fails, after two passes 2 seconds apart.
    install_game();
    TestHttpServer server;
    server.answer_status("/version.json", 500);
    server.answer_status("/manifest.json", 500);
    auto launcher = launch({"--base", server.base()});
    ASSERT_TRUE(wait_logged("log shown")) << launcher_output();
    // The box is logged apart from the button's showing, so this line must be there before
    // button("log") is read.
    ASSERT_TRUE(wait_logged("log at ")) << launcher_output();
    // Left of the repair button (which stands left of the retry button), 8 pixels apart, on the
    // same row.
    const Box repair = button("repair"), shown = button("log");
    EXPECT_GT(shown.w, 0);
    // Exact, not a minimum: a log button at 200 that is 90 wide needs the repair button at 298.
    EXPECT_EQ(shown.x + shown.w + 8, repair.x);
    EXPECT_EQ(shown.y, repair.y);
    for (const char* name : {"close", "retry", "repair", "log"})
        EXPECT_GE(button(name).w, button(name).need) << name << " is narrower than its text";
    // The launcher's own log in the client folder, not the window's test log at `log`.
    const std::string text = read_text(client / ".vesk_launcher.log");
    EXPECT_NE(text.find(" 실패 업데이트 서버에 연결할 수 없습니다.\\n("), std::string::npos)
        << text;
    EXPECT_NE(text.find(" 요청 " + server.base() + "/version.json?t="), std::string::npos) << text;
    if (with_the_button) with_the_button();

    click_button("close");
    const auto code = exit_within(*launcher, 30s);
    ASSERT_TRUE(code) << "the close button did not end the launcher\n" << read_text(log);
    EXPECT_EQ(*code, 0);
}

void WindowTest::closing_during_a_download() {
    install_game();
    WindowPublication pub;
    // 10,000 bytes each 100 ms is about 100 KB/s, slow enough that the close falls within the
    // download.
    pub.server.throttle("/data/big.dat", 10'000, 100ms);  // would take over 30 seconds
    auto launcher = launch({"--base", pub.server.base()});
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& s : logged("status "))
                if (s.rfind("업데이트 받는 중…", 0) == 0) return true;
            // A launcher that has ended also stops the wait, so a crash shows at once instead of
            // after LONG_WAIT; the check that follows tells the two cases apart.
            return !launcher->running();
        },
        LONG_WAIT))
        << launcher_output();
    ASSERT_TRUE(launcher->running()) << launcher_output();

    click_button("close");
    // Shorter than the throttled download, so an exit within it shows that the launcher gave the
    // download up.
    const auto code = exit_within(*launcher, 15s);
    ASSERT_TRUE(code) << "the launcher waited for the download";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(client / "data/big.dat")) << "the download could not have ended";
    EXPECT_FALSE(fs::exists(record)) << "the game was started";
}

void WindowTest::pause_and_resume(const std::string& picture) {
    install_game();
    WindowPublication pub;
    pub.server.limit_send_buffer(16 * 1024);  // counted as sent: what the launcher took
    // 3.3 MB at 300 KB/s: about eleven seconds unpaused.
    launch_env["VESK_TEST_HTTP_TIMEOUT_MS"] = "2000";
    // The environment is filled in above because launch() reads it when it starts the process. The
    // pause below lasts at least 6 seconds, three times the 2-second HTTP time-out set there.
    auto launcher = launch({"--base", pub.server.base(), "--max-rate", "300K"});
    ASSERT_TRUE(wait_logged("pause shown")) << launcher_output();
    ASSERT_TRUE(eventually(
        [&] {
            // Waits for a measured rate with a time left, so that their later absence from the
            // detail line means something.
            for (const auto& d : logged("detail "))
                if (d.find("MB/s · 남은 시간") != std::string::npos) return true;
            return !launcher->running();
        },
        LONG_WAIT))
        << launcher_output();
    ASSERT_TRUE(launcher->running()) << launcher_output();
    EXPECT_NE(logged("detail ").back().find("제한 300KB/s"), std::string::npos)
        << logged("detail ").back();

    click_button("pause");
    ASSERT_TRUE(wait_logged("paused")) << launcher_output();
    ASSERT_TRUE(wait_logged("status 일시 정지됨")) << launcher_output();
    // The detail line without rate or time left: bytes, and the limit.
    ASSERT_TRUE(eventually(
        [&] {
            // Only the latest detail line counts, as earlier ones still hold a rate.
            const std::string d = logged("detail ").back();
            return d.find("MB/s · 남은") == std::string::npos;
        },
        LONG_WAIT));
    screenshot(picture);

    // Twice the HTTP time-out: what was under way when the pause came has arrived by then,
    // and nothing more comes while paused.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::int64_t paused_at = pub.server.body_bytes_sent();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Equal, not merely close: a connection still being read during the pause would raise the
    // count.
    EXPECT_EQ(pub.server.body_bytes_sent(), paused_at) << "bytes were taken while paused";
    // Without this, a download already finished would pass the check above with no pause at all.
    EXPECT_LT(paused_at, pub.total()) << "all had come before the pause";
    EXPECT_TRUE(launcher->running()) << launcher_output();
    EXPECT_EQ(count_logged("retry shown"), 0u) << "the pause ended in a failure";

    click_button("pause");  // now "계속"
    ASSERT_TRUE(wait_logged("resumed")) << launcher_output();
    const auto code = exit_within(*launcher, LONG_WAIT);
    ASSERT_TRUE(code) << launcher_output();
    EXPECT_EQ(*code, 0) << launcher_output();
    EXPECT_EQ(count_logged("retry shown"), 0u) << launcher_output();
    for (const auto& [path, body] : pub.files)
        EXPECT_EQ(read_text(client / path), body) << path;
    // Files and documents each sent once add up to this sum; a transfer begun again from its start
    // after the pause would exceed it.
    EXPECT_EQ(pub.server.body_bytes_sent(), pub.total() + pub.documents()) << "bytes fetched twice";
}

void WindowTest::long_failures_show_whole(const std::string& picture) {
    TestHttpServer server;
    RefusingPort refused;
    const std::string korean = long_korean_path();
    // The second base refuses connections, so neither base can deliver the file that the manifest
    // names.
    publish_missing_file(server, "7", korean);
    auto launcher = launch({"--base", server.base(), "--base", refused.base()});

    // Three attempts over both bases, 2, 4 and 6 seconds apart, then the failure.
    ASSERT_TRUE(wait_logged("retry shown")) << launcher_output();
    // The name alone fills the 160 characters, so the cause is cut off here; the shorter name
    // below is what brings it into view.
    EXPECT_EQ(logged("detail ").back(), first_chars(korean, FAILURE_DETAIL_CHARS));
    expect_detail_shown_whole(window_log);
    EXPECT_GT(window_log.settled("window ").at(1), 170) << "the window did not grow";
    screenshot(picture);

    // The next attempt fails on a shorter name: the whole text, its cause in English included.
    const std::string short_path = "데이터/배경 음악/마을 테마.ogg";
    // Published before the click, so that the retry finds version 8 and its shorter name.
    publish_missing_file(server, "8", short_path);
    click_button("retry");
    ASSERT_TRUE(wait_logged("retry hidden")) << "the retry button was not hidden";
    EXPECT_TRUE(eventually(
        [&] {
            // Width and height. This has to be seen before the second failure, which makes the
            // window taller than 170 again.
            return window_log.settled("window ") == std::vector<int>{470, 170};
        },
        30s))
        << "the window kept its failure height";
    ASSERT_TRUE(wait_logged("retry shown", 2)) << launcher_output();
    const std::string detail = logged("detail ").back();
    EXPECT_EQ(detail.rfind(short_path + " 받기 실패\\n(", 0), 0u) << detail;
    // The port number can only come from the refused connection, so it shows that the cause itself
    // reached the text.
    EXPECT_NE(detail.find(std::to_string(refused.port())), std::string::npos) << detail;
    // All of it, or (a long cause) its first 160 characters.
    const std::size_t shown = logged_chars(detail);
    EXPECT_LE(shown, FAILURE_DETAIL_CHARS) << detail;
    // A closing bracket means the whole cause is there; otherwise the text must have exactly the
    // full 160 characters, not fewer.
    EXPECT_TRUE(detail.back() == ')' || shown == FAILURE_DETAIL_CHARS)
        << "the text was cut short: " << detail;
    expect_detail_shown_whole(window_log);
    EXPECT_GT(window_log.settled("window ").at(1), 170) << "two lines in the usual height";

    click_button("close");
    const auto code = exit_within(*launcher, 30s);
    ASSERT_TRUE(code) << "the close button did not end the launcher";
    EXPECT_EQ(*code, 0);
}

void WindowTest::repair_from_the_failure_state(const std::string& picture) {
    install_game();
    WindowPublication pub;
    {
        // A real first install, in its own scope so that this launcher is gone before the next one
        // starts.
        auto install = launch({"--base", pub.server.base()});
        const auto code = exit_within(*install, LONG_WAIT);
        ASSERT_TRUE(code) << "the install's window did not close by itself";
        ASSERT_EQ(*code, 0) << launcher_output();
    }
    ASSERT_TRUE(wait_for_file(record, 30s)) << "the game client was not started";
    // Removed so that the record awaited at the end can only come from the start after the repair.
    fs::remove(record);
    const fs::path damaged = client / "data/big.dat";
    const auto time = fs::last_write_time(damaged);
    std::string content = read_text(damaged);
    // One byte is overwritten in place, so the length stays the same; with the time put back
    // below, only reading the content can reveal the change.
    content[1'000'000] = 'X';
    write_text(damaged, content);
    fs::last_write_time(damaged, time);

    pub.server.answer_status("/version.json", 500);
    pub.server.answer_status("/manifest.json", 500);
    auto launcher = launch({"--base", pub.server.base()});
    ASSERT_TRUE(wait_logged("retry shown")) << launcher_output();
    ASSERT_TRUE(wait_logged("repair at ")) << "no repair button with the retry button";
    const Box repair = button("repair"), retry = button("retry");
    ASSERT_GT(repair.w, 0) << "no repair button beside the retry button";
    EXPECT_EQ(repair.y, retry.y);
    EXPECT_LT(repair.x + repair.w, retry.x) << "the repair button stands left of the retry button";
    screenshot(picture);

    pub.server.answer_status("/version.json", 500, 0);
    pub.server.answer_status("/manifest.json", 500, 0);
    // The failed attempt's requests are dropped before the click, so the list checked below holds
    // the repair's alone.
    pub.server.clear_requests();
    click_button("repair");
    const auto code = exit_within(*launcher, LONG_WAIT);
    ASSERT_TRUE(code) << "the window did not close by itself after the repair";
    EXPECT_EQ(*code, 0) << launcher_output();

    const auto statuses = logged("status ");
    for (const char* expected : {"파일 검사 중…", "검사 완료: 다시 받을 파일 1개"})
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), expected), statuses.end())
            << expected;
    EXPECT_EQ(statuses.back(), "게임을 시작합니다");
    // Of the listed files, only the changed one travelled.
    for (const auto& r : pub.server.requests())
        EXPECT_TRUE(r.path == "/version.json" || r.path.rfind("/manifest.json", 0) == 0 ||
                    r.path == "/data/big.dat")
            << r.path;
    // The loop above would also pass on an empty list, so the changed file's own request is asked
    // for.
    EXPECT_EQ(pub.server.requests_for("/data/big.dat").empty(), false);
    EXPECT_EQ(read_text(damaged), pub.files.at("data/big.dat"));
    EXPECT_TRUE(wait_for_file(record, 30s)) << "the game client was not started";
}

}  // namespace vesk::testing
