// A disk that fills during a run: the run ends at once with a message naming the file and the
// cause, without retrying against the servers and without a trail of empty pieces.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "tests/support/expect_error.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A tmpfs of `bytes` at `at`, in a mount namespace of this test process's own (each test runs
// in a process of its own, and the mount goes with it).
std::string mount_small_disk(const fs::path& at, std::size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate: ") + std::strerror(errno);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return {};
}

TEST(DiskFull, TheRunEndsAtOnceNamingTheFileAndTheCause) {
    TempDir root;
    const fs::path client = root / "client";
    fs::create_directories(client);
    if (const std::string why = mount_small_disk(client, 1 << 20); !why.empty())
        GTEST_SKIP() << "cannot mount a small disk here (" << why << ")";

    testing::TestHttpServer server;
    testing::Publication pub;
    pub.version = "1";
    for (int i = 0; i < 12; ++i)
        pub.files.push_back(
            {"data/f" + std::to_string(i), testing::pattern_bytes(300'000, i), "a"});
    pub.serve(server);
    testing::EventLog log;
    testing::RecordedWaits waits;
    // The free-space check is passed: the disk fills during the run, as when another program
    // writes at the same time.
    auto u = testing::make_updater(
        client, {server.base()}, log, waits,
        {.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; }});
    testing::expect_error<LauncherError>(
        [&] { u->run(); },
        [&](const LauncherError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("디스크에 쓸 수 없습니다: data/f", 0), 0u) << text;
            EXPECT_NE(text.find("No space left on device)"), std::string::npos) << text;
        },
        "3.6 MB fitted on a 1 MB disk");
    EXPECT_TRUE(waits.get().empty()) << "a local failure was retried";
    // The downloads still waiting never began: at most the three files that fit and the four
    // in flight when the disk filled were asked for, once each. Those that ran keep what they
    // wrote.
    std::size_t requested = 0;
    for (const auto& f : pub.files)
        requested += server.requests_for("/" + f.p).size();
    EXPECT_LE(requested, 7u);
    for (const auto& e : fs::recursive_directory_iterator(client))
        if (e.is_regular_file() && e.path().extension() == PART) {
            EXPECT_GT(e.file_size(), 0u) << "an empty piece was left: " << e.path();
        }
    EXPECT_FALSE(fs::exists(client / ".vesk_manifest.json"));
}

}  // namespace
}  // namespace vesk
