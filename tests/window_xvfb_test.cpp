// The progress window for real: the packaged launcher without --headless on an X server of the
// test's own (Xvfb), clicked through the XTEST extension; and the launcher on a machine where
// no window can be made.
//
// What the window shows is read from its test log (VESK_TEST_WINDOW_LOG, see window/window.h);
// where it stands, its title, size hints and icon from the X server (xwininfo, xprop).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "launch/client_settings.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "tests/support/window_scenarios.h"
#include "tests/support/window_testing.h"
#include "window/progress_model.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Box;
using testing::ChildProcess;
using testing::eventually;
using testing::find_program;
using testing::ProcessOptions;
using testing::split_lines;
using testing::TempDir;

using testing::exit_within;
using testing::LONG_WAIT;

// Gives the shared window tests their parts for this platform: how the game is put in place, how
// the launcher is started and where pictures go. Scenarios such as pause_and_resume() live in the
// base class and reach the launcher through these overrides.
class WindowXvfb : public testing::WindowTest {
  protected:
    WindowXvfb() : WindowTest("vesk window ") {}

    // A test that leaves this call out gets a launcher that fails for want of dorvan.exe, which is
    // how the failure window is brought up.
    void install_game() override { fs::copy_file(VESK_FAKE_GAME_EXE, client / "dorvan.exe"); }

    std::unique_ptr<ChildProcess> launch(std::vector<std::string> args) override {
        // Inserted at the front, so the caller's options follow the program and the client folder
        // in the order they were given.
        args.insert(args.begin(), {VESK_LAUNCHER_EXE, "--client-dir", client.string()});
        ProcessOptions o;
        o.env["DISPLAY"] = xvfb_->display();
        o.env["VESK_TEST_WINDOW_LOG"] = log.string();
        o.env["VESK_FAKE_GAME_RECORD"] = record.string();
        // Applied last, so a test can replace any of the variables set above. Changes to
        // launch_env after this call do not reach the launcher that is already running.
        for (const auto& [name, value] : launch_env)
            o.env[name] = value;
        return std::make_unique<ChildProcess>(args, o, root / "launcher.out");
    }

    // Lies in the build folder and not in the test's temporary root, so the pictures can be looked
    // at after the run.
    fs::path artifacts() const override { return fs::path(VESK_BUILD_DIR) / "artifacts"; }

    nlohmann::json game_record() {
        // The record is written by the game, a process of its own, so it may not be there yet when
        // the launcher has ended.
        EXPECT_TRUE(testing::wait_for_file(record, 30s)) << "the game client was not started";
        return nlohmann::json::parse(testing::read_text(record));
    }
};

using testing::WindowPublication;

TEST_F(WindowXvfb, ShowsTheSequenceThenClosesByItselfOnceTheGameRuns) {
    install_game();
    auto launcher = launch({"--no-update"});
    // The result is empty when the time runs out, so it is asserted before it is read.
    const auto code = exit_within(*launcher, LONG_WAIT);
    ASSERT_TRUE(code) << "the window did not close by itself";
    EXPECT_EQ(*code, 0) << launcher_output();

    // The whole list is compared, so an extra, missing or reordered status line fails the test.
    EXPECT_EQ(logged("status "),
              (std::vector<std::string>{"업데이트 확인 중…", "업데이트를 건너뜁니다(개발용)",
                                        "게임을 시작합니다"}));
    EXPECT_GE(count_logged("close at "), 1u) << "the window was never shown";
    const auto game = game_record();
    EXPECT_TRUE(game["token_ok"].get<bool>()) << game["problem"];
    EXPECT_EQ(game["cwd"], client.string());
}

