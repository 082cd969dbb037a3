/*
 * Drives whole updater runs against a test HTTP server and a temporary client folder, then checks
 * the run's result, the files on disk, the events shown to the player and the exact requests made.
 * A test edits `pub`, serves it, calls `run()` and reads back the log, the waits and the server's
 * request list. These three gather entries across runs, so a test that looks at a second run
 * clears the log and the requests first. What one run leaves for the next is in the client folder:
 * the files, the index and the saved manifest.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/expect_error.h"
#include "tests/support/fs_faults.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/file_access.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/local_copy.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::PubFile;
using testing::Publication;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

struct RunFixture : ::testing::Test {
    TestHttpServer server;
    TempDir root;
    // One level below the temporary root, so a listed path such as "../outside.txt" would land in
    // `root`, where a test can look for it. The initialiser reads `root`, so this member has to
    // stay declared after it.
    fs::path client = root / "client";
    EventLog log;
    RecordedWaits waits;
    Publication pub;

    void SetUp() override {
        fs::create_directories(client);
        pub.version = "2026.12.1";
        // Tests reach these entries by position (0 is the program, 1 the map data, 4 the sound)
        // and add up their sizes by hand, so a new entry belongs at the end and a changed length
        // means changed totals. The program's content is split into two literals because a hex
        // escape takes in every hex digit after it: joined, the "E" of "ELF" would become part of
        // "\x7f".
        pub.files = {
            {"dorvan.exe",
             "\x7f"
             "ELF game program",
             "a"},
            {"data/맵/지도 1.dat", std::string(200'000, 'm'), "a"},
            {"data/empty.txt", "", "a"},
            {"cache/map.cache", "server cache", "n"},
            {"sound/a.ogg", std::string(70'000, 's'), "a"},
        };
    }

    // Makes a new updater for each call, as a new start of the program would, so a second run can
    // only know what the first one left on disk. The tweak changes the options before they are
    // handed over; an empty one leaves the defaults.
    RunResult run(std::function<void(UpdaterOptions&)> tweak = {}) {
        UpdaterOptions options;
        if (tweak) tweak(options);
        return testing::make_updater(client, {server.base()}, log, waits, std::move(options))
            ->run();
    }

    // Compares every listed file, mode "n" ones included, so it does not hold after a test lets
    // the game rewrite cache/map.cache. Files that are not listed go unnoticed here.
    void expect_client_matches() {
        for (const PubFile& f : pub.files)
            EXPECT_EQ(testing::read_text(client / safe_rel(f.p)), f.content) << f.p;
    }

    // The paths come back in the order the server recorded them and still percent-encoded: a space
    // in a file name shows as "%20".
    std::vector<std::string> paths_requested() {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.path);
        return out;
    }
};

TEST(LargestFirst, EqualSizesKeepTheirOrder) {
    // The answer is a list of positions, not of sizes: 9 stands at position 1, the two 5s at 0 and
    // 2 in their old order, and the 1 at 3.
    EXPECT_EQ(largest_first({5, 9, 5, 1}), (std::vector<std::size_t>{1, 0, 2, 3}));
    EXPECT_EQ(largest_first({}), std::vector<std::size_t>{});
}

TEST_F(RunFixture, FreshInstallThenQuickPath) {
    testing::write_text(client / "settings.ini", "player's own");  // unlisted: never touched
    pub.serve(server);
    EXPECT_EQ(run(), RunResult::ok);
    expect_client_matches();
    EXPECT_EQ(testing::read_text(client / "settings.ini"), "player's own");

    // 17 is the byte 0x7f plus the 16 characters after it, and 12 is the length of "server cache".
    // The sum is 270'029 bytes, which the status below rounds to 0.3MB.
    const std::int64_t total = 17 + 200'000 + 0 + 12 + 70'000;
    const auto statuses = log.statuses();
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"파일 확인 중…", "업데이트 받는 중… (5개 · 0.3MB)",
                                        "업데이트 완료 (5개)"}));
    // Sorted, so that the test does not depend on the order in which the downloads end.
    auto files = log.files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"cache/map.cache", "data/empty.txt",
                                               "data/맵/지도 1.dat", "dorvan.exe", "sound/a.ogg"}));
    const auto bytes = log.bytes();
    ASSERT_FALSE(bytes.empty());
    for (const auto& [done, t] : bytes)
        EXPECT_EQ(t, total);
    // Pairs compare by their first member first, so this finds the highest count of bytes done,
    // wherever it stands in the log. It has to reach the total exactly.
    EXPECT_EQ(std::max_element(bytes.begin(), bytes.end())->first, total);
    // Compressed manifest preferred: version.json, the .gz, then only client files.
    const auto paths = paths_requested();
    // Only these two have a fixed place: the version is asked for first, and the manifest has to
    // arrive before any client file can be known.
    EXPECT_EQ(paths[0], "/version.json");
    EXPECT_EQ(paths[1], "/manifest.json.gz");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/manifest.json"), 0);
    // A run that succeeds leaves both records the next start relies on: the saved manifest, and an
    // index with an entry for every listed file, the empty one and the mode "n" one too.
    EXPECT_TRUE(load_local_manifest(client));
    EXPECT_EQ(Index(client).size(), 5u);
    struct stat st;
    ASSERT_EQ(::stat((client / "dorvan.exe").c_str(), &st), 0);
    // 0100 is octal: the owner's permission to execute.
    EXPECT_NE(st.st_mode & 0100, 0u) << "a new program must be runnable";

    // The next start: one request, no file read.
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    // The quick path posts a single full count, 1/1, in place of byte totals, since it has no
    // files to read.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"status 파일 확인 중…", "bytes 1/1",
                                                     "status 최신 판입니다"}));
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/version.json"});
}

// A new version of two files, one of which another program holds: POSIX lets no program hold a
// file, so the check's answer comes through the seam (under Wine, the end-to-end tests hold
// files for real).
struct HeldRunFixture : RunFixture {
    std::map<fs::path, int> looks;  // per file: how many looks find it held; -1: every one
    std::string old_sound = std::string(70'000, 's'), old_map = std::string(200'000, 'm');

    // Installs the first version and then publishes a second one in which the map data and the
    // sound have new content of the same length, so their sizes alone do not show the change. The
    // log and the requests are cleared but `waits` is not: a test that compares the waits also
    // relies on this install having waited for nothing.
    void SetUp() override {
        RunFixture::SetUp();
        pub.serve(server);
        ASSERT_EQ(run(), RunResult::ok);
        pub.version = "2026.12.2";
        pub.files[1].content = std::string(200'000, 'M');
        pub.files[4].content = std::string(70'000, 'S');
        pub.serve(server);
        server.clear_requests();
        log.clear();
    }

    RunResult run_held() {
        // The updater asks this for a path and gets either nothing, meaning free, or an error
        // code, meaning held. A count of 4 answers "held" four times and reaches 0, so the fifth
        // look finds the file free. A count of -1 is never lowered and so never runs out. The keys
        // are whole paths and must be built from `client`, as the updater's are.
        return run([this](UpdaterOptions& o) {
            o.held = [this](const fs::path& p) -> std::optional<std::error_code> {
                auto it = looks.find(p);
                if (it == looks.end() || it->second == 0) return std::nullopt;
                if (it->second > 0) --it->second;
                return std::make_error_code(std::errc::permission_denied);
            };
        });
    }

    // Leaves out the version and manifest requests, which a run makes before it can know what to
    // replace, and sorts the rest because downloads need not start in a fixed order.
    std::vector<std::string> client_files_requested() {
        std::vector<std::string> out;
        for (const std::string& p : paths_requested())
            if (p != "/version.json" && p != "/manifest.json.gz") out.push_back(p);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(HeldRunFixture, AHoldOfAMomentIsWaitedForAndTheUpdateEnds) {
    looks[client / "sound/a.ogg"] = 4;
    EXPECT_EQ(run_held(), RunResult::ok);
    expect_client_matches();
    const auto all = platform::held_waits();
    // Four looks that find the file held cost the first four waits of the schedule, and the fifth
    // look ends the waiting. The count in `looks` must therefore stay within the length of that
    // schedule.
    EXPECT_EQ(waits.get(), std::vector<std::chrono::milliseconds>(all.begin(), all.begin() + 4));
    // The player sees why the update pauses, once, before the downloads begin.
    EXPECT_EQ(log.statuses(),
              (std::vector<std::string>{"파일 확인 중…",
                                        "다른 프로그램이 sound/a.ogg 을(를) 쓰고 있어 기다리는 중…",
                                        "업데이트 받는 중… (2개 · 0.3MB)", "업데이트 완료 (2개)"}));
}

TEST_F(HeldRunFixture, AHeldFileStopsTheRunBeforeAnythingIsReplacedOrFetched) {
    looks[client / "sound/a.ogg"] = -1;
    EXPECT_TRUE(testing::expect_error<LauncherError>(
        [&] { run_held(); },
        "sound/a.ogg 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 시도해 주세요.",
        "a held file"));
    // The hold never ends, so the run goes through the whole schedule once before it gives up.
    EXPECT_EQ(waits.get().size(), platform::held_waits().size());
    // Neither file replaced, nothing fetched: the folder is all of the old version.
    EXPECT_EQ(testing::read_text(client / "sound/a.ogg"), old_sound);
    // This file was free and due for replacement, and it is still the old one: one held file keeps
    // the others from being touched as well.
    EXPECT_EQ(testing::read_text(client / safe_rel("data/맵/지도 1.dat")), old_map);
    EXPECT_TRUE(client_files_requested().empty());
    EXPECT_TRUE(log.files().empty());

    // The hold ended: the retry fetches each file once.
    looks.clear();
    EXPECT_EQ(run_held(), RunResult::ok);
    expect_client_matches();
    EXPECT_EQ(
        client_files_requested(),
        (std::vector<std::string>{"/data/%EB%A7%B5/%EC%A7%80%EB%8F%84%201.dat", "/sound/a.ogg"}));
}

TEST_F(HeldRunFixture, TheGameRunningIsSaid) {
    // `SetUp` changed only the map data and the sound, so the program needs new content to be part
    // of this update. The version served stays 2026.12.2, which still differs from the installed
    // one. The message for the program says outright that the game is running; for other files it
    // only says what to do if it is.
    pub.files[0].content =
        "\x7f"
        "ELF game program, new";
    pub.serve(server);
    looks[client / "dorvan.exe"] = -1;
    EXPECT_TRUE(testing::expect_error<LauncherError>(
        [&] { run_held(); },
        "dorvan.exe 을(를) 바꿀 수 없습니다 — 게임이 켜져 있습니다. 게임을 끈 뒤 다시 시도해 "
        "주세요.",
        "the game running"));
    EXPECT_TRUE(client_files_requested().empty());
}

TEST_F(HeldRunFixture, AFolderThatCannotBeWrittenIsToldBeforeAnyDownload) {
    testing::ImmutableFile locked(client);
    if (!locked.ok()) GTEST_SKIP() << "this file system cannot lock a folder";
    EXPECT_TRUE(testing::expect_error<LauncherError>(
        [&] { run_held(); },
        "이 폴더에는 파일을 쓸 수 없습니다: " + client.string() +
            "\n게임을 내 폴더(사용자 폴더 아래나 다른 드라이브)에 설치한 뒤 다시 시도해 주세요.",
        "a folder that cannot be written"));
    EXPECT_TRUE(client_files_requested().empty());
    // Not even the first "checking files" status is posted, so the folder is tried before anything
    // else is shown.
    EXPECT_EQ(log.statuses(), std::vector<std::string>{});
}

TEST_F(RunFixture, TouchedFileIsHashedOnceAndNotFetched) {
    pub.serve(server);
    ASSERT_EQ(run(), RunResult::ok);
    // The first entry leaves the access time alone, the second sets the modification time to
    // 1'700'000'000 seconds and 5 nanoseconds. The content stays as it was.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (client / "sound/a.ogg").c_str(), times, 0), 0);
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    // The version is the installed one but the quick path does not hold, and the status is posted
    // twice; a fresh install posts it once. The content still has the listed hash, so the run ends
    // without a download.
    EXPECT_EQ(log.statuses(),
              (std::vector<std::string>{"파일 확인 중…", "파일 확인 중…", "최신 판입니다"}));
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/version.json", "/manifest.json.gz"}));
    // Seconds times 1'000'000'000 plus the 5: the index keeps the time to the nanosecond and now
    // holds the new one, not the one from the install.
    EXPECT_EQ(Index(client).find("sound/a.ogg")->mtime_ns, 1'700'000'000'000'000'005);
}

// A file changed in place with its size and modification time put back: the quick path and the
// index trust it; a repair reads every file, finds it and fetches it alone.
TEST_F(RunFixture, RepairFindsAFileDamagedInPlaceAndFetchesOnlyIt) {
    pub.serve(server);
    ASSERT_EQ(run(), RunResult::ok);
    const std::string rel = "data/맵/지도 1.dat";
    const fs::path damaged = client / safe_rel(rel);
    struct stat before;
    ASSERT_EQ(::stat(damaged.c_str(), &before), 0);
    std::string content = pub.files[1].content;
    // One byte in the middle is replaced, so the length stays 200'000 and only reading the file
    // can show the damage.
    content[123'456] = 'X';
    testing::write_text(damaged, content);
    // Both times are put back with their nanoseconds. The index compares at that precision, so a
    // time rounded to seconds would give the change away and the ordinary start below would not
    // take the quick path.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);
    const std::string old_index = testing::read_text(client / INDEX_NAME);

    // An ordinary start: the quick path, nothing read, nothing fetched.
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"status 파일 확인 중…", "bytes 1/1",
                                                     "status 최신 판입니다"}));
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/version.json"});
    EXPECT_EQ(testing::read_text(damaged), content);
    // The quick path leaves the index as it was, byte for byte.
    EXPECT_EQ(testing::read_text(client / INDEX_NAME), old_index);

    server.clear_requests();
    log.clear();
    EXPECT_EQ(run([](UpdaterOptions& o) {
                  o.repair = true;
                  o.delta_use = DeltaUse::never;
              }),
              RunResult::ok);
    EXPECT_EQ(log.statuses(),
              (std::vector<std::string>{"파일 검사 중…", "검사 완료: 다시 받을 파일 1개",
                                        "업데이트 받는 중… (1개 · 0.2MB)", "업데이트 완료 (1개)"}));
    EXPECT_EQ(log.files(), std::vector<std::string>{rel});
    EXPECT_EQ(paths_requested(),
              (std::vector<std::string>{"/version.json", "/manifest.json.gz",
                                        "/data/%EB%A7%B5/%EC%A7%80%EB%8F%84%201.dat"}));
    expect_client_matches();
    // Every byte listed was checked, against the listed total.
    const std::int64_t total = 17 + 200'000 + 0 + 12 + 70'000;
    // The check and the download post their byte counts to the same log. The loop stops at the
    // status that ends the check, so `checked` keeps the last count of the check alone. From
    // "bytes 270029/270029", `substr(6)` drops the word and `stoll` stops at the slash, giving
    // 270029.
    const auto statuses = log.lines();
    std::int64_t checked = 0;
    for (const std::string& line : statuses) {
        if (line.rfind("status 검사 완료", 0) == 0) break;
        if (line.rfind("bytes ", 0) == 0) checked = std::stoll(line.substr(6));
    }
    EXPECT_EQ(checked, total);
    // The index rewritten: the fetched file with its new time and listed hash.
    const Index index(client);
    // Has to stop the test on failure, because the lines after it dereference the entry.
    ASSERT_TRUE(index.find(rel));
    EXPECT_EQ(index.find(rel)->hash, testing::sha256(pub.files[1].content));
    struct stat after;
    ASSERT_EQ(::stat(damaged.c_str(), &after), 0);
    EXPECT_EQ(index.find(rel)->mtime_ns,
              after.st_mtim.tv_sec * 1'000'000'000LL + after.st_mtim.tv_nsec);
    EXPECT_EQ(index.size(), 5u);

    // Repaired, the next ordinary start is the quick path again.
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/version.json"});
}

// A repair of an intact folder reads every file and fetches none.
TEST_F(RunFixture, RepairOfAnIntactFolderFetchesNothing) {
    pub.serve(server);
    ASSERT_EQ(run(), RunResult::ok);
    server.clear_requests();
    log.clear();
    // The version is unchanged and an ordinary start would end after one request, but a repair
    // does not take the quick path: it asks for the manifest as well and goes through the files.
    EXPECT_EQ(run([](UpdaterOptions& o) { o.repair = true; }), RunResult::ok);
    EXPECT_EQ(log.statuses(),
              (std::vector<std::string>{"파일 검사 중…", "검사 완료: 다시 받을 파일 0개",
                                        "최신 판입니다"}));
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/version.json", "/manifest.json.gz"}));
    EXPECT_TRUE(log.files().empty());
}

TEST_F(RunFixture, FetchOnlyWhenMissingFilesStayAsThePlayerHasThem) {
    pub.serve(server);
    ASSERT_EQ(run(), RunResult::ok);
    // The new text is longer than the 12 bytes listed, so a file of mode "a" would fail on its
    // size alone.
    testing::write_text(client / "cache/map.cache", "the game rewrote this, longer than before");
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);  // quick path: a mode "n" file only has to exist
    EXPECT_EQ(paths_requested(), std::vector<std::string>{"/version.json"});
    EXPECT_EQ(testing::read_text(client / "cache/map.cache"),
              "the game rewrote this, longer than before");

    fs::remove(client / "cache/map.cache");
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    // Once the file is missing, the quick path no longer holds and the server's copy is fetched
    // again, without the other four.
    EXPECT_EQ(log.files(), std::vector<std::string>{"cache/map.cache"});
    EXPECT_EQ(testing::read_text(client / "cache/map.cache"), "server cache");
}

TEST_F(RunFixture, NewVersionFetchesOnlyWhatChanged) {
    pub.serve(server);
    ASSERT_EQ(run(), RunResult::ok);
    pub.version = "2026.12.2";
    // The length stays at 70'000, so the file is found by its listed hash and not by its size.
    pub.files[4].content = std::string(70'000, 't');
    pub.files.push_back({"new/file.txt", "new", "a"});
    pub.serve(server);
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    expect_client_matches();
    auto files = log.files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"new/file.txt", "sound/a.ogg"}));
    EXPECT_EQ(log.statuses().back(), "업데이트 완료 (2개)");
    // The verification pass posts check counts against the total of every listed size.
    const auto b = log.bytes();
    // The first count belongs to the check, so its total covers all six listed files, 270'032
    // bytes, and not just the 70'003 to be downloaded.
    EXPECT_EQ(b.front().second, 17 + 200'000 + 0 + 12 + 70'000 + 3);
}

TEST_F(RunFixture, StalePiecesGoNeededPiecesStay) {
    pub.serve(server);
    ASSERT_EQ(run(), RunResult::ok);
    pub.version = "v2";
    pub.files[1].content = std::string(200'000, 'n');
    pub.serve(server);
    const fs::path needed = client / safe_rel(pub.files[1].p);
    const std::string new_sha = testing::sha256(pub.files[1].content);
    // A piece of the needed file, its name in other letter case (Windows would see the same
    // file), a piece of the previous content, a piece of a file no longer needed, and a file
    // whose suffix is in capitals (not a piece).
    const fs::path kept = part_path(needed, new_sha);
    // The suffix is added with `+=`, which extends the file name; `/=` would make it a file inside
    // a folder of that name. A piece is named after its file, the first 12 characters of the
    // content's hash and ".veskdl".
    fs::path kept_other_case = client / "DATA/맵/지도 1.dat";
    kept_other_case += "." + new_sha.substr(0, 12) + ".veskdl";
    const fs::path old_piece = part_path(needed, testing::sha256("older"));
    const fs::path orphan = client / "gone/x.bin.0123456789ab.veskdl";
    const fs::path capital = client / "keep.VESKDL";
    // This must be a true start of the new content, because the rest is appended to it: the
    // download resumes at byte 100 and the finished file is compared with the published one.
    testing::write_text(kept, pub.files[1].content.substr(0, 100));
    testing::write_text(kept_other_case, "x");
    testing::write_text(old_piece, "x");
    testing::write_text(orphan, "x");
    testing::write_text(capital, "x");
    server.clear_requests();
    EXPECT_EQ(run([&](UpdaterOptions& u) {
                  // Used as a way to look at the folder in the middle of a run, after the clean-up
                  // and before the downloads use the pieces up. It answers 1 TiB, so that the
                  // space check passes; the `ull` is needed because a plain int cannot be shifted
                  // by 40.
                  u.free_space = [&](const fs::path&) -> std::uint64_t {
                      // Checked after the clean-up: what should be gone is gone.
                      EXPECT_FALSE(fs::exists(old_piece));
                      EXPECT_FALSE(fs::exists(orphan));
                      EXPECT_TRUE(fs::exists(kept));
                      EXPECT_TRUE(fs::exists(kept_other_case));
                      EXPECT_TRUE(fs::exists(capital));
                      return 1ull << 40;
                  };
              }),
              RunResult::ok);
    expect_client_matches();
    // The piece was resumed, not fetched again from the start.
    const auto reqs = server.requests_for("/data/%EB%A7%B5/%EC%A7%80%EB%8F%84%201.dat");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.at("range"), "bytes=100-");
}

TEST_F(RunFixture, EmptyManifestClearsEveryPiece) {
    pub.files.clear();
    pub.serve(server);
    testing::write_text(client / "a/b.c.0123456789ab.veskdl", "x");
    EXPECT_EQ(run(), RunResult::ok);
    // With nothing listed there is nothing to count, so this run posts no bytes line. The run
    // after it finds the saved manifest and takes the quick path, which does post one.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"status 파일 확인 중…", "status 최신 판입니다"}));
    EXPECT_FALSE(fs::exists(client / "a/b.c.0123456789ab.veskdl"));
    EXPECT_TRUE(load_local_manifest(client));
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"status 파일 확인 중…", "bytes 1/1",
                                                     "status 최신 판입니다"}));
}

TEST_F(RunFixture, DiskSpaceNeedsTheDownloadsPlus256MiB) {
    pub.serve(server);
    const std::uint64_t total = 17 + 200'000 + 0 + 12 + 70'000;
    // The limit is 270'029 + 268'435'456 bytes: exactly that is enough, one byte less is not. The
    // message counts in units of 1'000'000'000 bytes, rounded to one decimal: 50'000'000 short is
    // 0.05 and shows as 0.1, and no space at all is 268'705'485 short, shown as 0.3.
    const struct {
        std::uint64_t free;
        const char* message;  // nullptr: the run goes on
    } cases[] = {
        {total + 268'435'456, nullptr},
        {total + 268'435'455, "디스크 공간이 부족합니다 — 0.0GB 가 더 필요합니다."},
        {total + 268'435'456 - 50'000'000, "디스크 공간이 부족합니다 — 0.1GB 가 더 필요합니다."},
        {0, "디스크 공간이 부족합니다 — 0.3GB 가 더 필요합니다."},
    };
    for (const auto& c : cases) {
        // Every case needs an empty folder. After the first one all files are in place, so nothing
        // would be left to download and the limit would be a different one.
        fs::remove_all(client);
        fs::create_directories(client);
        server.clear_requests();
        auto tweak = [&](UpdaterOptions& o) {
            o.free_space = [&](const fs::path&) { return c.free; };
        };
        if (!c.message) {
            EXPECT_EQ(run(tweak), RunResult::ok);
            continue;
        }
        testing::expect_error<LauncherError>([&] { run(tweak); }, c.message,
                                             "ran with too little space");
        // The two are the version and the manifest.
        EXPECT_EQ(server.requests().size(), 2u);       // no file was fetched
        EXPECT_TRUE(fs::exists(client / INDEX_NAME));  // saved after the pass
        // The manifest is saved only by a run that succeeds. Had it been saved here, the folder
        // would pass for the new version without having its files.
        EXPECT_FALSE(load_local_manifest(client));
    }
}

TEST_F(RunFixture, OneFailedDownloadLetsTheOthersFinishThenFails) {
    pub.files.clear();
    pub.files.push_back({"big.bin", std::string(600'000, 'b'), "a"});  // submitted first
    for (int i = 0; i < 7; ++i)
        pub.files.push_back({"f" + std::to_string(i) + ".bin", std::string(100'000 + i, 'f'), "a"});
    pub.serve(server);
    // The largest file goes first, so its failure comes while the small ones, slowed below, are
    // still under way or waiting.
    server.answer_status("/big.bin", 500);
    for (int i = 0; i < 7; ++i)
        server.throttle("/f" + std::to_string(i) + ".bin", 20'000, 5ms);
    ASSERT_TRUE(testing::expect_error<LauncherError>(
        [&] { run(); },
        [&](const LauncherError& e) {
            // `rfind` with position 0 tests whether the text starts this way. The detail after the
            // bracket is left open.
            EXPECT_EQ(std::string(e.what()).rfind("big.bin 받기 실패\n(", 0), 0u) << e.what();
        },
        "the run hid a failed download"));
    // Every queued download still ran to its end, though no file event followed the failure.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(testing::read_text(client / ("f" + std::to_string(i) + ".bin")),
                  pub.files[i + 1].content);
    EXPECT_FALSE(load_local_manifest(client));  // still the previous version's
    // The waits between tries grow by two seconds and come from big.bin alone, since no other
    // download fails.
    EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));

    // The next run hashes what arrived, fetches only the missing file.
    server.answer_status("/big.bin", 500, 0);
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(log.files(), std::vector<std::string>{"big.bin"});
}

TEST_F(RunFixture, BadManifestPathsStopTheRunBeforeAnyDownload) {
    for (const char* bad : {"../outside.txt", "a/../../outside.txt", "/etc/x", "C:/x", "a\\b"}) {
        // The good file is listed before the bad one. If paths were checked one by one as the
        // downloads start, it would be requested before the bad path was reached, and the check on
        // the requests below would show it.
        pub.files = {{"fine.txt", "fine", "a"}, {bad, "evil", "a"}};
        pub.serve(server);
        server.clear_requests();
        testing::expect_error<FormatError>(
            [&] { run(); },
            [&](const FormatError& e) {
                EXPECT_NE(std::string(e.what()).find("목록에 잘못된 경로가 있다: "),
                          std::string::npos);
            },
            "accepted " + std::string(bad));
        for (const auto& r : server.requests())
            EXPECT_NE(r.path, "/fine.txt") << "downloaded before the check";
        EXPECT_FALSE(fs::exists(root / "outside.txt"));
    }
}

TEST_F(RunFixture, OnePathListedTwiceIsRefused) {
    // The second spelling differs only in letter case, which on Windows names the same file, so
    // the two entries would overwrite each other.
    for (const char* second : {"data/a.txt", "DATA/A.txt"}) {
        pub.files = {{"data/a.txt", "one", "a"}, {second, "two", "a"}};
        pub.serve(server);
        testing::expect_error<FormatError>(
            [&] { run(); },
            [&](const FormatError& e) {
                EXPECT_NE(std::string(e.what()).find("목록에 같은 경로가 두 번 있다"),
                          std::string::npos)
                    << e.what();
            },
            "accepted " + std::string(second));
    }
}

TEST_F(RunFixture, OlderPublicationWithoutVersionJson) {
    pub.with_version_json = false;
    pub.serve(server);
    EXPECT_EQ(run(), RunResult::ok);
    expect_client_matches();
    EXPECT_EQ(paths_requested()[0], "/version.json");
    // With no version.json to go by, the run asks for the plain manifest and does not try the
    // compressed one.
    EXPECT_EQ(paths_requested()[1], "/manifest.json");
    // Without version.json there is never a quick path.
    server.clear_requests();
    log.clear();
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/version.json", "/manifest.json"}));
    EXPECT_EQ(log.statuses(), (std::vector<std::string>{"파일 확인 중…", "최신 판입니다"}));
}

TEST_F(RunFixture, MalformedRecordsAreOrdinaryFailures) {
    // In turn: a record that is not an object, one without a size, one without a path, and one
    // whose hash is not a hash. The last matters because the start of the hash becomes part of a
    // piece's file name, where "../" would lead to another folder.
    const char* cases[] = {
        R"({"format":1,"version":"1","files":[5]})",
        R"({"format":1,"version":"1","files":[{"p":"a","h":"00"}]})",
        R"({"format":1,"version":"1","files":[{"s":1,"h":"00"}]})",
        R"({"format":1,"version":"1","files":[{"p":"a","s":1,"h":"../../x"}]})",
    };
    for (const char* manifest : cases) {
        // The text is put on the server directly, without `pub`, and version.json is removed so
        // that the run reads this plain manifest.
        server.put("/manifest.json", manifest);
        server.remove("/version.json");
        EXPECT_THROW(run(), FormatError) << manifest;
    }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Thousands of files are examined by several threads: a change anywhere among them, in any
// thread's share, makes the answer no.
TEST_F(RunFixture, TheQuickCheckOverThousandsOfFilesSeesEveryChange) {
    constexpr int kFiles = 5000;
    Json manifest = {{"format", 1}, {"version", "1"}, {"files", Json::array()}};
    Index index(client);
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        fs::create_directories(client / ("d" + std::to_string(i % 7)));
        testing::write_text(client / safe_rel(rel), std::to_string(i));
        // Has the length of a SHA-256 in hex: 60 letters plus a number that runs from 1000 to 5999
        // and so always has four digits. It is not the hash of the file's content, and the quick
        // check still says yes below, because it does not read the files.
        const std::string hash = std::string(60, 'a') + std::to_string(1000 + i);
        index.put(rel, client / safe_rel(rel), hash);
        // Every tenth is a player's file ("n"): only its presence counts.
        manifest["files"].push_back({{"p", rel},
                                     {"s", std::to_string(i).size()},
                                     {"h", hash},
                                     {"m", i % 10 == 9 ? "n" : "a"}});
    }
    auto u = testing::make_updater(client, {server.base()}, log, waits);
    const LocalCopy copy = local_copy_of(manifest);
    // The changes below prove something only if the untouched folder passes, so the test stops
    // here if it does not.
    ASSERT_TRUE(u->quick_ok(copy, index));
    // These are 0, 2498, 2501 and 4998: the first file, two around the middle and one near the
    // end, so that they fall into different shares. None ends in 9, so all are of mode "a", where
    // size and index entry count.
    for (int i : {0, kFiles / 2 - 2, kFiles / 2 + 1, kFiles - 2}) {
        LocalCopy changed = copy;
        // No file here is longer than 4 bytes, so 99 can never be right. The change is made to a
        // copy of the list, which keeps the cases apart.
        changed.files[static_cast<std::size_t>(i)].size = 99;  // the file is not what was listed
        EXPECT_FALSE(u->quick_ok(changed, index)) << i;
        LocalCopy unsafe = copy;
        unsafe.files[static_cast<std::size_t>(i)].path = "../outside";
        EXPECT_FALSE(u->quick_ok(unsafe, index)) << i;
        const fs::path file = client / safe_rel(*copy.files[static_cast<std::size_t>(i)].path);
        const std::string kept = testing::read_text(file);
        fs::remove(file);
        EXPECT_FALSE(u->quick_ok(copy, index)) << i;
        testing::write_text(file, kept);
        // The file was written again and has a new modification time. Without a new index entry
        // every later check would say no because of this file, whatever else was changed.
        index.put(*copy.files[static_cast<std::size_t>(i)].path, file,
                  std::string(copy.files[static_cast<std::size_t>(i)].hash_text()));
    }
    // A player's file gone: only the examination itself can see it (the last one, with no
    // file after it in its thread's share).
    for (int i : {9, kFiles / 2 - 1, kFiles / 2 + 9, kFiles - 1}) {
        const fs::path file = client / safe_rel(*copy.files[static_cast<std::size_t>(i)].path);
        // A rename takes the file away and brings it back with its content and time intact, so
        // nothing has to be recorded again afterwards. The place it waits in is under `root`,
        // outside the client folder.
        fs::rename(file, root / "kept");
        EXPECT_FALSE(u->quick_ok(copy, index)) << i;
        fs::rename(root / "kept", file);
    }
    // With everything put back the answer is yes again, so each no above came from its own change
    // and not from something left behind by an earlier one.
    EXPECT_TRUE(u->quick_ok(copy, index));
}

TEST_F(RunFixture, ADamagedLocalCopyIsDisregardedAndReplaced) {
    pub.serve(server);
    // Each of these once made every start fail at the quick check until the player deleted
    // the file by hand.
    const char* damaged_records[] = {
        R"({"p":"../x","s":1,"h":"00"})", R"("not an object")",
        R"({"p":"data/a.txt","h":"00"})", R"({"p":".vesk_master","s":1,"h":"00"})",
        R"({"p":"a","s":-1,"h":"00"})",
    };
    for (const char* record : damaged_records) {
        // The version is the published one, so the run does not set the copy aside as outdated and
        // has to deal with the damaged record itself.
        save_local_manifest(
            client, Json::parse(std::string(R"({"format":1,"version":"2026.12.1","files":[)") +
                                record + "]}"));
        EXPECT_EQ(run(), RunResult::ok) << record;
        expect_client_matches();
        // The saved copy is again the published manifest, so the damage does not last beyond one
        // start.
        EXPECT_EQ(load_local_manifest(client), pub.manifest()) << record;
    }
    // A client folder that does not exist yet is a plain "no": the run installs into it.
    fs::remove_all(client);
    fs::create_directories(root / "elsewhere");
    save_local_manifest(root / "elsewhere", pub.manifest());
    auto u = testing::make_updater(client, {server.base()}, log, waits);
    // The index is opened on a folder that does not exist, which must not throw either. The same
    // updater then does the install, so a refused quick check leaves it fit for a run.
    EXPECT_FALSE(u->quick_ok(local_copy_of(pub.manifest()), Index(client)));
    EXPECT_EQ(u->run(), RunResult::ok);
    expect_client_matches();
}

}  // namespace
}  // namespace vesk
