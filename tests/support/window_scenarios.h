// The progress window's tests that read the same on Linux (Tk) and on Windows (Win32 under
// Wine): a fixture that starts the launcher's window on an Xvfb of the suite's own, reads its
// test log and clicks its buttons, and the scenarios both systems go through. Each system's
// fixture says how its launcher is started (launch, install_game) and where pictures go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/window_testing.h"

namespace vesk::testing {

// Sanitizer builds and Wine run several times slower; these bound waits, they are not
// expectations.
inline constexpr std::chrono::milliseconds LONG_WAIT = std::chrono::seconds(90);

// The child's exit code once it has ended by itself, or nothing after the time-out.
std::optional<int> exit_within(ChildProcess& child, std::chrono::milliseconds timeout);

class WindowTest : public ::testing::Test {
  protected:
    explicit WindowTest(const std::string& root_prefix) : root(root_prefix) {}

    // One Xvfb for the tests of a suite.
    static void SetUpTestSuite() { xvfb_ = std::make_unique<Xvfb>(); }
    static void TearDownTestSuite() { xvfb_.reset(); }
    void SetUp() override;

    // The launcher's window on the suite's display with `args` after --client-dir, its test log
    // at `log`, the game's record at `record`; its output into launcher.out.
    virtual std::unique_ptr<ChildProcess> launch(std::vector<std::string> args) = 0;
    // The test game client as the client folder's dorvan.exe.
    virtual void install_game() = 0;
    // Where screenshot() keeps its pictures, for people to look at.
    virtual std::filesystem::path artifacts() const = 0;

    TempDir root;
    std::filesystem::path client = root / "client folder";
    std::filesystem::path log = root / "window.log";
    std::filesystem::path record = root / "game.json";
    WindowLog window_log{log};
    // More of the launcher's environment, for launch() to add.
    std::map<std::string, std::optional<std::string>> launch_env;

    std::string launcher_output() const { return read_text(root / "launcher.out"); }
    std::vector<std::string> logged(const std::string& prefix) const {
        return window_log.logged(prefix);
    }
    std::size_t count_logged(const std::string& prefix) const { return window_log.count(prefix); }
    bool wait_logged(const std::string& prefix, std::size_t count = 1,
                     std::chrono::milliseconds timeout = LONG_WAIT) const {
        return window_log.wait(prefix, count, timeout);
    }
    Box button(const std::string& name) const { return window_log.button(name); }

    ProcessResult x_tool(std::vector<std::string> argv) const {
        return xvfb_->tool(std::move(argv));
    }
    std::string window_info() const { return xvfb_->window_info("Vesk"); }
    void click_button(const std::string& name) const;
    // A picture of the window as it is now, under artifacts().
    void screenshot(const std::string& name) const;

    // The scenarios (each a whole test).

    // A failure on the one base shows the retry button; a retry reaches the server again and
    // the second failure places the button where the first did. `at_the_first_failure` checks
    // more of the window as the first failure shows it, `before_closing` as the second does.
    void retry_after_a_failure(const std::function<void()>& at_the_first_failure,
                               const std::function<void(ChildProcess&)>& before_closing);
    // Closing the window during a slow download ends the launcher within seconds.
    void closing_during_a_download();
    // The longest failure texts the launcher writes: a download that fails names the file and
    // the cause. All of the first 160 characters show, wrapped to the bar's width in a window
    // grown for them; a retry gives the window its usual height again. The first failure's
    // picture goes to `picture`.
    void long_failures_show_whole(const std::string& picture);
    // An update's failure offers "로그 보기" left of the repair button; the run's log in the
    // client folder holds the failure as shown. `with_the_button` runs while the failure waits (the
    // system's own check of what the button does).
    void a_failure_offers_the_log(const std::function<void()>& with_the_button);
    // An installed client with a file changed in place (size and time put back), then a failure:
    // the failure state's repair button starts an attempt that checks every file and fetches the
    // changed one alone, and the game starts. The failure state's picture goes to `picture`.
    void repair_from_the_failure_state(const std::string& picture);

    // The pause button while the files come (held to a limit so that they come slowly): paused
    // for longer than the launcher's HTTP time-out (shortened for the test), the status says so
    // and no rate shows; resumed, the download goes on and ends, no byte fetched twice. The
    // paused window's picture goes to `picture`.
    void pause_and_resume(const std::string& picture);

    static inline std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace vesk::testing