TEST_F(WindowXvfb, AFailureWaitsInAFixedCentredWindowUntilClosed) {
    // No dorvan.exe: the sequence fails at once, and the window stays for the player.
    auto launcher = launch({"--no-update"});
    // The checks below read the finished failure state. Looking before the retry button is shown
    // could catch the window in an earlier one.
    ASSERT_TRUE(wait_logged("retry shown")) << launcher_output();

    const std::string info = window_info();
    EXPECT_NE(info.find("\"Vesk\""), std::string::npos) << info;
    // The position is that of a centred window on a screen of 1280 by 1024: (1280 - 470) / 2 = 405
    // and (1024 - 170) / 2 = 427.
    EXPECT_NE(info.find("-geometry 470x170+405+427"), std::string::npos) << info;
    const std::string hints = x_tool({"xprop", "-name", "Vesk", "WM_NORMAL_HINTS"}).out;
    // The window is fixed in size because its minimum and its maximum are the same.
    EXPECT_NE(hints.find("program specified minimum size: 470 by 170"), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified maximum size: 470 by 170"), std::string::npos) << hints;
    // X11 takes no .ico: the same art comes from vesk.png beside the packaged launcher.
    const std::string icon =
        x_tool({"xprop", "-name", "Vesk", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"}).out;
    // The property starts with the width and height of the first image, followed by its pixels.
    // Searching backwards from position 0 can match only at the start, so this is a test of the
    // prefix.
    EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = 256, 256, ", 0), 0u) << icon.substr(0, 200);
    // A pixel is one 32-bit number with alpha in the top byte, so opaque white has all bits set,
    // which is 4294967295 in decimal.
    EXPECT_NE(icon.find(" 4294967295,"), std::string::npos) << "no opaque white of the mark";

    EXPECT_EQ(logged("status ").back(), "실패 — 다시 시도해 주세요");
    EXPECT_EQ(logged("detail ").back(), "dorvan.exe 이 없습니다.");
    // The retry button stands left of the close button, 8 pixels apart, on the same row.
    const Box close = button("close"), retry = button("retry");
    // The right edge of the retry button plus the gap of 8 must be the left edge of the close
    // button.
    EXPECT_EQ(retry.x + retry.w + 8, close.x);
    EXPECT_EQ(retry.y, close.y);
    EXPECT_EQ(close.x + close.w, 470 - 16) << "the close button ends at the frame's margin";

    // The chosen font family has Hangul.
    const auto family = logged("font ");
    // Fatal because family[0] is used below.
    ASSERT_EQ(family.size(), 1u);
    const auto korean = testing::run_process(
        {find_program("fc-list").value_or("fc-list").string(), ":lang=ko", "family"});
    ASSERT_EQ(korean.exit_code, 0) << korean.err;
    std::set<std::string> hangul_families;
    for (const auto& line : split_lines(korean.out)) {
        // fc-list can print several names of one family on a line, separated by commas. A line
        // "A,B" adds both "A" and "B", so the launcher may have logged either.
        std::istringstream names(line);
        for (std::string name; std::getline(names, name, ',');)
            hangul_families.insert(name);
    }
    EXPECT_TRUE(hangul_families.count(family[0])) << family[0] << " has no Hangul";

    // That the launcher does not end cannot be waited for as an event, so it is given half a
    // second in which to do it wrongly.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(launcher->running()) << "a failure must not close the window";
    click_button("close");
    const auto code = exit_within(*launcher, 30s);
    ASSERT_TRUE(code) << "the close button did not end the launcher";
    // Closing the window by hand is a normal end, even after a failure.
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(WindowXvfb, UpdatesShowingRateAndTimeLeftThenStartsTheGame) {
    install_game();
    WindowPublication pub;
    pub.server.throttle("/data/big.dat", 40'000, 50ms);  // about 4 seconds
    auto launcher = launch({"--base", pub.server.base()});

    // Also stops waiting when the launcher has ended, so that a broken run is reported by the
    // checks below and not only after the long wait.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& d : logged("detail "))
                if (d.find("MB/s · 남은 시간 약 ") != std::string::npos) return true;
            return !launcher->running();
        },
        LONG_WAIT));
    // Taken as soon as the rate is seen, while the slowed download still keeps the window open.
    screenshot("window.png");

    const auto code = exit_within(*launcher, LONG_WAIT);
    ASSERT_TRUE(code) << "the window did not close by itself";
    EXPECT_EQ(*code, 0) << launcher_output();
    char mb[32];
    // Megabytes are decimal here, with one digit after the point: a total of 3'200'000 bytes is
    // shown as "3.2".
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(pub.total()) / 1e6);
    EXPECT_EQ(logged("status "),
              (std::vector<std::string>{"업데이트 확인 중…", "파일 확인 중…",
                                        std::string("업데이트 받는 중… (3개 · ") + mb + "MB)",
                                        "업데이트 완료 (3개)", "게임을 시작합니다"}));
    // The wait above also ends when the launcher does, so the rate is looked for once more in the
    // complete log.
    bool rate_shown = false;
    for (const auto& d : logged("detail "))
        rate_shown |= d.find("MB/s") != std::string::npos;
    EXPECT_TRUE(rate_shown) << "the detail line never showed a rate";
    for (const auto& [path, body] : pub.files)
        EXPECT_EQ(testing::read_text(client / path), body) << path;
    const auto game = game_record();
    EXPECT_TRUE(game["token_ok"].get<bool>()) << game["problem"];
}

TEST_F(WindowXvfb, PausedForLongerThanTheTimeOutThenResumedFetchesNothingTwice) {
    pause_and_resume("window-paused.png");
}

TEST_F(WindowXvfb, TheLimitIsSetInASmallDialogAndRememberedForTheFolder) {
    install_game();
    WindowPublication pub;
    // The slow download keeps the window open while the dialog is used. If it finished first, the
    // window would close by itself.
    pub.server.throttle("/data/big.dat", 10'000, 100ms);  // long enough to set the limit
    auto launcher = launch({"--base", pub.server.base()});
    ASSERT_TRUE(wait_logged("limit at ")) << launcher_output();

    // The log must have named the button's place before it can be clicked.
    click_button("limit");
    ASSERT_TRUE(wait_logged("limit dialog shown")) << launcher_output();
    // A value that is no rate is refused in the dialog, which stays.
    for (const char* key : {"5", "x", "Return"})
        xvfb_->key(key);
    // The dialog must have answered before more keys are sent, since the next ones edit the text
    // that was refused.
    ASSERT_TRUE(wait_logged("limit refused 5x")) << launcher_output();
    xvfb_->screenshot("받는 속도 제한", artifacts() / "window-limit.png");
    // The refused "5x" is still in the field: BackSpace leaves "5", and "m" makes it "5m", which
    // is accepted as 5 million bytes a second.
    for (const char* key : {"BackSpace", "m", "Return"})
        xvfb_->key(key);
    ASSERT_TRUE(wait_logged("limit set 5000000")) << launcher_output();
    ASSERT_TRUE(wait_logged("limit dialog closed")) << launcher_output();
    // The file is compared byte for byte, with its line end, so a change in how the settings are
    // written shows up here.
    EXPECT_EQ(testing::read_text(client / SETTINGS_NAME), "{\"max_rate\":5000000}\n");
    // The detail line may still be the one from before the change when the dialog closes, so the
    // latest one is watched until it names the limit. The list is checked for being empty before
    // its last entry is read.
    ASSERT_TRUE(eventually(
        [&] {
            const auto d = logged("detail ");
            return !d.empty() && d.back().find("제한 5.0MB/s") != std::string::npos;
        },
        LONG_WAIT));
    click_button("close");
    ASSERT_TRUE(exit_within(*launcher, 15s));

    // The next start keeps to it: the detail line names it from the first bytes on.
    fs::remove(log);
    pub.server.throttle("/data/big.dat", 10'000, 100ms);
    auto next = launch({"--base", pub.server.base()});
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& d : logged("detail "))
                if (d.find("제한 5.0MB/s") != std::string::npos) return true;
            return !next->running();
        },
        LONG_WAIT))
        << launcher_output();
    click_button("close");
    ASSERT_TRUE(exit_within(*next, 15s));
}

