// The launcher program itself, started as a player would start it, in console mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

// Starts the launcher executable as a child process and checks what a caller can see: exit code,
// printed text, the client folder and the game it launches. Every test gets a fresh temporary root
// with an empty client folder. run() passes the command line and names a record file in the
// environment; the fake game reports there how it was started, and game_record() reads that back.
// The tests expect status 0 for success, 2 for a rejected command line and 1 for a failed run.
struct LauncherCli : ::testing::Test {
    // Must stay ahead of the two paths below, whose initialisers use it.
    TempDir root{"vesk cli "};
    fs::path client = root / "client folder";
    // Lies beside the client folder, not in it, so client_entries() never lists it.
    fs::path record = root / "record.json";

    void SetUp() override { fs::create_directories(client); }

    ProcessResult run(std::vector<std::string> args, const char* exe = VESK_LAUNCHER_EXE,
                      fs::path cwd = {}) {
        args.insert(args.begin(), exe);
        testing::ProcessOptions o;
        o.cwd = cwd;
        // Set for the launcher only: the game learns the path just when the launcher hands its own
        // environment on.
        o.env["VESK_FAKE_GAME_RECORD"] = record.string();
        return testing::run_process(args, o);
    }

    // copy_file refuses to overwrite, so call this once per fresh client folder.
    void install_game() { fs::copy_file(VESK_FAKE_GAME_EXE, client / "dorvan.exe"); }

    std::vector<std::string> client_entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(client))
            names.push_back(e.path().filename());
        // Directory iteration has no defined order; sorting makes two listings comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The game runs on its own after the launch, so its record may appear only after the launcher
    // has exited; hence the wait.
    nlohmann::json game_record() {
        EXPECT_TRUE(testing::wait_for_file(record)) << "the game client was not started";
        return nlohmann::json::parse(testing::read_text(record));
    }
};

TEST_F(LauncherCli, HelpExitsZero) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Vesk 런처"), std::string::npos);
}

