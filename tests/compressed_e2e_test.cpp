// A publication made by vesk-publish --compress, served by nginx: the launcher installs from its
// objects, fetches no plain file that has one, and a run killed in the middle of an object
// fetches at most one frame of it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "update/compressed.h"
#include "update/download.h"
#include "update/formats.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Nginx;
using testing::TempDir;

struct CompressedE2e : ::testing::Test {
    TempDir root{"vesk compressed "};
    fs::path src = root / "source";
    fs::path out = root / "pub";
    fs::path client = root / "client";
    // Three frames of 4 MiB and a bit; one frame; one that does not shrink.
    const std::map<std::string, std::string> files{
        {"data/big.pak", testing::word_text((std::size_t{10} << 20) + 123, 1)},
        {"data/script.txt", testing::word_text(700'000, 2)},
        {"noise.bin", testing::pattern_bytes(300'000, 3)},
    };
    std::map<std::string, CompressedRef> objects;  // by the plain file's path

    void SetUp() override {
        for (const auto& [rel, bytes] : files)
            testing::write_text(src / rel, bytes);
        const auto r =
            testing::run_process({VESK_PUBLISH_EXE, "--client", src.string(), "--out", out.string(),
                                  "--version", "1", "--compress", "--compress-level", "3"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::optional<Json> manifest =
            parse_document(testing::read_text(out / "manifest.json"));
        ASSERT_TRUE(manifest);
        for (const Json& record : (*manifest)["files"])
            if (auto z = compressed_of(record, record_size(record)))
                objects.emplace(record_path(record), *z);
        fs::create_directories(client);
    }

    std::vector<std::string> argv(const Nginx& web) {
        return {VESK_LAUNCHER_EXE, "--headless",   "--no-launch",  "--base",
                web.base(),        "--client-dir", client.string()};
    }

    void expect_installed() {
        for (const auto& [rel, bytes] : files)
            EXPECT_EQ(testing::read_text(client / rel), bytes) << rel;
    }

    // The bytes nginx sent for `target`, and the Range headers asked.
    static std::int64_t served(const std::vector<testing::AccessLogLine>& log,
                               const std::string& target, std::vector<std::string>* ranges = {}) {
        std::int64_t bytes = 0;
        for (const auto& line : log)
            if (line.target == target) {
                bytes += line.body_bytes;
                if (ranges) ranges->push_back(line.range);
            }
        return bytes;
    }
};

TEST_F(CompressedE2e, ThePublishersObjectsDecodeToTheirFiles) {
    ASSERT_EQ(objects.size(), 2u);  // not the noise
    for (const auto& [rel, z] : objects) {
        SCOPED_TRACE(rel);
        const std::string object = testing::read_text(out / z.path);
        EXPECT_EQ(static_cast<std::int64_t>(object.size()), z.size);
        EXPECT_EQ(testing::sha256(object), z.hash);
        FrameDecoder decoder(z, static_cast<std::int64_t>(files.at(rel).size()), 0, 0);
        std::string plain;
        decoder.feed(object.data(), object.size(),
                     [&](const char* p, std::size_t n) { plain.append(p, n); });
        decoder.finish();
        EXPECT_EQ(plain, files.at(rel));
    }
    EXPECT_EQ(objects.at("data/big.pak").frames(), 3u);
}

TEST_F(CompressedE2e, InstallsFromTheObjectsWithoutThePlainFiles) {
    Nginx web(out);
    testing::ProcessOptions options;
    options.env["XDG_STATE_HOME"] = (root / "state").string();
    const auto r = testing::run_process(argv(web), options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_installed();
    const auto log = web.access_log_lines();
    for (const auto& [rel, z] : objects) {
        EXPECT_EQ(served(log, "/" + rel), 0) << rel;
        EXPECT_EQ(served(log, "/" + z.path), z.size) << rel;
    }
    EXPECT_EQ(served(log, "/noise.bin"), 300'000);
    // The support log (a fresh install's, in the user's state folder) tells how each file came.
    const std::string notes = testing::read_text(root / "state/Vesk" / SUPPORT_LOG_NAME);
    EXPECT_NE(
        notes.find("data/big.pak " + std::to_string(files.at("data/big.pak").size()) + " 바이트"),
        std::string::npos);
    EXPECT_NE(notes.find("(압축: 서버에서 " + std::to_string(objects.at("data/big.pak").size) +
                         " 바이트)"),
              std::string::npos)
        << notes;
}

TEST_F(CompressedE2e, AKilledRunFetchesAtMostOneFrameOfTheObjectAgain) {
    const CompressedRef& z = objects.at("data/big.pak");
    const std::string target = "/" + z.path;
    const fs::path part =
        part_path(client / "data/big.pak", testing::sha256(files.at("data/big.pak")));
    std::int64_t widest = 0;
    for (std::size_t i = 0; i < z.frames(); ++i)
        widest = std::max(widest, z.frame_end(i) - z.offsets[i]);

    std::int64_t first_served = 0, piece = 0;
    {
        // Slow enough that the run is met in the object's second frame.
        Nginx web(out, "1m");
        testing::ChildProcess p(argv(web), {}, root / "out.txt");
        const auto given_up = std::chrono::steady_clock::now() + 60s;
        while (!(fs::exists(part) &&
                 static_cast<std::int64_t>(fs::file_size(part)) > z.frame + 1000)) {
            ASSERT_TRUE(p.running()) << "the run ended before its kill";
            ASSERT_LT(std::chrono::steady_clock::now(), given_up);
            std::this_thread::sleep_for(2ms);
        }
        p.kill(SIGKILL);
        p.wait();
        piece = static_cast<std::int64_t>(fs::file_size(part));
        first_served = served(web.wait_for_requests(1), target);
        for (int i = 0; i < 500 && first_served == 0; ++i) {
            std::this_thread::sleep_for(10ms);
            first_served = served(web.access_log_lines(), target);
        }
    }
    ASSERT_LT(piece, static_cast<std::int64_t>(files.at("data/big.pak").size()));
    const std::int64_t from = z.offsets[static_cast<std::size_t>(piece / z.frame)];

    Nginx web(out);
    const auto r = testing::run_process(argv(web));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_installed();
    std::vector<std::string> ranges;
    const std::int64_t second_served = served(web.access_log_lines(), target, &ranges);
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(from) + "-"});
    EXPECT_EQ(second_served, z.size - from);
    // Fetched twice: the frame that held the piece's end, and what was on its way when the run
    // was killed (the sockets' buffers, under a rate limit little).
    EXPECT_GT(first_served, from);
    EXPECT_LE(first_served + second_served, z.size + widest + (512 << 10))
        << "first run " << first_served << ", second " << second_served;
    EXPECT_EQ(served(web.access_log_lines(), "/data/big.pak"), 0);
}

}  // namespace
}  // namespace vesk