TEST_F(WindowXvfb, ClosingDuringADownloadEndsTheLauncherAtOnce) {
    closing_during_a_download();
}

TEST_F(WindowXvfb, RetryAfterAFailureStartsANewAttempt) {
    retry_after_a_failure({}, {});
}

// The longest failure texts the launcher writes (testing::WindowTest::long_failures_show_whole).
TEST_F(WindowXvfb, TheFailureStatesRepairButtonChecksEveryFileAndFetchesTheChangedOne) {
    repair_from_the_failure_state("window-repair.png");
}

TEST_F(WindowXvfb, LongFailuresShowWholeInAWindowGrownForThem) {
    long_failures_show_whole("window-long-failure.png");
}

// "로그 보기" opens the log's folder: xdg-open (a stand-in first on PATH, which records what it
// was given) with the client folder as its one argument.
TEST_F(WindowXvfb, AFailureOffersTheLogAndItsButtonOpensTheFolder) {
    const fs::path bin = root / "bin", args = root / "xdg-open.args";
    fs::create_directories(bin);
    testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + args.string() +
                                              ".part\" && mv \"" + args.string() + ".part\" \"" +
                                              args.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    const char* path = std::getenv("PATH");
    launch_env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    // The steps run as a callback inside the shared scenario. A fatal assertion in it leaves just
    // the callback, not the scenario around it.
    a_failure_offers_the_log([&] {
        click_button("log");
        ASSERT_TRUE(wait_logged("show log ")) << testing::read_text(log);
        EXPECT_EQ(logged("show log ").back(), (client / ".vesk_launcher.log").string());
        ASSERT_TRUE(testing::wait_for_file(args, 30s)) << testing::read_text(log);
        EXPECT_EQ(testing::read_text(args), client.string() + "\n");
    });
}

