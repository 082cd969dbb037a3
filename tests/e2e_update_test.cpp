// The real launcher program updating a client folder from a real web server (nginx), as a
// player's start would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/e2e_client.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Nginx;
using testing::ProcessResult;
using testing::TempDir;

struct E2eUpdate : testing::E2eClientTest {
    E2eUpdate() : E2eClientTest("vesk e2e ", "client folder") {
        publish_options = {"--fetch-only-when-missing", "cache/*"};
    }

    void SetUp() override {
        E2eClientTest::SetUp();
        fs::copy_file(VESK_FAKE_GAME_EXE, src / "dorvan.exe");
        testing::write_text(src / "cache/map.cache", "published cache");
    }

    ProcessResult run_launcher(const std::string& base, std::vector<std::string> args) override {
        return launcher(base, std::move(args));
    }

    ProcessResult launcher(const std::string& base, std::vector<std::string> args,
                           const char* exe = VESK_LAUNCHER_EXE) {
        std::vector<std::string> argv{exe,  "--headless",   "--base",
                                      base, "--client-dir", client.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ProcessOptions o;
        o.env["VESK_FAKE_GAME_RECORD"] = record.string();
        return testing::run_process(argv, o);
    }
};

TEST_F(E2eUpdate, InstallQuickPathAndPartialUpdate) {
    install_quick_path_and_partial_update({
        .after_the_install =
            [](const ProcessResult& r, const nlohmann::json& game) {
                EXPECT_NE(r.out.find("status 파일 확인 중…\nstatus 업데이트 받는 중… (5개 · "),
                          std::string::npos)
                    << r.out;
                EXPECT_TRUE(game["token_ok"].get<bool>());
            },
        // The player's copy of the cache, which is fetched only when missing, rewritten.
        .before_the_update =
            [&] { testing::write_text(client / "cache/map.cache", "rewritten by the game"); },
        .after_the_update =
            [&] {
                EXPECT_EQ(testing::read_text(client / "cache/map.cache"), "rewritten by the game");
                EXPECT_EQ(testing::read_text(client / "data/nested/deep/a.bin"),
                          testing::pattern_bytes(3'000'000, 2));
            },
    });
}

TEST_F(E2eUpdate, RepairFindsAFileDamagedInPlace) {
    repair_finds_a_file_damaged_in_place();
}

TEST_F(E2eUpdate, FailuresEndOnTheErrorLine) {
    const fs::path out = publish("1.0");
    {
        // Nothing published at all.
        TempDir empty;
        Nginx web(empty.path());
        const ProcessResult r = launcher(web.base(), {"--no-launch"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "오류 업데이트 목록이 서버에 없습니다.\n");
        EXPECT_TRUE(testing::folder_contents(client).empty());
    }
    // A listed file missing on the server: three attempts (2 + 4 + 6 seconds), then the error.
    fs::remove(out / "데이터/한글 파일.txt");
    Nginx web(out);
    const ProcessResult r = launcher(web.base(), {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(
                  "오류 데이터/한글 파일.txt 받기 실패\n(The requested URL returned error: 404)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("결과"), std::string::npos);
    EXPECT_FALSE(fs::exists(record)) << "the game was started after a failed update";
    EXPECT_EQ(testing::read_text(client / "data/nested/deep/a.bin"),
              testing::pattern_bytes(3'000'000, 1));  // the rest arrived
}

// The pids of running programs whose first argument is `exe`, with their arguments.
std::vector<std::vector<std::string>> running(const fs::path& exe) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read: libstdc++ then throws from
        // the read (ESRCH), and the process is simply not running any more.
        std::string raw;
        try {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            raw.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::ios_base::failure&) {
            continue;
        }
        std::vector<std::string> args;
        for (std::size_t pos = 0; pos < raw.size();) {
            const std::size_t end = raw.find('\0', pos);
            args.push_back(raw.substr(pos, end - pos));
            pos = end == std::string::npos ? raw.size() : end + 1;
        }
        if (!args.empty() && args[0] == exe.string()) out.push_back(args);
    }
    return out;
}

TEST_F(E2eUpdate, PackagedLauncherReplacesItselfAndItsSuccessorFinishes) {
    // The launcher installed in the client folder; the publication carries a newer build.
    const fs::path exe = client / "VeskLauncher";
    fs::copy_file(VESK_LAUNCHER_EXE, exe);
    const std::string newer = testing::read_text(VESK_LAUNCHER_EXE) + "\n-- a newer build --\n";
    testing::write_text(root / "new launcher/VeskLauncher", newer);
    testing::TestHttpServer server;
    testing::Publication pub;
    pub.version = "2.0";
    pub.files = {{"dorvan.exe", testing::read_text(VESK_FAKE_GAME_EXE)}, {"data/a.txt", "a"}};
    pub.extra_version_members["launcher"] = {
        {"p", "launcher/VeskLauncher"}, {"s", newer.size()}, {"h", testing::sha256(newer)}};
    pub.serve(server);
    server.put("/launcher/VeskLauncher", newer);
    // Every version request waits a moment, long enough to catch the successor running.
    server.stall("/version.json", 1500ms);

    const fs::path out = root / "out.txt";
    testing::ProcessOptions o;
    o.cwd = root.path();
    o.env["VESK_FAKE_GAME_RECORD"] = record.string();
    testing::ChildProcess first(
        {exe.string(), "--headless", "--no-launch", "--base", server.base(), "--self-updated"}, o,
        out);
    EXPECT_EQ(first.wait(), 0);
    std::vector<std::string> successor;
    for (int i = 0; i < 100 && successor.empty(); ++i) {
        for (auto& args : running(exe))
            if (args.back() == "--self-updated") successor = args;
        if (successor.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(successor, (std::vector<std::string>{exe.string(), "--headless", "--no-launch",
                                                   "--base", server.base(), "--self-updated"}));
    // The successor writes to the null device, not to its predecessor's output: it is seen
    // finishing through the client folder and its own end.
    for (int i = 0; i < 500 && !running(exe).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(running(exe).empty());
    const std::string text = testing::read_text(out);
    EXPECT_NE(text.find("status 런처를 새 판으로 바꾸는 중…\n"), std::string::npos) << text;
    EXPECT_NE(text.find("결과 restarted "), std::string::npos) << text;
    EXPECT_EQ(text.find("업데이트 완료"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(client / ".vesk_manifest.json"));
    EXPECT_EQ(testing::read_text(exe), newer);
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "a");
    for (int i = 0; i < 200 && fs::exists(exe.string() + ".old"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    // The support log: the replacement's steps in the run before, the successor's run after.
    const std::string replaced = testing::read_text(client / ".vesk_launcher.log.1");
    for (const std::string& step :
         {"런처 교체: 받음 " + exe.string() + ".new\n",
          "런처 교체: 이름 바꿈 " + exe.string() + " → " + exe.string() + ".old\n",
          "런처 교체: 이름 바꿈 " + exe.string() + ".new → " + exe.string() + "\n",
          std::string("런처 교체: 새 런처를 시작함\n"), std::string(" 결과 restarted\n")})
        EXPECT_NE(replaced.find(step), std::string::npos) << step << "\n" << replaced;
    const std::string successor_log = testing::read_text(client / ".vesk_launcher.log");
    EXPECT_NE(successor_log.find(" --self-updated\n"), std::string::npos) << successor_log;
    EXPECT_NE(successor_log.find(" 결과 ok\n"), std::string::npos) << successor_log;

    // A development build never replaces itself.
    fs::remove_all(client / "data");
    const ProcessResult dev = launcher(server.base(), {"--no-launch"}, VESK_LAUNCHER_DEV_EXE);
    EXPECT_EQ(dev.exit_code, 0) << dev.out;
    EXPECT_EQ(dev.out.find("런처를 새 판으로"), std::string::npos) << dev.out;
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "a");
}

}  // namespace
}  // namespace vesk
