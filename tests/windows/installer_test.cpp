// VeskSetup.exe under Wine, in a Wine prefix of these tests' own (so that what the installer
// writes, the shortcuts and the uninstall entry, is never another test's): a silent install
// into a Korean folder, the installed launcher fetching the client from nginx, a second install
// over it, a silent uninstall; its pages by hand on an X server of the test's own, with their
// pictures kept in the build's artifacts/ folder; and Authenticode signatures of the launcher, the
// installer and the uninstaller it writes, made with a test CA and osslsigncode's offline timestamp
// authority.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/authenticode.h"
#include "tests/support/e2e_client.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "tests/support/window_testing.h"
#include "tests/windows/wine.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Nginx;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::win_path;
using testing::write_text;

using testing::kGameExe;
using testing::kLauncherExe;
using testing::kWindowsBuild;
const fs::path kSetupExe = kWindowsBuild / "installer" / "VeskSetup.exe";
const fs::path kSource = VESK_SOURCE_DIR;
// Kept from run to run, as the build's own prefix is: a new prefix costs many seconds.
const fs::path kSetupPrefix = kWindowsBuild / "wineprefix-setup";
// Its HOME: Wine links the profile's Desktop to $HOME/Desktop when there is one, and shortcuts
// must land in the prefix, not on this machine's desktop.
const fs::path kSetupHome = kWindowsBuild / "wineprefix-setup-home";
const std::string kUninstallKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk)";

testing::ProcessOptions wine_options() {
    testing::ProcessOptions o;
    o.env["WINEPREFIX"] = kSetupPrefix.string();
    o.env["HOME"] = kSetupHome.string();
    // No menu entries for this machine's desktop from the shortcuts.
    o.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d";
    // The installer in silent mode needs no display, nor does anything else here.
    o.env["DISPLAY"] = std::nullopt;
    o.timeout = 5min;
    return o;
}

ProcessResult wine(std::vector<std::string> argv, testing::ProcessOptions o = wine_options()) {
    argv.insert(argv.begin(), VESK_WINE_RUN);
    return testing::run_process(argv, o);
}

// The values of the uninstall entry, as `reg query` reads them back; empty when there is none.
// reg writes in the console's code page, which for a Korean locale is CP949 (as on a Korean
// Windows): the locale is given, and the output converted.
std::map<std::string, std::string> uninstall_entry() {
    auto o = wine_options();
    o.env["LC_ALL"] = "ko_KR.UTF-8";
    o.env["WINEDEBUG"] = "-all";
    const ProcessResult r = testing::run_process(
        {"/bin/bash", "-o", "pipefail", "-c", "wine reg query \"$1\" | iconv -f CP949 -t UTF-8",
         "bash", kUninstallKey},
        o);
    std::map<std::string, std::string> values;
    if (r.exit_code != 0) return values;
    static const std::regex line(R"(^\s+(\S+)\s+(REG_\w+)\s+(.*?)\r?$)");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);)
        if (std::smatch m; std::regex_match(text, m, line)) values[m[1]] = m[3];
    return values;
}

// The profile folder of the prefix's user (Wine names it after the Linux user).
fs::path profile() {
    for (const auto& e : fs::directory_iterator(kSetupPrefix / "drive_c/users"))
        if (e.path().filename() != "Public" && fs::exists(e.path() / "AppData")) return e.path();
    return {};
}
fs::path start_menu_shortcut() {
    return profile() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vesk.lnk";
}
fs::path desktop_shortcut() {
    return fs::canonical(profile() / "Desktop") / "Vesk.lnk";
}

// UTF-8 text as the UTF-16LE bytes a shortcut file holds its strings in (the BMP is enough here).
std::string utf16le(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
        unsigned code = length == 1 ? c : length == 2 ? c & 0x1F : c & 0x0F;
        for (int k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out += static_cast<char>(code & 0xFF);
        out += static_cast<char>(code >> 8);
        i += length;
    }
    return out;
}

// The uninstaller runs from a copy of itself in %TEMP% that outlives the program started (so
// that it can remove its own file): its work is done once its file is gone.
bool wait_until_gone(const fs::path& file) {
    for (int i = 0; i < 1200 && fs::exists(file); ++i)
        std::this_thread::sleep_for(100ms);
    return !fs::exists(file);
}

