// Killing the launcher at any moment never leaves a listed file with wrong content under its
// final name, and the next run finishes from the pieces without fetching their bytes again.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "update/delta.h"
#include "update/download.h"
#include "update/formats.h"
#include "update/hash_index.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Nginx;
using testing::TempDir;

// Whether a Range header asks for a whole file of `size` bytes: one range from 0 to its end.
bool asks_for_whole_file(const std::string& range, std::size_t size) {
    const std::string ranges = range.substr(6);  // after "bytes="
    if (ranges.find(',') != std::string::npos || !ranges.starts_with("0-")) return false;
    const std::string last = ranges.substr(2);
    return last.empty() || std::stoull(last) + 1 >= size;
}

struct KillFixture : ::testing::Test {
    TempDir root{"vesk kill "};
    fs::path src = root / "source";
    fs::path client = root / "client";
    std::map<std::string, std::string> v1, v2;
    int publications = 0;

    void SetUp() override {
        fs::create_directories(client);
        const std::size_t sizes[] = {3'000'000, 3'000'000, 2'000'000, 1'000'000, 1'000'000, 500'000,
                                     500'000,   200'000,   100'000,   50'000,    10'000,    0};
        for (std::size_t i = 0; i < std::size(sizes); ++i)
            v1["part" + std::to_string(i % 3) + "/file " + std::to_string(i) + ".bin"] =
                testing::pattern_bytes(sizes[i], i + 1);
        v2 = v1;
        for (auto& [rel, content] : v2)
            if (content.size() >= 500'000)
                content = testing::pattern_bytes(content.size(), content.size() + 99);
    }

    fs::path publish(const std::map<std::string, std::string>& files, const std::string& version,
                     const std::vector<std::string>& options = {}) {
        fs::remove_all(src);
        for (const auto& [rel, content] : files)
            testing::write_text(src / rel, content);
        const fs::path out = root / ("pub" + std::to_string(++publications));
        std::vector<std::string> args{VESK_PUBLISH_EXE, "--client", src.string(), "--version",
                                      version,          "--out",    out.string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = testing::run_process(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }

    std::vector<std::string> argv(const Nginx& web) {
        return {VESK_LAUNCHER_EXE, "--headless",   "--no-launch",  "--base",
                web.base(),        "--client-dir", client.string()};
    }

    // Under its final name a listed file is either absent or exactly one published content.
    void expect_no_wrong_content(
        const std::vector<const std::map<std::string, std::string>*>& allowed,
        const std::string& when) {
        for (const auto& [rel, content] : v1) {
            const fs::path p = client / safe_rel(rel);
            if (!fs::exists(p)) continue;
            const std::string have = testing::read_text(p);
            bool ok = false;
            for (const auto* version : allowed)
                ok = ok || have == version->at(rel);
            EXPECT_TRUE(ok) << rel << " holds wrong content " << when;
        }
        // The state files are whole or absent, never half written.
        if (fs::exists(client / LOCAL_MANIFEST_NAME)) {
            EXPECT_TRUE(load_local_manifest(client)) << when;
        }
    }

    // Starts the launcher and kills it `after` the moment at which `begun` first holds (from
    // the start when there is none); returns whether it had already finished. Waiting for what
    // the run has done, not for a time since its start, lands a kill in the phase meant however
    // slow a busy machine makes the start.
    bool run_and_kill(const Nginx& web, std::chrono::milliseconds after,
                      const std::function<bool()>& begun = {}) {
        testing::ChildProcess p(argv(web), {}, root / "out.txt");
        const auto given_up = std::chrono::steady_clock::now() + 60s;
        while (begun && !begun()) {
            if (!p.running()) return true;
            if (std::chrono::steady_clock::now() > given_up) {
                ADD_FAILURE() << "the run never reached the moment of its kill";
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        const auto deadline = std::chrono::steady_clock::now() + after;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!p.running()) return true;
            std::this_thread::sleep_for(2ms);
        }
        p.kill(SIGKILL);
        p.wait();
        return false;
    }

    // Whether a piece of one of `files` holds more than it did in `before`: a download (or a
    // delta's build) is under way in this run.
    std::function<bool()> a_piece_grows(const std::map<std::string, std::string>& files,
                                        std::map<std::string, std::int64_t> before) {
        return [this, &files, before = std::move(before)] {
            for (const auto& [rel, content] : files) {
                std::error_code ec;
                const auto size =
                    fs::file_size(part_path(client / safe_rel(rel), testing::sha256(content)), ec);
                const auto was = before.find(rel);
                if (!ec &&
                    static_cast<std::int64_t>(size) > (was == before.end() ? -1 : was->second))
                    return true;
            }
            return false;
        };
    }

    // Sizes of the pieces on disk, by the listed path they belong to.
    std::map<std::string, std::int64_t> pieces(const std::map<std::string, std::string>& files) {
        std::map<std::string, std::int64_t> out;
        for (const auto& [rel, content] : files) {
            const fs::path piece = part_path(client / safe_rel(rel), testing::sha256(content));
            if (fs::exists(piece)) out[rel] = static_cast<std::int64_t>(fs::file_size(piece));
        }
        return out;
    }

    // Runs to the end and checks that every piece was resumed, not fetched again.
    void finish_and_check(const Nginx& web, const std::map<std::string, std::string>& files) {
        const auto held = pieces(files);
        EXPECT_FALSE(held.empty()) << "the kills left nothing to resume";
        const std::size_t before = web.access_log_lines().size();
        const auto r = testing::run_process(argv(web));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        for (const auto& [rel, content] : files)
            EXPECT_EQ(testing::read_text(client / safe_rel(rel)), content) << rel;
        const auto lines = web.wait_for_requests(before + 1);
        for (std::size_t i = before; i < lines.size(); ++i) {
            const auto& l = lines[i];
            for (const auto& [rel, have] : held) {
                if (l.target != "/" + encode_url_path(rel) || have == 0) continue;
                EXPECT_EQ(l.range, "bytes=" + std::to_string(have) + "-") << rel;
                EXPECT_EQ(l.body_bytes, static_cast<std::int64_t>(files.at(rel).size()) - have)
                    << rel;
            }
        }
        EXPECT_TRUE(pieces(files).empty());
    }

    // Bytes that nginx sent for client files in the log lines from `first` on, beyond what
    // the files to fetch hold: what the kills made the launcher fetch again, per interrupted
    // transfer. The launcher writes each block as it arrives, so little is held in memory when
    // it is killed.
    void expect_little_fetched_again(const Nginx& web, std::size_t first,
                                     const std::map<std::string, std::string>& files,
                                     std::int64_t needed) {
        std::int64_t sent = 0;
        int interrupted = 0;
        const auto lines = web.access_log_lines();
        for (std::size_t i = first; i < lines.size(); ++i) {
            const auto& l = lines[i];
            for (const auto& [rel, content] : files) {
                if (l.target != "/" + encode_url_path(rel)) continue;
                sent += l.body_bytes;
                const std::int64_t from =
                    l.range.empty() ? 0 : std::stoll(l.range.substr(6, l.range.find('-') - 6));
                if (l.body_bytes < static_cast<std::int64_t>(content.size()) - from) ++interrupted;
            }
        }
        ASSERT_GT(interrupted, 0);
        const double again = static_cast<double>(sent - needed) / interrupted;
        ::testing::Test::RecordProperty("bytes_fetched_again_per_interrupted_file",
                                        std::to_string(static_cast<long long>(again)));
        EXPECT_LE(again, 512 * 1024)
            << sent - needed << " bytes again over " << interrupted << " interrupted transfers";
    }
};

TEST_F(KillFixture, KillsAtManyMomentsNeverCorruptAndResumeFromPieces) {
    // A rate limit per connection stretches a run over a few seconds, so the kills land in
    // every phase: version check, verification, downloads, renames, the state files.
    {
        // The early kills count from the start; the later ones from the moment a piece grows,
        // so that some surely land while files are fetched.
        Nginx web(publish(v1, "1"), "500k");
        int finished = 0;
        for (int ms : {30, 80, 150, 250}) {
            if (run_and_kill(web, std::chrono::milliseconds(ms))) ++finished;
            expect_no_wrong_content({&v1}, "after a kill at " + std::to_string(ms) + " ms");
        }
        for (int ms : {0, 150, 300, 450}) {
            if (run_and_kill(web, std::chrono::milliseconds(ms), a_piece_grows(v1, pieces(v1))))
                ++finished;
            expect_no_wrong_content(
                {&v1}, "after a kill " + std::to_string(ms) + " ms into the downloads");
        }
        EXPECT_EQ(finished, 0) << "a run ended before its kill";
        finish_and_check(web, v1);
        std::int64_t all = 0;
        for (const auto& [rel, content] : v1)
            all += static_cast<std::int64_t>(content.size());
        expect_little_fetched_again(web, 0, v1, all);
    }
    // An update over an installed client: killed files keep either the old or the new content.
    Nginx web(publish(v2, "2"), "500k");
    for (int ms : {40, 120, 250}) {
        EXPECT_FALSE(run_and_kill(web, std::chrono::milliseconds(ms)))
            << "a run ended before its kill";
        expect_no_wrong_content({&v1, &v2}, "during the update, " + std::to_string(ms) + " ms");
    }
    for (int ms : {0, 200, 400}) {
        EXPECT_FALSE(
            run_and_kill(web, std::chrono::milliseconds(ms), a_piece_grows(v2, pieces(v2))))
            << "a run ended before its kill";
        expect_no_wrong_content(
            {&v1, &v2}, "during the update, " + std::to_string(ms) + " ms into the downloads");
    }
    finish_and_check(web, v2);
}

TEST_F(KillFixture, KilledDeltaUpdatesLeaveOldOrNewAndResumeWithoutTheirBytesAgain) {
    // Two large files with block maps, changed in scattered places, one of them with data
    // inserted.
    std::map<std::string, std::string> old = v1, next;
    old["data/world.pak"] = testing::pattern_bytes(6'000'000, 501);
    old["data/sound.pak"] = testing::pattern_bytes(5'000'000, 502);
    next = old;
    for (const char* rel : {"data/world.pak", "data/sound.pak"}) {
        std::string& content = next[rel];
        for (std::size_t at = 100'000; at + 120'000 < content.size(); at += 400'000)
            content.replace(at, 120'000, testing::pattern_bytes(120'000, at));
    }
    next["data/sound.pak"].insert(2'345'679, testing::pattern_bytes(300'000, 3));
    v1 = old;  // expect_no_wrong_content() checks the paths of v1
    const std::vector<std::string> maps{"--map-threshold", "1M"};
    {
        Nginx web(publish(old, "1", maps));
        ASSERT_EQ(testing::run_process(argv(web)).exit_code, 0);
    }
    // A rate limit per connection stretches the update over about six seconds. The first kill
    // counts from the start; the others from the moment a large file's piece grows in that
    // run, so that they land while a delta is built however long the start takes.
    Nginx web(publish(next, "2", maps), "300k");
    const auto lines_before = web.access_log_lines().size();
    const std::map<std::string, std::string> large{{"data/world.pak", next.at("data/world.pak")},
                                                   {"data/sound.pak", next.at("data/sound.pak")}};
    int killed = 0;
    if (!run_and_kill(web, 150ms)) ++killed;
    expect_no_wrong_content({&old, &next}, "during the delta update, 150 ms");
    for (int ms : {0, 250, 500, 800}) {
        if (!run_and_kill(web, std::chrono::milliseconds(ms), a_piece_grows(large, pieces(large))))
            ++killed;
        expect_no_wrong_content(
            {&old, &next}, "during the delta update, " + std::to_string(ms) + " ms into its build");
    }
    EXPECT_GE(killed, 3);
    // The delta's pieces are prefixes of the new files, with their plans beside them.
    const auto held = pieces(next);
    std::set<std::string> planned;
    for (const auto& [rel, have] : held) {
        const fs::path piece = part_path(client / safe_rel(rel), testing::sha256(next.at(rel)));
        EXPECT_EQ(testing::read_text(piece), next.at(rel).substr(0, static_cast<std::size_t>(have)))
            << rel;
        if (fs::exists(plan_path(piece))) planned.insert(rel);
    }
    EXPECT_FALSE(planned.empty()) << "no kill came while a delta was built";
    // The killed runs used ranges for the large files, never the whole file: every request for
    // them carries a Range (one range or several: long ranges are cut across requests), and
    // none of them asks for everything from the first byte to the last.
    const auto lines = web.access_log_lines();
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
        const auto& l = lines[i];
        for (const char* rel : {"data/world.pak", "data/sound.pak"}) {
            if (l.target != std::string("/") + rel) continue;
            ASSERT_EQ(l.range.rfind("bytes=", 0), 0u) << l.raw;
            EXPECT_FALSE(asks_for_whole_file(l.range, next.at(rel).size())) << l.raw;
        }
    }

    // The next run converges: no map fetched again where a plan waits, no range below a piece.
    const std::size_t before = web.access_log_lines().size();
    const auto r = testing::run_process(argv(web));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (const auto& [rel, content] : next)
        EXPECT_EQ(testing::read_text(client / safe_rel(rel)), content) << rel;
    const auto after = web.wait_for_requests(before + 1);
    std::size_t maps_fetched = 0;
    for (std::size_t i = before; i < after.size(); ++i) {
        const auto& l = after[i];
        for (const auto& [rel, have] : held) {
            if (l.target != "/" + encode_url_path(rel)) continue;
            ASSERT_FALSE(l.range.empty()) << l.raw;  // never the whole file again
            EXPECT_GE(std::stoll(l.range.substr(6)), have) << l.raw;
        }
        maps_fetched += l.target.ends_with(".map");
    }
    EXPECT_LE(maps_fetched, 2 - planned.size());
    EXPECT_TRUE(pieces(next).empty());
    for (const auto& [rel, content] : next)
        EXPECT_FALSE(
            fs::exists(plan_path(part_path(client / safe_rel(rel), testing::sha256(content)))));
}

}  // namespace
}  // namespace vesk
