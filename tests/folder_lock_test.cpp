// One launcher per client folder: a second one waits a little, then says that the launcher is
// already running; the lock leaves nothing in the folder and dies with its process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "launch/launch.h"
#include "platform/platform.h"
#include "tests/support/expect_error.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "update/errors.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(FolderLock, ExclusiveBetweenHoldersAndLeavesNothingBehind) {
    TempDir dir;
    auto first = platform::FolderLock::try_lock(dir.path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::FolderLock::try_lock(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    first.reset();
    EXPECT_TRUE(platform::FolderLock::try_lock(dir.path()));
    EXPECT_THROW(platform::FolderLock::try_lock(dir / "missing"), std::system_error);
}

TEST(FolderLock, DiesWithTheProcessThatHeldIt) {
    TempDir dir;
    const fs::path flock_tool = "/usr/bin/flock";  // util-linux
    if (!fs::exists(flock_tool)) GTEST_SKIP() << "no flock(1) here";
    TempDir out;
    // Another process takes the same kind of lock on the folder, then is killed.
    // -o: the lock stays with flock itself, not with the command it starts.
    testing::ChildProcess holder({flock_tool.string(), "-o", dir.path().string(), "sleep", "60"},
                                 {}, out / "holder.out");
    std::unique_ptr<platform::FolderLock> lock;
    for (int i = 0; i < 200 && (lock = platform::FolderLock::try_lock(dir.path())); ++i) {
        lock.reset();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(lock) << "the other process never took the lock";
    holder.kill(SIGKILL);
    holder.wait();
    // flock's child shares the locked file for a moment after the fork, until it closes it
    // before starting `sleep`; the lock is free once that moment has passed.
    for (int i = 0; i < 200 && !(lock = platform::FolderLock::try_lock(dir.path())); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(lock) << "the lock outlived the process that held it";
}

TEST(LockClientFolder, WaitsTenSecondsThenSaysTheLauncherRuns) {
    TempDir dir;
    const fs::path client = dir / "new client";  // made for the lock, as a fresh install's
    std::vector<std::chrono::milliseconds> waits;
    auto held =
        lock_client_folder(client, [&](std::chrono::milliseconds d) { waits.push_back(d); });
    ASSERT_TRUE(held);
    testing::expect_error<LauncherError>(
        [&] {
            lock_client_folder(client, [&](std::chrono::milliseconds d) { waits.push_back(d); });
        },
        "이 폴더에서 런처가 이미 실행 중입니다.", "two locks on one folder");
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(40, 250ms));
    // The holder leaving during the wait hands the folder over.
    waits.clear();
    auto second = lock_client_folder(client, [&](std::chrono::milliseconds d) {
        waits.push_back(d);
        if (waits.size() == 3) held.reset();
    });
    EXPECT_TRUE(second);
    EXPECT_EQ(waits.size(), 3u);
}

// Two real launchers started a moment apart on one folder: the second waits for the first and
// then finds everything up to date; no file is fetched twice.
TEST(LockClientFolder, TwoLaunchersOnOneFolderFetchEachFileOnce) {
    TempDir root;
    const fs::path client = root / "client";
    fs::create_directories(client);
    testing::TestHttpServer server;
    testing::Publication pub;
    pub.version = "5";
    for (int i = 0; i < 6; ++i)
        pub.files.push_back({"f" + std::to_string(i), testing::pattern_bytes(200'000, i), "a"});
    pub.serve(server);
    for (const auto& f : pub.files)
        server.throttle("/" + f.p, 50'000, 100ms);  // the first run takes about a second

    const std::vector<std::string> argv{VESK_LAUNCHER_EXE, "--headless",    "--no-launch",
                                        "--client-dir",    client.string(), "--base",
                                        server.base()};
    testing::ChildProcess first(argv, {}, root / "first.out");
    // The second starts once the first is fetching, so holds the folder: on a loaded machine a
    // fixed wait could let the second come first.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto fetching = [&] {
        for (const auto& f : pub.files)
            if (!server.requests_for("/" + f.p).empty()) return true;
        return false;
    };
    while (!fetching() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fetching()) << testing::read_text(root / "first.out");
    const testing::ProcessResult second = testing::run_process(argv);
    EXPECT_EQ(first.wait(), 0) << testing::read_text(root / "first.out");
    EXPECT_EQ(second.exit_code, 0) << second.out;
    EXPECT_NE(second.out.find("status 최신 판입니다\n결과 ok"), std::string::npos) << second.out;
    for (const auto& f : pub.files)
        EXPECT_EQ(server.requests_for("/" + f.p).size(), 1u) << f.p;
}

}  // namespace
}  // namespace vesk