struct Installer : testing::E2eClientTest {
    // The install folder: Korean, nested; the installer makes it. No spaces: Wine quotes an
    // argument with a space in the command line it makes, and /D= must come unquoted.
    Installer() : E2eClientTest("vesk-setup-", "게임폴더/베스크") {}

    static void SetUpTestSuite() {
        fs::create_directories(kSetupHome);
        // A new prefix is made by the first program run in it.
        wine({"cmd", "/c", "exit"});
        // The Korean pages ask for Gulim, which every Korean Windows has and this machine has
        // not: Wine draws it with NanumGothic (fonts-nanum).
        wine({"reg", "add", R"(HKCU\Software\Wine\Fonts\Replacements)", "/v", "굴림", "/t",
              "REG_SZ", "/d", "NanumGothic", "/f"});
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kSetupExe))
            << kSetupExe << " is missing: build the target VeskSetup of " << kWindowsBuild;
        E2eClientTest::SetUp();
        fs::remove(client);  // the installer makes the folder
        fs::copy_file(kGameExe, src / "dorvan.exe");
        // What an earlier run left in the prefix (a test that failed halfway).
        wine({"reg", "delete", kUninstallKey, "/f"});
        fs::remove(start_menu_shortcut());
        fs::remove(desktop_shortcut());
    }

    ProcessResult run_launcher(const std::string& base, std::vector<std::string> args) override {
        return installed_launcher(base, std::move(args));
    }

    // As the Start-menu shortcut starts it: the installed .exe, in its folder, with no client
    // folder named; console mode and the test's base added.
    ProcessResult installed_launcher(const std::string& base, std::vector<std::string> args) {
        std::vector<std::string> argv{(client / "VeskLauncher.exe").string(), "--headless",
                                      "--base", base};
        argv.insert(argv.end(), args.begin(), args.end());
        auto o = wine_options();
        o.cwd = client;
        return wine(argv, o);
    }

    ProcessResult install(const fs::path& setup, const fs::path& folder) {
        return wine({setup.string(), "/S", "/D=" + win_path(folder)});
    }

    // The quiet-uninstall command of the entry, as an operator's script would run it, with
    // `extra` switches.
    void uninstall(std::vector<std::string> extra = {}) {
        const auto entry = uninstall_entry();
        ASSERT_EQ(entry.count("QuietUninstallString"), 1u);
        const std::string quiet = entry.at("QuietUninstallString");
        const std::string expected = "\"" + win_path(client / "VeskUninstall.exe") + "\" /S";
        ASSERT_EQ(quiet, expected);
        std::vector<std::string> argv{(client / "VeskUninstall.exe").string(), "/S"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const ProcessResult r = wine(argv);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(wait_until_gone(client / "VeskUninstall.exe"));
    }

    // Installs, and lets the installed launcher fetch a client with a file of the game's own
    // settings (fetched only when missing); then the player adds a file of their own.
    void install_with_a_client() {
        write_text(src / "save/options.cfg", "the game's settings");
        const ProcessResult setup = install(kSetupExe, client);
        ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
        Nginx web(publish("1.0", {"--fetch-only-when-missing", "save/*"}));
        const ProcessResult r = installed_launcher(web.base(), {"--no-launch"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        expect_client_matches_source();
        write_text(client / "notes.txt", "the player's own");
    }

    // Every entry left in the client folder, folders with a trailing "/".
    std::set<std::string> client_entries() {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(client)) {
            const std::string rel = e.path().lexically_relative(client).generic_string();
            out.insert(e.is_directory() ? rel + "/" : rel);
        }
        return out;
    }
};

TEST_F(Installer, SilentInstallTheLaunchersFirstStartASecondInstallAndUninstall) {
    const ProcessResult setup = install(kSetupExe, client);
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;

    // The launcher only, and the uninstaller; the client comes with the launcher's first start.
    EXPECT_TRUE(read_text(client / "VeskLauncher.exe") == read_text(kLauncherExe));
    EXPECT_TRUE(fs::exists(client / "VeskUninstall.exe"));
    EXPECT_FALSE(fs::exists(client / "dorvan.exe"));
    EXPECT_TRUE(fs::exists(start_menu_shortcut()));
    EXPECT_TRUE(fs::exists(desktop_shortcut()));

    const auto entry = uninstall_entry();
    const std::string exe = win_path(client / "VeskLauncher.exe");
    const std::string uninstaller = "\"" + win_path(client / "VeskUninstall.exe") + "\"";
    EXPECT_EQ(entry.at("DisplayName"), "Vesk");
    EXPECT_EQ(entry.at("DisplayIcon"), exe + ",0");
    EXPECT_EQ(entry.at("Publisher"), "Vesk");
    EXPECT_EQ(entry.at("DisplayVersion"), "1.0.0.0");
    EXPECT_EQ(entry.at("InstallLocation"), win_path(client));
    EXPECT_EQ(entry.at("UninstallString"), uninstaller);
    EXPECT_EQ(entry.at("QuietUninstallString"), uninstaller + " /S");
    EXPECT_EQ(entry.at("NoModify"), "0x1");
    EXPECT_EQ(entry.at("NoRepair"), "0x1");
    // In KB: the launcher and the uninstaller.
    const auto installed_kb =
        (fs::file_size(client / "VeskLauncher.exe") + fs::file_size(client / "VeskUninstall.exe")) /
        1024;
    const long long size = std::stoll(entry.at("EstimatedSize"), nullptr, 16);
    EXPECT_GE(size, static_cast<long long>(installed_kb) - 2);
    EXPECT_LE(size, static_cast<long long>(installed_kb) + 2);

    // The Start-menu shortcut starts the installed launcher in its folder (the target and the
    // working folder, among the shortcut's strings).
    const std::string shortcut = read_text(start_menu_shortcut());
    EXPECT_NE(shortcut.find(utf16le(exe)), std::string::npos);
    EXPECT_NE(shortcut.find(utf16le(win_path(client))), std::string::npos);

    // The first start fetches the client into the install folder.
    {
        Nginx web(publish("1.0"));
        const ProcessResult r = installed_launcher(web.base(), {"--no-launch"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        expect_client_matches_source();
    }
    write_text(client / "settings.ini", "the player's own settings");

    // A second install over it refreshes the launcher and leaves the client as it is.
    fs::remove(start_menu_shortcut());
    const ProcessResult again = install(kSetupExe, client);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(fs::exists(start_menu_shortcut()));
    expect_client_matches_source();
    EXPECT_EQ(read_text(client / "settings.ini"), "the player's own settings");
    EXPECT_EQ(uninstall_entry().at("InstallLocation"), win_path(client));

    // The uninstall removes what the setup put there and what the launcher fetched, and keeps
    // the player's own files.
    uninstall();
    EXPECT_FALSE(fs::exists(client / "VeskLauncher.exe"));
    EXPECT_FALSE(fs::exists(start_menu_shortcut()));
    EXPECT_FALSE(fs::exists(desktop_shortcut()));
    EXPECT_TRUE(uninstall_entry().empty());
    EXPECT_EQ(client_entries(), std::set<std::string>{"settings.ini"});
    EXPECT_EQ(read_text(client / "settings.ini"), "the player's own settings");
}

// The setup's window on an X server: its id once it is shown (the X window of the whole dialog;
// Wine shows a dialog's controls inside it), empty when none came.
std::string setup_window(const testing::Xvfb& x) {
    std::string id;
    testing::eventually(
        [&] {
            std::istringstream tree(x.tool({"xwininfo", "-root", "-tree"}).out);
            for (std::string line; std::getline(tree, line);) {
                // '     0xa00001 "Vesk 설치 ": ("vesksetup.exe" "vesksetup.exe")  579x389+...'
                std::istringstream words(line);
                std::string window;
                words >> window;
                if (line.find(" \"Vesk ") != std::string::npos &&
                    line.find("(\"vesksetup.exe\"") != std::string::npos)
                    id = window;
            }
            return !id.empty();
        },
        60s);
    return id;
}

// The window's picture (a PPM: the same pixels give the same bytes).
std::string picture(const testing::Xvfb& x, const std::string& id) {
    return x.tool({"import", "-window", id, "ppm:-"}).out;
}

// Once the window shows something other than `before` and holds still (the same picture twice,
// half a second apart), that picture; empty when it never did within the time-out.
std::string next_picture(const testing::Xvfb& x, const std::string& id, const std::string& before) {
    std::string last, now;
    testing::eventually(
        [&] {
            std::this_thread::sleep_for(450ms);
            last = std::exchange(now, picture(x, id));
            return !now.empty() && now != before && now == last;
        },
        60s);
    return now != before && now == last ? now : std::string();
}

// The pages as a player goes through them, with the keyboard: the components (the launcher, the
// desktop shortcut), the folder, and the last page with its "start the launcher" box, which the
// test clears before it closes the setup. The pictures of each page stay in artifacts/.
TEST_F(Installer, ThePagesAPlayerGoesThrough) {
    const testing::Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "no Xvfb (./setup.sh installs xvfb)";
    auto o = wine_options();
    o.env["DISPLAY"] = x.display();
    // Wine's desktop process of the prefix draws every window on the display it was started
    // with (the other tests start it with none): the prefix's programs are ended, so that this
    // test's start brings it up on this display, and ended again afterwards.
    const auto stop_prefix = [] {
        auto quiet = wine_options();
        quiet.timeout = 30s;
        testing::run_process({testing::find_program("wineserver")->string(), "-k"}, quiet);
    };
    stop_prefix();
    const struct Stop {
        std::function<void()> stop;
        ~Stop() { stop(); }
    } stop_afterwards{stop_prefix};
    testing::ChildProcess setup({VESK_WINE_RUN, kSetupExe.string(), "/D=" + win_path(client)}, o,
                                root / "setup.out");
    const std::string id = setup_window(x);
    ASSERT_FALSE(id.empty()) << read_text(root / "setup.out");
    // Keys go to the window under the pointer (there is no window manager to give focus).
    const std::string info = x.tool({"xwininfo", "-id", id}).out;
    x.click(testing::info_number(info, "Absolute upper-left X:") + 10,
            testing::info_number(info, "Absolute upper-left Y:") + 10);
    const fs::path artifacts = kWindowsBuild / "artifacts";

    const std::string components = next_picture(x, id, "");
    ASSERT_FALSE(components.empty());
    x.screenshot_window(id, artifacts / "setup-components.png");
    x.key("Return");
    const std::string folder = next_picture(x, id, components);
    ASSERT_FALSE(folder.empty()) << "no folder page";
    x.screenshot_window(id, artifacts / "setup-folder.png");
    EXPECT_FALSE(fs::exists(client / "VeskLauncher.exe")) << "installed before the folder page";

    x.key("Return");  // install
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(client / "VeskUninstall.exe"); }, 60s));
    const std::string finish = next_picture(x, id, folder);
    ASSERT_FALSE(finish.empty()) << "no last page";
    x.screenshot_window(id, artifacts / "setup-finish.png");
    x.key("space");  // the box has the focus: the launcher is not started by the test
    ASSERT_FALSE(next_picture(x, id, finish).empty()) << "the box did not change";
    x.key("Return");
    EXPECT_EQ(setup.wait(), 0) << read_text(root / "setup.out");

    EXPECT_TRUE(read_text(client / "VeskLauncher.exe") == read_text(kLauncherExe));
    EXPECT_TRUE(fs::exists(desktop_shortcut()));
    EXPECT_EQ(uninstall_entry().at("InstallLocation"), win_path(client));
    uninstall();
}