TEST_F(LauncherCli, RejectedCommandLineExitsTwoBeforeAnythingElse) {
    install_game();
    // With the game installed and updates off, little but the bad argument stands between these
    // lines and a launch. "--no" is a prefix of both --no-update and --no-launch and must not pass
    // as an abbreviation.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--headless", "--no-update", "--client-dir", client.string(), "--bogus"},
             {"--headless", "--no-update", "--client-dir", client.string(), "stray"},
             {"--headless", "--no", "--client-dir", client.string()},
             {"--headless", "--no-update", "--client-dir"},
             {"--headless", "--no-update", "--client-dir", client.string(), "--max-rate", "5X"},
             {"--headless", "--no-update", "--client-dir", client.string(), "--max-rate", "0"},
             {"--headless", "--no-update", "--client-dir", client.string(), "--max-rate=-5"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: VeskLauncher"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    }
    // Checked once after the loop: nothing in it clears the record or the folder, so a trace left
    // by any of the seven runs would still show.
    EXPECT_FALSE(fs::exists(record)) << "a rejected command line started the game";
    EXPECT_EQ(client_entries(), std::vector<std::string>{"dorvan.exe"});
}

TEST_F(LauncherCli, NoUpdateStartsTheGameWithAValidToken) {
    install_game();
    const auto r = run({"--headless", "--no-update", "--client-dir", client.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // One search string across three lines, so nothing may be printed between them. Whatever
    // follows "launched " is left open.
    EXPECT_NE(r.out.find(
                  "status 업데이트를 건너뜁니다(개발용)\nstatus 게임을 시작합니다\n결과 launched "),
              std::string::npos)
        << r.out;
    const auto j = game_record();
    EXPECT_TRUE(j["token_ok"].get<bool>()) << j["problem"];
    ASSERT_EQ(j["argv"].size(), 2u);
    EXPECT_EQ(j["argv"][0], (client / "dorvan.exe").string());  // one element despite the blank
    // The prefix is 11 characters long. The rest is the token, which the game itself judges in
    // token_ok.
    EXPECT_EQ(j["argv"][1].get<std::string>().substr(0, 11), "vesklaunch:");
    EXPECT_EQ(j["cwd"], client.string());
    EXPECT_EQ(j["env"]["VESK_FAKE_GAME_RECORD"], record.string());  // the launcher's environment
    // Just the three standard descriptors may be open in the game, all on /dev/null, so it
    // inherits neither the launcher's other files nor its output.
    EXPECT_EQ(j["fds"], nlohmann::json({0, 1, 2}));
    EXPECT_EQ(j["std"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
}

TEST_F(LauncherCli, RelativeClientFolderIsTakenFromTheWorkingFolder) {
    install_game();
    // No folder "x" exists, so the path has to be normalised as text; the system would fail to
    // walk through it. The trailing slash must vanish as well.
    const auto r = run({"--headless", "--no-update", "--client-dir=./x/../client folder/"},
                       VESK_LAUNCHER_EXE, root.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(game_record()["cwd"], client.string());
}

TEST_F(LauncherCli, DefaultClientFolderIsTheLaunchersOwn) {
    // The launcher is copied next to the game and started from the root folder, so falling back to
    // the working folder would not find dorvan.exe.
    fs::copy_file(VESK_LAUNCHER_EXE, client / "VeskLauncher");
    install_game();
    const auto r = run({"--headless", "--no-update", "--client-dir="},
                       (client / "VeskLauncher").c_str(), root.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(game_record()["cwd"], client.string());
}

TEST_F(LauncherCli, MarkersSkipTheUpdate) {
    // In the second case both reasons to skip apply, and the marker's message wins over the one
    // for --no-update.
    const struct {
        const char* marker;
        bool folder;
        std::vector<std::string> extra;
        const char* status;
    } cases[] = {
        {".vesk_unpublished",
         false,
         {},
         "status 업데이트를 건너뜁니다(아직 게시하지 않은 배포본)\n"},
        {".vesk_unpublished",
         false,
         {"--no-update"},
         "status 업데이트를 건너뜁니다(아직 게시하지 않은 배포본)\n"},
        {".vesk_master", true, {}, "status 업데이트를 건너뜁니다(개발용)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(client);
        fs::create_directories(client);
        if (c.folder)
            fs::create_directories(client / c.marker);
        else
            testing::write_text(client / c.marker, "");
        // The bases lead nowhere: an update attempt would fail.
        std::vector<std::string> args{"--headless",         "--no-launch",  "--base",
                                      "http://127.0.0.1:9", "--client-dir", client.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // No game is installed here: --no-launch has to end the run with "ok" before dorvan.exe is
        // needed.
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out.substr(0, r.out.find("결과")), c.status);
        // Ten bytes, not characters: the two Hangul syllables take three each in UTF-8, and " ok "
        // adds four.
        EXPECT_EQ(r.out.substr(r.out.find("결과"), 10), "결과 ok ");
    }
}

TEST_F(LauncherCli, FailuresEndWithTheErrorLineAndStatusOne) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* exe;
        // Either the full line or just a fragment of it, such as the system's own message.
        std::string error;
    };
    const Case cases[] = {
        {"no settings", [] {}, VESK_LAUNCHER_NOSETTINGS_EXE,
         "오류 런처 설정(vesk_launcher_private)이 빠져 있습니다.\n"},
        {"no game", [] {}, VESK_LAUNCHER_EXE, "오류 dorvan.exe 이 없습니다.\n"},
        {"game is a folder", [this] { fs::create_directories(client / "dorvan.exe"); },
         VESK_LAUNCHER_EXE, "Permission denied"},
        {"game not runnable", [this] { testing::write_text(client / "dorvan.exe", "MZ"); },
         VESK_LAUNCHER_EXE, "Permission denied"},
    };
    for (const Case& c : cases) {
        fs::remove_all(client);
        fs::create_directories(client);
        c.prepare();
        // Taken after prepare(), so the case's own files count as already present.
        const auto before = client_entries();
        const auto r = run({"--headless", "--no-update", "--client-dir", client.string()}, c.exe);
        EXPECT_EQ(r.exit_code, 1) << c.what;
        const auto line = r.out.find("오류 ");
        // Stops here when there is no error line, since substr(line) below would throw on npos.
        ASSERT_NE(line, std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.substr(line).find(c.error), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("결과"), std::string::npos);
        EXPECT_EQ(client_entries(), before) << c.what << " wrote into the client folder";
    }
}

TEST_F(LauncherCli, MissingSettingsFailBeforeAnyEvent) {
    const auto r = run({"--headless", "--no-update", "--client-dir", client.string()},
                       VESK_LAUNCHER_NOSETTINGS_EXE);
    EXPECT_EQ(r.exit_code, 1);
    // Compares the whole output, so even the status line that --no-update normally prints first
    // must be absent.
    EXPECT_EQ(r.out, "오류 런처 설정(vesk_launcher_private)이 빠져 있습니다.\n");
}

}  // namespace
}  // namespace vesk
