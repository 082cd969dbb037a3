// tools/upload.sh against an update base served by rclone's WebDAV server on loopback, behind an
// nginx that records every request as the server received it: the order of the uploads, their
// Cache-Control, and then a launcher that installs from what was uploaded.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/rclone.h"
#include "update/json.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// VESK_SOURCE_DIR comes from the build, so the script and the test keys are found whatever folder
// the test is run from.
const fs::path kSource = VESK_SOURCE_DIR;
const fs::path kData = kSource / "tests/data";

// Every file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // A folder that does not exist counts as empty, because the directory iterator would throw on
    // it. The refusal test relies on this when it asks what the server stored.
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().lexically_relative(dir).generic_string()] = read_text(e.path());
    return files;
}

// Tells the five documents from the content. The comparison is with the whole relative path, so a
// file such as "data/manifest.json" counts as content.
bool is_document(const std::string& name) {
    return name == "version.json" || name == "version.json.minisig" || name == "manifest.json" ||
           name == "manifest.json.gz" || name == "manifest.json.minisig";
}

struct Upload : ::testing::Test {
    // The members are built in the order they stand in: the paths and the server need the root
    // folder, and the proxy needs the server's port. An upload travels from the script through
    // rclone to the proxy, which logs it, and on to the server, which stores it below "served".
    TempDir root{"vesk upload "};
    fs::path client = root / "client";
    fs::path config = root / "rclone.conf";
    testing::RcloneWebdav server{root / "served"};
    testing::Nginx proxy{testing::ProxyTo{server.port()}};
    // Numbers the output folders, so that a test which publishes twice gets two separate
    // publications.
    int publications = 0;

    void SetUp() override {
        // The refusal cases quote sizes from here: "the game" is 8 bytes and "a map" is 5. The
        // names with spaces and Hangul test quoting on the whole way, and the long run of one
        // letter is the file that compresses well.
        write_text(client / "dorvan.exe", "the game");
        write_text(client / "data/한글 파일.dat", std::string(300'000, 'k'));
        write_text(client / "data/maps/a b.map", "a map");
        write_text(client / "cache/world.cache", "cache");
        // The remote points at the proxy and not at the server itself. With the server's own
        // address the uploads would still arrive, but the access log that the tests read would
        // stay empty.
        testing::write_rclone_webdav_config(config, "patch", proxy.base());
    }

    // A signed publication of the client folder, with the launcher built with its key, and a
    // compressed object for the file that compresses.
    fs::path publish(const std::string& version, int serial) {
        const fs::path out = root / ("publication " + std::to_string(++publications));
        const ProcessResult r = testing::run_process(
            {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version",
             version, "--serial", std::to_string(serial), "--launcher", VESK_LAUNCHER_SIGNED_EXE,
             "--sign", (kData / "publish_a.key").string(), "--fetch-only-when-missing", "cache/*",
             "--compress"});
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // publication is recorded here and the path is returned all the same.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return out;
    }

    // Runs the script with the publication folder first and then one argument for each remote. The
    // exit code is left to the caller, since some tests expect a refusal.
    ProcessResult upload(const fs::path& publication, const std::vector<std::string>& remotes) {
        std::vector<std::string> argv{(kSource / "tools/upload.sh").string(), publication.string()};
        argv.insert(argv.end(), remotes.begin(), remotes.end());
        testing::ProcessOptions options;
        // The remote called "patch" exists just in this test's own configuration file, so rclone
        // has to be pointed at it.
        options.env["RCLONE_CONFIG"] = config.string();
        return testing::run_process(argv, options);
    }

    // The uploads the server received, in order: (remote folder, file path).
    std::vector<std::pair<std::string, std::string>> puts() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& line : proxy.access_log_lines()) {
            if (line.method != "PUT") continue;
            // Cuts the target at its first two slashes: "/base-a/data/x" becomes "base-a" and
            // "data/x". The log covers the whole test, so a second upload adds to the list and
            // does not start a new one.
            const std::string target = line.target.substr(1);
            const std::size_t slash = target.find('/');
            out.emplace_back(target.substr(0, slash), target.substr(slash + 1));
        }
        return out;
    }
};

