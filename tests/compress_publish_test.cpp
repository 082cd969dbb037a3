// vesk-publish --compress: the compressed objects beside the plain files, read back frame by
// frame with libzstd as a decoder would, and the publication still installed by a launcher that
// reads only the plain files.
#define ZSTD_STATIC_LINKING_ONLY  // the frame header's checksum flag and window size
#include <zstd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "tools/publish/compress.h"
#include "tools/publish/publish.h"
#include "update/formats.h"
#include "update/json.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using testing::pattern_bytes;  // bytes that no compressor shrinks
using testing::word_text;      // text that compresses well but not to nothing

// Checks an object against the plain bytes it was made from, each frame decoded alone with
// libzstd's streaming decoder (window limit MAX_WINDOW_LOG), as a launcher resuming at that
// frame would: its content size and checksum in the header, its window, its output exactly the
// frame's plain range, and its compressed length the distance to the next offset.
void expect_frames(const std::string& object, const std::vector<std::int64_t>& offsets,
                   std::int64_t frame_size, const std::string& plain) {
    const auto frames = static_cast<std::size_t>(
        (static_cast<std::int64_t>(plain.size()) + frame_size - 1) / frame_size);
    ASSERT_EQ(offsets.size(), frames);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ASSERT_NE(dctx, nullptr);
    ASSERT_FALSE(
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, publish::MAX_WINDOW_LOG)));
    for (std::size_t i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto start = static_cast<std::size_t>(offsets[i]);
        const std::size_t end =
            i + 1 < frames ? static_cast<std::size_t>(offsets[i + 1]) : object.size();
        ASSERT_LT(start, end);
        const std::string_view frame(object.data() + start, end - start);
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        const std::size_t from = i * static_cast<std::size_t>(frame_size);
        const std::size_t length =
            std::min(plain.size() - from, static_cast<std::size_t>(frame_size));
        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
        EXPECT_EQ(header.frameContentSize, length);
        EXPECT_EQ(header.checksumFlag, 1u);
        EXPECT_LE(header.windowSize, 1ull << publish::MAX_WINDOW_LOG);

        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        std::string out(length + 1, '\0');  // room for one byte too many
        ZSTD_inBuffer in{frame.data(), frame.size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        std::size_t left = 1;
        while (left != 0 && in.pos < in.size) {
            left = ZSTD_decompressStream(dctx, &o, &in);
            ASSERT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
        }
        EXPECT_EQ(left, 0u);  // the frame ended, its checksum checked
        EXPECT_EQ(in.pos, in.size);
        ASSERT_EQ(o.pos, length);
        EXPECT_TRUE(out.compare(0, length, plain, from, length) == 0);
    }
    ZSTD_freeDCtx(dctx);
}

// write_compressed_object over sizes around the frame boundaries and the frame sizes allowed.
TEST(CompressedObject, FramesDecodeAloneToTheirPlainRanges) {
#if defined(__SANITIZE_THREAD__)
    // The objects are written and read on the calling thread alone: TSan has no race to find,
    // and its instrumented sums of the 64 MiB file are slow. ASan and UBSan check them.
    GTEST_SKIP() << "one thread: nothing for TSan here";
#endif
    constexpr std::int64_t K64 = 64 << 10;
    const struct {
        std::size_t size;
        std::int64_t frame_size;
        int level;
    } cases[] = {
        {1, K64, 3},
        {K64 - 1, K64, 3},
        {K64, K64, 3},
        {K64 + 1, K64, 19},
        {3 * K64 + 17, K64, 9},
        {5'000'000, publish::DEFAULT_FRAME_SIZE, 3},
        // The largest frames: the window stays at 8 MiB.
        {(64 << 20) + 5, publish::MAX_FRAME_SIZE, 1},
    };
    TempDir dir("vesk compress ");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in frames of " +
                     std::to_string(c.frame_size));
        const std::string plain = word_text(c.size, static_cast<std::uint32_t>(c.size));
        write_text(dir / "plain", plain);
        fs::remove(dir / "object");
        const publish::CompressedObject object =
            publish::write_compressed_object(dir / "plain", dir / "object", c.level, c.frame_size);
        const std::string bytes = read_text(dir / "object");
        EXPECT_EQ(object.size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(object.hash, platform::sha256_hex(bytes));
        ASSERT_FALSE(object.offsets.empty());
        EXPECT_EQ(object.offsets[0], 0);
        expect_frames(bytes, object.offsets, c.frame_size, plain);
    }
    // An empty file has no frames; a frame size the format does not allow is refused.
    write_text(dir / "empty", "");
    const publish::CompressedObject empty =
        publish::write_compressed_object(dir / "empty", dir / "empty.zst", 3);
    EXPECT_EQ(empty.size, 0);
    EXPECT_TRUE(empty.offsets.empty());
    for (std::int64_t bad : {K64 / 2, 3 * K64, std::int64_t{128} << 20})
        EXPECT_THROW(publish::write_compressed_object(dir / "plain", dir / "bad", 3, bad),
                     std::invalid_argument);
}

