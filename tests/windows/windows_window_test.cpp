// The Windows window for real: VeskLauncher.exe without --headless under Wine, on an X server of
// the test's own (Xvfb), clicked through XTEST, against servers on loopback.
//
// What the window shows is read from its test log (VESK_TEST_WINDOW_LOG, see window/window.h);
// its title, size, size hints and icon from the X server, where Wine shows the inside of a
// window as an X window of its own (the frame is left to a window manager, and there is none).
// The test prefix draws "Malgun Gothic" with NanumGothic (tests/windows/services.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "launch/client_settings.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "tests/support/window_scenarios.h"
#include "tests/support/window_testing.h"
#include "tests/windows/wine.h"
#include "window/progress_model.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Box;
using testing::ChildProcess;
using testing::eventually;
using testing::ProcessOptions;
using testing::TempDir;
using testing::win_path;

using testing::exit_within;
using testing::LONG_WAIT;

class WineWindow : public testing::WindowTest {
  protected:
    WineWindow() : WindowTest("vesk win window ") {}

    void SetUp() override {
        WindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(fs::exists(testing::kLauncherExe)) << testing::kLauncherExe << " is missing";
        end_a_desktop_without_a_display();
    }

    // Wine's desktop process draws every window of the prefix on the display it was started
    // with. One that a program of the window subsystem started without a display (a test run
    // headless) would leave this test's window nowhere until it ends by itself: the prefix's
    // programs are ended then, and the launcher's start brings a desktop up on this display.
    static void end_a_desktop_without_a_display() {
        bool without = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream cmdline(entry.path() / "cmdline"), environ(entry.path() / "environ");
            std::string command, environment;
            std::getline(cmdline, command, '\0');
            if (command.find("explorer.exe") == std::string::npos) continue;
            std::getline(environ, environment, '\1');  // the whole block, NUL-separated
            const std::string prefix = "WINEPREFIX=" + testing::kWinePrefix.string();
            std::istringstream vars(environment);
            bool ours = false, display = false;
            for (std::string var; std::getline(vars, var, '\0');) {
                ours = ours || var == prefix;
                display = display || var.starts_with("DISPLAY=");
            }
            without = without || (ours && !display);
        }
        if (!without) return;
        ProcessOptions o;
        o.env["WINEPREFIX"] = testing::kWinePrefix.string();
        o.timeout = 30s;
        testing::run_process({testing::find_program("wineserver")->string(), "-k"}, o);
    }

    void install_game() override { fs::copy_file(testing::kGameExe, client / "dorvan.exe"); }

    ProcessOptions wine_options() const {
        ProcessOptions o;
        o.env["WINEPREFIX"] = testing::kWinePrefix.string();
        o.env["DISPLAY"] = xvfb_->display();
        o.cwd = root.path();
        return o;
    }

    std::unique_ptr<ChildProcess> launch(std::vector<std::string> args) override {
        args.insert(args.begin(), {VESK_WINE_RUN, testing::kLauncherExe.string(), "--client-dir",
                                   win_path(client)});
        ProcessOptions o = wine_options();
        o.env["VESK_TEST_WINDOW_LOG"] = win_path(log);
        o.env["VESK_FAKE_GAME_RECORD"] = win_path(record);
        for (const auto& [name, value] : launch_env)
            o.env[name] = value;
        return std::make_unique<ChildProcess>(args, o, root / "launcher.out");
    }

    fs::path artifacts() const override { return testing::kWindowsBuild / "artifacts"; }

    // Until a detail line holds `part`, or the launcher has ended.
    bool wait_detail(const std::string& part, ChildProcess& launcher) {
        return eventually(
            [&] {
                for (const auto& d : logged("detail "))
                    if (d.find(part) != std::string::npos) return true;
                return !launcher.running();
            },
            LONG_WAIT);
    }

    // The buttons stand at the row's right end within the margin, the retry button (when
    // shown) `gap` pixels left of the close button.
    void expect_buttons_in_place(int width, int margin, int gap) {
        const Box close = window_log.button("close"), retry = window_log.button("retry");
        EXPECT_EQ(close.x + close.w, width - margin);
        EXPECT_EQ(retry.x + retry.w + gap, close.x);
        EXPECT_EQ(retry.y, close.y);
        EXPECT_EQ(retry.h, close.h);
    }
};