TEST_F(Upload, ContentThenManifestsThenVersionWithNoCacheThenALauncherInstalls) {
    const fs::path publication = publish("2024.1", 10);
    // One base is written with a slash at its end and one without, and both must give the same
    // layout on the server.
    const ProcessResult r = upload(publication, {"patch:base-a", "patch:base-b/"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Every command it ran, as it can be typed again.
    EXPECT_NE(r.out.find("+ rclone copyto"), std::string::npos) << r.out;

    // Both bases hold the publication byte for byte.
    const std::map<std::string, std::string> published = files_below(publication);
    // Comparing whole maps also catches a file on the server that the publication does not have.
    EXPECT_EQ(files_below(server.storage() / "base-a"), published);
    EXPECT_EQ(files_below(server.storage() / "base-b"), published);

    // Round by round over the bases: all content, then the manifests, then version.json, each
    // base's just after its signature, last.
    const auto round = [](const std::string& name) {
        // Content is sorted out first, so that a content file whose path happens to start with
        // "manifest" still belongs to round 0.
        if (!is_document(name)) return 0;
        return name.starts_with("manifest") ? 1 : 2;
    };
    const auto sent = puts();
    // Each file goes up exactly once to each of the two bases. This has to be fatal, because the
    // code below steps back four entries from the end.
    ASSERT_EQ(sent.size(), 2 * published.size());
    // It is enough to compare neighbours: rounds 0, 0, 1, 2 pass, while 0, 1, 0 fails at the last
    // pair. The order of files within a round is left open.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_LE(round(sent[i - 1].second), round(sent[i].second))
            << sent[i - 1].first << "/" << sent[i - 1].second << " came before " << sent[i].first
            << "/" << sent[i].second;
    const std::vector<std::pair<std::string, std::string>> last(sent.end() - 4, sent.end());
    EXPECT_EQ(last,
              (std::vector<std::pair<std::string, std::string>>{{"base-a", "version.json.minisig"},
                                                                {"base-a", "version.json"},
                                                                {"base-b", "version.json.minisig"},
                                                                {"base-b", "version.json"}}));

    // Caches in front of a base must ask again for the documents, never for the content.
    std::set<std::string> no_cache;
    for (const auto& line : proxy.access_log_lines()) {
        if (line.method != "PUT") continue;
        // The search starts at 1 to pass over the leading slash. In "/base-a/version.json" it
        // finds the slash at 7, and the name starts at 8.
        const std::string name = line.target.substr(line.target.find('/', 1) + 1);
        EXPECT_EQ(line.cache_control, is_document(name) ? "no-cache" : "") << line.raw;
        if (line.cache_control == "no-cache") no_cache.insert(name);
    }
    // The loop judges just the requests it sees, so this makes sure that all five documents were
    // among them. The set folds the two bases into one.
    EXPECT_EQ(no_cache,
              (std::set<std::string>{"version.json", "version.json.minisig", "manifest.json",
                                     "manifest.json.gz", "manifest.json.minisig"}));

    // A launcher built with the publication key installs from the second base, through the
    // same server; the published launcher is this very one, so it stays as it is.
    const fs::path player = root / "player";
    const ProcessResult install =
        testing::run_process({VESK_LAUNCHER_SIGNED_EXE, "--headless", "--no-launch", "--client-dir",
                              player.string(), "--base", proxy.base() + "/base-b"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    // Goes through the client's files and not the player's, so whatever else the launcher keeps in
    // its folder does not matter here.
    for (const auto& [rel, bytes] : files_below(client))
        EXPECT_EQ(read_text(player / rel), bytes) << rel;
}

TEST_F(Upload, RefusesAPublicationThatDoesNotAgreeWithItself) {
    const fs::path good = publish("2024.1", 10);
    // Made from the same client folder with another version and serial, so that its documents are
    // well formed and disagree with the first publication in those values.
    const fs::path other = publish("2024.2", 11);
    // Changes one field of version.json and leaves the manifests and the signature as they were,
    // so that each case has a single disagreement to report.
    const auto edit_version = [](const fs::path& pub, const std::function<void(Json&)>& change) {
        Json doc = Json::parse(read_text(pub / "version.json"));
        change(doc);
        write_text(pub / "version.json", dump_compact(doc));
    };
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> spoil;
        std::vector<std::string> told;  // "{pub}" stands for the publication folder
    };
    const std::vector<Case> cases{
        {"version.json of another publication",
         [&](const fs::path& p) {
             // Without overwrite_existing the copy would throw, as the target is already there.
             fs::copy_file(other / "version.json", p / "version.json",
                           fs::copy_options::overwrite_existing);
         },
         {"'{pub}/manifest.json.gz' (", "is not the manifest that '{pub}/version.json' names",
          "publish again into a new folder"}},
        {"the compressed manifest of another publication",
         [&](const fs::path& p) {
             fs::copy_file(other / "manifest.json.gz", p / "manifest.json.gz",
                           fs::copy_options::overwrite_existing);
         },
         {"is not the manifest that '{pub}/version.json' names"}},
        {"another version in version.json",
         [&](const fs::path& p) { edit_version(p, [](Json& d) { d["version"] = "2024.9"; }); },
         {"'{pub}/version.json' has version \"2024.9\" but its manifest", "has \"2024.1\""}},
        {"another serial in version.json",
         [&](const fs::path& p) { edit_version(p, [](Json& d) { d["serial"] = 99; }); },
         {"'{pub}/version.json' has serial 99 but its manifest", "has 10"}},
        {"another launcher in version.json",
         [&](const fs::path& p) { edit_version(p, [](Json& d) { d["launcher"]["s"] = 1; }); },
         {"'{pub}/version.json' has launcher"}},
        {"a plain manifest of another publication",
         [&](const fs::path& p) {
             // version.json and the compressed manifest still agree after this, so the difference
             // can be noticed only by comparing the plain manifest with the compressed one.
             fs::copy_file(other / "manifest.json", p / "manifest.json",
                           fs::copy_options::overwrite_existing);
         },
         {"'{pub}/manifest.json' differs from '{pub}/manifest.json.gz'"}},
        {"a listed file missing",
         [&](const fs::path& p) { fs::remove(p / "data/maps/a b.map"); },
         {"missing from '{pub}' or have another size", "5 data/maps/a b.map"}},
        {"a listed file of another size",
         [&](const fs::path& p) { write_text(p / "dorvan.exe", "a longer game"); },
         {"8 dorvan.exe"}},
        {"a compressed object missing",
         [&](const fs::path& p) { fs::remove_all(p / "vesk-compressed"); },
         {"missing from '{pub}' or have another size", " vesk-compressed/"}},
        {"the published launcher missing",
         [&](const fs::path& p) { fs::remove_all(p / "launcher"); },
         {"launcher/vesk-launcher-signed"}},
        {"a signature without its partner",
         [&](const fs::path& p) { fs::remove(p / "manifest.json.minisig"); },
         {"'{pub}/version.json.minisig' has no partner '{pub}/manifest.json.minisig'"}},
        {"no version.json",
         [&](const fs::path& p) { fs::remove(p / "version.json"); },
         {"'{pub}/version.json' is missing"}},
        {"not a version document",
         [&](const fs::path& p) { write_text(p / "version.json", "[1]"); },
         {"'{pub}/version.json' is not a version document"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pub = root / "spoiled";
        // Every case uses the same folder, and "good" itself is never touched. What the last case
        // spoiled must be gone before the fresh copy.
        fs::remove_all(pub);
        fs::copy(good, pub, fs::copy_options::recursive);
        c.spoil(pub);
        const ProcessResult r = upload(pub, {"patch:base-a"});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        // Each piece is taken by value because the placeholder, 5 characters long, is replaced in
        // it. The loop goes on until none is left, as a piece may name the folder twice.
        for (std::string part : c.told) {
            for (std::size_t at; (at = part.find("{pub}")) != std::string::npos;)
                part.replace(at, 5, pub.string());
            EXPECT_NE(r.err.find(part), std::string::npos) << "wanted: " << part << "\n" << r.err;
        }
        // The log and the storage are shared by all the cases, so an upload in one of them would
        // make the later ones fail here too.
        EXPECT_TRUE(puts().empty()) << "nothing is uploaded";
        EXPECT_TRUE(files_below(server.storage()).empty());
    }
}

TEST_F(Upload, NeverGoesBackToAnOlderPublicationButResumesTheSameOne) {
    const fs::path older = publish("2024.1", 10);
    const fs::path newer = publish("2024.2", 20);
    ASSERT_EQ(upload(newer, {"patch:base"}).exit_code, 0);
    // The log keeps growing during the test, so the later checks compare with this count.
    const std::size_t sent = puts().size();

    const ProcessResult back = upload(older, {"patch:base"});
    EXPECT_EQ(back.exit_code, 1);
    EXPECT_NE(back.err.find("patch:base serves a publication with serial 20, not below this "
                            "one's 10"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(puts().size(), sent) << "nothing is uploaded";
    // The refusal must also leave the newer publication in place on the server.
    EXPECT_EQ(read_text(server.storage() / "base/version.json"), read_text(newer / "version.json"));

    // The same publication again, as after an upload that stopped halfway: its documents go up
    // again, version.json last.
    const ProcessResult again = upload(newer, {"patch:base"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // Fatal, because the next line reads the last upload. An equal serial must not be refused as
    // an older one is, or a stopped upload could never be finished.
    ASSERT_GT(puts().size(), sent);
    EXPECT_EQ(puts().back().second, "version.json");
}

}  // namespace
}  // namespace vesk
