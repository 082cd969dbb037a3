// The real launcher program updating a client folder from a real web server (nginx), as a
// player's start would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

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

struct E2eUpdate : ::testing::Test {
    TempDir root{"vesk e2e "};
    fs::path src = root / "source client";
    fs::path client = root / "client folder";
    fs::path record = root / "game.json";
    int publications = 0;

    void SetUp() override {
        fs::create_directories(client);
        fs::create_directories(src);
        fs::copy_file(VESK_FAKE_GAME_EXE, src / "dorvan.exe");
        testing::write_text(src / "data/nested/deep/a.bin", testing::pattern_bytes(3'000'000, 1));
        testing::write_text(src / "데이터/한글 파일.txt", "안녕하세요");
        testing::write_text(src / "empty.dat", "");
        testing::write_text(src / "cache/map.cache", "published cache");
    }

    // Publishes the source folder as `version`; returns the publication folder.
    fs::path publish(const std::string& version, std::vector<std::string> extra = {}) {
        const fs::path out = root / ("publication " + std::to_string(++publications));
        std::vector<std::string> argv{
            VESK_PUBLISH_EXE, "--client", src.string(), "--version",
            version,          "--out",    out.string(), "--fetch-only-when-missing",
            "cache/*"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const ProcessResult r = testing::run_process(argv);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return out;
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

    void expect_client_matches_source() {
        for (const auto& [rel, content] : testing::folder_contents(src))
            EXPECT_EQ(testing::read_text(client / rel), content) << rel;
    }

    static std::vector<std::string> targets(const std::vector<testing::AccessLogLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.target.substr(0, l.target.find('?')));
        return out;
    }
};

TEST_F(E2eUpdate, InstallQuickPathAndPartialUpdate) {
    testing::write_text(client / "settings.ini", "the player's own settings");
    {
        Nginx web(publish("1.0"));
        const ProcessResult r = launcher(web.base(), {});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("status 파일 확인 중…\nstatus 업데이트 받는 중… (5개 · "),
                  std::string::npos)
            << r.out;
        for (const char* rel : {"dorvan.exe", "data/nested/deep/a.bin", "데이터/한글 파일.txt",
                                "empty.dat", "cache/map.cache"})
            EXPECT_NE(r.out.find(std::string("  받음 ") + rel + "\n"), std::string::npos) << rel;
        EXPECT_NE(
            r.out.find("status 업데이트 완료 (5개)\nstatus 게임을 시작합니다\n결과 launched "),
            std::string::npos)
            << r.out;
        expect_client_matches_source();
        EXPECT_EQ(testing::read_text(client / "settings.ini"), "the player's own settings");
        ASSERT_TRUE(testing::wait_for_file(record));
        EXPECT_TRUE(nlohmann::json::parse(testing::read_text(record))["token_ok"].get<bool>());

        // The next start: nothing changed, one small request.
        const std::size_t before = web.wait_for_requests(7).size();
        const ProcessResult again = launcher(web.base(), {"--no-launch"});
        EXPECT_EQ(again.exit_code, 0) << again.out;
        EXPECT_EQ(again.out.substr(0, again.out.find("결과")),
                  "status 파일 확인 중…\n  0.0MB / 0.0MB\nstatus 최신 판입니다\n");
        const auto lines = web.wait_for_requests(before + 1);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().target.substr(0, 16), "/version.json?t=");
    }
    // A new version with one changed file and the player's copy of the cache rewritten.
    testing::write_text(src / "data/nested/deep/a.bin", testing::pattern_bytes(3'000'000, 2));
    testing::write_text(client / "cache/map.cache", "rewritten by the game");
    Nginx web(publish("1.1"));
    const ProcessResult r = launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  받음 data/nested/deep/a.bin\nstatus 업데이트 완료 (1개)\n결과 ok "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(targets(web.wait_for_requests(3)),
              (std::vector<std::string>{"/version.json", "/manifest.json.gz",
                                        "/data/nested/deep/a.bin"}));
    EXPECT_EQ(testing::read_text(client / "cache/map.cache"), "rewritten by the game");
    EXPECT_EQ(testing::read_text(client / "data/nested/deep/a.bin"),
              testing::pattern_bytes(3'000'000, 2));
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
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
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

    // A development build never replaces itself.
    fs::remove_all(client / "data");
    const ProcessResult dev = launcher(server.base(), {"--no-launch"}, VESK_LAUNCHER_DEV_EXE);
    EXPECT_EQ(dev.exit_code, 0) << dev.out;
    EXPECT_EQ(dev.out.find("런처를 새 판으로"), std::string::npos) << dev.out;
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "a");
}

}  // namespace
}  // namespace vesk