TEST_F(WineWindow, ShowsADownloadThenClosesByItselfOnceTheGameRuns) {
    install_game();
    testing::WindowPublication pub;
    pub.server.throttle("/data/big.dat", 40'000, 50ms);  // about 4 seconds
    auto launcher = launch({"--base", pub.server.base()});

    ASSERT_TRUE(wait_detail("MB/s · 남은 시간 약 ", *launcher)) << launcher_output();
    screenshot("window-windows.png");
    // Title, size, fixed size, and centred: the whole frame (from the log) on the monitor's work
    // area as Wine reports it to the program, with the inside (the X window) within the frame.
    // (Which monitor Wine reports depends on the display its desktop process first met, not
    // always the test's Xvfb: the work area is taken from the program's own view.)
    const std::string info = window_info();
    EXPECT_NE(info.find("\"Vesk\""), std::string::npos) << info;
    EXPECT_NE(info.find("-geometry 470x170+"), std::string::npos) << info;
    const std::string hints = xvfb_->tool({"xprop", "-name", "Vesk", "WM_NORMAL_HINTS"}).out;
    EXPECT_NE(hints.find("program specified minimum size: 470 by 170"), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified maximum size: 470 by 170"), std::string::npos) << hints;
    const auto frame = window_log.settled("frame at ");
    const auto area = window_log.settled("work area ");
    ASSERT_EQ(frame.size(), 4u);
    ASSERT_EQ(area.size(), 4u);
    EXPECT_NEAR(frame[0], area[0] + (area[2] - frame[2]) / 2, 1);
    EXPECT_NEAR(frame[1], area[1] + (area[3] - frame[3]) / 2, 1);
    const int inside_x = testing::info_number(info, "Absolute upper-left X:");
    const int inside_y = testing::info_number(info, "Absolute upper-left Y:");
    EXPECT_GE(inside_x, frame[0]);
    EXPECT_GE(inside_y, frame[1]);
    EXPECT_LE(inside_x + 470, frame[0] + frame[2]);
    EXPECT_LE(inside_y + 170, frame[1] + frame[3]);
    // The executable's own icon, as Wine hands it to X: 32 and 16 pixels, with the mark's white.
    const std::string icon =
        xvfb_->tool({"xprop", "-name", "Vesk", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"}).out;
    EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = 32, 32, ", 0), 0u) << icon.substr(0, 200);
    EXPECT_NE(icon.find(" 16, 16, "), std::string::npos) << "no small icon";
    EXPECT_NE(icon.find(" 4294967295,"), std::string::npos) << "no opaque white of the mark";

    const auto code = exit_within(*launcher, LONG_WAIT);
    ASSERT_TRUE(code) << "the window did not close by itself";
    EXPECT_EQ(*code, 0) << launcher_output();
    EXPECT_EQ(logged("font "), std::vector<std::string>{"Malgun Gothic"})
        << "the prefix substitutes Malgun Gothic (tests/windows/services.sh)";
    EXPECT_EQ(logged("status "), (std::vector<std::string>{
                                     "업데이트 확인 중…", "파일 확인 중…", pub.downloading_status(),
                                     "업데이트 완료 (3개)", "게임을 시작합니다"}));
    for (const auto& [path, body] : pub.files)
        EXPECT_TRUE(testing::read_text(client / path) == body) << path;
    ASSERT_TRUE(testing::wait_for_file(record, 30s)) << "the game client was not started";
    const auto game = nlohmann::json::parse(testing::read_text(record));
    EXPECT_TRUE(game["token_ok"].get<bool>()) << game.dump();
}

TEST_F(WineWindow, AFailureShowsRetryAndARetryReachesTheServerAgain) {
    retry_after_a_failure([&] { expect_buttons_in_place(470, 16, 8); },
                          [](ChildProcess& launcher) {
                              std::this_thread::sleep_for(500ms);
                              EXPECT_TRUE(launcher.running())
                                  << "a failure must not close the window";
                          });
}

// The button is not pressed here: what Explorer does with "/select," is Windows' own, and
// Wine's stand-in for it is another program.
TEST_F(WineWindow, AFailureOffersTheLog) {
    a_failure_offers_the_log([&] { screenshot("window-windows-log.png"); });
}

TEST_F(WineWindow, ClosingDuringADownloadEndsTheLauncherPromptly) {
    closing_during_a_download();
}

// A logoff or a shutdown during a download (WM_QUERYENDSESSION, then WM_ENDSESSION, as Windows
// sends them, from a small program that finds the window): the window lets the session end and
// the launcher ends before answering, the download's piece kept for the next run, the old copy
// of the file whole and untouched, the game not started.
TEST_F(WineWindow, TheSessionEndingDuringADownloadEndsTheLauncherKeepingItsPieces) {
    install_game();
    const std::string old_copy(100'000, 'o');
    fs::create_directories(client / "data");
    testing::write_text(client / "data/big.dat", old_copy);
    testing::WindowPublication pub;
    pub.server.throttle("/data/big.dat", 10'000, 100ms);  // would take over 30 seconds
    auto launcher = launch({"--base", pub.server.base()});
    // Until some of big.dat has reached its piece.
    const auto piece = [&]() -> std::optional<fs::path> {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(client / "data", ec))
            if (e.path().filename().string().rfind("big.dat.", 0) == 0 &&
                e.path().extension() == ".veskdl" && fs::file_size(e.path(), ec) > 0)
                return e.path();
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return piece().has_value() || !launcher->running(); }, LONG_WAIT))
        << launcher_output();
    ASSERT_TRUE(launcher->running()) << launcher_output();
    const fs::path kept = *piece();

    const auto sent = testing::run_process(
        {VESK_WINE_RUN, (testing::kWindowsBuild / "tests" / "vesk-end-session.exe").string(),
         "logoff"},
        wine_options());
    EXPECT_NE(sent.out.find("query TRUE"), std::string::npos) << sent.out << sent.err;
    const auto code = exit_within(*launcher, 15s);
    ASSERT_TRUE(code) << "the launcher went on after the session ended";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(logged("session may end").size(), 1u);
    EXPECT_EQ(logged("session ends").size(), 1u);
    EXPECT_TRUE(fs::exists(kept)) << "the piece was not kept";
    EXPECT_GT(fs::file_size(kept), 0u);
    EXPECT_EQ(testing::read_text(client / "data/big.dat"), old_copy)
        << "the file was replaced before its download could have ended";
    EXPECT_FALSE(fs::exists(record)) << "the game was started";
}

TEST_F(WineWindow, PausedForLongerThanTheTimeOutThenResumedFetchesNothingTwice) {
    pause_and_resume("window-windows-paused.png");
}

// The limit from the window's system menu, by the keyboard as a player may choose it: the menu
// (Alt+Space), up from its first item to its last ("받는 속도 제한"), into its choices, down
// to the fourth (2.0MB/s).
TEST_F(WineWindow, TheLimitIsChosenOnTheSystemMenuAndRememberedForTheFolder) {
    install_game();
    testing::WindowPublication pub;
    pub.server.throttle("/data/big.dat", 10'000, 100ms);  // long enough to choose the limit
    auto launcher = launch({"--base", pub.server.base()});
    ASSERT_TRUE(wait_logged("pause shown")) << launcher_output();
    // The keys go to the window under the pointer: a click on its status line, which does
    // nothing else.
    const std::string info = window_info();
    xvfb_->click(testing::info_number(info, "Absolute upper-left X:") + 40,
                 testing::info_number(info, "Absolute upper-left Y:") + 20);
    xvfb_->key("Alt_L+space");
    xvfb_->key("Up");
    xvfb_->key("Right");
    ASSERT_TRUE(wait_logged("limit menu shown")) << launcher_output();
    for (const char* key : {"Down", "Down", "Down"})
        xvfb_->key(key);
    xvfb_->screenshot_window("root", artifacts() / "window-windows-limit.png");
    xvfb_->key("Return");
    ASSERT_TRUE(wait_logged("limit set 2000000")) << launcher_output();
    EXPECT_EQ(testing::read_text(client / SETTINGS_NAME), "{\"max_rate\":2000000}\n");
    ASSERT_TRUE(eventually(
        [&] {
            const auto d = logged("detail ");
            return !d.empty() && d.back().find("제한 2.0MB/s") != std::string::npos;
        },
        LONG_WAIT));
    click_button("close");
    ASSERT_TRUE(exit_within(*launcher, 30s));
}

// The longest failure texts the launcher writes (see testing::WindowTest): all of the first 160
// characters show, in a window grown for them and shrunk back on retry.
TEST_F(WineWindow, TheFailureStatesRepairButtonChecksEveryFileAndFetchesTheChangedOne) {
    repair_from_the_failure_state("window-windows-repair.png");
}

TEST_F(WineWindow, LongFailuresShowWholeInAWindowGrownForThem) {
    long_failures_show_whole("window-windows-long-failure.png");
}

// The system's DPI as Wine takes it (its LogPixels setting) for the programs started next; the
// setting is removed again when the test ends (the test prefix has none of its own).
class WineDpi {
  public:
    WineDpi(int dpi, ProcessOptions options) : options_(std::move(options)) {
        const auto r = reg(
            {"add", KEY, "/v", "LogPixels", "/t", "REG_DWORD", "/d", std::to_string(dpi), "/f"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ~WineDpi() { reg({"delete", KEY, "/v", "LogPixels", "/f"}); }
    WineDpi(const WineDpi&) = delete;
    WineDpi& operator=(const WineDpi&) = delete;

  private:
    static constexpr const char* KEY = "HKCU\\Control Panel\\Desktop";
    testing::ProcessResult reg(std::vector<std::string> args) {
        args.insert(args.begin(), {VESK_WINE_RUN, "reg"});
        return testing::run_process(args, options_);
    }
    ProcessOptions options_;
};

TEST_F(WineWindow, TheLayoutScalesWithTheDpi) {
    WineDpi dpi(144, wine_options());
    // No dorvan.exe: the sequence fails at once, and the window stays.
    auto launcher = launch({"--no-update"});
    ASSERT_TRUE(wait_logged("retry shown")) << launcher_output();

    // 470 x 170 at 96 DPI is 705 x 255 at 144 DPI; margins, gaps and buttons grow alike.
    const std::string info = window_info();
    EXPECT_NE(info.find("-geometry 705x255+"), std::string::npos) << info;
    expect_buttons_in_place(705, 24, 12);
    EXPECT_EQ(window_log.button("close").h, 42);
    testing::expect_detail_shown_whole(window_log, 1.5);
    screenshot("window-windows-144dpi.png");

    click_button("close");
    const auto code = exit_within(*launcher, 30s);
    ASSERT_TRUE(code) << "the close button did not end the launcher";
    EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace vesk