TEST(CompressedObject, PublishedOnlyWhenItSavesFivePercentAndFourKiB) {
    const struct {
        std::int64_t plain, object;
        bool saves;
    } cases[] = {
        {100'000, 95'000, true},     {100'000, 95'001, false},   {50'000, 45'904, true},
        {50'000, 45'905, false},     {4'096, 0, true},           {4'095, 0, false},
        {1'000'000, 995'904, false}, {1'000'000, 950'000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(publish::saves_enough(c.plain, c.object), c.saves) << c.plain << " " << c.object;
}

struct CompressPublish : ::testing::Test {
    TempDir root{"vesk compress publish "};
    fs::path client = root / "client";
    fs::path out = root / "out";

    const std::string story = word_text(300'000, 1);
    const std::map<std::string, std::string> files{
        {"dorvan.exe", pattern_bytes(200'000, 1)},         // compressed already: no object
        {"data/story.txt", story},                         // an object
        {"data/copy of story.txt", story},                 // the same object
        {"data/maps/한글 지도.xml", word_text(9'000, 2)},  // small, but saves more than 4 KiB
        {"data/tiny.txt", word_text(4'000, 3)},            // cannot save 4 KiB
        {"data/empty.bin", ""},
    };

    void SetUp() override {
        for (const auto& [rel, bytes] : files)
            write_text(client / rel, bytes);
    }

    ProcessResult publish(const std::vector<std::string>& args) {
        std::vector<std::string> argv{
            VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(argv);
    }

    // rel -> the record's "z" member (null without one), after checking that the manifest is
    // one the launcher takes and that every plain file is there as its record says.
    std::map<std::string, Json> members() {
        const std::optional<Json> manifest = parse_document(read_text(out / "manifest.json"));
        EXPECT_TRUE(manifest && valid_manifest(*manifest));
        std::map<std::string, Json> z;
        if (!manifest) return z;
        for (const Json& record : (*manifest)["files"]) {
            const std::string rel = record_path(record);
            EXPECT_EQ(record_hash(record), platform::sha256_hex(read_text(out / rel))) << rel;
            z[rel] = record.value("z", Json());
            // The launcher's reader takes every member written.
            if (record.contains("z")) {
                EXPECT_NO_THROW(EXPECT_TRUE(compressed_of(record, record_size(record)))) << rel;
            }
        }
        return z;
    }
};

TEST_F(CompressPublish, ObjectsOnlyWhereTheySaveAndOneForIdenticalFiles) {
    const ProcessResult r = publish({"--compress", "--compress-level", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(", 3 compressed (2 objects, "), std::string::npos) << r.out;

    const std::map<std::string, Json> z = members();
    ASSERT_EQ(z.size(), files.size());
    for (const char* rel : {"dorvan.exe", "data/tiny.txt", "data/empty.bin"})
        EXPECT_TRUE(z.at(rel).is_null()) << rel << ": " << z.at(rel).dump();
    EXPECT_EQ(z.at("data/story.txt"), z.at("data/copy of story.txt"));
    std::set<std::string> objects;
    for (const char* rel : {"data/story.txt", "data/maps/한글 지도.xml"}) {
        SCOPED_TRACE(rel);
        const Json& member = z.at(rel);
        ASSERT_TRUE(member.is_object()) << member.dump();
        const std::string object = read_text(out / member["p"].get<std::string>());
        const std::string hash = platform::sha256_hex(object);
        EXPECT_EQ(member["p"], "vesk-compressed/" + hash + ".zst");
        EXPECT_EQ(member["s"], static_cast<std::int64_t>(object.size()));
        EXPECT_EQ(member["h"], hash);
        EXPECT_EQ(member["f"], publish::DEFAULT_FRAME_SIZE);
        EXPECT_EQ(member["o"], Json::array({0}));
        EXPECT_TRUE(publish::saves_enough(static_cast<std::int64_t>(files.at(rel).size()),
                                          static_cast<std::int64_t>(object.size())));
        expect_frames(object, member["o"].get<std::vector<std::int64_t>>(),
                      publish::DEFAULT_FRAME_SIZE, files.at(rel));
        objects.insert(member["p"].get<std::string>());
    }
    // The folder holds the two objects and nothing else (no part of a try left behind).
    std::set<std::string> in_folder;
    for (const auto& e : fs::directory_iterator(out / publish::COMPRESSED_FOLDER))
        in_folder.insert(std::string(publish::COMPRESSED_FOLDER) + "/" +
                         e.path().filename().string());
    EXPECT_EQ(in_folder, objects);
}

TEST_F(CompressPublish, WithoutTheOptionNoObjects) {
    const ProcessResult r = publish({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("compressed"), std::string::npos) << r.out;
    for (const auto& [rel, member] : members())
        EXPECT_TRUE(member.is_null()) << rel;
    EXPECT_FALSE(fs::exists(out / publish::COMPRESSED_FOLDER));
}

// A file of several frames, published through the library with small frames: the record's
// offsets are the frames' starts in the object.
TEST_F(CompressPublish, RecordedOffsetsAreTheFrameStarts) {
    const std::string big =
        word_text(1'000'000, 4) + pattern_bytes(200'000, 5) + word_text(100'000, 5);
    write_text(client / "data/big.pak", big);
    publish::Options options;
    options.client_dir = client;
    options.out_dir = out;
    options.version = "1";
    options.serial = 1;
    options.compress_level = 9;
    options.frame_size = 128 << 10;
    const publish::Summary summary = publish::publish(options);
    EXPECT_EQ(summary.compressed, 4u);
    EXPECT_EQ(summary.objects, 3u);
    const Json member = members().at("data/big.pak");
    ASSERT_TRUE(member.is_object());
    EXPECT_EQ(member["f"], 128 << 10);
    const auto offsets = member["o"].get<std::vector<std::int64_t>>();
    EXPECT_EQ(offsets.size(), (big.size() + (128 << 10) - 1) / (128 << 10));
    expect_frames(read_text(out / member["p"].get<std::string>()), offsets, 128 << 10, big);
}

TEST_F(CompressPublish, OptionsAndTheFolderAreChecked) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--compress-level", "3"},  // without --compress
             {"--compress", "--compress-level", "0"},
             {"--compress", "--compress-level", "23"},
             {"--compress", "--compress-level", "-1"},
             {"--compress", "--compress-level", "3x"},
             {"--compress", "--compress-level"},
             {"--compress=yes"},
         }) {
        const ProcessResult r = publish(args);
        EXPECT_EQ(r.exit_code, 2) << args.back() << "\n" << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // The objects' folder is the publication's, whether or not this one compresses.
    write_text(client / "Vesk-Compressed/x.zst", "the player's own");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--compress"}}) {
        const ProcessResult r = publish(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("'Vesk-Compressed/x.zst': lies in 'vesk-compressed', where the "
                             "publication keeps its compressed files"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// The launcher installs the client from a compressed publication, every file as published, and
// keeps the manifest with its "z" members as it came. (That a reader which knows nothing of "z"
// takes the records is checked in members(): valid_manifest and the plain files' records.)
TEST_F(CompressPublish, ALauncherInstallsFromACompressedPublication) {
    ASSERT_EQ(publish({"--compress"}).exit_code, 0);
    ASSERT_TRUE(fs::exists(out / publish::COMPRESSED_FOLDER));
    testing::Nginx nginx(out);
    TempDir player("vesk compress player ");
    const fs::path dir = player / "client";
    const ProcessResult r =
        testing::run_process({VESK_LAUNCHER_EXE, "--headless", "--no-launch", "--base",
                              nginx.base(), "--client-dir", dir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n결과 ok "), std::string::npos) << r.out;
    for (const auto& [rel, bytes] : files)
        EXPECT_EQ(read_text(dir / rel), bytes) << rel;
    EXPECT_EQ(read_text(dir / ".vesk_manifest.json"), read_text(out / "manifest.json"));
}

}  // namespace
}  // namespace vesk
