// Client files fetched as their compressed objects: the record's member and its rules, the
// frames decoded into the piece as they arrive, a resume from the frame that holds the piece's
// end, and hostile or failing objects, which leave the file to the plain download.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "launch/identity.h"
#include "tests/support/expect_error.h"
#include "tests/support/update_fixture.h"
#include "update/blockmap.h"
#include "update/compressed.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/transfer_gate.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::PubFile;
using testing::Publication;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

// The smallest frame size compressed_of accepts. Tests work in multiples of it, so 5 * kFrame +
// 1234 is 328,914 bytes: five full frames and a sixth of 1,234.
constexpr std::int64_t kFrame = MIN_FRAME_SIZE;  // 64 KiB: many frames in a small file

// Bytes of 16 letters in no order: they halve when compressed, and differ at every offset from
// any shifted copy.
std::string compressible(std::size_t size, std::uint32_t seed) {
    // The same size and seed give the same text, so a test can build the expected bytes again
    // instead of storing them. Different seeds keep files, and so their hashes and object paths,
    // apart.
    std::string out = testing::pattern_bytes(size, seed);
    // Only the low four bits of each byte are kept, which gives the letters 'a' to 'p': 0x5C
    // becomes 'a' + 12, an 'm'. Four random bits in an eight-bit letter are why the text shrinks
    // to about half.
    for (char& c : out)
        c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
    return out;
}

// ---- The record's member -----------------------------------------------------------------