// Without a display, or without Tcl/Tk, no window can be made: the launcher says so, names
// --headless and fails, while console mode works as ever.
struct NoWindow : ::testing::Test {
    TempDir root{"vesk nowindow "};

    // The display is optional so that a test can run the launcher with no DISPLAY at all, by
    // passing nullopt, or with one that is set.
    static testing::ProcessResult run(std::vector<std::string> argv,
                                      std::optional<std::string> display) {
        ProcessOptions o;
        o.env["DISPLAY"] = display;
        o.timeout = 60s;
        return testing::run_process(argv, o);
    }
};

TEST_F(NoWindow, TheLauncherLinksNoTclOrTk) {
    // A library in the NEEDED list is loaded before main() runs, so if it were missing the
    // launcher could not even start in console mode. Tcl and Tk must therefore be loaded at run
    // time.
    for (const char* exe : {VESK_LAUNCHER_EXE, VESK_LAUNCHER_DEV_EXE}) {
        const auto r =
            testing::run_process({find_program("readelf").value_or("readelf").string(), "-d", exe});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Without any NEEDED line the loop below would check nothing and still pass.
        ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
        for (const auto& line : split_lines(r.out)) {
            if (line.find("(NEEDED)") == std::string::npos) continue;
            EXPECT_EQ(line.find("libtcl"), std::string::npos) << exe << ": " << line;
            EXPECT_EQ(line.find("libtk"), std::string::npos) << exe << ": " << line;
        }
    }
}