TEST_F(Installer, TheUninstallKeepsThePlayersFilesAndTheGamesSettings) {
    install_with_a_client();
    uninstall();
    EXPECT_EQ(client_entries(), (std::set<std::string>{"notes.txt", "save/", "save/options.cfg"}));
    EXPECT_EQ(read_text(client / "save/options.cfg"), "the game's settings");
    EXPECT_EQ(read_text(client / "notes.txt"), "the player's own");
    EXPECT_TRUE(uninstall_entry().empty());
}

TEST_F(Installer, TheAllSwitchTakesTheGamesSettingsToo) {
    install_with_a_client();
    uninstall({"/ALL"});
    // What the player put there is never the uninstaller's.
    EXPECT_EQ(client_entries(), std::set<std::string>{"notes.txt"});
    EXPECT_TRUE(uninstall_entry().empty());
}

TEST_F(Installer, AnUninstallOfAFreshInstallLeavesNothing) {
    const fs::path parent = client.parent_path();
    ASSERT_EQ(install(kSetupExe, client).exit_code, 0);
    uninstall();
    EXPECT_FALSE(fs::exists(client));
    EXPECT_TRUE(fs::exists(parent));
    EXPECT_FALSE(fs::exists(start_menu_shortcut()));
    EXPECT_FALSE(fs::exists(desktop_shortcut()));
    EXPECT_TRUE(uninstall_entry().empty());
}