Json good_member() {
    // Valid for a plain file of 200,000 bytes: 200,000 / 65,536 rounds up to four frames, so there
    // are four offsets, and the last frame holds the remaining 3,392 bytes. The object's 150,000
    // bytes are fewer than the plain ones, as the rules demand.
    return Json{{"p", "vesk-compressed/" + std::string(64, 'a') + ".zst"},
                {"s", 150'000},
                {"h", std::string(64, 'a')},
                {"f", kFrame},
                {"o", {0, 40'000, 90'000, 140'000}}};
}

TEST(CompressedOf, ReadsTheMemberAndItsFrames) {
    const std::optional<CompressedRef> z = compressed_of(Json{{"z", good_member()}}, 200'000);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->path, "vesk-compressed/" + std::string(64, 'a') + ".zst");
    EXPECT_EQ(z->size, 150'000);
    EXPECT_EQ(z->frame, kFrame);
    EXPECT_EQ(z->offsets, (std::vector<std::int64_t>{0, 40'000, 90'000, 140'000}));
    // A frame ends where the next one begins, so frame 2 ends at offsets[3]. The last frame has no
    // offset after it and ends at the object's size instead.
    EXPECT_EQ(z->frame_end(2), 140'000);
    EXPECT_EQ(z->frame_end(3), 150'000);
    // A record with no member, or with a null one, is an ordinary file without an object and gives
    // nullopt. Any other value that breaks the rules throws, which the next test covers.
    EXPECT_FALSE(compressed_of(Json{{"p", "a"}}, 200'000));
    EXPECT_FALSE(compressed_of(Json{{"z", nullptr}}, 200'000));
}

TEST(CompressedOf, AMemberThatBreaksTheRulesIsAFormatError) {
    // One change to good_member(). A null `member` replaces the whole member by `value`, a null
    // `value` erases the named field, and anything else overwrites that field. `plain` is the file
    // size that the frame count and the saving are judged against.
    struct Case {
        const char* what;
        const char* member;
        Json value;
        std::int64_t plain = 200'000;
    };
    // Several rows sit right on a limit: a size of 200,000 equals the plain size and so saves
    // nothing, and a last offset of 150,000 equals the object's size and would leave the last
    // frame empty. The final row writes back the size already there, so only its plain size of 0
    // differs.
    const Case cases[] = {
        {"not an object", nullptr, "vesk-compressed/x.zst"},
        {"outside the folder", "p", "vesk-blockmaps/x.zst"},
        {"the folder itself", "p", "vesk-compressed/"},
        {"climbs out", "p", "vesk-compressed/../data/a.pak"},
        {"capital digest", "h", std::string(64, 'A')},
        {"no hash", "h", nullptr},
        {"saves nothing", "s", 200'000},
        {"empty", "s", 0},
        {"frame not a power of two", "f", 100'000},
        {"frame below 64 KiB", "f", 32'768},
        {"frame above 64 MiB", "f", std::int64_t{128} << 20},
        {"frame as text", "f", "65536"},
        {"too few offsets", "o", {0, 40'000, 90'000}},
        {"too many offsets", "o", {0, 1, 2, 3, 4}},
        {"not from 0", "o", {1, 40'000, 90'000, 140'000}},
        {"not rising", "o", {0, 90'000, 90'000, 140'000}},
        {"past the object", "o", {0, 40'000, 90'000, 150'000}},
        {"negative", "o", {0, -1, 90'000, 140'000}},
        {"offsets not an array", "o", 0},
        {"a file of 0 bytes", "s", 150'000, 0},
    };
    // Each row starts from a new good member, so one row's damage does not reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json z = good_member();
        if (!c.member)
            z = c.value;
        else if (c.value.is_null())
            z.erase(c.member);
        else
            z[c.member] = c.value;
        EXPECT_THROW(compressed_of(Json{{"z", z}}, c.plain), FormatError);
    }
}

// ---- The decoder -------------------------------------------------------------------------

struct Decoded {
    // What decode() gathers: the plain bytes in the order the decoder gave them, and the highest
    // memory() seen between reads.
    std::string plain;
    std::size_t peak_memory = 0;
};

// Decodes `object` (member `z`) from frame `first`, in reads of `step` bytes.
Decoded decode(const std::string& object, const CompressedRef& z, std::int64_t plain_size,
               std::size_t first = 0, std::int64_t skip = 0, std::size_t step = 4096) {
    // `first` picks a frame, while `skip` counts plain bytes dropped from the start of that
    // frame's output. Together they describe a piece of first * z.frame + skip bytes.
    FrameDecoder decoder(z, plain_size, first, skip);
    Decoded out;
    // Feeding must begin at the compressed offset of the frame the decoder was told to start with,
    // just as a range request would.
    const auto at = static_cast<std::size_t>(z.offsets[first]);
    for (std::size_t i = at; i < object.size(); i += step) {
        decoder.feed(object.data() + i, std::min(step, object.size() - i),
                     [&](const char* p, std::size_t n) { out.plain.append(p, n); });
        // Sampled after every read, because the decoder may hold its window only while it is
        // inside a frame.
        out.peak_memory = std::max(out.peak_memory, decoder.memory());
    }
    // Without this call an object that stops early would pass as a shorter result; finish() throws
    // if the last frame has not ended.
    decoder.finish();
    return out;
}

// Callers pass a member that is present and not null, so the optional holds a value. A member that
// breaks the rules throws FormatError from compressed_of and fails the test there.
CompressedRef ref_of(const Json& member, std::int64_t plain_size) {
    return *compressed_of(Json{{"z", member}}, plain_size);
}

TEST(FrameDecoder, GivesThePlainBytesFromTheFrameThatHoldsAPiecesEnd) {
    const std::string body = compressible(5 * kFrame + 1234, 1);
    const auto object = testing::compressed_object(body, kFrame);
    const CompressedRef z = ref_of(object.member, static_cast<std::int64_t>(body.size()));
    // Five full frames and 1,234 bytes over. The resume below relies on frame 3 being a full one
    // in the middle, with others after it.
    ASSERT_EQ(z.frames(), 6u);
    EXPECT_EQ(decode(object.bytes, z, static_cast<std::int64_t>(body.size())).plain, body);
    // A piece of 3 frames and 100 bytes: frame 3 on, its first 100 bytes dropped; one byte read
    // at a time as well as all at once.
    for (std::size_t step : {std::size_t{1}, object.bytes.size()})
        EXPECT_EQ(
            decode(object.bytes, z, static_cast<std::int64_t>(body.size()), 3, 100, step).plain,
            body.substr(3 * kFrame + 100));
}

// A body of unannounced length is held to the object's bounds by the decoder itself.
TEST(FrameDecoder, BytesPastTheObjectOrAnObjectCutShortAreFailures) {
    // Four frames, the last with only 10 plain bytes, so the checked count can be told apart
    // before and after that frame ends.
    const std::string body = compressible(3 * kFrame + 10, 4);
    const auto object = testing::compressed_object(body, kFrame);
    const CompressedRef z = ref_of(object.member, static_cast<std::int64_t>(body.size()));
    const auto sink = [](const char*, std::size_t) {};
    {
        FrameDecoder decoder(z, static_cast<std::int64_t>(body.size()), 0, 0);
        decoder.feed(object.bytes.data(), object.bytes.size(), sink);
        // checked_plain() counts the plain bytes of frames that have ended. Here that is the whole
        // file, so the next byte belongs to no frame and is refused.
        EXPECT_EQ(decoder.checked_plain(), static_cast<std::int64_t>(body.size()));
        EXPECT_THROW(decoder.feed("x", 1, sink), CompressedFailure);
    }
    {
        FrameDecoder decoder(z, static_cast<std::int64_t>(body.size()), 0, 0);
        // One byte short leaves the fourth frame open: its 10 bytes do not count as checked, and
        // the count stays at 3 * 65,536 = 196,608.
        decoder.feed(object.bytes.data(), object.bytes.size() - 1, sink);
        EXPECT_EQ(decoder.checked_plain(), 3 * kFrame);  // the last frame has not ended
        EXPECT_THROW(decoder.finish(), CompressedFailure);
    }
}

TEST(FrameDecoder, MemoryStaysWithinTheLargestWindowAndALargerOneIsRefused) {
    // Frames of 16 MiB with the largest window allowed, their sizes unknown to their headers so
    // that the window is not fitted to them.
    const std::int64_t frame = std::int64_t{16} << 20;
    // One full frame of 16 MiB and a second of 300,000 bytes. The first is larger than the window,
    // so the decoder has to fill the window and reuse it.
    const std::string body = compressible(static_cast<std::size_t>(frame) + 300'000, 2);
    const std::string f0 = testing::zstd_frame(body.substr(0, frame), MAX_WINDOW_LOG, false);
    const std::string f1 = testing::zstd_frame(body.substr(frame), MAX_WINDOW_LOG, false);
    const CompressedRef z =
        ref_of(testing::object_member(f0 + f1, frame, {0, static_cast<std::int64_t>(f0.size())}),
               static_cast<std::int64_t>(body.size()));
    const Decoded d = decode(f0 + f1, z, static_cast<std::int64_t>(body.size()), 0, 0, 64 * 1024);
    EXPECT_EQ(d.plain, body);
    EXPECT_GT(d.peak_memory, std::size_t{4} << 20);  // the window was used
    // The bound is 8 MiB for the window and 1 MiB for everything else the decoder holds. Keeping a
    // whole 16 MiB frame in memory would break it.
    EXPECT_LE(d.peak_memory, (std::size_t{8} << 20) + (std::size_t{1} << 20));

    // The window is given as a power of two, so one step more doubles it. The second frame and the
    // offsets stay valid, which leaves the window as the only reason to refuse.
    const std::string wide = testing::zstd_frame(body.substr(0, frame), MAX_WINDOW_LOG + 1, false);
    const CompressedRef wz = ref_of(
        testing::object_member(wide + f1, frame, {0, static_cast<std::int64_t>(wide.size())}),
        static_cast<std::int64_t>(body.size()));
    FrameDecoder decoder(wz, static_cast<std::int64_t>(body.size()), 0, 0);
    // The first 4,096 bytes hold the frame's header, where the window is declared, so the refusal
    // must come before much of the frame has been read.
    EXPECT_THROW(decoder.feed(wide.data(), 4096, [](const char*, std::size_t) {}),
                 CompressedFailure);
    EXPECT_LE(decoder.memory(), std::size_t{1} << 20);  // refused before its window was made
}

// ---- Downloads -----------------------------------------------------------------------------

struct ObjectFixture : ::testing::Test {
    TestHttpServer server;
    TempDir dir;
    EventLog log;
    RecordedWaits waits;
    // Guards `notes`, which the updater's callback appends to and noted() reads.
    std::mutex notes_lock;
    std::vector<std::string> notes;
    std::string rel = "data/models.pak";
    // 12 full frames and 4,321 bytes, 790,753 in all, so the object has 13 frames. Members are
    // initialised in the order they are declared: the hash, the piece's path, the object and its
    // path below are all computed from this body, so it has to come before them.
    std::string body = compressible(static_cast<std::size_t>(12 * kFrame + 4321), 3);
    std::string sha = testing::sha256(body);
    fs::path dst = dir / "data/models.pak";
    fs::path part = part_path(dst, sha);
    testing::PublishedObject object = testing::compressed_object(body, kFrame);
    std::string object_path = "/" + object.member["p"].get<std::string>();

    // Both forms are served, so a test learns from the recorded requests which one the downloader
    // chose.
    void SetUp() override {
        server.put("/" + rel, body);
        server.put(object_path, object.bytes);
    }

    std::int64_t size() const { return static_cast<std::int64_t>(body.size()); }
    CompressedRef ref() const { return ref_of(object.member, size()); }

    // With no bases given, the test server is the only one. The note callback refers to the
    // fixture, so the updater must not outlive it.
    std::unique_ptr<Updater> updater(std::vector<std::string> bases = {}) {
        if (bases.empty()) bases = {server.base()};
        UpdaterOptions options;
        options.note = [this](const std::string& line) {
            std::lock_guard lock(notes_lock);
            notes.push_back(line);
        };
        auto u = testing::make_updater(dir.path(), bases, log, waits, std::move(options));
        // The tests call the downloader directly instead of run(), so the byte count is started
        // here with the size of the one file.
        u->downloader().start(size());
        return u;
    }

    void download(Updater& u) {
        // Built at the time of the call, so a test that has replaced object.member beforehand
        // downloads by the new member. No block map is passed, which keeps deltas out of these
        // tests.
        const CompressedRef z = ref();
        u.downloader().download(rel, size(), sha, dst, nullptr, nullptr, &z);
    }

    // Leaves a piece of the file's first `n` bytes, as a killed run would.
    void leave_piece(std::int64_t n) {
        fs::create_directories(dst.parent_path());
        testing::write_text(part, body.substr(0, static_cast<std::size_t>(n)));
    }

    // The file is whole, its piece is gone, and each plain byte was counted once. A resume that
    // counted again the bytes it decodes and drops would push done_bytes() past the size or a
    // progress event past its total.
    void expect_done(Updater& u) {
        EXPECT_EQ(testing::read_text(dst), body);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_EQ(u.downloader().done_bytes(), size());
        for (const auto& [done, total] : log.bytes())
            EXPECT_LE(done, total);
    }

    // One entry for each request of `path`, in order: its Range header, or "-" when it had none.
    // {"-"} therefore means a single fetch from the start.
    std::vector<std::string> ranges(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : server.requests_for(path)) {
            auto it = r.headers.find("range");
            out.push_back(it == r.headers.end() ? "-" : it->second);
        }
        return out;
    }

    bool noted(const std::string& text) {
        std::lock_guard lock(notes_lock);
        return std::any_of(notes.begin(), notes.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

TEST_F(ObjectFixture, InstallsFromTheObjectAloneCountingPlainBytes) {
    // The object has to be clearly smaller than the file, or the checks on which size was counted
    // would say little.
    ASSERT_LT(object.bytes.size(), body.size() * 3 / 4);
    auto u = updater();
    download(*u);
    expect_done(*u);
    EXPECT_EQ(ranges(object_path), std::vector<std::string>{"-"});
    EXPECT_TRUE(server.requests_for("/" + rel).empty());
    EXPECT_EQ(log.bytes().back().first, size());  // the progress counts the file's bytes
    EXPECT_TRUE(noted("(압축: 서버에서 " + std::to_string(object.bytes.size()) + " 바이트)"));
    // A recorded wait would mean that an attempt had failed and been retried.
    EXPECT_TRUE(waits.get().empty());
}

TEST_F(ObjectFixture, APieceResumesFromTheFrameThatHoldsItsEnd) {
    // 328,680 bytes end 1,000 bytes into frame 5. The request must start at that frame's
    // compressed offset, and the first 1,000 bytes it decodes to are dropped because the piece has
    // them.
    const std::int64_t have = 5 * kFrame + 1000;
    leave_piece(have);
    auto u = updater();
    download(*u);
    expect_done(*u);
    EXPECT_EQ(ranges(object_path),
              std::vector<std::string>{"bytes=" + std::to_string(ref().offsets[5]) + "-"});
    EXPECT_EQ(log.bytes().front().first, have);  // the piece's bytes count at once, and once
    EXPECT_TRUE(server.requests_for("/" + rel).empty());
}

TEST_F(ObjectFixture, ACutConnectionFetchesAtMostOneFrameAgain) {
    const CompressedRef z = ref();
    std::int64_t widest = 0;
    // Frames differ in compressed size, so "one frame again" is bounded by the largest of them.
    for (std::size_t i = 0; i < z.frames(); ++i)
        widest = std::max(widest, z.frame_end(i) - z.offsets[i]);
    const std::size_t cut = object.bytes.size() * 3 / 5;
    server.limit_send_buffer(16 * 1024);  // counted as sent: what the client took
    server.cut_after(object_path, cut, 1);
    // The same server under two spellings, which gives the downloader a second base to go on with
    // after the cut. The test also expects that no wait was recorded.
    auto u = updater({server.base(), server.base() + "/"});
    download(*u);
    expect_done(*u);
    const std::vector<std::string> asked = ranges(object_path);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "-");
    // The second request starts at a frame's offset at most one frame before the cut.
    const std::int64_t from = std::stoll(asked[1].substr(6));
    EXPECT_NE(std::find(z.offsets.begin(), z.offsets.end(), from), z.offsets.end());
    EXPECT_LE(from, static_cast<std::int64_t>(cut));
    EXPECT_LE(static_cast<std::int64_t>(cut) - from, widest);
    // The whole object once and at most one frame twice. Starting the object again after the cut
    // would add about three fifths of it.
    EXPECT_LE(server.body_bytes_sent(), z.size + widest);
    EXPECT_TRUE(server.requests_for("/" + rel).empty());
    EXPECT_TRUE(waits.get().empty());
}

// A delta is weighed against fetching the object, not the plain file: here its ranges are 70%
// of the file, fewer bytes than the whole file and more than the object.
TEST_F(ObjectFixture, ADeltaMustBeatTheObjectNotThePlainFile) {
    const testing::PublishedMap map = testing::block_map(body, 4096);
    server.put("/" + map.member["p"].get<std::string>(), map.map);
    server.put("/" + map.member["p"].get<std::string>() + blockmap::SUB_SUFFIX, map.subs);
    const BlockMapRef map_ref{map.member["p"], map.member["s"], map.member["h"]};
    // 553,527 of the 790,753 bytes. The old file differs in that first part and keeps the last
    // 30%, so a delta must fetch about that much while the object is about half the file.
    const std::size_t changed = body.size() * 7 / 10;
    ASSERT_LT(object.bytes.size(), changed);
    for (const bool with_object : {false, true}) {
        SCOPED_TRACE(with_object ? "with the object" : "without");
        fs::create_directories(dst.parent_path());
        // Written anew in each round, because the round before has replaced it with the finished
        // file.
        testing::write_text(dst, compressible(changed, 77) + body.substr(changed));
        server.clear_requests();
        auto u = updater();
        // Measured: a line of 1 MB/s and a disk a million times faster.
        u->downloader().deltas.add_network(100'000'000, 100.0);
        // With local work almost free, the choice depends on the bytes to fetch alone. A new
        // updater in each round keeps these figures from mixing with what an earlier download
        // measured.
        u->downloader().deltas.add_local(1'000'000'000'000, 1.0);
        const CompressedRef z = ref();
        u->downloader().download(rel, size(), sha, dst, &map_ref, nullptr,
                                 with_object ? &z : nullptr);
        EXPECT_EQ(testing::read_text(dst), body);
        const std::vector<std::string> plain = ranges("/" + rel);
        if (with_object) {
            EXPECT_TRUE(plain.empty());
            EXPECT_EQ(ranges(object_path), std::vector<std::string>{"-"});
        } else {
            // Must stop the test when empty, since the next line reads the first entry.
            ASSERT_FALSE(plain.empty());
            EXPECT_NE(plain[0], "-");  // the delta's ranges
            EXPECT_TRUE(server.requests_for(object_path).empty());
        }
    }
}

// The limit counts the bytes on the wire: the object's, not the file's.
TEST_F(ObjectFixture, TheRateLimitCountsTheObjectsBytes) {
    std::mutex time_lock;
    // Time is simulated, so the test can measure seconds of limiting without waiting for them. It
    // starts well above zero and moves only by the sleeps the gate asks for.
    auto now = std::chrono::steady_clock::time_point() + std::chrono::seconds(1000);
    const auto start = now;
    // A clock that stands still until the gate sleeps, and then moves by the sleep.
    auto gate = std::make_shared<TransferGate>(
        [&] {
            std::lock_guard lock(time_lock);
            return now;
        },
        [&](std::chrono::milliseconds d) {
            std::lock_guard lock(time_lock);
            now += d;
        });
    const std::int64_t rate = 100'000;
    gate->set_rate(rate);
    // Built directly because updater() has no way to pass a gate in; start() must then be called
    // here as well.
    auto u = testing::make_updater(dir.path(), {server.base()}, log, waits, {.gate = gate});
    u->downloader().start(size());
    download(*u);
    expect_done(*u);
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double wire = static_cast<double>(object.bytes.size()) / rate;
    // At 100,000 bytes a second the file's 790,753 bytes would take 7.9 s and the object about
    // half of that, so a tolerance of 0.1 s tells the two apart.
    EXPECT_NEAR(seconds, wire, 0.1)
        << "the file's bytes would take " << static_cast<double>(size()) / rate << " s";
}

// Four downloads at once, each object needing a window of 4 MiB and held up half way (without
// the run's budget all four would hold their windows together): the decoders take turns within
// the budget, and every file arrives whole.
TEST_F(ObjectFixture, DecodersKeepTheirWindowsWithinTheRunsBudget) {
    constexpr std::int64_t frame = 4 << 20;
    struct File {
        std::string rel, body;
        CompressedRef z;
    };
    std::vector<File> files;
    std::int64_t total = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        // A body of 4 MiB and 1,000 to 4,000 bytes gives two frames, the first a full one. Each
        // file has its own seed, so the objects differ and get paths of their own.
        File f{"data/big" + std::to_string(i) + ".pak",
               compressible(static_cast<std::size_t>(frame) + 1000 * (i + 1), 10 + i),
               {}};
        const testing::PublishedObject published = testing::compressed_object(f.body, frame);
        f.z = ref_of(published.member, static_cast<std::int64_t>(f.body.size()));
        const std::string path = "/" + f.z.path;
        server.put(path, published.bytes);
        // The pause half way through holds each decoder inside its large frame long enough for the
        // four downloads to overlap.
        server.stall_after(path, published.bytes.size() / 2, std::chrono::milliseconds(300));
        total += static_cast<std::int64_t>(f.body.size());
        files.push_back(std::move(f));
    }
    auto u = updater();
    // updater() started the count with the fixture's own file, so it is started again with the
    // total of these four.
    u->downloader().start(total);
    std::vector<std::exception_ptr> errors(files.size());
    std::vector<std::thread> downloads;
    // The index is captured by value because the loop moves on while the threads run. `files` is
    // not changed until they have been joined, so the references into it stay valid.
    for (std::size_t i = 0; i < files.size(); ++i)
        downloads.emplace_back([&, i] {
            const File& f = files[i];
            try {
                u->downloader().download(f.rel, static_cast<std::int64_t>(f.body.size()),
                                         testing::sha256(f.body), dir / f.rel, nullptr, nullptr,
                                         &f.z);
            } catch (...) {
                // An exception leaving a thread's function would end the whole test program. Each
                // thread writes only its own slot, so no lock is needed.
                errors[i] = std::current_exception();
            }
        });
    for (std::thread& t : downloads)
        t.join();
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_FALSE(errors[i]) << files[i].rel;
        EXPECT_EQ(testing::read_text(dir / files[i].rel), files[i].body) << files[i].rel;
        // A decoder that finds the budget used up has to wait for its turn; falling back to the
        // plain file would show here.
        EXPECT_TRUE(server.requests_for("/" + files[i].rel).empty()) << files[i].rel;
    }
    // Equality checks both sides: the windows never went over the budget, and the downloads really
    // did overlap enough to fill it.
    EXPECT_EQ(u->downloader().peak_windows(), WINDOW_BUDGET);
}

// Each ends in the plain file, fetched from what the piece holds of checked frames, and the log
// tells why.
TEST_F(ObjectFixture, AHostileOrFailingObjectLeavesThePlainFile) {
    const CompressedRef good = ref();
    const std::int64_t n = static_cast<std::int64_t>(good.frames());
    const std::string last_plain = body.substr(static_cast<std::size_t>((n - 1) * kFrame));
    // The object's first 12 frames unchanged. A row that adds a bad last frame to them keeps 12 *
    // 65,536 = 786,432 checked bytes, and the plain fetch starts there.
    const std::string head = object.bytes.substr(0, static_cast<std::size_t>(good.offsets[n - 1]));
    struct Case {
        const char* what;
        std::function<void(ObjectFixture&)> setup;
        std::int64_t piece = 0;    // a piece left before the run
        std::int64_t resumed = 0;  // where the plain file is fetched from
    };
    // Publishes `bytes` with a member made from those same bytes, so size and hash agree and only
    // decoding can find the fault. The bytes and offsets are captured by value because the setup
    // runs later, in the loop.
    auto serve = [](std::string bytes, std::vector<std::int64_t> offsets) {
        return [bytes, offsets](ObjectFixture& f) {
            f.object.member = testing::object_member(bytes, kFrame, offsets);
            f.object_path = "/" + f.object.member["p"].get<std::string>();
            f.server.put(f.object_path, bytes);
        };
    };
    // The rows differ in how much survives. A fault in the last frame keeps the 12 before it, a
    // fault in frame 0 or in the answer's length keeps nothing new, and a wrong answer to a range
    // leaves the existing piece of 4 * 65,536 + 7 = 262,151 bytes as it was.
    const std::vector<Case> cases = {
        {"output longer than the record",
         serve(head + testing::zstd_frame(last_plain + "0123456789"), good.offsets), 0,
         (n - 1) * kFrame},
        {"a frame that gives more than its range",
         serve(testing::zstd_frame(body.substr(0, kFrame + 10)) +
                   object.bytes.substr(good.offsets[1]),
               good.offsets),
         0, 0},
        {"a frame with a huge window",
         serve(head + testing::zstd_frame(last_plain, 27, false), good.offsets), 0,
         (n - 1) * kFrame},
        {"truncated",
         [](ObjectFixture& f) {
             // The member still gives the full size, so the answer's length shows the fault before
             // anything is decoded. That is why the plain file is fetched from 0, although the
             // first frames are good.
             f.server.put(f.object_path, f.object.bytes.substr(0, f.object.bytes.size() - 10));
         },
         0, 0 /* told by the answer's length */},
        {"garbage",
         [](ObjectFixture& f) {
             f.server.put(f.object_path, testing::pattern_bytes(f.object.bytes.size(), 9));
         },
         0, 0},
        {"longer than its size",
         [](ObjectFixture& f) {
             f.server.put(f.object_path, f.object.bytes + testing::zstd_frame("more"));
         },
         0, 0 /* told by the answer's length */},
        {"a checksum that does not match",
         [](ObjectFixture& f) {
             std::string bytes = f.object.bytes;
             // The object ends with the last frame's checksum. That frame decodes to the right
             // bytes but is not confirmed, so its 4,321 bytes are fetched again from the plain
             // file.
             bytes.back() = static_cast<char>(~bytes.back());
             f.server.put(f.object_path, bytes);
         },
         0, (n - 1) * kFrame},
        {"frames not at their offsets",
         [&](ObjectFixture& f) {
             std::vector<std::int64_t> offsets = good.offsets;
             // Frame 3 now ends one byte before its recorded end. Frames 0 to 2 still match their
             // offsets, so 3 * 65,536 = 196,608 bytes are kept.
             offsets[4] += 1;
             f.object.member = testing::object_member(f.object.bytes, kFrame, offsets);
         },
         0, 3 * kFrame},
        {"every byte flipped", [](ObjectFixture& f) { f.server.corrupt(f.object_path); }, 0, 0},
        {"missing", [](ObjectFixture& f) { f.server.remove(f.object_path); }, 0, 0},
        {"a range answer that is not the frame asked",
         [](ObjectFixture& f) { f.server.shift_range(f.object_path, 100); }, 4 * kFrame + 7,
         4 * kFrame + 7},
        {"200 for a range", [](ObjectFixture& f) { f.server.ignore_range(f.object_path); },
         4 * kFrame + 7, 4 * kFrame + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectFixture& f = *this;
        fs::remove_all(dir / "data");
        // Earlier rows may have replaced the member, the path or the served bytes, so all three
        // are restored before this row's setup changes them.
        object = testing::compressed_object(body, kFrame);
        object_path = "/" + object.member["p"].get<std::string>();
        server.put(object_path, object.bytes);
        c.setup(f);
        if (c.piece) leave_piece(c.piece);
        server.clear_requests();
        log.clear();
        // Cleared for each row, or the reason noted for an earlier one would satisfy the check
        // below.
        notes.clear();
        auto u = updater();
        download(*u);
        expect_done(*u);
        // A failed object is asked for once and then given up. Its failure must not lead to a
        // second try of the same object.
        EXPECT_EQ(server.requests_for(object_path).size(), 1u);
        EXPECT_EQ(
            ranges("/" + rel),
            std::vector<std::string>{c.resumed ? "bytes=" + std::to_string(c.resumed) + "-" : "-"});
        EXPECT_TRUE(noted("압축 파일 안 씀")) << c.what;
        EXPECT_TRUE(waits.get().empty());  // no attempt spent
        server.ignore_range(object_path, 0);
    }
}

// ---- Update runs -------------------------------------------------------------------------

struct ObjectRunFixture : ::testing::Test {
    TestHttpServer server;
    TempDir root;
    fs::path client = root / "client";
    EventLog log;
    RecordedWaits waits;
    Publication pub;
    std::mutex notes_lock;
    std::vector<std::string> notes;

    // Runs the whole update, from the version document on. The client folder is kept between
    // calls, so a second call updates what the first one installed. Requests are cleared after
    // serving, so fetched() tells of this run alone.
    void publish_and_run(std::vector<PubFile> files, const std::string& version) {
        pub.version = version;
        pub.files = std::move(files);
        pub.serve(server);
        server.clear_requests();
        UpdaterOptions options;
        options.note = [this](const std::string& line) {
            std::lock_guard lock(notes_lock);
            notes.push_back(line);
        };
        ASSERT_EQ(
            testing::make_updater(client, {server.base()}, log, waits, std::move(options))->run(),
            RunResult::ok);
    }

    // The paths of the files and objects fetched, without the two documents the run reads first.
    // They are sorted because the order of the downloads is not part of what is tested.
    std::vector<std::string> fetched() {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path != "/version.json" && r.path != "/manifest.json.gz") out.push_back(r.path);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ObjectRunFixture, InstallsFromObjectsAndCopiesWhatTheFolderHolds) {
    const std::string a = compressible(3 * kFrame + 5, 11), b = compressible(kFrame / 2, 12);
    // Computed from the same bytes and frame size as the publication uses, so these are the paths
    // its manifest names.
    const std::string za = testing::compressed_object(a, kFrame).member["p"];
    const std::string zb = testing::compressed_object(b, kFrame).member["p"];
    // The last field is the frame size and gives a file its object; plain.bin has none and is
    // fetched as it is. `a` spans four frames, while `b` is half a frame long and fits in one.
    publish_and_run({{"data/a.pak", a, "a", 0, kFrame},
                     {"b.txt", b, "a", 0, kFrame},
                     {"plain.bin", "no object", "a"}},
                    "1");
    std::vector<std::string> objects{"/" + za, "/" + zb, "/plain.bin"};
    std::sort(objects.begin(), objects.end());
    EXPECT_EQ(fetched(), objects);  // no plain file that has an object
    EXPECT_EQ(testing::read_text(client / "data/a.pak"), a);
    EXPECT_EQ(testing::read_text(client / "b.txt"), b);

    // A moved file and a duplicate: copied locally, not fetched as objects.
    publish_and_run({{"moved/a.pak", a, "a", 0, kFrame},
                     {"b.txt", b, "a", 0, kFrame},
                     {"b copy.txt", b, "a", 0, kFrame},
                     {"plain.bin", "no object", "a"}},
                    "2");
    // Everything version 2 needs was already in the folder under some name, so neither objects nor
    // plain files are asked for.
    EXPECT_TRUE(fetched().empty());
    EXPECT_EQ(testing::read_text(client / "moved/a.pak"), a);
    EXPECT_EQ(testing::read_text(client / "b copy.txt"), b);
}

TEST_F(ObjectRunFixture, AMemberThatBreaksTheRulesIsIgnoredAndTheFileFetchedPlain) {
    // Exactly two full frames, so a list with a single offset breaks the rule on their number.
    const std::string a = compressible(2 * kFrame, 13);
    pub.extra_manifest_members = Json::object();
    PubFile f{"a.pak", a, "a", 0, kFrame};
    pub.version = "1";
    pub.files = {f};
    Json manifest = pub.manifest();
    manifest["files"][0]["z"]["o"] = Json::array({0});  // two frames, one offset
    // The order matters: serve() puts up the good publication, and the lines after it replace the
    // manifest with the altered one. The gzipped copy is removed because it still holds the good
    // member, and the version text is made again after with_gz is cleared.
    pub.serve(server);
    server.put("/manifest.json", dump_compact(manifest));
    pub.with_gz = false;
    server.remove("/manifest.json.gz");
    server.put("/version.json", pub.version_text());
    server.clear_requests();
    UpdaterOptions options;
    options.note = [this](const std::string& line) {
        std::lock_guard lock(notes_lock);
        notes.push_back(line);
    };
    ASSERT_EQ(testing::make_updater(client, {server.base()}, log, waits, std::move(options))->run(),
              RunResult::ok);
    EXPECT_EQ(testing::read_text(client / "a.pak"), a);
    std::vector<std::string> paths;
    for (const auto& r : server.requests())
        paths.push_back(r.path);
    // The bad member costs the file only its object: the run still ends in ok, with the file
    // fetched under its plain path.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/a.pak"), paths.end());
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& l) {
        return l.starts_with("압축 파일 항목 무시 a.pak: ");
    }));
}

}  // namespace
}  // namespace vesk
