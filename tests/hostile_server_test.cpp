// An update server that is broken or malicious: bodies without end or longer than their record,
// documents that never end, a compressed manifest that unpacks without limit, sizes made to
// overflow. The launcher must fail clearly with its memory and the disk bounded.
#include <gtest/gtest.h>

#include "tests/support/expect_error.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/hash_index.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::Publication;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

struct HostileServer : ::testing::Test {
    TestHttpServer server;
    TempDir root;
    fs::path client = root / "client";
    EventLog log;
    RecordedWaits waits;
    Publication pub;

    void SetUp() override {
        fs::create_directories(client);
        pub.version = "7";
        pub.files = {{"small.txt", "hello", "a"}, {"data/b.bin", std::string(3000, 'b'), "a"}};
    }

    std::unique_ptr<Updater> updater() {
        return testing::make_updater(
            client, {server.base()}, log, waits,
            {.free_space = [](const fs::path&) { return std::uint64_t{1} << 62; }});
    }

    // The run's failure text; fails the test when the run succeeds.
    std::string run_failure() {
        try {
            updater()->run();
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "the run succeeded";
        return {};
    }

    // The largest piece (or any file) the run left below the client folder.
    std::uintmax_t largest_file() {
        std::uintmax_t largest = 0;
        for (const auto& e : fs::recursive_directory_iterator(client))
            if (e.is_regular_file()) largest = std::max(largest, e.file_size());
        return largest;
    }
};

// A body longer than its record: the piece never grows past the record's size, and the file
// fails like any other bad download (three attempts, then the failure named).
TEST_F(HostileServer, ABodyLongerThanItsRecordIsCutAtTheRecordsSize) {
    struct Case {
        const char* name;
        std::function<void(TestHttpServer&)> fault;
    };
    const Case cases[] = {
        {"endless body", [](TestHttpServer& s) { s.endless("/small.txt"); }},
        {"ten megabytes for five bytes",
         [](TestHttpServer& s) { s.put("/small.txt", std::string(10 << 20, 'z')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::create_directories(client);
        pub.serve(server);
        c.fault(server);
        const std::string failure = run_failure();
        EXPECT_NE(
            failure.find("small.txt 받기 실패\n(서버가 목록의 크기(5바이트)보다 많이 보냈다)"),
            std::string::npos)
            << failure;
        EXPECT_LE(largest_file(), 3000u);  // b.bin is 3000 bytes; no piece grew past 5
        EXPECT_EQ(waits.get(),
                  (std::vector<std::chrono::milliseconds>{
                      std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(6)}));
        waits.waits.clear();
    }
}

// Documents: a limit each, a clear text, and nothing beyond the limit held in memory.
TEST_F(HostileServer, DocumentsBeyondTheirLimitsFailClearly) {
    struct Case {
        const char* name;
        std::function<void(TestHttpServer&)> fault;
        std::string expected;
    };
    const Case cases[] = {
        {"endless version.json", [](TestHttpServer& s) { s.endless("/version.json"); },
         "업데이트 서버가 보낸 파일이 너무 큽니다.\n(version.json 이 허용 크기 1 MiB 를 넘습니다)"},
        {"version.json of 1 MiB and a byte",
         [](TestHttpServer& s) { s.put("/version.json", std::string((1 << 20) + 1, ' ')); },
         "(version.json 이 허용 크기 1 MiB 를 넘습니다)"},
        {"endless manifest.json",
         [](TestHttpServer& s) {
             s.answer_status("/version.json", 404);
             s.endless("/manifest.json");
         },
         "(manifest.json 이 허용 크기 256 MiB 를 넘습니다)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pub.serve(server);
        c.fault(server);
        const std::string failure = run_failure();
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    }
}

TEST_F(HostileServer, ACompressedManifestStopsUnpackingAtItsLimit) {
    // 300 gzip members of 1 MiB of blanks each: 300 MiB from about 300 KB, inside a manifest
    // that would otherwise be valid.
    std::string bomb = testing::gzip(R"({"format":1,"files":[],"pad":")");
    const std::string member = testing::gzip(std::string(1 << 20, ' '));
    for (int i = 0; i < 300; ++i)
        bomb += member;
    bomb += testing::gzip(R"("})");
    ASSERT_LT(bomb.size(), 1u << 20);
    pub.extra_version_members["manifest"] = {
        {"gz", {{"p", "manifest.json.gz"}, {"s", bomb.size()}, {"h", testing::sha256(bomb)}}}};
    pub.serve(server);
    server.put("/manifest.json.gz", bomb);
    const std::string failure = run_failure();
    EXPECT_EQ(failure, "압축을 푼 업데이트 목록이 허용 크기 256 MiB 를 넘습니다");
    EXPECT_THROW(gunzip(bomb, MANIFEST_LIMIT), FormatError);
    EXPECT_EQ(gunzip(testing::gzip("small"), 5), "small");
}

TEST_F(HostileServer, SizesBeyondTheCeilingAreRefusedBeforeAnyDownload) {
    pub.serve(server);
    Json m = pub.manifest();
    for (int i = 0; i < 4; ++i)
        m["files"].push_back({{"p", "huge" + std::to_string(i)},
                              {"s", std::int64_t{1} << 62},
                              {"h", std::string(64, 'a')}});
    server.remove("/version.json");
    server.put("/manifest.json", m.dump());
    EXPECT_NE(run_failure().find("목록의 크기가 잘못되었다: 4611686018427387904"),
              std::string::npos);
    EXPECT_TRUE(server.requests_for("/huge0").empty());

    // At the ceiling the sizes are taken as they are, and the free-space check sees their sum.
    m["files"] = Json::array();
    for (int i = 0; i < 4; ++i)
        m["files"].push_back(
            {{"p", "huge" + std::to_string(i)}, {"s", MAX_FILE_SIZE}, {"h", std::string(64, 'a')}});
    server.put("/manifest.json", m.dump());
    auto u = testing::make_updater(
        client, {server.base()}, log, waits,
        {.free_space = [](const fs::path&) { return std::uint64_t{1} << 40; }});
    testing::expect_error<LauncherError>([&] { u->run(); },
                                         "디스크 공간이 부족합니다 — 3298.8GB 가 더 필요합니다.",
                                         "four terabytes fitted");
    EXPECT_TRUE(server.requests_for("/huge0").empty());
}

// A piece longer than its record (an older launcher's, or planted) is gone before any state
// file is written: on a disk it filled, every later start failed at the first save.
TEST_F(HostileServer, AnOversizedPieceGoesBeforeTheFirstStateFile) {
    pub.serve(server);
    const fs::path piece = part_path(client / "small.txt", testing::sha256("hello"));
    testing::write_text(piece, std::string(1 << 20, 'o'));
    // The index cannot be saved: its temporary name is taken by a folder.
    fs::create_directories(client / ".vesk_update_index.json.tmp" / "x");
    EXPECT_NE(run_failure().find(".vesk_update_index.json.tmp"), std::string::npos);
    EXPECT_FALSE(fs::exists(piece));
}

}  // namespace
}  // namespace vesk