// A folder the player cannot write (as under Program Files) is refused before anything is
// installed. Wine models no Windows permissions and these tests run as root, so the folder
// above it is made immutable (chattr +i), or read-only where the tests run as another user.
TEST_F(Installer, AFolderThatCannotBeWrittenIsRefused) {
    const fs::path locked = root / "잠긴폴더";
    fs::create_directories(locked);
    const ProcessResult lock = testing::run_process({"/usr/bin/chattr", "+i", locked.string()});
    struct Unlock {
        fs::path folder;
        ~Unlock() {
            testing::run_process({"/usr/bin/chattr", "-i", folder.string()});
            fs::permissions(folder, fs::perms::owner_all);
        }
    } unlock{locked};
    if (lock.exit_code != 0) fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (std::ofstream probe(locked / "probe"); probe)
        GTEST_SKIP() << "no folder here that this user cannot write: " << lock.err;

    const ProcessResult r = install(kSetupExe, locked / "베스크");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(locked));
    EXPECT_TRUE(uninstall_entry().empty());
    EXPECT_FALSE(fs::exists(start_menu_shortcut()));
    EXPECT_FALSE(fs::exists(desktop_shortcut()));
}

TEST_F(Installer, TheLauncherTheInstallerAndItsUninstallerAreSigned) {
    const testing::TestPki pki;
    const fs::path launcher = root / "signed/VeskLauncher.exe";
    fs::create_directories(launcher.parent_path());
    fs::copy_file(kLauncherExe, launcher);
    testing::ProcessOptions signing;
    signing.env = pki.environment();
    const ProcessResult sign = testing::run_process(
        {(kSource / "tools/sign-windows.sh").string(), launcher.string()}, signing);
    ASSERT_EQ(sign.exit_code, 0) << sign.out << sign.err;
    EXPECT_NE(sign.out.find("signed"), std::string::npos) << sign.out;
    const ProcessResult launcher_check = pki.verify(launcher);
    EXPECT_TRUE(testing::verified(launcher_check)) << launcher_check.out << launcher_check.err;
    // Without the test CA, the signature is not trusted.
    const ProcessResult untrusted =
        testing::run_process({"/usr/bin/osslsigncode", "verify", "-CAfile",
                              (pki.dir / "codesign.crt").string(), "-in", launcher.string()});
    EXPECT_NE(untrusted.exit_code, 0) << untrusted.out;

    // The installer, made around the signed launcher with the same certificate.
    const fs::path setup = root / "signed/VeskSetup.exe";
    const ProcessResult made =
        testing::run_process({(kSource / "installer/build-setup.sh").string(), launcher.string(),
                              setup.string(), "1.0.0.0"},
                             signing);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    EXPECT_EQ(made.out.find("NOT signed"), std::string::npos) << made.out;
    const ProcessResult setup_check = pki.verify(setup);
    EXPECT_TRUE(testing::verified(setup_check)) << setup_check.out << setup_check.err;

    // What it installs: the signed launcher, and an uninstaller signed as makensis made it.
    const ProcessResult installed = install(setup, client);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_TRUE(read_text(client / "VeskLauncher.exe") == read_text(launcher));
    const ProcessResult uninstaller_check = pki.verify(client / "VeskUninstall.exe");
    EXPECT_TRUE(testing::verified(uninstaller_check))
        << uninstaller_check.out << uninstaller_check.err;
    uninstall();

    // Without a certificate the build still works, and says what it left unsigned.
    const fs::path unsigned_setup = root / "unsigned/VeskSetup.exe";
    testing::ProcessOptions no_certificate;
    for (const auto& [name, value] : pki.environment())
        no_certificate.env[name] = std::nullopt;
    no_certificate.env["VESK_SIGN_PKCS11_MODULE"] = std::nullopt;
    const ProcessResult plain =
        testing::run_process({(kSource / "installer/build-setup.sh").string(),
                              kLauncherExe.string(), unsigned_setup.string(), "1.0.0.0"},
                             no_certificate);
    ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find(unsigned_setup.string() + " is NOT signed"), std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("its uninstaller (VeskUninstall.exe) is NOT signed"),
              std::string::npos)
        << plain.out;
    EXPECT_NE(pki.verify(unsigned_setup).exit_code, 0);
}

}  // namespace
}  // namespace vesk
