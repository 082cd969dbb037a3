// Reaching the update servers: the small-file fetch over all bases with its two passes,
// version.json and the manifest in its two forms, against a fault-injecting server.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "platform/sha256.h"
#include "tests/support/expect_error.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "tests/support/update_fixture.h"
#include "update/errors.h"
#include "update/updater.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::TempDir;
using testing::TestHttpServer;

// Ends in an open bracket: the cause follows it and a closing bracket ends the message. Tests
// therefore compare this as a prefix.
const std::string kUnreachable = "업데이트 서버에 연결할 수 없습니다.\n(";
const std::string kNoManifest = "업데이트 목록이 서버에 없습니다.";
const std::string kBadManifest = "업데이트 목록 형식이 다릅니다.";

// Depth 3 gives "[[[]]]". At the depth of 100,000 used below, a parser or destructor that recurses
// once a level could run out of stack.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// What the HTTP client reports for `url`: the text that a failure message quotes.
std::string client_failure(const std::string& url) {
    try {
        // Opening and reading are both inside the try, since a request can fail at either point.
        http_open(url)->read_all();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Returned as text, so that a probe that unexpectedly succeeds shows up as a mismatch in the
    // caller's comparison.
    return "no failure";
}

bool names_timeout(const std::string& text) {
    return text.find("timed out") != std::string::npos;
}

// The timeout is a process-wide setting; the destructor resets it so that a short limit does not
// reach later tests, even when an assertion leaves the test early.
struct ShortTimeout {
    explicit ShortTimeout(std::chrono::milliseconds t) { http_testing::set_timeout(t); }
    ~ShortTimeout() { http_testing::set_timeout(0ms); }
};

// An Updater whose waits are recorded instead of slept.
struct Engine {
    TempDir dir;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<Event> events;
    std::function<void()> on_wait;  // runs at each wait, after it is recorded
    // Declared last: its callbacks write to the members above, which must be constructed before it
    // and destroyed after it, and the constructor needs `dir` to exist.
    Updater updater;

    // Both callbacks capture `this`, so an Engine has to stay where it was built; a copy's updater
    // would still report to the first object.
    explicit Engine(const std::vector<std::string>& bases)
        : updater(dir.path(), bases, [this](const Event& e) { events.push_back(e); },
                  {.sleep = [this](std::chrono::milliseconds d) {
                      waits.push_back(d);
                      // Runs inside the updater's own wait, between two passes, so a test can
                      // change the servers at that point.
                      if (on_wait) on_wait();
                  }}) {}
};

using Waits = std::vector<std::chrono::milliseconds>;
const Waits kNoWaits{};
// What a fetch that fails in both passes leaves behind: one wait after each pass, the last
// included.
const Waits kTwoWaits{2000ms, 2000ms};

// ---- Updater and the small-file fetch --------------------------------------------------------

TEST(UpdaterConstruction, StoresBasesWithoutTrailingSlashesAndSendsNothing) {
    // Its address goes into one of the cases only to show, at the end, that constructing an
    // Updater contacts nobody.
    TestHttpServer server;
    const struct {
        std::vector<std::string> given, stored;
    } cases[] = {
        {{}, {}},
        {{"http://h"}, {"http://h"}},
        {{"http://h/"}, {"http://h"}},
        {{"http://h///"}, {"http://h"}},
        {{"https://h/pub/v1/"}, {"https://h/pub/v1"}},
        {{"https://h//pub//"}, {"https://h//pub"}},
        {{"http://b/", "http://a", "http://c//"}, {"http://b", "http://a", "http://c"}},
        {{"/"}, {""}},
        {{server.base() + "/"}, {server.base()}},
    };
    for (const auto& c : cases) {
        Engine e(c.given);
        EXPECT_EQ(e.updater.bases, c.stored);
        EXPECT_EQ(e.updater.d, e.dir.path());
        EXPECT_EQ(e.updater.downloader().done_bytes(), 0);
        EXPECT_EQ(e.updater.downloader().total_bytes(), 0);
        e.updater.post(Event::status("x"));
        // The event is there as soon as post returns: it is handed to the callback directly.
        EXPECT_EQ(e.events.size(), 1u);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(SmallFileFetch, BuildsOneUrlPerBaseWithAFreshTimeQuery) {
    TestHttpServer server;
    server.put("/pub/sub/version.json", "from pub");
    // The slashes at the ends must not turn up doubled in the paths checked below.
    Engine e({server.base() + "///", server.base() + "/pub/"});
    // Taken before and after the fetch, the two times bound the value in the query without fixing
    // the clock.
    const long long before = std::time(nullptr);
    EXPECT_EQ(e.updater._get("sub/version.json"), "from pub");
    const long long after = std::time(nullptr);

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/sub/version.json");  // 404 there, so the next base is asked
    EXPECT_EQ(log[1].path, "/pub/sub/version.json");
    for (const auto& r : log) {
        ASSERT_EQ(r.query.rfind("t=", 0), 0u) << r.target;
        const long long t = std::stoll(r.query.substr(2));
        // Building the query again from the parsed number rules out further parameters or stray
        // characters after it, which stoll would ignore.
        EXPECT_EQ(r.query, "t=" + std::to_string(t)) << r.target;
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        EXPECT_EQ(r.headers.at("user-agent"), "VeskUpdater/1.0");
        EXPECT_EQ(r.headers.at("cache-control"), "no-cache");
        // A small file is fetched whole; there is no partial content to resume.
        EXPECT_EQ(r.headers.count("range"), 0u);
    }
    // Moving on to the next base after a 404 costs no wait.
    EXPECT_EQ(e.waits, kNoWaits);
    EXPECT_TRUE(e.events.empty());
}

TEST(SmallFileFetch, SendsTheNameAsGiven) {
    TestHttpServer server;
    // Percent-encoding would have turned "%41" into "%2541".
    server.put("/a%41b~c+d.json", "odd");
    server.put("/dir/x.json.gz", "nested");
    Engine e({server.base()});
    EXPECT_EQ(e.updater._get("a%41b~c+d.json"), "odd");
    EXPECT_EQ(e.updater._get("dir/x.json.gz"), "nested");
    // The path is compared as the server received it, with the percent sign unchanged.
    EXPECT_EQ(server.requests().at(0).path, "/a%41b~c+d.json");
}

TEST(SmallFileFetch, TheFirstBaseThatDeliversWins) {
    // Per base: a status to answer with, 200 to serve the file, 0 for a refused connection.
    const struct {
        // In {403, 404, 200} the first two bases are asked once each and the third wins; in {200,
        // 200} the second base is not asked at all.
        std::vector<int> answers;
        std::size_t winner;
    } cases[] = {
        {{200, 200}, 0}, {{404, 200}, 1}, {{500, 200}, 1}, {{403, 404, 200}, 2}, {{0, 200}, 1},
    };
    for (const auto& c : cases) {
        TestHttpServer server;
        RefusingPort refusing;
        std::vector<std::string> bases;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            const std::string path = "/" + std::to_string(i);
            // The answering bases are path prefixes on one server, so its log shows which base was
            // asked; a refused base has a port of its own.
            bases.push_back(c.answers[i] == 0 ? refusing.base() : server.base() + path);
            // Stored for failing bases as well, so that a body taken from the wrong base would be
            // recognised by its number.
            server.put(path + "/version.json", "body " + std::to_string(i));
            if (c.answers[i] != 200 && c.answers[i] != 0)
                server.answer_status(path + "/version.json", c.answers[i]);
        }
        Engine e(bases);
        EXPECT_EQ(e.updater._get("version.json"), "body " + std::to_string(c.winner));
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            const std::size_t asked =
                server.requests_for("/" + std::to_string(i) + "/version.json").size();
            // A refused connection does not reach this server, so it counts as 0 requests here, as
            // do the bases after the winner.
            EXPECT_EQ(asked, c.answers[i] == 0 || i > c.winner ? 0u : 1u) << i;
        }
        EXPECT_EQ(e.waits, kNoWaits);
    }
}

// A 404 from all bases is a definite answer, not a failure: the result is empty after one request
// a base, with no second pass. One other failure among them changes that, as
// FailsAfterTwoPassesNamingTheLastFailure shows.
TEST(SmallFileFetch, NotPublishedWhenEveryBaseAnswers404InOnePass) {
    for (std::size_t n : {1, 2, 3}) {
        TestHttpServer server;
        std::vector<std::string> bases;
        for (std::size_t i = 0; i < n; ++i)
            bases.push_back(server.base() + "/" + std::to_string(i));
        Engine e(bases);
        EXPECT_EQ(e.updater._get("version.json"), std::nullopt);
        EXPECT_EQ(server.requests().size(), n);
        EXPECT_EQ(e.waits, kNoWaits);
    }
}

TEST(SmallFileFetch, AnEmptyBaseListPublishesNothing) {
    Engine e({});
    EXPECT_EQ(e.updater._get("version.json"), std::nullopt);
    EXPECT_EQ(e.updater._get("manifest.json"), std::nullopt);
    EXPECT_EQ(e.updater.fetch_version(), std::nullopt);
    testing::expect_error<LauncherError>([&] { e.updater.fetch_manifest(); }, kNoManifest,
                                         "a manifest from no base");
    EXPECT_EQ(e.waits, kNoWaits);
}

TEST(SmallFileFetch, TheSecondPassGetsWhatTheFirstMissed) {
    // Base 1 refuses connections in the first pass and serves in the second; base 2 says 404.
    TestHttpServer server;
    // Keeps a port number on which connections fail, until a real server takes that same port over
    // during the wait.
    RefusingPort refusing;
    std::unique_ptr<TestHttpServer> late;
    Engine e({refusing.base(), server.base()});
    e.on_wait = [&] {
        late = std::make_unique<TestHttpServer>(refusing.port());
        late->put("/version.json", "late body");
    };
    EXPECT_EQ(e.updater._get("version.json"), "late body");
    EXPECT_EQ(e.waits, Waits{2000ms});
    // Asked in the first pass only: in the second, the late server comes first in the list and
    // delivers.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(late->requests().size(), 1u);
}

TEST(SmallFileFetch, EachRequestTakesTheTimeAfresh) {
    // Base 1 fails once; the wait lasts into the next second, so the query changes.
    TestHttpServer server;
    server.put("/version.json", "body");
    // The last argument limits the error to one request, so the second pass finds the file.
    server.answer_status("/version.json", 500, 1);
    Engine e({server.base()});
    e.on_wait = [] {
        // The query counts whole seconds, so the hook holds the updater until the clock shows the
        // next one; this takes up to a second of real time.
        const std::time_t start = std::time(nullptr);
        while (std::time(nullptr) == start)
            std::this_thread::sleep_for(20ms);
    };
    EXPECT_EQ(e.updater._get("version.json"), "body");
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_LT(std::stoll(log[0].query.substr(2)), std::stoll(log[1].query.substr(2)));
}

TEST(SmallFileFetch, FailsAfterTwoPassesNamingTheLastFailure) {
    // Per base: a status to answer with, or 0 for a refused connection; every pass alike.
    const std::vector<std::vector<int>> cases = {
        {403},      {403, 403}, {500, 403}, {403, 500}, {404, 403},
        {403, 404}, {410, 503}, {0, 404},   {404, 0},
    };
    for (const auto& answers : cases) {
        TestHttpServer server;
        RefusingPort refusing;
        std::vector<std::string> bases;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const std::string path = "/" + std::to_string(i);
            bases.push_back(answers[i] == 0 ? refusing.base() : server.base() + path);
            // 404 needs no setting, as the server has no file at these paths.
            if (answers[i] != 404 && answers[i] != 0)
                server.answer_status(path + "/version.json", answers[i]);
        }
        // The text the client gives for the last base's failure.
        if (answers.back() != 0) server.answer_status("/probe", answers.back());
        // Asking the client itself keeps its wording out of this test. The comparison below holds
        // although the probe has another path, because the text for an error status does not
        // depend on it.
        const std::string last_text = client_failure(
            answers.back() == 0 ? refusing.base() + "/version.json" : server.base() + "/probe");
        server.clear_requests();

        Engine e(bases);
        testing::expect_error<LauncherError>(
            [&] { e.updater._get("version.json"); },
            [&](const LauncherError& err) {
                const std::string text = err.what();
                // For a refused connection the cause is checked by its port and the brackets
                // around it rather than word for word.
                if (answers.back() == 0) {
                    EXPECT_EQ(text.rfind(kUnreachable, 0), 0u) << text;
                    EXPECT_NE(text.find("port " + std::to_string(refusing.port())),
                              std::string::npos)
                        << text;
                    EXPECT_EQ(text.back(), ')') << text;
                } else {
                    EXPECT_EQ(text, kUnreachable + last_text + ")");
                }
            });
        EXPECT_EQ(e.waits, kTwoWaits);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (answers[i] == 0) continue;
            // One request in each of the two passes.
            EXPECT_EQ(server.requests_for("/" + std::to_string(i) + "/version.json").size(), 2u);
        }
        EXPECT_TRUE(e.events.empty());
    }
}

