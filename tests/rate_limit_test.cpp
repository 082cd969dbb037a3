// --max-rate as the server sees it: four files at once held to the limit, second by second, and
// the client folder's setting where the command line names none.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "launch/client_settings.h"
#include "platform/sha256.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::TestHttpServer;

struct RateLimit : ::testing::Test {
    TempDir root{"vesk rate "};
    fs::path client = root / "client folder";
    TestHttpServer server;
    std::int64_t published = 0;  // the files' bytes
    std::int64_t documents = 0;  // version.json's and manifest.json's

    // `count` files of `size` bytes each, of bytes that no transport can shrink.
    void publish(int count, std::size_t size) {
        std::mt19937 random(7);
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < count; ++i) {
            std::string body(size, '\0');
            for (char& c : body)
                c = static_cast<char>(random());
            const std::string path = "data/part" + std::to_string(i) + ".dat";
            list.push_back(
                {{"p", path}, {"s", body.size()}, {"h", platform::sha256_hex(body)}, {"m", "a"}});
            server.put("/" + path, body);
            published += static_cast<std::int64_t>(size);
        }
        const std::string version = nlohmann::json{{"format", 1}, {"version", "1"}}.dump();
        const std::string manifest =
            nlohmann::json{{"format", 1}, {"version", "1"}, {"files", list}}.dump();
        server.put("/version.json", version);
        server.put("/manifest.json", manifest);
        documents = static_cast<std::int64_t>(version.size() + manifest.size());
    }

    ProcessResult run(std::vector<std::string> more) {
        std::vector<std::string> args{VESK_LAUNCHER_EXE, "--headless",    "--no-launch",
                                      "--client-dir",    client.string(), "--base",
                                      server.base()};
        args.insert(args.end(), more.begin(), more.end());
        return testing::run_process(args);
    }
};

TEST_F(RateLimit, FourDownloadsTogetherKeepToTheLimitEverySecond) {
    // 10 MB at 2 MB/s: five seconds. In the first one the connections' buffers (the system's
    // and the HTTP client's, kept small under a limit) take their fill at once; from then on
    // the server sends what the launcher takes.
    publish(4, 2'500'000);
    server.limit_send_buffer(16 * 1024);
    const ProcessResult r = run({"--max-rate", "2M"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("받는 속도 제한: 2.0MB/s"), std::string::npos) << r.out;
    EXPECT_EQ(server.body_bytes_sent(), published + documents)
        << "bytes fetched twice, or not at all";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's build runs this test server and the launcher several times slower, beside
    // other builds: a second in which the server's own thread fell behind is caught up in the
    // next, which says nothing of the launcher. The run above is what such a build checks.
    GTEST_SKIP() << "the seconds' figures are not the launcher's under a sanitizer";
#endif
    const std::vector<std::int64_t> seconds = server.body_bytes_per_second();
    std::string each;
    for (const std::int64_t n : seconds)
        each += std::to_string(n) + " ";
    ASSERT_GE(seconds.size(), 4u) << "10 MB went out in less than three seconds";
    // The first second holds what the sockets' buffers take at once; every later one keeps to
    // the limit (within a tenth).
    for (std::size_t i = 1; i < seconds.size(); ++i)
        EXPECT_LE(seconds[i], 2'200'000) << "second " << i << " of " << each;
    // Over the whole seconds between the first and the last (which may be cut short), the
    // average is the limit, within 5%.
    const std::int64_t middle =
        std::accumulate(seconds.begin() + 1, seconds.end() - 1, std::int64_t{0});
    const double average = static_cast<double>(middle) / static_cast<double>(seconds.size() - 2);
    EXPECT_NEAR(average, 2'000'000, 100'000) << each;
}

TEST_F(RateLimit, TheFoldersSettingHoldsUnlessTheOptionOverridesIt) {
    publish(1, 1'000);
    fs::create_directories(client);
    write_client_settings(client, {.max_rate = 700'000});
    ProcessResult r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("받는 속도 제한: 700KB/s"), std::string::npos) << r.out;

    fs::remove_all(client / "data");
    r = run({"--max-rate=3M"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("받는 속도 제한: 3.0MB/s"), std::string::npos) << r.out;
    EXPECT_EQ(read_client_settings(client).max_rate, 700'000) << "the option is for one run";

    write_client_settings(client, {});
    fs::remove_all(client / "data");
    r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("받는 속도 제한"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
