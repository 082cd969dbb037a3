// Content the client folder already holds (a renamed or moved file, a duplicate) is copied
// locally and verified instead of fetched; a source that changed since it was indexed is not
// trusted, and a copy cut short resumes like a download.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <set>

#include "launch/identity.h"
#include "platform/platform.h"
#include "tests/support/expect_error.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/formats.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::PubFile;
using testing::Publication;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

void set_mtime(const fs::path& p, std::int64_t ns) {
#ifdef _WIN32
    const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + 116'444'736'000'000'000);
    const FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);
#else
    struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
#endif
}

const std::string kA = testing::pattern_bytes(300'000, 1);
const std::string kB = testing::pattern_bytes(2'500'000, 2);  // more than one copy chunk
const std::string kC = testing::pattern_bytes(70'000, 3);

struct ReuseFixture : ::testing::Test {
    TestHttpServer server;
    TempDir root;
    fs::path client = root / "client";
    EventLog log;
    RecordedWaits waits;
    Publication pub;

    void SetUp() override { fs::create_directories(client); }

    // A run that posts to `log`, or to `post` when one is given.
    RunResult run(Post post = {}) {
        if (!post) return testing::make_updater(client, {server.base()}, log, waits)->run();
        UpdaterOptions options;
        options.program = running_program();
        options.sleep = [](std::chrono::milliseconds) {};
        return Updater(client, {server.base()}, std::move(post), std::move(options)).run();
    }

    // Serves `files` as a new version and runs; the requests of the run are what it fetched.
    void publish_and_run(std::vector<PubFile> files, const std::string& version) {
        pub.version = version;
        pub.files = std::move(files);
        pub.serve(server);
        server.clear_requests();
        log.clear();
        ASSERT_EQ(run(), RunResult::ok);
    }

    // The client files the run asked the server for (documents left out), and their bytes.
    std::multiset<std::string> fetched() {
        std::multiset<std::string> out;
        for (const auto& r : server.requests())
            for (const PubFile& f : pub.files)
                if (r.path == "/" + encode_url_path(f.p)) out.insert(f.p);
        return out;
    }
    std::int64_t fetched_bytes() {
        std::int64_t n = 0;
        for (const std::string& p : fetched())
            for (const PubFile& f : pub.files)
                if (f.p == p) n += static_cast<std::int64_t>(f.content.size());
        return n;
    }

    void expect_client_matches() {
        for (const PubFile& f : pub.files)
            EXPECT_EQ(testing::read_text(client / safe_rel(f.p)), f.content) << f.p;
    }

    // The download phase's counts: one total, the sizes of the needed files, reached at the end.
    // (Workers post side by side: the highest count need not be the last one posted.)
    void expect_counts_add_up(std::int64_t total) {
        bool downloading = false;
        std::int64_t most = -1;
        for (const Event& e : log.events()) {
            if (e.kind == EventKind::status && e.text.starts_with("업데이트 받는 중… (") &&
                !downloading) {
                downloading = true;
                continue;
            }
            if (!downloading || e.kind != EventKind::bytes) continue;
            EXPECT_EQ(e.total, total);
            EXPECT_LE(e.done, total);
            most = std::max(most, e.done);
        }
        EXPECT_EQ(most, total);
    }

    std::vector<fs::path> pieces() {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(client))
            if (platform::utf8_of(e.path().filename()).ends_with(PART)) out.push_back(e.path());
        return out;
    }
};

TEST_F(ReuseFixture, FilesTheFolderHoldsAreCopiedNotFetched) {
    const struct {
        const char* name;
        std::vector<PubFile> before, after;
        std::multiset<std::string> fetched;
    } cases[] = {
        {"a renamed file",
         {{"data/old name.bin", kA}, {"c.ogg", kC}},
         {{"data/새 이름.bin", kA}, {"c.ogg", kC}},
         {}},
        {"a moved folder",
         {{"maps/a.map", kA}, {"maps/deep/b.map", kB}, {"c.ogg", kC}},
         {{"world/maps/a.map", kA}, {"world/maps/deep/b.map", kB}, {"c.ogg", kC}},
         {}},
        {"a new duplicate of a file that is up to date",
         {{"c.ogg", kC}},
         {{"c.ogg", kC}, {"copy/c.ogg", kC}, {"copy/c2.ogg", kC}},
         {}},
        {"duplicates new to the folder: fetched once",
         {{"c.ogg", kC}},
         {{"c.ogg", kC}, {"x/b1.bin", kB}, {"x/b2.bin", kB}, {"y/b3.bin", kB}, {"a.bin", kA}},
         {"x/b1.bin", "a.bin"}},
        // Files the run replaces: copied from before they are replaced.
        {"a file moved and its old name given other content",
         {{"a.bin", kA}},
         {{"a.bin", kC}, {"moved/a.bin", kA}},
         {"a.bin"}},
        {"a chain of renames", {{"a.bin", kA}, {"b.bin", kB}}, {{"b.bin", kA}, {"c.bin", kB}}, {}},
        // Two files that would each wait for the other: one of them is fetched.
        {"two files swapped",
         {{"a.bin", kA}, {"b.bin", kC}},
         {{"a.bin", kC}, {"b.bin", kA}},
         {"a.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::create_directories(client);
        publish_and_run(c.before, "1");
        publish_and_run(c.after, "2");
        expect_client_matches();
        EXPECT_EQ(fetched(), c.fetched);
        std::set<std::string> listed;
        for (const PubFile& f : c.after)
            listed.insert(f.p);
        std::int64_t total = 0;
        for (const PubFile& f : c.after)
            if (std::none_of(c.before.begin(), c.before.end(), [&](const PubFile& b) {
                    return b.p == f.p && b.content == f.content;
                }))
                total += static_cast<std::int64_t>(f.content.size());
        expect_counts_add_up(total);
        // Files the publication no longer lists stay where they were, as they were.
        for (const PubFile& f : c.before) {
            if (!listed.contains(f.p)) {
                EXPECT_EQ(testing::read_text(client / safe_rel(f.p)), f.content) << f.p;
            }
        }
        EXPECT_TRUE(pieces().empty());
        std::printf("[ reuse ] %s: %lld bytes needed, %lld fetched\n", c.name,
                    static_cast<long long>(total), static_cast<long long>(fetched_bytes()));
    }
}

TEST_F(ReuseFixture, ASourceChangedSinceItWasIndexedIsNotTrusted) {
    const std::string same_size_other_bytes = testing::pattern_bytes(kB.size(), 9);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool copy_tried = false;
    } cases[] = {
        {"another size", [](const fs::path& p) { testing::write_text(p, kB + "more"); }},
        {"another time, same bytes",
         [](const fs::path& p) {
             set_mtime(p, platform::file_status(p).mtime_ns - 1'000'000'000);
         }},
        // Same size and time as indexed, other bytes: the copy fails its check and the file is
        // fetched after all.
        {"same size and time, other bytes",
         [&](const fs::path& p) {
             const platform::FileStatus was = platform::file_status(p);
             testing::write_text(p, same_size_other_bytes);
             set_mtime(p, was.mtime_ns);
             ASSERT_EQ(platform::file_status(p).mtime_ns, was.mtime_ns);
         },
         true},
        {"gone", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::create_directories(client);
        publish_and_run({{"old/b.bin", kB}, {"c.ogg", kC}}, "1");
        c.change(client / "old/b.bin");
        publish_and_run({{"new/b.bin", kB}, {"c.ogg", kC}}, "2");
        expect_client_matches();
        EXPECT_EQ(fetched(), (std::multiset<std::string>{"new/b.bin"}));
        const auto statuses = log.statuses();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                             "업데이트 받는 중… (1개 · 0.0MB 받기, 2.5MB 재사용)"),
                  c.copy_tried ? 1 : 0);
        // A failed copy's bytes are taken back: the count still ends at the file's size.
        expect_counts_add_up(static_cast<std::int64_t>(kB.size()));
        EXPECT_TRUE(pieces().empty());
    }
}

TEST_F(ReuseFixture, ACopyCutShortLeavesAPieceThatTheNextRunFinishes) {
    publish_and_run({{"old/b.bin", kB}}, "1");
    pub.version = "2";
    pub.files = {{"new/b.bin", kB}};
    pub.serve(server);
    server.clear_requests();

    // Stopped after the first chunk: what was copied stays as the file's piece, nothing else.
    const std::string why = "멈춤";
    bool downloading = false;
    EventLog stopped;
    Post sink = stopped.sink();
    testing::expect_error<LauncherError>(
        [&] {
            run([&](const Event& e) {
                sink(e);
                if (e.kind == EventKind::status && e.text.starts_with("업데이트 받는 중… ("))
                    downloading = true;
                if (downloading && e.kind == EventKind::bytes && e.done > 0)
                    throw LauncherError(why);
            });
        },
        why);
    EXPECT_FALSE(fs::exists(client / "new/b.bin"));
    const std::vector<fs::path> left = pieces();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], part_path(client / "new/b.bin", testing::sha256(kB)));
    const std::string prefix = testing::read_text(left[0]);
    EXPECT_GT(prefix.size(), 0u);
    EXPECT_LT(prefix.size(), kB.size());
    EXPECT_EQ(prefix, kB.substr(0, prefix.size()));

    // The next run resumes the copy from the piece's end.
    log.clear();
    ASSERT_EQ(run(), RunResult::ok);
    expect_client_matches();
    EXPECT_TRUE(fetched().empty());
    EXPECT_TRUE(pieces().empty());
    expect_counts_add_up(static_cast<std::int64_t>(kB.size()));
    EXPECT_EQ(testing::read_text(client / "old/b.bin"), kB);
}

}  // namespace
}  // namespace vesk