TEST_F(NoWindow, WithoutADisplayTheLauncherNamesHeadlessAndFails) {
    const auto r =
        run({VESK_LAUNCHER_EXE, "--no-update", "--no-launch", "--client-dir", root.path().string()},
            std::nullopt);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("--headless"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DISPLAY"), std::string::npos) << "the cause is named: " << r.err;
}

// Every file through which the dynamic loader finds libtcl8.6 or libtk8.6.
std::vector<std::string> tcl_tk_library_files() {
    // A set, because several links can lead to one library file. canonical() follows them, and
    // each real file is then covered just once.
    std::set<std::string> files;
    const auto r =
        testing::run_process({find_program("ldconfig").value_or("/sbin/ldconfig").string(), "-p"});
    // Lines like "\tlibtcl8.6.so.0 (libc6,x86-64) => /lib/x86_64-linux-gnu/libtcl8.6.so.0".
    for (const auto& line : split_lines(r.out)) {
        std::istringstream words(line);
        std::string name, word, path;
        // For the sample line above, the name is "libtcl8.6.so.0". The words after it are passed
        // over up to "=>", and the one that follows is the path.
        words >> name;
        if (name.rfind("libtcl8.6.so", 0) != 0 && name.rfind("libtk8.6.so", 0) != 0) continue;
        while (words >> word)
            if (word == "=>") words >> path;
        if (!path.empty()) files.insert(fs::canonical(path).string());
    }
    // If ldconfig fails or knows neither library the list is empty, which the caller has to check.
    return {files.begin(), files.end()};
}

TEST_F(NoWindow, WithoutTclTkConsoleModeRunsAndTheWindowFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hide the libraries in a mount namespace";
    const auto unshare = find_program("unshare");
    // Being root is not enough in some containers, so a harmless command is tried in a new mount
    // namespace first.
    if (!unshare || testing::run_process({unshare->string(), "-m", "true"}).exit_code != 0)
        GTEST_SKIP() << "no mount namespace here";
    const auto libraries = tcl_tk_library_files();
    ASSERT_FALSE(libraries.empty()) << "Tcl/Tk are not installed, so nothing to hide";

    // In a mount namespace of its own, an empty file lies over every library file.
    const fs::path empty = root / "empty.so";
    // An empty file is no valid library, so loading it fails. The real files are only covered, and
    // only inside the namespace, so the rest of the machine keeps them.
    testing::write_text(empty, "");
    // The shell gets "sh" as $0, then the empty file, the libraries, "--" and the launcher's
    // command line. The script covers each library up to "--", drops that mark and replaces itself
    // with the launcher, so the exit code is the launcher's own. Code 97 is kept for a mount that
    // failed.
    auto hidden = [&](std::vector<std::string> launcher_args) {
        std::vector<std::string> argv{unshare->string(),
                                      "-m",
                                      "/bin/sh",
                                      "-c",
                                      "empty=$1; shift; while [ \"$1\" != -- ]; do "
                                      "mount --bind \"$empty\" \"$1\" || exit 97; shift; done; "
                                      "shift; exec \"$@\"",
                                      "sh",
                                      empty.string()};
        argv.insert(argv.end(), libraries.begin(), libraries.end());
        argv.push_back("--");
        argv.push_back(VESK_LAUNCHER_EXE);
        argv.insert(argv.end(), launcher_args.begin(), launcher_args.end());
        // A display is named here so that its absence cannot be the reason for the failure.
        return run(argv, ":0");
    };
    const std::vector<std::string> args{"--no-update", "--no-launch", "--client-dir",
                                        root.path().string()};

    // Console mode goes first: it shows that the launcher runs with the libraries hidden, so the
    // failure of the second run belongs to the window alone.
    auto console = args;
    console.push_back("--headless");
    const auto c = hidden(console);
    // Must come before the checks of the exit code, or a machine that forbids the mounts would
    // count as a failed test.
    if (c.exit_code == 97) GTEST_SKIP() << "bind mounts are not allowed here: " << c.err;
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("status 업데이트를 건너뜁니다(개발용)\n결과 ok "), std::string::npos)
        << c.out;

    const auto w = hidden(args);
    EXPECT_EQ(w.exit_code, 1) << w.out << w.err;
    EXPECT_NE(w.err.find("--headless"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("libtcl8.6"), std::string::npos) << "the cause is named: " << w.err;
}

TEST(WindowIcon, IsARealIcoWithTheUsualSizesAndAPngBesideIt) {
    const std::string ico = testing::read_text(fs::path(VESK_SOURCE_DIR) / "launcher/vesk.ico");
    // Reads two bytes with the low one first: 0x01 0x02 gives 0x0201. The cast to unsigned char
    // keeps a byte above 0x7F from turning negative, and at() throws when the file is too short.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(ico.at(at))) |
               static_cast<unsigned>(static_cast<unsigned char>(ico.at(at + 1))) << 8;
    };
    // The shift binds tighter than the "|", so the second pair of bytes becomes the high half: 28
    // 00 00 00 in hex is 40.
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    ASSERT_EQ(u16(0), 0u);
    // Type 1 is an icon; a cursor file has the same layout with type 2.
    ASSERT_EQ(u16(2), 1u) << "not an icon resource";
    std::set<unsigned> sizes;
    for (unsigned i = 0; i < u16(4); ++i) {
        // The file header takes 6 bytes and each entry 16, so the third entry, with i = 2, starts
        // at 38.
        const std::size_t entry = 6 + 16 * i;
        // The width is stored in one byte, which cannot hold 256, so the format writes 0 for it.
        const unsigned size = static_cast<unsigned char>(ico.at(entry))
                                  ? static_cast<unsigned char>(ico.at(entry))
                                  : 256;
        const std::size_t length = u32(entry + 8), offset = u32(entry + 12);
        // Fatal, so that an entry pointing past the end of the file is not followed.
        ASSERT_LE(offset + length, ico.size()) << size;
        const std::string image = ico.substr(offset, length);
        // Each image is a PNG or a 32-bit bitmap of the size its entry gives.
        if (image.rfind("\x89PNG", 0) != 0) {
            EXPECT_EQ(u32(offset), 40u) << "bitmap header of the " << size << " image";
            EXPECT_EQ(u32(offset + 4), size);
            // The height in an icon's bitmap header counts the colour rows and the mask rows
            // together, so a 32 pixel image has 64 here.
            EXPECT_EQ(u32(offset + 8), 2 * size);
        }
        sizes.insert(size);
    }
    // A size that is missing or not expected fails, while two images of one size would count once.
    EXPECT_EQ(sizes, (std::set<unsigned>{16, 32, 48, 256}));
    const std::string png = testing::read_text(fs::path(VESK_SOURCE_DIR) / "launcher/vesk.png");
    // The whole 8-byte PNG signature has to stand at the start of the file.
    EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
}

}  // namespace
}  // namespace vesk
