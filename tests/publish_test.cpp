// vesk-publish: its output read back the way the launcher reads a publication, served by
// nginx to the launcher's own fetchers and to the real launcher program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/http.h"
#include "platform/sha256.h"
#include "tests/support/blockmap_vector.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "update/blockmap.h"
#include "update/delta.h"
#include "update/formats.h"
#include "update/json.h"
#include "update/updater.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Every file below `dir`, by relative path ("/" between elements).
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> rels;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) rels.insert(e.path().lexically_relative(dir).generic_string());
    return rels;
}

// Bytes that differ from file to file and are not all one letter.
std::string content(const std::string& seed, std::size_t size) {
    std::string out;
    out.reserve(size);
    std::uint32_t x = 2166136261u;
    for (char c : seed)
        x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += static_cast<char>(x & 0xff);
    }
    return out;
}

struct Publish : ::testing::Test {
    TempDir root{"vesk publish "};
    fs::path client = root / "client";
    fs::path out = root / "out";

    // A small client of the usual shape: nested folders, a Korean name with a space, an empty
    // file, a file that spans two hashing chunks, a cache that the game rewrites.
    const std::map<std::string, std::string> sample{
        {"dorvan.exe", content("exe", 70'000)},
        {"data/map/세계 지도.dat", content("map", 4 * 1024 * 1024 + 17)},
        {"data/empty.bin", ""},
        {"data/sound/bgm 01.ogg", content("bgm", 3000)},
        {"cache/tiles/0.mapcache", "the cache as published"},
        {"readme.txt", "hello\n"},
    };
    const std::string cache_rel = "cache/tiles/0.mapcache";

    void SetUp() override { fs::create_directories(client); }

    void put(const std::string& rel, const std::string& bytes = "x") {
        write_text(client / rel, bytes);
    }
    void put_sample() {
        for (const auto& [rel, bytes] : sample)
            put(rel, bytes);
    }

    ProcessResult publish(const std::vector<std::string>& args, const fs::path& from = {},
                          const fs::path& to = {}) {
        std::vector<std::string> argv{VESK_PUBLISH_EXE, "--client",
                                      (from.empty() ? client : from).string(), "--out",
                                      (to.empty() ? out : to).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(argv);
    }

    // The document as the launcher parses it.
    Json document(const fs::path& path) {
        const std::optional<Json> doc = parse_document(read_text(path));
        EXPECT_TRUE(doc) << path << " is not a JSON document";
        return doc ? *doc : Json();
    }

    // rel -> mode of every record, after checking the record's form and bytes.
    std::map<std::string, std::string> listed(const fs::path& at) {
        const Json manifest = document(at / "manifest.json");
        EXPECT_TRUE(valid_manifest(manifest));
        std::map<std::string, std::string> modes;
        for (const Json& r : manifest["files"]) {
            const std::string rel = record_path(r);
            const std::string bytes = read_text(at / rel);
            EXPECT_EQ(record_size(r), static_cast<std::int64_t>(bytes.size())) << rel;
            EXPECT_EQ(record_hash(r), platform::sha256_hex(bytes)) << rel;
            modes[rel] = r.value("m", "");
        }
        return modes;
    }
};

TEST_F(Publish, OutputReadsBackAsTheLauncherReadsIt) {
    put_sample();
    write_text(root / "build" / "VeskLauncher", content("launcher", 5000));
    const ProcessResult r =
        publish({"--version-number", "42", "--launcher", (root / "build" / "VeskLauncher").string(),
                 "--fetch-only-when-missing", "cache/*"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("version 42: 6 files, " +
                         std::to_string(70'000 + 4 * 1024 * 1024 + 17 + 3000 + 22 + 6) + " bytes"),
              std::string::npos)
        << r.out;

    // version.json: the checks of fetch_version, then the records it points to.
    const Json version = document(out / "version.json");
    ASSERT_TRUE(version.is_object());
    EXPECT_EQ(version["format"], 1);
    EXPECT_EQ(version["version"], 42);
    const Json* gz = present_member(*present_member(version, "manifest"), "gz");
    ASSERT_TRUE(gz);
    EXPECT_EQ(record_path(*gz), "manifest.json.gz");
    const std::string gz_bytes = read_text(out / "manifest.json.gz");
    EXPECT_EQ(record_size(*gz), static_cast<std::int64_t>(gz_bytes.size()));
    EXPECT_EQ(record_hash(*gz), platform::sha256_hex(gz_bytes));
    const Json* launcher = present_member(version, "launcher");
    ASSERT_TRUE(launcher);
    EXPECT_EQ(record_path(*launcher), "launcher/VeskLauncher");
    EXPECT_EQ(read_text(out / "launcher/VeskLauncher"), content("launcher", 5000));
    EXPECT_EQ(record_size(*launcher), 5000);
    EXPECT_EQ(record_hash(*launcher), platform::sha256_hex(content("launcher", 5000)));

    // The manifest: both forms hold the same bytes, compact and with Korean unescaped.
    const std::string plain = read_text(out / "manifest.json");
    EXPECT_EQ(gunzip(gz_bytes, MANIFEST_LIMIT), plain);
    const Json manifest = document(out / "manifest.json");
    EXPECT_TRUE(valid_manifest(manifest));
    EXPECT_EQ(dump_compact(manifest), plain);
    EXPECT_NE(plain.find("\"data/map/세계 지도.dat\""), std::string::npos);
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "serial", "files", "launcher"}));
    EXPECT_EQ(manifest["version"], version["version"]);
    EXPECT_EQ(manifest["launcher"], *launcher);

    // Records: every client file once, in byte order of "p", each as the launcher needs it.
    std::vector<std::string> order;
    for (const Json& r : manifest["files"]) {
        std::vector<std::string> members;
        for (const auto& [key, value] : r.items())
            members.push_back(key);
        EXPECT_EQ(members, (std::vector<std::string>{"p", "s", "h", "m"}));
        const std::string rel = record_path(r);
        EXPECT_NO_THROW(safe_rel(rel)) << rel;
        order.push_back(rel);
        ASSERT_TRUE(sample.contains(rel)) << rel;
        EXPECT_EQ(record_size(r), static_cast<std::int64_t>(sample.at(rel).size())) << rel;
        EXPECT_EQ(record_hash(r), platform::sha256_hex(sample.at(rel))) << rel;
        EXPECT_EQ(r["m"], rel == cache_rel ? "n" : "a") << rel;
        EXPECT_EQ(read_text(out / rel), sample.at(rel)) << rel;
    }
    std::vector<std::string> expected_order;
    for (const auto& [rel, bytes] : sample)
        expected_order.push_back(rel);
    std::sort(expected_order.begin(), expected_order.end());  // std::string: byte order
    EXPECT_EQ(order, expected_order);

    // Nothing else in the output: no temporary file left behind.
    std::set<std::string> expected(expected_order.begin(), expected_order.end());
    expected.insert({"version.json", "manifest.json", "manifest.json.gz", "launcher/VeskLauncher"});
    EXPECT_EQ(files_below(out), expected);
}

TEST_F(Publish, SameInputGivesTheSameBytes) {
    // The same files, made in the opposite order, so the folders list them differently.
    put_sample();
    const fs::path other = root / "other client";
    for (auto it = sample.rbegin(); it != sample.rend(); ++it)
        write_text(other / it->first, it->second);

    // The serial is the one thing that changes by default (the clock); given, it is kept.
    const std::vector<std::string> args{
        "--version", "\"7.1\"", "--serial", "40", "--fetch-only-when-missing", "cache/*"};
    ASSERT_EQ(publish(args, client, root / "one").exit_code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // another second on the clock
    ASSERT_EQ(publish(args, other, root / "two").exit_code, 0);
    for (const char* doc : {"version.json", "manifest.json", "manifest.json.gz"})
        EXPECT_EQ(read_text(root / "one" / doc), read_text(root / "two" / doc)) << doc;

    // The gzip header carries neither a time nor a file name.
    const std::string gz = read_text(root / "one" / "manifest.json.gz");
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz[3], 0) << "header flags: no name, comment or extra field";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "modification time";
}

TEST_F(Publish, RefusesAClientThatTheLauncherCouldNotFollow) {
    struct Case {
        const char* what;
        std::function<void(Publish&)> make;
        std::vector<std::string> named;  // each must appear in the error output
    };
    const std::vector<Case> cases{
        {"colon", [](Publish& t) { t.put("a:b"); }, {"'a:b'"}},
        {"backslash", [](Publish& t) { t.put("data/back\\slash"); }, {"'data/back\\\\slash'"}},
        {"colon in a folder", [](Publish& t) { t.put("C:/x.dat"); }, {"'C:/x.dat'"}},
        {"case collision",
         [](Publish& t) {
             t.put("A.txt");
             t.put("a.txt");
         },
         {"'A.txt'", "'a.txt'"}},
        {"case collision of a file and a folder",
         [](Publish& t) {
             t.put("Data");
             t.put("data/x.dat");
         },
         {"'Data'", "'data'"}},
        {"a document's name",
         [](Publish& t) { t.put("Version.json"); },
         {"'Version.json'", "'version.json'"}},
        {"symbolic link",
         [](Publish& t) { fs::create_symlink("readme.txt", t.client / "link.txt"); },
         {"'link.txt'", "symbolic link"}},
        {"link to a folder",
         [](Publish& t) {
             fs::create_directories(t.client / "real");
             fs::create_directory_symlink("real", t.client / "linked");
         },
         {"'linked'"}},
        {"named pipe",
         [](Publish& t) { ASSERT_EQ(mkfifo((t.client / "pipe").c_str(), 0600), 0); },
         {"'pipe'", "not a regular file"}},
        {"every problem at once",
         [](Publish& t) {
             for (const char* rel : {"x:1", "sub/y:2", "B.dat", "b.dat"})
                 t.put(rel);
         },
         {"'x:1'", "'sub/y:2'", "'B.dat'", "'b.dat'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client);
        fs::remove_all(out);
        put("readme.txt", "fine");
        c.make(*this);
        const ProcessResult r = publish({"--version", "3"});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        for (const std::string& name : c.named)
            EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << "a refused publication writes nothing";
    }
}

TEST_F(Publish, OutputFolderMustBeEmptyAndOutsideTheClient) {
    put("readme.txt");
    write_text(out / "old.txt", "an earlier publication");
    ProcessResult r = publish({"--version", "3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("must be missing or empty"), std::string::npos) << r.err;
    EXPECT_EQ(files_below(out), std::set<std::string>{"old.txt"});

    r = publish({"--version", "3"}, client, client / "pub");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("inside the client folder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(client / "pub"));

    // An empty output folder that exists is fine.
    fs::create_directories(root / "empty");
    EXPECT_EQ(publish({"--version", "3"}, client, root / "empty").exit_code, 0);
    EXPECT_TRUE(fs::exists(root / "empty" / "version.json"));
}

TEST_F(Publish, LauncherOwnFilesAreNeverListed) {
    const std::set<std::string> own{
        ".vesk_manifest.json",
        ".vesk_manifest.json.tmp",
        ".vesk_update_index.json",
        ".vesk_update_index.json.tmp",
        ".vesk_master",
        ".vesk_unpublished",
        ".vesk_write_check",
        "dorvan.exe.0123456789ab.veskdl",
        "data/map/a.dat.0123456789ab.veskdl",
    };
    for (const std::string& rel : own)
        put(rel);
    put("dorvan.exe");
    put("data/map/a.dat");
    put("VeskLauncher.exe");
    put("VeskLauncher.exe.old");
    put("data/VeskLauncher.exe.old");  // not beside the launcher: an ordinary file
    put("Vesk.exe.old");
    put(".VESK_Master");          // Windows: the same file as .vesk_master
    put("vesklauncher.EXE.new");  // and as VeskLauncher.exe.new

    struct Case {
        std::vector<std::string> args;
        std::set<std::string> listed;
    };
    const std::vector<Case> cases{
        {{}, {"dorvan.exe", "data/map/a.dat", "data/VeskLauncher.exe.old", "Vesk.exe.old"}},
        {{"--launcher-name", "Vesk.exe"},
         {"dorvan.exe", "data/map/a.dat", "data/VeskLauncher.exe.old", "VeskLauncher.exe",
          "VeskLauncher.exe.old", "vesklauncher.EXE.new"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        std::vector<std::string> args{"--version", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = publish(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::set<std::string> got;
        for (const auto& [rel, mode] : listed(out))
            got.insert(rel);
        EXPECT_EQ(got, c.listed);
        std::set<std::string> expected = c.listed;
        expected.insert({"version.json", "manifest.json", "manifest.json.gz"});
        EXPECT_EQ(files_below(out), expected) << "left-out files are not copied either";
    }
}

TEST_F(Publish, PatternsMarkFilesFetchedOnlyWhenMissing) {
    for (const char* rel : {"cache/a/b.bin", "cache/c.bin", "cfg/user.ini", "data/x.ini.bak",
                            "dorvan.exe", "Cache/d.bin"})
        put(rel);
    const ProcessResult r = publish({"--version", "1", "--fetch-only-when-missing", "cache/*",
                                     "nothing/*", "--fetch-only-when-missing=*.ini"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("nothing/*"), std::string::npos)
        << "a pattern that matches nothing is told";
    const std::map<std::string, std::string> expected{
        {"cache/a/b.bin", "n"},  {"cache/c.bin", "n"}, {"cfg/user.ini", "n"},
        {"data/x.ini.bak", "a"}, {"dorvan.exe", "a"},  {"Cache/d.bin", "a"},
    };
    EXPECT_EQ(listed(out), expected);
}

// The version is published exactly as typed: text as text, a number only when asked for and
// written the one way JSON prints it.
TEST_F(Publish, VersionValueFromTheCommandLine) {
    put("readme.txt");
    struct Taken {
        std::vector<std::string> args;
        Json value;
        std::string summary;  // as the summary line shows the published value
    };
    const std::vector<Taken> taken{
        {{"--version", "1.10"}, "1.10", "\"1.10\""},
        {{"--version", "42"}, "42", "\"42\""},
        {{"--version", "01"}, "01", "\"01\""},
        {{"--version", "0"}, "0", "\"0\""},
        {{"--version", "\"42\""}, "42", "\"42\""},
        {{"--version", "2024-05-01"}, "2024-05-01", "\"2024-05-01\""},
        {{"--version", "true"}, "true", "\"true\""},
        {{"--version", "[1]"}, "[1]", "\"[1]\""},
        {{"--version", "판 3"}, "판 3", "\"판 3\""},
        // Not a JSON string literal: the text as typed, quote and all.
        {{"--version", "\"1.2"}, "\"1.2", "\"\\\"1.2\""},
        {{"--version-number", "42"}, 42, "42"},
        {{"--version-number", "1.5"}, 1.5, "1.5"},
        {{"--version-number", "1.0"}, 1.0, "1.0"},
        {{"--version-number", "-3"}, -3, "-3"},
    };
    for (const Taken& t : taken) {
        SCOPED_TRACE(t.args.back());
        fs::remove_all(out);
        const ProcessResult r = publish(t.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Json version = document(out / "version.json");
        const Json manifest = document(out / "manifest.json");
        EXPECT_EQ(version["version"], t.value);
        EXPECT_EQ(version["version"].is_string(), t.value.is_string());
        EXPECT_EQ(manifest["version"], t.value);
        // The document holds the value as it was typed, byte for byte.
        EXPECT_NE(read_text(out / "version.json").find("\"version\":" + t.summary + ","),
                  std::string::npos);
        EXPECT_NE(r.out.find("version " + t.summary + ": "), std::string::npos) << r.out;
    }
    // Refused as a bad command line, with the reason and the way out.
    struct Refused {
        std::vector<std::string> args;
        std::vector<std::string> told;
    };
    const std::vector<Refused> refused{
        {{"--version-number", "1.10"}, {"published as 1.1", "--version 1.10", "as 1.1"}},
        {{"--version-number", "1.00"}, {"published as 1.0", "--version 1.00"}},
        {{"--version-number", "1e3"}, {"published as 1000.0", "--version 1e3"}},
        {{"--version-number", "-0"}, {"published as 0", "--version -0"}},
        {{"--version-number", "01"}, {"not a JSON number", "--version"}},
        {{"--version-number", "v2"}, {"not a JSON number", "--version"}},
        {{"--version-number", "0"}, {"no version at all"}},
        {{"--version-number", "0.0"}, {"no version at all"}},
        {{"--version", "\"\""}, {"empty"}},
        {{"--version", ""}, {"--version needs a value"}},
        {{"--version", " 1.2"}, {"blank"}},
        {{"--version", "1.2 "}, {"blank"}},
        {{"--version", "1.2\t"}, {"control character"}},
        {{"--version", "1", "--version-number", "1"}, {"either --version or --version-number"}},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.args[1]);
        fs::remove_all(out);
        const ProcessResult r = publish(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        for (const std::string& part : c.told)
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// With the publication now live named, a publication that no launcher would take as new is
// refused before anything is written; the live one may be a folder or an update base's URL.
TEST_F(Publish, NewPublicationMustFollowTheLiveOne) {
    put("readme.txt");
    const fs::path live = root / "live";
    ASSERT_EQ(publish({"--version-number", "42", "--serial", "500"}, client, live).exit_code, 0);
    const fs::path text_live = root / "text live";
    ASSERT_EQ(publish({"--version", "2024.1", "--serial", "500"}, client, text_live).exit_code, 0);
    testing::Nginx nginx(live);
    TempDir empty("vesk publish nothing ");
    testing::Nginx nothing(empty.path());

    struct Case {
        std::string what;
        std::string previous;
        std::vector<std::string> args;
        std::vector<std::string> told;  // empty: published
    };
    const std::vector<Case> cases{
        {"a new version and serial", live.string(), {"--version", "43", "--serial", "501"}, {}},
        {"from the URL", nginx.base(), {"--version", "43", "--serial", "501"}, {}},
        {"from the URL with a final slash",
         nginx.base() + "/",
         {"--version", "43", "--serial", "501"},
         {}},
        {"the same number",
         live.string(),
         {"--version-number", "42", "--serial", "501"},
         {"the version 42 is the version of the publication now live", "choose a new version"}},
        {"the same number from the URL",
         nginx.base(),
         {"--version-number", "42", "--serial", "501"},
         {nginx.base(), "choose a new version"}},
        {"the same text as the live number",
         live.string(),
         {"--version", "42", "--serial", "501"},
         {"\"42\" is the version of the publication now live", "(42)"}},
        {"the same text",
         text_live.string(),
         {"--version", "2024.1", "--serial", "501"},
         {"now live at '" + text_live.string() + "'"}},
        {"the same number, its publication still in the output folder",
         live.string(),
         {"--version-number", "42", "--serial", "501", "--out", live.string()},
         {"the version 42 is the version of the publication now live"}},
        {"the same serial",
         live.string(),
         {"--version", "43", "--serial", "500"},
         {"the serial 500 is not above the serial 500", "--serial 501 or higher"}},
        {"a lower serial",
         nginx.base(),
         {"--version", "43", "--serial", "7"},
         {"the serial 7 is not above", "--serial 501 or higher"}},
        {"a folder without a publication",
         client.string(),
         {"--version", "43"},
         {"'" + client.string() + "' holds no version.json", "the URL of an update base"}},
        {"a base without a publication",
         nothing.base(),
         {"--version", "43"},
         {nothing.base() + "/version.json?t=", "404", "no publication is live there"}},
        {"a base that does not answer",
         "http://127.0.0.1:9",
         {"--version", "43"},
         {"http://127.0.0.1:9/version.json", "check the address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--previous", c.previous});
        const ProcessResult r = publish(args);
        if (c.told.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.out;
        for (const std::string& part : c.told)
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << "a refused publication writes nothing";
    }
}

// Runs the tool as an ordinary user (root reads and writes everywhere), or as this user when it
// is one already.
ProcessResult publish_as_ordinary_user(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (geteuid() == 0)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(VESK_PUBLISH_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv);
}

// Every file and folder below `dir` with its size (0 for folders), as far as they can be read.
std::map<std::string, std::uintmax_t> sizes_below(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> sizes;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        const std::uintmax_t size = it->is_regular_file() ? it->file_size(size_ec) : 0;
        sizes[it->path().lexically_relative(dir).generic_string()] = size_ec ? 0 : size;
    }
    return sizes;
}

// Hangul in a text: the tool speaks English only, though parts of it come from the launcher.
bool has_hangul(const std::string& text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xea && b <= 0xed) return true;  // U+A000..U+DFFF, the syllables among them
    }
    return false;
}

// Every refusal names the file or folder at fault and what to do, in one language. Each case
// gets a fresh folder ("{dir}" in the expected texts) holding a client folder "client".
TEST(PublishRefusals, NameTheFileOrFolderAndTheFix) {
    struct Case {
        std::string what;
        // Arranges the trap in the case's folder; returns the whole command line.
        std::function<std::vector<std::string>(const fs::path& dir)> arrange;
        std::vector<std::string> told;
        bool as_ordinary_user = false;
    };
    // The usual command line for the case's folder, and more.
    const auto usual = [](const fs::path& dir, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--client",  (dir / "client").string(),
                                      "--out",     (dir / "out").string(),
                                      "--version", "1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto run_publish = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{VESK_PUBLISH_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run_process(argv);
    };
    const auto with = [](std::vector<std::string> args, const std::string& option,
                         const fs::path& value) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option) args[i + 1] = value.string();
        return args;
    };
    const std::vector<Case> cases{
        {"a client folder that does not exist",
         [&](const fs::path& d) { return with(usual(d), "--client", d / "no such client"); },
         {"the client folder '{dir}/no such client' does not exist", "--client"}},
        {"a client folder that is a file",
         [&](const fs::path& d) {
             write_text(d / "a file", "x");
             return with(usual(d), "--client", d / "a file");
         },
         {"the client folder '{dir}/a file' is not a folder", "--client"}},
        {"the output folder is the client folder",
         [&](const fs::path& d) { return with(usual(d), "--out", d / "client"); },
         {"the output folder '{dir}/client' is the client folder",
          "name a new folder outside the client folder with --out, e.g. "
          "'{dir}/client-publication'"}},
        {"the output folder inside the client folder",
         [&](const fs::path& d) { return with(usual(d), "--out", d / "client/pub"); },
         {"the output folder '{dir}/client/pub' lies inside the client folder '{dir}/client'",
          "--out"}},
        {"the output folder is a file",
         [&](const fs::path& d) {
             write_text(d / "out", "x");
             return usual(d);
         },
         {"the output folder '{dir}/out' is a file", "--out"}},
        {"the output folder holds an earlier publication",
         [&](const fs::path& d) {
             EXPECT_EQ(run_publish(usual(d)).exit_code, 0);
             return with(usual(d), "--version", "2");
         },
         {"the output folder '{dir}/out' must be missing or empty, but it holds an earlier "
          "publication",
          "name a new folder with --out"}},
        {"the output folder holds other files",
         [&](const fs::path& d) {
             write_text(d / "out/notes.txt", "x");
             return usual(d);
         },
         {"the output folder '{dir}/out' must be missing or empty, but it holds 'notes.txt'",
          "--out"}},
        {"a folder in the client that cannot be read",
         [&](const fs::path& d) {
             write_text(d / "client/locked/inside.dat", "x");
             fs::permissions(d / "client/locked", fs::perms::none);
             return usual(d);
         },
         {"the folder 'locked': cannot be read (Permission denied)", "chmod u+rx"},
         true},
        {"a file in the client that cannot be read",
         [&](const fs::path& d) {
             write_text(d / "client/data/secret.dat", "x");
             fs::permissions(d / "client/data/secret.dat", fs::perms::none);
             return usual(d);
         },
         {"'data/secret.dat': cannot be read (Permission denied)", "chmod u+r"},
         true},
        {"an output folder that cannot be made",
         [&](const fs::path& d) {
             fs::create_directories(d / "read only");
             fs::permissions(d / "read only", fs::perms::owner_read | fs::perms::owner_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
             return with(usual(d), "--out", d / "read only/out");
         },
         {"cannot make the output folder '{dir}/read only/out': Permission denied", "--out"},
         true},
        {"a launcher that does not exist",
         [&](const fs::path& d) {
             return usual(d, {"--launcher", (d / "VeskLauncher").string()});
         },
         {"the launcher executable '{dir}/VeskLauncher' does not exist", "--target VeskLauncher"}},
        {"names that Windows cannot keep",
         [&](const fs::path& d) {
             for (const char* rel : {"aux.txt", "data/Com1", "COM\u00b9.txt", "LPT\u00b2.log",
                                     "name.", "data/ends in blank ", "what?.txt", "tab\there.txt"})
                 write_text(d / "client" / rel, "x");
             return usual(d);
         },
         {"'aux.txt': 'aux.txt' names a device on Windows", "'data/Com1': 'Com1' names a device",
          "'COM\u00b9.txt': 'COM\u00b9.txt' names a device",
          "'LPT\u00b2.log': 'LPT\u00b2.log' names a device",
          "'name.': Windows drops a name's trailing dots and blanks",
          "'data/ends in blank ': Windows drops", "'what?.txt': the characters",
          "'tab\\there.txt': a control character", "rename the file"}},
        {"settings to check without a launcher",
         [&](const fs::path& d) {
             return usual(d, {"--launcher-settings", VESK_TEST_SETTINGS_FILE});
         },
         {"--launcher-settings needs the launcher executable (--launcher)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("vesk publish refusal ");
        write_text(dir / "client/readme.txt", "fine");
        const std::vector<std::string> args = c.arrange(dir.path());
        // The ordinary user reaches the case's folder and may write in it.
        if (c.as_ordinary_user) fs::permissions(dir.path(), fs::perms::all);
        const std::map<std::string, std::uintmax_t> before = sizes_below(dir.path());
        const ProcessResult r =
            c.as_ordinary_user ? publish_as_ordinary_user(args) : run_publish(args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        for (std::string part : c.told) {
            for (std::size_t at; (at = part.find("{dir}")) != std::string::npos;)
                part.replace(at, 5, dir.path().string());
            EXPECT_NE(r.err.find(part), std::string::npos) << "wanted: " << part << "\n" << r.err;
        }
        EXPECT_FALSE(has_hangul(r.err)) << r.err;
        EXPECT_EQ(sizes_below(dir.path()), before) << "a refused publication writes nothing";
    }
}

// The launcher that goes to every player is checked against the build-info file beside it:
// built as packaged, with the settings the operator names, and able to accept this very
// publication once it has replaced itself.
TEST_F(Publish, PublishedLauncherIsCheckedAgainstItsBuildInfo) {
    put("readme.txt");
    const fs::path data = fs::path(VESK_SOURCE_DIR) / "tests/data";
    const std::string test_settings = VESK_TEST_SETTINGS_FILE;
    const std::string signed_settings = (data / "vesk_launcher_private_signed.json").string();
    const fs::path bare = root / "bare/VeskLauncher";  // a launcher without its build-info
    fs::create_directories(bare.parent_path());
    fs::copy_file(VESK_LAUNCHER_EXE, bare);
    const auto key = [&](char which) {
        return (data / (std::string("publish_") + which + ".key")).string();
    };

    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::vector<std::string> told;
        int exit_code;
    };
    const std::vector<Case> cases{
        {"built with the settings named",
         {"--launcher", VESK_LAUNCHER_EXE, "--launcher-settings", test_settings},
         {"built with settings '" + test_settings + "' (sha256 ",
          "update bases http://127.0.0.1:9 http://127.0.0.1:10, 0 publication keys"},
         0},
        {"built with other settings",
         {"--launcher", VESK_LAUNCHER_EXE, "--launcher-settings", signed_settings},
         {"was built with the settings '" + test_settings + "'",
          "not with '" + signed_settings + "'",
          "rebuild it in its build folder with -DVESK_PRIVATE_SETTINGS='" + signed_settings + "'"},
         1},
        {"built without settings",
         {"--launcher", VESK_LAUNCHER_NOSETTINGS_EXE, "--launcher-settings", test_settings},
         {"was built without private settings", "-DVESK_PRIVATE_SETTINGS="},
         1},
        {"a development build",
         {"--launcher", VESK_LAUNCHER_DEV_EXE},
         {"is a development build", "launcher/VeskLauncher"},
         1},
        {"no build-info to check",
         {"--launcher", bare.string(), "--launcher-settings", test_settings},
         {"there is no build-info file '" + bare.string() + ".buildinfo.json'"},
         1},
        {"no build-info, nothing asked", {"--launcher", bare.string()}, {}, 0},
        {"built with keys, not signed",
         {"--launcher", VESK_LAUNCHER_SIGNED_EXE},
         {"was built with publication keys", "sign it with --sign"},
         1},
        {"built with keys, signed with another",
         {"--launcher", VESK_LAUNCHER_SIGNED_EXE, "--sign", key('c')},
         {"does not accept the signing key", "PUBLISH_KEYS"},
         1},
        {"built without keys, signed",
         {"--launcher", VESK_LAUNCHER_EXE, "--sign", key('b'), "--launcher-settings",
          test_settings},
         {"the launcher '" + std::string(VESK_LAUNCHER_EXE) +
              "' was built without publication keys",
          "PUBLISH_KEYS", "rebuild the launcher"},
         1},
        {"built with keys, signed with one of them",
         {"--launcher", VESK_LAUNCHER_SIGNED_EXE, "--sign", key('b'), "--launcher-settings",
          signed_settings},
         {"2 publication keys"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        std::vector<std::string> args{"--version", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = publish(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        for (const std::string& part : c.told)
            EXPECT_NE((c.exit_code == 0 ? r.out : r.err).find(part), std::string::npos)
                << "wanted: " << part << "\n"
                << r.out << r.err;
        EXPECT_EQ(fs::exists(out / "version.json"), c.exit_code == 0);
    }
}

TEST_F(Publish, CommandLine) {
    put("readme.txt");
    const ProcessResult help = testing::run_process({VESK_PUBLISH_EXE, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: vesk-publish"), std::string::npos);

    const std::vector<std::vector<std::string>> rejected{
        {VESK_PUBLISH_EXE, "--client", client.string(), "--version", "1"},
        {VESK_PUBLISH_EXE, "--out", out.string(), "--version", "1"},
        {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string()},
        {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version", "1",
         "--bogus"},
        {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version", "1",
         "stray"},
        {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version", "1",
         "--fetch-only-when-missing"},
        {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version", "1",
         "--launcher-path", "launcher/x"},
        {VESK_PUBLISH_EXE, "--client", client.string(), "--out", out.string(), "--version"},
    };
    for (const auto& argv : rejected) {
        const ProcessResult r = testing::run_process(argv);
        EXPECT_EQ(r.exit_code, 2) << argv.back();
        EXPECT_NE(r.err.find("usage: vesk-publish"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }

    const ProcessResult missing = publish({"--version", "1"}, root / "no such client");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("no such client"), std::string::npos) << missing.err;
    const ProcessResult no_launcher =
        publish({"--version", "1", "--launcher", (root / "nothing").string()});
    EXPECT_EQ(no_launcher.exit_code, 1);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Publish, LauncherPathIsChosenAndChecked) {
    put("readme.txt");
    put("launcher");  // a client file where the default launcher path needs a folder
    write_text(root / "VeskLauncher", "new launcher");
    const std::string exe = (root / "VeskLauncher").string();

    ProcessResult r = publish({"--version", "1", "--launcher", exe});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("'launcher'"), std::string::npos) << r.err;

    r = publish({"--version", "1", "--launcher", exe, "--launcher-path", "../VeskLauncher"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("'../VeskLauncher'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));

    r = publish({"--version", "1", "--launcher", exe, "--launcher-path", "bin/v2/VeskLauncher"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json version = document(out / "version.json");
    EXPECT_EQ(version["launcher"]["p"], "bin/v2/VeskLauncher");
    EXPECT_EQ(read_text(out / "bin/v2/VeskLauncher"), "new launcher");
    EXPECT_EQ(document(out / "manifest.json")["launcher"], version["launcher"]);
}

// Files above the threshold get block maps, content-addressed in their own folder; the
// manifest stays readable by launchers that know nothing of them.
TEST_F(Publish, LargeFilesGetBlockMapsThatOlderReadersPassOver) {
    put("readme.txt", "hello\n");
    put("data/small.bin", content("small", 150'000));
    const std::string big = content("big", 300'000);
    put("data/pak/big.pak", big);
    put("data/pak/same as big.pak", big);
    put("data/pak/at the threshold.pak", content("edge", 200'000));
    const ProcessResult r =
        publish({"--version", "5", "--map-threshold", "200000", "--map-block-size", "4K"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(", 2 block maps"), std::string::npos) << r.out;

    const Json manifest = document(out / "manifest.json");
    std::map<std::string, Json> maps;
    for (const Json& record : manifest["files"])
        if (record.contains("map")) maps[record_path(record)] = record["map"];
    ASSERT_EQ(maps.size(), 2u);
    ASSERT_TRUE(maps.contains("data/pak/big.pak"));
    EXPECT_EQ(maps["data/pak/big.pak"], maps["data/pak/same as big.pak"]);  // one map for both
    const Json& member = maps["data/pak/big.pak"];
    const std::optional<BlockMapRef> ref = block_map_of(Json{{"map", member}});
    ASSERT_TRUE(ref);
    const std::string map = read_text(out / ref->path);
    EXPECT_EQ(ref->path, "vesk-blockmaps/" + platform::sha256_hex(map) + ".map");
    EXPECT_EQ(ref->size, static_cast<std::int64_t>(map.size()));
    EXPECT_EQ(ref->hash, platform::sha256_hex(map));
    const blockmap::Map parsed = blockmap::parse(map, 300'000);
    EXPECT_EQ(parsed.block_size, 4096u);
    EXPECT_EQ(read_text(out / (ref->path + blockmap::SUB_SUFFIX)).size(),
              parsed.blocks() * blockmap::SUB_ENTRY_SIZE);
    std::set<std::string> expected;
    for (const Json& record : manifest["files"])
        expected.insert(record_path(record));
    expected.insert({"version.json", "manifest.json", "manifest.json.gz", ref->path,
                     ref->path + blockmap::SUB_SUFFIX});
    EXPECT_EQ(files_below(out), expected);

    // The launcher's reader takes the manifest as before; so does a reader that knows only the
    // members it always knew, and ignores the rest.
    EXPECT_TRUE(valid_manifest(manifest));
    EXPECT_EQ(listed(out).size(), 5u);
    const nlohmann::json plain = nlohmann::json::parse(read_text(out / "manifest.json"));
    for (const auto& record : plain["files"]) {
        const std::string rel = record["p"];
        EXPECT_EQ(record["s"].get<std::int64_t>(),
                  static_cast<std::int64_t>(read_text(out / rel).size()));
        EXPECT_EQ(record["h"], platform::sha256_hex(read_text(out / rel)));
    }
}

// vesk-publish writes the map of a known file byte for byte as the format says
// (tests/support/blockmap_vector.h), under the name its SHA-256 gives.
TEST_F(Publish, AKnownFileGetsTheKnownBlockMap) {
    namespace vector = testing::blockmap_vector;
    put("data/known.pak", vector::input());
    const ProcessResult r =
        publish({"--version", "1", "--map-threshold", "4096", "--map-block-size", "4K"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json manifest = document(out / "manifest.json");
    ASSERT_EQ(manifest["files"].size(), 1u);
    const Json& record = manifest["files"][0];
    ASSERT_TRUE(record.contains("map")) << record.dump();
    const std::string rel = std::string("vesk-blockmaps/") + vector::kMapSha256 + ".map";
    EXPECT_EQ(record["map"], (Json{{"p", rel},
                                   {"s", static_cast<std::int64_t>(vector::map_bytes().size())},
                                   {"h", vector::kMapSha256}}));
    EXPECT_EQ(read_text(out / rel), vector::map_bytes());
    const std::string subs = read_text(out / (rel + ".sub"));
    EXPECT_EQ(subs.size(), vector::kSubsSize);
    EXPECT_EQ(platform::sha256_hex(subs), vector::kSubsSha256);
}

TEST_F(Publish, BlockMapOptionsAndTheirFolderAreChecked) {
    put("readme.txt");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--map-threshold", "lots"},
             {"--map-threshold", "-1"},
             {"--map-threshold", "12T"},
             {"--map-block-size", "3000"},
             {"--map-block-size", "2K"},
             {"--map-block-size", "32M"},
         }) {
        std::vector<std::string> all{"--version", "1"};
        all.insert(all.end(), args.begin(), args.end());
        const ProcessResult r = publish(all);
        EXPECT_EQ(r.exit_code, 2) << args[0] << " " << args[1];
        EXPECT_FALSE(fs::exists(out));
    }
    put("Vesk-BlockMaps/x.bin");
    const ProcessResult r = publish({"--version", "1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("where the publication keeps its block maps"), std::string::npos) << r.err;
}

// The real launcher updates an older client from a publication with block maps: the changed
// file comes as ranges, built on the old copy; a launcher that does not try deltas takes the
// whole file from the same publication.
TEST_F(Publish, LauncherUpdatesChangedLargeFilesWithRanges) {
    std::string old_big = content("old big", 2'000'000);
    put("data/world.pak", old_big);
    put("readme.txt", "one");
    ASSERT_EQ(publish({"--version", "1", "--map-threshold", "1M"}).exit_code, 0);
    TempDir player("vesk publish player ");
    const fs::path dir = player / "client";
    {
        testing::Nginx nginx(out);
        ASSERT_EQ(testing::run_process({VESK_LAUNCHER_EXE, "--headless", "--no-launch", "--base",
                                        nginx.base(), "--client-dir", dir.string()})
                      .exit_code,
                  0);
    }
    std::string new_big = old_big;
    new_big.replace(500'000, 30'000, content("news", 30'000));
    new_big.insert(1'234'567, "a few bytes more");
    put("data/world.pak", new_big);
    const fs::path out2 = root / "out2";
    ASSERT_EQ(publish({"--version", "2", "--map-threshold", "1M"}, client, out2).exit_code, 0);
    testing::Nginx nginx(out2);
    const ProcessResult r =
        testing::run_process({VESK_LAUNCHER_EXE, "--headless", "--no-launch", "--base",
                              nginx.base(), "--client-dir", dir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_text(dir / "data/world.pak"), new_big);
    EXPECT_NE(r.out.find("재사용"), std::string::npos) << r.out;
    std::int64_t file_bytes = 0;
    for (const auto& line : nginx.wait_for_requests(5)) {
        if (line.target != "/data/world.pak") continue;
        EXPECT_EQ(line.status, 206) << line.raw;
        file_bytes += line.body_bytes;
    }
    EXPECT_GT(file_bytes, 30'000);
    EXPECT_LT(file_bytes, 30'000 + 3 * 65536);
}

// What the end-to-end tests rely on: whole files and byte ranges as stored, and the log shows
// each request with its range and agent.
TEST(NginxSupport, ServesFilesAndRangesAsStoredAndLogsThem) {
    TempDir served("vesk nginx ");
    const std::string bytes = content("served", 100'000);
    write_text(served / "data/세계.bin", bytes);
    testing::Nginx nginx(served.path());
    EXPECT_EQ(nginx.base().rfind("http://127.0.0.1:", 0), 0u);

    const std::string url = nginx.base() + "/data/%EC%84%B8%EA%B3%84.bin";
    auto whole = http_open(url);
    EXPECT_EQ(whole->status(), 200);
    EXPECT_EQ(whole->read_all(), bytes);
    whole.reset();
    auto tail = http_open(url, 99'000);
    EXPECT_EQ(tail->status(), 206);
    EXPECT_EQ(tail->read_all(), bytes.substr(99'000));
    tail.reset();
    EXPECT_THROW(http_open(nginx.base() + "/missing"), HttpError);

    const std::vector<testing::AccessLogLine> log = nginx.wait_for_requests(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/data/%EC%84%B8%EA%B3%84.bin");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].body_bytes, 100'000);
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[0].user_agent, UA);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].body_bytes, 1'000);
    EXPECT_EQ(log[1].range, "bytes=99000-");
    EXPECT_EQ(log[2].status, 404);

    // A rate-limited server still serves the same bytes.
    testing::Nginx slow(served.path(), "4m");
    EXPECT_EQ(http_open(slow.base() + "/data/%EC%84%B8%EA%B3%84.bin")->read_all(), bytes);
}

// The launcher's own fetchers, against nginx serving a publication.
TEST_F(Publish, LauncherFetchersReadThePublicationFromNginx) {
    put_sample();
    ASSERT_EQ(
        publish({"--version", "\"2024.1\"", "--fetch-only-when-missing", "cache/*"}).exit_code, 0);
    testing::Nginx nginx(out);
    TempDir player("vesk publish player ");
    Updater updater(player.path(), {nginx.base() + "/"}, [](const Event&) {},
                    {.sleep = [](std::chrono::milliseconds) {}});

    const std::optional<Json> version = updater.fetch_version();
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)["version"], "2024.1");
    const Json manifest = updater.fetch_manifest(&*version);
    EXPECT_EQ(dump_compact(manifest), read_text(out / "manifest.json"));

    const std::vector<testing::AccessLogLine> log = nginx.wait_for_requests(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target.rfind("/version.json?t=", 0), 0u) << log[0].raw;
    EXPECT_EQ(log[1].target.rfind("/manifest.json.gz?t=", 0), 0u) << log[1].raw;
    for (const auto& line : log) {
        EXPECT_EQ(line.status, 200) << line.raw;
        EXPECT_EQ(line.user_agent, "VeskUpdater/1.0") << line.raw;
    }
}

// The real launcher brings a fresh client folder to the publication, then finds it current
// with a single request.
TEST_F(Publish, LauncherUpdatesAFreshClientFromThePublication) {
    put_sample();
    ASSERT_EQ(publish({"--version", "9", "--fetch-only-when-missing", "cache/*"}).exit_code, 0);
    testing::Nginx nginx(out);
    TempDir player("vesk publish player ");
    const fs::path dir = player / "client folder";
    fs::create_directories(dir);
    auto run_launcher = [&] {
        return testing::run_process({VESK_LAUNCHER_EXE, "--headless", "--no-launch", "--base",
                                     nginx.base(), "--client-dir", dir.string()});
    };

    const ProcessResult first = run_launcher();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("\n결과 ok "), std::string::npos) << first.out;
    for (const auto& [rel, bytes] : sample)
        EXPECT_EQ(read_text(dir / rel), bytes) << rel;
    // The launcher keeps the manifest as fetched: byte for byte what was published.
    EXPECT_EQ(read_text(dir / ".vesk_manifest.json"), read_text(out / "manifest.json"));
    // version.json, manifest.json.gz, and every file but the empty one, which needs no request.
    const std::size_t first_requests = 2 + sample.size() - 1;
    std::vector<testing::AccessLogLine> log = nginx.wait_for_requests(first_requests);
    ASSERT_EQ(log.size(), first_requests);
    for (const auto& line : log) {
        EXPECT_EQ(line.status, 200) << line.raw;
        EXPECT_EQ(line.range, "") << line.raw;
    }

    // A file of mode "n" stays as the player has it; the quick path does not look inside.
    write_text(dir / cache_rel, "the player's own cache");
    const ProcessResult second = run_launcher();
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("status 최신 판입니다\n결과 ok "), std::string::npos) << second.out;
    EXPECT_EQ(read_text(dir / cache_rel), "the player's own cache");
    log = nginx.wait_for_requests(first_requests + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a stray late line
    log = nginx.access_log_lines();
    ASSERT_EQ(log.size(), first_requests + 1);
    EXPECT_EQ(log.back().target.rfind("/version.json?t=", 0), 0u) << log.back().raw;
    EXPECT_EQ(log.back().status, 200);
}

}  // namespace
}  // namespace vesk