TEST(SmallFileFetch, TimeOutsFailAfterTwoPasses) {
    TestHttpServer server;
    server.put("/1/version.json", "stalled before the answer");
    server.put("/2/version.json", "stalled in the body");
    // The two places where a server can hang: before it answers, and after the first byte of the
    // body. An hour is far beyond the limit set below, so the client's timeout is what ends the
    // request.
    server.stall("/1/version.json", 1h);
    server.stall_after("/2/version.json", 1, 1h);
    ShortTimeout timeout(1s);
    Engine e({server.base() + "/1", server.base() + "/2"});
    testing::expect_error<LauncherError>([&] { e.updater._get("version.json"); },
                                         [&](const LauncherError& err) {
                                             const std::string text = err.what();
                                             EXPECT_EQ(text.rfind(kUnreachable, 0), 0u) << text;
                                             EXPECT_TRUE(names_timeout(text)) << text;
                                         });
    EXPECT_EQ(e.waits, kTwoWaits);
    // Two bases in two passes: a timeout at the first base does not keep the second from being
    // asked.
    EXPECT_EQ(server.requests().size(), 4u);
}

// ---- version.json ----------------------------------------------------------------------------

TEST(FetchVersion, AcceptsOnlyAnObjectOfFormat1WithAVersion) {
    // `either` is for bodies where accepting and refusing are both right, as long as what is
    // accepted has format 1.
    enum Expect { document, absent, either };
    // The format is compared as a number: 1.0 passes, while the text "1", true and 1.5 do not. The
    // version may be a non-empty text or a number other than zero, so 7 and "0" pass, but 0, "",
    // false, null, [] and {} count as no version. A byte order mark or text after the object
    // spoils the document.
    const struct {
        std::string body;
        Expect expect;
    } cases[] = {
        {R"({"format":1,"version":"2024.06.01"})", document},
        {R"({"format":1.0,"version":"7"})", document},
        {R"({"version":7,"format":1,"launcher":{"p":"x"}})", document},
        {R"({"format":1,"version":"0"})", document},
        {"{\"format\":1,\"version\":\"\xEB\xB2\x84\xEC\xA0\x84\"}", document},
        {R"( {"format":1,"version":"a"} )", document},
        {"{\"format\":1,\"version\":\"\xFF\"}", absent},  // not UTF-8
        {"\xEF\xBB\xBF{\"format\":1,\"version\":\"a\"}", absent},
        {"", absent},
        {"not json", absent},
        {R"({"format":1,"version":"a"} trailing)", absent},
        {R"([{"format":1,"version":"a"}])", absent},
        {R"("text")", absent},
        {"1", absent},
        {"null", absent},
        {R"({"format":2,"version":"a"})", absent},
        {R"({"format":"1","version":"a"})", absent},
        {R"({"format":true,"version":"a"})", absent},
        {R"({"format":1.5,"version":"a"})", absent},
        {R"({"version":"a"})", absent},
        {R"({"format":1})", absent},
        {R"({"format":1,"version":0})", absent},
        {R"({"format":1,"version":""})", absent},
        {R"({"format":1,"version":false})", absent},
        {R"({"format":1,"version":null})", absent},
        {R"({"format":1,"version":[]})", absent},
        {R"({"format":1,"version":{}})", absent},
        {R"({"format":18446744073709551617,"version":"a"})", absent},
        {R"({"format":1e999,"version":"a"})", absent},
        {nested_arrays(100'000), absent},
        {std::string(100'000, '['), absent},
        {std::string(100'000, '{'), absent},
        // Whatever they come to, these must not bring the launcher down.
        {R"({"format":1,"version":123456789012345678901234567890123})", either},
        {R"({"format":2,"version":"a","format":1})", either},
        {R"({"format":1,"version":"a","version":""})", either},
        {R"({"format":1,"version":"a","deep":)" + nested_arrays(100'000) + "}", either},
    };
    TestHttpServer server;
    // One Updater serves all the rows, so a document must not leave anything behind that changes
    // how the next is read.
    Engine e({server.base()});
    for (const auto& c : cases) {
        // Cut to 80 bytes because some bodies are 100,000 brackets long or more.
        SCOPED_TRACE(c.body.substr(0, 80));
        server.put("/version.json", c.body);
        const std::optional<Json> v = e.updater.fetch_version();
        if (c.expect == document) {
            ASSERT_TRUE(v.has_value());
            // The document comes back whole, with members that the check does not look at, such as
            // "launcher".
            EXPECT_EQ(*v, Json::parse(c.body));
        } else if (c.expect == absent) {
            EXPECT_EQ(v, std::nullopt);
        } else if (v) {
            EXPECT_EQ(v->at("format"), 1);
        }
    }
    // An unusable document is still an answer from the server, so it is not asked for again after
    // a wait.
    EXPECT_EQ(e.waits, kNoWaits);
}

TEST(FetchVersion, AbsentWhenNotPublishedOrAnHtmlPage) {
    TestHttpServer server;
    Engine e({server.base()});
    EXPECT_EQ(e.updater.fetch_version(), std::nullopt);
    // A web page served under this name, in place of the document, counts as not published.
    server.html_page("/version.json");
    EXPECT_EQ(e.updater.fetch_version(), std::nullopt);
    // One request for each of the two fetches; neither result led to a second pass.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(e.waits, kNoWaits);
}

// The counterpart of the test above: a refused request must not pass for "no version published",
// so it throws instead of returning an empty result.
TEST(FetchVersion, UnreachableServersAreALauncherError) {
    TestHttpServer server;
    server.answer_status("/version.json", 403);
    Engine e({server.base()});
    testing::expect_error<LauncherError>(
        [&] { e.updater.fetch_version(); },
        [&](const LauncherError& err) {
            EXPECT_EQ(std::string(err.what()).rfind(kUnreachable, 0), 0u) << err.what();
        });
    EXPECT_EQ(e.waits, kTwoWaits);
}

// A refused certificate's line for the player comes first, right after what failed, so that a
// window that shows a failure's first characters shows it whatever the length of the cause. A
// chain that ends at another CA than the trusted one: the refusal the launcher makes itself,
// the same on every system.
TEST(FetchVersion, ACertificateRefusedForItsRootSaysWhatToCheckBeforeTheCause) {
    // Each TLS server has its own CA. The client is told to trust the first server's CA and then
    // talks to the second, so the chain is in order apart from its root.
    TestHttpServer trusted{testing::TlsOptions{}};
    TestHttpServer server{testing::TlsOptions{}};
    server.put("/version.json", R"({"format":1,"version":"2"})");
    server.put("/data.bin", "abc");
    http_testing::set_ca_file(trusted.ca_file());
    // The trusted CA is process-wide; the destructor takes it back however the test ends.
    struct Untrust {
        ~Untrust() { http_testing::set_ca_file(""); }
    } untrust;
    Engine e({server.base()});
    // The order under test: what failed, the hint on a line of its own, then the cause in
    // brackets.
    const std::string cause_first = std::string("\n") + INSPECTION_HINT + "\n(";
    testing::expect_error<LauncherError>(
        [&] { e.updater.fetch_version(); },
        [&](const LauncherError& err) {
            const std::string text = err.what();
            EXPECT_EQ(text.rfind("업데이트 서버에 연결할 수 없습니다." + cause_first, 0), 0u)
                << text;
            EXPECT_EQ(text.back(), ')') << text;
        });
    testing::expect_error<LauncherError>(
        [&] {
            // A file download builds its message separately from the small-file fetch, with the
            // file's name in front, and must keep the same order.
            e.updater.download("data.bin", 3, platform::sha256_hex("abc"),
                               e.dir.path() / "data.bin");
        },
        [&](const LauncherError& err) {
            const std::string text = err.what();
            EXPECT_EQ(text.rfind("data.bin 받기 실패" + cause_first, 0), 0u) << text;
            EXPECT_EQ(text.back(), ')') << text;
        });
}

// ---- The manifest ----------------------------------------------------------------------------

const Json kCompressed = Json::parse(
    R"({"format":1,"version":"9","files":[{"p":"data/a.pak","s":3,"h":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","m":"a"}]})");
// Its version differs from the "9" of kCompressed, so a result shows which of the two files it
// came from.
const Json kPlain = Json::parse(R"({"format":1,"version":"9-plain","files":[]})");

// A record that fits `bytes` exactly; the cases below spoil one member at a time.
Json gz_record(const std::string& bytes) {
    return {{"p", "manifest.json.gz"}, {"s", bytes.size()}, {"h", platform::sha256_hex(bytes)}};
}

// Takes any JSON value, so that the cases can put a wrong type where the manifest object belongs.
Json version_with(const Json& manifest_member) {
    return {{"format", 1}, {"version", "9"}, {"manifest", manifest_member}};
}

Json version_with_gz(const Json& record) {
    return version_with({{"gz", record}});
}

// Checks which of the two forms is asked for and which is used. The plain file steps in when the
// compressed one is not named, not there, or does not fit its record, and also when it can be read
// but is no valid manifest. Bytes that fit the record and cannot be read end the fetch.
TEST(FetchManifest, CompressedFirstPlainAsFallback) {
    // `launcher` and `unreachable` are LauncherErrors, with an exact message and with the
    // unreachable prefix; `ordinary` is another exception. `no_crash` accepts a result or a
    // failure.
    enum Outcome { compressed, plain, ordinary, launcher, unreachable, no_crash };
    const std::string gz = testing::gzip(kCompressed.dump());
    const std::string plain_body = kPlain.dump();
    // Readable JSON of the wrong format leads on to the plain manifest, unlike the unreadable
    // contents that follow.
    const std::string gz_format2 = testing::gzip(R"({"format":2,"version":"9","files":[]})");
    const std::string gz_not_json = testing::gzip("not json");
    const std::string gz_not_utf8 = testing::gzip("{\"format\":1,\"files\":[],\"x\":\"\xC3\x28\"}");
    const std::string gz_bom = testing::gzip("\xEF\xBB\xBF" + kCompressed.dump());
    const std::string gz_deep = testing::gzip(nested_arrays(100'000));
    const std::string not_gzip = "{\"format\":1,\"files\":[]}";
    // A gzip stream ends in an 8-byte trailer of checksum and length, so losing 6 bytes leaves the
    // compressed data whole and the trailer short. The record is made from the cut bytes, so size
    // and digest still match.
    const std::string gz_cut = gz.substr(0, gz.size() - 6);
    // Digests are compared as text in lower case; the same digest in capitals counts as a mismatch
    // and leads to the plain manifest.
    Json upper = gz_record(gz);
    for (char& c : upper["h"].get_ref<std::string&>())
        c = static_cast<char>(std::toupper(c));
    // Members are needed one after another: "p" to ask for the file, "s" once bytes have arrived,
    // "h" once the length fits. A missing "p" thus fails before a request, a missing "s" does no
    // harm when the file is a 404, and a missing "h" does none when the length differs.
    Json no_p = gz_record(gz), no_s = gz_record(gz), no_h = gz_record(gz), p_number = gz_record(gz);
    no_p.erase("p");
    no_s.erase("s");
    no_h.erase("h");
    p_number["p"] = 5;
    Json huge_s = gz_record(gz);
    huge_s["s"] = Json::parse("18446744073709551617");  // beyond 64 bits: read as a float
    Json other_digest = gz_record(gz);
    other_digest["h"] = platform::sha256_hex("other");
    Json short_by_one = gz_record(gz);
    // The mirror of the "one byte longer" case: the served file is right and the record is too
    // small.
    short_by_one["s"] = gz.size() - 1;

    // An empty manifest member (null, false, 0, "", [] or {}) is treated like a missing one, and
    // so is an empty "gz" member; both lead straight to the plain file. A non-empty value of the
    // wrong type, such as 5 or a text, is an error before a request is sent.
    const struct Case {
        std::string name;
        std::optional<Json> version;         // absent: fetch_manifest() without a document
        std::optional<std::string> gz_body;  // served at /manifest.json.gz; absent: 404
        std::optional<std::string> plain;    // served at /manifest.json; absent: 404
        Outcome outcome;
        // Whether each file was requested at all. This tells a fallback after a failed check (both
        // true) from a record that was passed over (the plain one alone).
        bool asks_gz, asks_plain;
        // Compared in the `launcher` rows alone.
        std::string message = {};
        // Serves an HTML page instead of the plain manifest. Here that is an error, not an absent
        // file as for version.json.
        bool plain_html = false;
        int gz_status = 0;  // an error status for every compressed request
    } cases[] = {
        {"compressed matches", version_with_gz(gz_record(gz)), gz, plain_body, compressed, true,
         false},
        {"no document", std::nullopt, gz, plain_body, plain, false, true},
        {"no manifest member", Json{{"format", 1}, {"version", "9"}}, gz, plain_body, plain, false,
         true},
        {"manifest empty object", version_with(Json::object()), gz, plain_body, plain, false, true},
        {"manifest null", version_with(nullptr), gz, plain_body, plain, false, true},
        {"manifest false", version_with(false), gz, plain_body, plain, false, true},
        {"manifest 0", version_with(0), gz, plain_body, plain, false, true},
        {"manifest empty text", version_with(""), gz, plain_body, plain, false, true},
        {"manifest empty array", version_with(Json::array()), gz, plain_body, plain, false, true},
        {"manifest without gz", version_with({{"other", 1}}), gz, plain_body, plain, false, true},
        {"gz empty object", version_with_gz(Json::object()), gz, plain_body, plain, false, true},
        {"gz null", version_with_gz(nullptr), gz, plain_body, plain, false, true},
        {"gz empty text", version_with_gz(""), gz, plain_body, plain, false, true},
        {"one byte longer", version_with_gz(gz_record(gz)), gz + "x", plain_body, plain, true,
         true},
        {"one byte shorter", version_with_gz(short_by_one), gz, plain_body, plain, true, true},
        {"other digest", version_with_gz(other_digest), gz, plain_body, plain, true, true},
        {"digest in capitals", version_with_gz(upper), gz, plain_body, plain, true, true},
        {"size beyond 64 bits", version_with_gz(huge_s), gz, plain_body, plain, true, true},
        {"compressed absent", version_with_gz(gz_record(gz)), std::nullopt, plain_body, plain, true,
         true},
        {"compressed invalid", version_with_gz(gz_record(gz_format2)), gz_format2, plain_body,
         plain, true, true},
        {"no s, compressed absent", version_with_gz(no_s), std::nullopt, plain_body, plain, true,
         true},
        {"no h, length differs", version_with_gz(no_h), gz + "x", plain_body, plain, true, true},
        // Accepted compressed bytes that cannot be read end the fetch.
        {"not gzip", version_with_gz(gz_record(not_gzip)), not_gzip, plain_body, ordinary, true,
         false},
        {"gzip cut short", version_with_gz(gz_record(gz_cut)), gz_cut, plain_body, ordinary, true,
         false},
        {"gzip of not JSON", version_with_gz(gz_record(gz_not_json)), gz_not_json, plain_body,
         ordinary, true, false},
        {"gzip of not UTF-8", version_with_gz(gz_record(gz_not_utf8)), gz_not_utf8, plain_body,
         ordinary, true, false},
        {"gzip of a BOM", version_with_gz(gz_record(gz_bom)), gz_bom, plain_body, ordinary, true,
         false},
        {"gzip of deep nesting", version_with_gz(gz_record(gz_deep)), gz_deep, plain_body, ordinary,
         true, false},
        // A document or record of the wrong form, found when it is needed.
        {"manifest a text", version_with("manifest.json.gz"), gz, plain_body, ordinary, false,
         false},
        {"manifest a number", version_with(5), gz, plain_body, ordinary, false, false},
        {"manifest an array", version_with(Json::array({gz_record(gz)})), gz, plain_body, ordinary,
         false, false},
        {"gz a text", version_with_gz("manifest.json.gz"), gz, plain_body, ordinary, false, false},
        {"gz an array", version_with_gz(Json::array({1})), gz, plain_body, ordinary, false, false},
        {"no p", version_with_gz(no_p), gz, plain_body, ordinary, false, false},
        {"p a number", version_with_gz(p_number), gz, plain_body, ordinary, false, false},
        {"no s, bytes arrive", version_with_gz(no_s), gz, plain_body, ordinary, true, false},
        {"no h, length matches", version_with_gz(no_h), gz, plain_body, ordinary, true, false},
        // The plain manifest.
        {"plain absent", std::nullopt, std::nullopt, std::nullopt, launcher, false, true,
         kNoManifest},
        {"both absent", version_with_gz(gz_record(gz)), std::nullopt, std::nullopt, launcher, true,
         true, kNoManifest},
        {"compressed invalid, plain absent", version_with_gz(gz_record(gz_format2)), gz_format2,
         std::nullopt, launcher, true, true, kNoManifest},
        {"plain not JSON", std::nullopt, std::nullopt, "not json", ordinary, false, true},
        {"plain empty", std::nullopt, std::nullopt, "", ordinary, false, true},
        {"plain not UTF-8", std::nullopt, std::nullopt, "{\"format\":1,\"files\":[\"\xFF\"]}",
         ordinary, false, true},
        {"plain with a BOM", std::nullopt, std::nullopt, "\xEF\xBB\xBF" + plain_body, ordinary,
         false, true},
        {"plain deep nesting", std::nullopt, std::nullopt, nested_arrays(100'000), ordinary, false,
         true},
        {"plain an HTML page", std::nullopt, std::nullopt, plain_body, ordinary, false, true, "",
         true},
        {"plain format 2", std::nullopt, std::nullopt, R"({"format":2,"files":[]})", launcher,
         false, true, kBadManifest},
        {"plain format text", std::nullopt, std::nullopt, R"({"format":"1","files":[]})", launcher,
         false, true, kBadManifest},
        {"plain without format", std::nullopt, std::nullopt, R"({"files":[]})", launcher, false,
         true, kBadManifest},
        {"plain without files", std::nullopt, std::nullopt, R"({"format":1})", launcher, false,
         true, kBadManifest},
        {"plain files an object", std::nullopt, std::nullopt, R"({"format":1,"files":{}})",
         launcher, false, true, kBadManifest},
        {"plain an array", std::nullopt, std::nullopt, "[" + plain_body + "]", launcher, false,
         true, kBadManifest},
        {"plain format 1.0", std::nullopt, std::nullopt, R"({"format":1.0,"files":[]})", plain,
         false, true},
        {"plain huge size", std::nullopt, std::nullopt,
         R"({"format":1,"files":[{"p":"a","s":123456789012345678901234567890,"h":"x"}]})", plain,
         false, true},
        {"plain members twice", std::nullopt, std::nullopt, R"({"format":2,"files":[],"format":1})",
         no_crash, false, true},
        {"plain deep member", std::nullopt, std::nullopt,
         R"({"format":1,"files":[],"x":)" + nested_arrays(100'000) + "}", no_crash, false, true},
        // Unreachable compressed manifest: no fallback.
        {"compressed unreachable", version_with_gz(gz_record(gz)), gz, plain_body, unreachable,
         true, false, "", false, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and Updater for each row keep the request log and the waits separate.
        TestHttpServer server;
        if (c.gz_body) server.put("/manifest.json.gz", *c.gz_body);
        // Set in addition to the body: in the unreachable row the file exists, but its requests
        // get 403.
        if (c.gz_status) server.answer_status("/manifest.json.gz", c.gz_status);
        if (c.plain) server.put("/manifest.json", *c.plain);
        if (c.plain_html) server.html_page("/manifest.json");
        Engine e({server.base()});
        std::optional<Json> got;
        std::string failure;
        bool launcher_error = false;
        try {
            // A null pointer stands for a caller that has no version document; the fetch then goes
            // to the plain manifest.
            got = e.updater.fetch_manifest(c.version ? &*c.version : nullptr);
        } catch (const LauncherError& err) {
            // Set in this handler alone, which stands before the general one; the flag is what
            // separates the `launcher` and `ordinary` outcomes.
            launcher_error = true;
            failure = err.what();
        } catch (const std::exception& err) {
            failure = err.what();
        }
        switch (c.outcome) {
            case compressed:
                EXPECT_EQ(got, kCompressed) << failure;
                break;
            case plain:
                // Compared with the row's own body, since some rows serve a manifest other than
                // kPlain, such as one with a size beyond 64 bits.
                EXPECT_EQ(got, Json::parse(*c.plain)) << failure;
                break;
            case ordinary:
                EXPECT_FALSE(got.has_value());
                EXPECT_FALSE(launcher_error) << failure;
                // The exception must carry some text, though its wording is left open.
                EXPECT_FALSE(failure.empty());
                break;
            case launcher:
                EXPECT_TRUE(launcher_error);
                EXPECT_EQ(failure, c.message);
                break;
            case unreachable:
                EXPECT_TRUE(launcher_error);
                EXPECT_EQ(failure.rfind(kUnreachable, 0), 0u) << failure;
                break;
            case no_crash:
                if (got) {
                    // As with version.json, a document with a doubled or deeply nested member may
                    // be taken or refused, but what is taken must have format 1.
                    EXPECT_EQ(got->at("format"), 1);
                }
                break;
        }
        EXPECT_EQ(!server.requests_for("/manifest.json.gz").empty(), c.asks_gz);
        EXPECT_EQ(!server.requests_for("/manifest.json").empty(), c.asks_plain);
        // Falling back to the plain file is immediate. Waits come from the two failed passes for
        // the compressed file, after which the plain one is not tried.
        EXPECT_EQ(e.waits, c.outcome == unreachable ? kTwoWaits : kNoWaits);
        EXPECT_TRUE(e.events.empty());
    }
}

}  // namespace
}  // namespace vesk
