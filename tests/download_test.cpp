/*
 * Runs the downloader against a local HTTP server and checks what ends up on disk, what was asked
 * of the server, what progress was reported and how long it waited between attempts. A test first
 * plants a piece, an old file or a server fault, then calls download(), which fills a piece beside
 * the destination and renames it once its hash matches. The event log, the recorded waits and the
 * server's request list live in the fixture and keep growing, so a test that downloads more than
 * once clears what it checks between rounds. Two helpers carry most checks: expect_done() for the
 * finished state and ranges() for how the bytes were asked for.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "tests/support/expect_error.h"
#include "tests/support/fs_faults.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/transfer_gate.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLog;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

// Letters that differ from place to place, so that a piece joined at the wrong offset changes the
// hash. The step of 7 runs through all 26 letters, and i / 251 shifts the pattern by one letter
// every 251 bytes: with seed 'a', byte 1 is 'h', and byte 251 is 'q' where the bare step would
// give 'p'.
std::string content_of(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return s;
}

// The members are initialised in the order they are declared, and later ones read earlier ones:
// sha needs body, dst needs dir, and part needs both dst and sha. Moving one above its source
// would read an object not yet built.
struct DownloadFixture : ::testing::Test {
    TestHttpServer server;
    TempDir dir;
    EventLog log;
    RecordedWaits waits;
    std::string rel = "data/sub/file.bin";
    // 3,145,745 bytes: large enough to be cut several times on the way, and the odd 17 keeps the
    // end off a round block size.
    std::string body = content_of(3 * 1024 * 1024 + 17);
    std::string sha = testing::sha256(body);
    fs::path dst = dir / "data/sub/file.bin";
    fs::path part = part_path(dst, sha);

    // Serves the body under the rel of the fixture; a test that changes rel has to publish the new
    // path itself.
    void SetUp() override { server.put("/" + rel, body); }

    // An empty list stands for the fixture's one server, so a test of having no bases at all must
    // call make_updater() itself. Updaters made here share the fixture's log and waits.
    std::unique_ptr<Updater> updater(std::vector<std::string> bases = {}) {
        if (bases.empty()) bases = {server.base()};
        auto u = testing::make_updater(dir.path(), bases, log, waits);
        // download() does not announce a size to the progress count; it is given here, before the
        // first download, as the total for this one file.
        u->downloader().start(static_cast<std::int64_t>(body.size()));
        return u;
    }

    // Reads part and dst as they are at the call, so a test that changes dst must recompute part
    // first. The whole log is checked, including events from before the last download unless the
    // test cleared them.
    void expect_done(Updater& u) {
        EXPECT_EQ(testing::read_text(dst), body);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(u.downloader().done_bytes(), static_cast<std::int64_t>(body.size()));
        const auto b = log.bytes();
        // Guards back() below; a failed ASSERT leaves only this helper, not the test that called
        // it.
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.back().first, static_cast<std::int64_t>(body.size()));
        for (const auto& [done, total] : b) {
            EXPECT_LE(done, total);  // a file never counts twice
            EXPECT_GE(done, 0);
        }
    }

    // The Range header of each request for rel, in order of arrival, with "-" for a request that
    // had none and so asked for the whole file.
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const auto& r : server.requests_for("/" + rel)) {
            auto it = r.headers.find("range");
            out.push_back(it == r.headers.end() ? "-" : it->second);
        }
        return out;
    }
};

TEST(PartPath, BesideTheDestinationNamedByTheHash) {
    // Only the first 12 digits of the hash go into the name, and the suffix follows the full file
    // name, so a.dat keeps its own extension in the middle.
    EXPECT_EQ(part_path("/c/data/a.dat", "0123456789abcdef0000"),
              fs::path("/c/data/a.dat.0123456789ab.veskdl"));
}

TEST(EncodeUrlPath, UnreservedStayEverythingElseUppercaseHex) {
    // The slash also stays, as it separates folders. Other characters are encoded byte by byte in
    // UTF-8: the one Korean syllable becomes three escapes, %EB%8D%B0.
    EXPECT_EQ(encode_url_path("a/B-._~9/데 %?#+&=:@'"),
              "a/B-._~9/%EB%8D%B0%20%25%3F%23%2B%26%3D%3A%40%27");
}

TEST_F(DownloadFixture, FreshDownloadArrivesThroughItsPiece) {
    rel = "데이터/a b+c.bin";
    dst = dir / "데이터/a b+c.bin";
    // Published under the encoded form, because the request carries that form; SetUp() only served
    // the earlier rel.
    server.put("/%EB%8D%B0%EC%9D%B4%ED%84%B0/a%20b%2Bc.bin", body);
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    // The initial value was built from the old dst; without this, expect_done() would look for a
    // leftover piece at a path never used.
    part = part_path(dst, sha);
    expect_done(*u);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/%EB%8D%B0%EC%9D%B4%ED%84%B0/a%20b%2Bc.bin");  // no query
    EXPECT_EQ(reqs[0].headers.count("range"), 0u);
    EXPECT_EQ(reqs[0].headers.at("user-agent"), "VeskUpdater/1.0");
    EXPECT_TRUE(log.statuses().empty());
    EXPECT_TRUE(log.files().empty());
    EXPECT_TRUE(waits.get().empty());
}

TEST_F(DownloadFixture, ResumesAPieceWithARange) {
    fs::create_directories(dst.parent_path());
    testing::write_text(part, body.substr(0, 1000));
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(log.bytes().front().first, 1000);  // bytes already on disk count at once
}

TEST_F(DownloadFixture, ServerIgnoringTheRangeRestartsThePiece) {
    fs::create_directories(dst.parent_path());
    testing::write_text(part, body.substr(0, 1000));
    // The answer is then the whole file from byte 0. Appending it to the 1000 bytes held would
    // spoil the piece, so the count must drop to 0 and the piece start over.
    server.ignore_range("/" + rel);
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    const auto b = log.bytes();
    EXPECT_EQ(b[0].first, 1000);
    EXPECT_EQ(b[1].first, 0);  // taken back before anything is written
}

TEST_F(DownloadFixture, DroppedConnectionResumesOnTheNextBaseWithoutCountingTwice) {
    server.cut_after("/" + rel, 1'500'000, 1);
    // Both bases are the same server, so ranges() sees the tries on both. The trailing slash on
    // the second must not be doubled, or its request would not be found under the same path.
    auto u = updater({server.base(), server.base() + "/"});
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=1500000-"}));
    // The next base is tried within the same attempt; a wait comes only after all bases have
    // failed.
    EXPECT_TRUE(waits.get().empty());
}

// A connection that a pause left idle may be closed by the server: the try that fails of it
// goes on from the piece and spends no attempt. Here every answer is cut short, and a pause
// comes into each of the first four tries; one base and three attempts would have failed.
TEST_F(DownloadFixture, TriesThatAPauseCameIntoSpendNoAttempt) {
    server.limit_send_buffer(16 * 1024);  // counted as sent: what the client took
    // Four answers of 500,000 bytes leave 1,145,745 for the fifth, which is not cut.
    server.cut_after("/" + rel, 500'000, 4);
    auto gate = std::make_shared<TransferGate>();
    // The pause falls inside the handling of a request, so it surely comes into that try. The
    // handler can only be set when the server shares this process.
    if (!server.on_request([&](const testing::HttpRequest&) {
            gate->pause();
            gate->resume();
        }))
        GTEST_SKIP() << "the server runs in another process: no pause at its requests";
    // Built by hand because updater() has no way to pass a gate; start() therefore has to be
    // called here too.
    auto u = testing::make_updater(dir.path(), {server.base()}, log, waits, {.gate = gate});
    u->downloader().start(static_cast<std::int64_t>(body.size()));
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=500000-", "bytes=1000000-",
                                                  "bytes=1500000-", "bytes=2000000-"}));
    EXPECT_TRUE(waits.get().empty()) << "an attempt was spent";
    EXPECT_EQ(server.body_bytes_sent(), static_cast<std::int64_t>(body.size()))
        << "bytes fetched twice";
    // One pause per request: the four cut tries and the one that finished.
    EXPECT_EQ(gate->pauses(), 5u);
}

TEST_F(DownloadFixture, CompletePieceNeedsNoRequest) {
    fs::create_directories(dst.parent_path());
    // The piece already has full length and the right hash, so it only needs checking and
    // renaming.
    testing::write_text(part, body);
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.bytes().front().first, static_cast<std::int64_t>(body.size()));
}

TEST_F(DownloadFixture, DamagedPiecesAreDroppedAndFetchedAgainInFull) {
    const struct {
        const char* what;
        std::string piece;
        std::vector<std::string> ranges;
    } cases[] = {
        // complete but wrong: no request on the first base, then a full download
        {"complete damaged", std::string(body.size(), 'z'), {"-"}},
        // short and wrong: completed, fails verification, then a full download
        {"short damaged", std::string(1000, 'z'), {"bytes=1000-", "-"}},
        // longer than the target: dropped at the start
        {"too long", body + "extra", {"-"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "data");
        fs::create_directories(dst.parent_path());
        testing::write_text(part, c.piece);
        server.clear_requests();
        log.clear();
        // A bad piece costs the try on the first base, and the second then fetches from the start.
        // A piece that is too long is dropped before that, so the first base already serves it in
        // full.
        auto u = updater({server.base(), server.base()});
        u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
        expect_done(*u);
        EXPECT_EQ(ranges(), c.ranges) << c.what;
    }
}

TEST_F(DownloadFixture, WrongBytesFailTheTryAndTheNextBaseFetchesAgain) {
    // One answer arrives with the right length but wrong bytes, so only the hash can tell. The
    // second "-" below shows that the bad piece was dropped rather than resumed.
    server.corrupt("/" + rel, 1);
    auto u = updater({server.base(), server.base()});
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
    // The mismatch takes back everything the first try counted.
    const auto b = log.bytes();
    EXPECT_NE(std::find_if(b.begin(), b.end(), [](auto p) { return p.first == 0; }), b.end());
}

TEST_F(DownloadFixture, EmptyTargetIsPutInPlaceWithoutARequest) {
    auto u = updater();
    // Replaces the body's size that updater() announced, since this file adds nothing to the
    // count.
    u->downloader().start(0);
    const std::string empty_sha = testing::sha256("");
    u->download("empty.txt", 0, empty_sha, dir / "empty.txt");
    EXPECT_EQ(testing::read_text(dir / "empty.txt"), "");
    EXPECT_FALSE(fs::exists(part_path(dir / "empty.txt", empty_sha)));
    EXPECT_TRUE(server.requests().empty());
}

// A base that serves a longer file at the path (an older publication's, say) leaves no piece
// that would pass for complete: the next base then serves the whole file in the same attempt.
TEST_F(DownloadFixture, ABodyLongerThanItsRecordLeavesNoPieceForTheNextBase) {
    TestHttpServer first;
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed from a piece" : "from the start");
        fs::remove_all(dir.path() / "data");
        server.clear_requests();
        log.clear();
        // 4096 bytes too long and of other content. If a piece cut at the recorded length were
        // kept, the next base would find it complete, fail its hash and spend its try without a
        // request.
        first.put("/" + rel, content_of(body.size() + 4096, 'b'));
        if (resumed) testing::write_text(part, body.substr(0, 1000));
        auto u = updater({first.base(), server.base()});
        u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
        expect_done(*u);
        EXPECT_TRUE(waits.get().empty());
        EXPECT_EQ(server.requests_for("/" + rel).size(), 1u);
    }
}

// A refusal or a missing file is retried just like a server error, since another base or a later
// attempt may have it.
TEST_F(DownloadFixture, EveryAttemptFailingWaitsTwoFourSixThenNamesTheLastFailure) {
    for (int status : {403, 404, 500}) {
        server.answer_status("/" + rel, status);
        server.clear_requests();
        waits.waits.clear();
        auto u = updater({server.base(), server.base()});
        ASSERT_TRUE(testing::expect_error<LauncherError>(
            [&] { u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst); },
            [&](const LauncherError& e) {
                const std::string text = e.what();
                EXPECT_EQ(text.rfind(rel + " 받기 실패\n(", 0), 0u) << text;
                EXPECT_NE(text.find(std::to_string(status)), std::string::npos) << text;
                EXPECT_EQ(text.back(), ')');
            },
            "downloaded despite status " + std::to_string(status)));
        // Three waits for three attempts: the last one also comes after the final attempt, before
        // the error is thrown.
        EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
        EXPECT_EQ(server.requests().size(), 6u);  // three attempts over both bases
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_TRUE(fs::is_directory(dst.parent_path()));  // made at the start, even on failure
    }
}

TEST_F(DownloadFixture, NoBasesWaitsAndFailsWithoutARequest) {
    // Calls make_updater() directly, as updater() would put the server in place of the empty list.
    auto u = testing::make_updater(dir.path(), {}, log, waits);
    EXPECT_THROW(u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst), LauncherError);
    EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadFixture, FolderThatCannotBeMadeIsNotRetried) {
    // A file named data blocks the folders above dst. That is a local failure no server can mend,
    // so it surfaces as a system error before any request or wait.
    testing::write_text(dir / "data", "a file where a folder should be");
    auto u = updater();
    EXPECT_THROW(u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst),
                 std::system_error);
    EXPECT_TRUE(waits.get().empty());
    EXPECT_TRUE(server.requests().empty());
}

#ifndef _WIN32
// Permission bits; on Windows the read-only attribute, below.
TEST_F(DownloadFixture, ReadOnlyDestinationIsReplacedAndKeepsItsRunBits) {
    fs::create_directories(dst.parent_path());
    testing::write_text(dst, "old content");
    ::chmod(dst.c_str(), 0555);
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    // The owner's write bit is added and the run bits stay: 0555 becomes 0755. The mask removes
    // the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

#endif  // _WIN32

#ifdef _WIN32
TEST_F(DownloadFixture, ReadOnlyDestinationIsReplacedAndLosesTheAttribute) {
    fs::create_directories(dst.parent_path());
    testing::write_text(dst, "old content");
    // Set after the old content is written, since the attribute would refuse that write.
    ASSERT_TRUE(SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY));
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    // A missing file fails here as well, because the error value has all bits set.
    EXPECT_FALSE(GetFileAttributesW(dst.c_str()) & FILE_ATTRIBUTE_READONLY);
}
#endif  // _WIN32

TEST_F(DownloadFixture, HeldDestinationAsksThePlayerToCloseTheGameAndKeepsThePiece) {
    fs::create_directories(dst.parent_path());
    testing::write_text(dst, "old content");
    {
        // The protection lasts for this block only; the download after it relies on the file being
        // free again.
        testing::ImmutableFile held(dst);
        if (!held.ok()) GTEST_SKIP() << "this file system cannot protect a file";
        auto u = updater({server.base(), server.base()});
        ASSERT_TRUE(testing::expect_error<LauncherError>(
            [&] { u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst); },
            rel + " 을(를) 바꿀 수 없습니다 — 게임이 켜져 "
                  "있으면 모두 끈 뒤 다시 시도해 주세요.",
            "replaced a held file"));
        // The second base is not tried: the bytes were verified, and fetching them again would not
        // free the destination.
        EXPECT_EQ(server.requests().size(), 1u);  // not fetched again
#ifdef _WIN32
        // Held open by another program: the rename is tried again after each growing wait,
        // in place, before the player is asked.
        const auto held_waits = platform::held_waits();
        EXPECT_EQ(waits.get(),
                  std::vector<std::chrono::milliseconds>(held_waits.begin(), held_waits.end()));
#else
        // A protected file (not one held for a while): not tried again.
        EXPECT_TRUE(waits.get().empty());
#endif
        EXPECT_EQ(testing::read_text(dst), "old content");
        EXPECT_EQ(testing::read_text(part), body);
    }
    // Once the game is closed, the verified piece goes into place without a new request.
    server.clear_requests();
    log.clear();
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadFixture, ANewHashStartsANewPiece) {
    fs::create_directories(dst.parent_path());
    // Its 1000 bytes do match the new body, yet the name carries another hash, so they are not
    // used and the download asks for the whole file.
    const fs::path old_piece = part_path(dst, testing::sha256("old publication"));
    testing::write_text(old_piece, body.substr(0, 1000));
    auto u = updater();
    u->download(rel, static_cast<std::int64_t>(body.size()), sha, dst);
    expect_done(*u);
    EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    EXPECT_TRUE(fs::exists(old_piece));  // left for the run's clean-up
}

}  // namespace
}  // namespace vesk
