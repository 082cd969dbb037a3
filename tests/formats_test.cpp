#include <gtest/gtest.h>

#include <fstream>

#include "launcher/errors.h"
#include "platform/platform.h"
#include "tests/support/process.h"
#include "update/formats.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SafeRel, GoodPathsBecomeLocalPaths) {
    const struct {
        const char* rel;
        fs::path local;
    } cases[] = {
        {"data/map/a.dat", fs::path("data") / "map" / "a.dat"},
        {"데이터/지도 1.dat",
         platform::path_from_utf8("데이터") / platform::path_from_utf8("지도 1.dat")},
#ifndef _WIN32
        // Windows would read "y.." as "y": refused there (tested with the other Windows names).
        {"..x/y..", fs::path("..x") / "y.."},
#endif
        {"a", "a"},
#ifndef _WIN32
        {".hidden/...", fs::path(".hidden") / "..."},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_rel(c.rel), c.local) << c.rel;
}

TEST(SafeRel, BadPathsAreRejectedWithTheQuotedPath) {
    const struct {
        std::string rel;
        std::string message_tail;
    } cases[] = {
        {"", "''"},
        {"/a", "'/a'"},
        {"a/", "'a/'"},
        {"a//b", "'a//b'"},
        {"./a", "'./a'"},
        {"a/./b", "'a/./b'"},
        {"a/../b", "'a/../b'"},
        {"..", "'..'"},
        {"../x", "'../x'"},
        {"C:/x", "'C:/x'"},
        {"a:b", "'a:b'"},
        {"a\\b", "'a\\\\b'"},
        {"ok/bad\\", "'ok/bad\\\\'"},
        {"it's/..", "\"it's/..\""},
        {"it's \"both\"/..", "'it\\'s \"both\"/..'"},
        {"line\nbreak/../x", "'line\\nbreak/../x'"},
        {"tab\t/..", "'tab\\t/..'"},
        {std::string("nul\0/..", 7), "'nul\\x00/..'"},
        {"\x7f/..", "'\\x7f/..'"},
        {"한글/../x", "'한글/../x'"},
        {"zero\u200bwidth/..", "'zero\\u200bwidth/..'"},
        // NUL would cut the name short at the system call and write another file.
        {std::string("player.cfg\0x", 12), "'player.cfg\\x00x'"},
        {std::string("a/\0", 3), "'a/\\x00'"},
#ifdef _WIN32
        // What Windows file names cannot hold, or would read as another name.
        {"a<b", "'a<b'"},
        {"a>b", "'a>b'"},
        {"a\"b", "'a\"b'"},
        {"a|b", "'a|b'"},
        {"a?b", "'a?b'"},
        {"a*b", "'a*b'"},
        {"a\x01"
         "b",
         "'a\\x01b'"},
        {"data./x", "'data./x'"},
        {"..x/y..", "'..x/y..'"},
        {"x ", "'x '"},
        {"CON", "'CON'"},
        {"data/nul.txt", "'data/nul.txt'"},
        {"com1", "'com1'"},
        {"LPT9.dat", "'LPT9.dat'"},
#endif
    };
    for (const auto& c : cases) {
        try {
            safe_rel(c.rel);
            ADD_FAILURE() << "accepted " << c.rel;
        } catch (const FormatError& e) {
            EXPECT_EQ(std::string(e.what()), "목록에 잘못된 경로가 있다: " + c.message_tail);
        }
    }
}

Json parse(const std::string& text) {
    auto j = parse_document(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : Json();
}

TEST(SafeRel, NamesCloseToForbiddenOnesPass) {
    for (const char* rel : {"console/cone.d/x", "COM10", "lpt", "nul_/a", "a.b.c", ".x", "a b/c d"})
        EXPECT_NO_THROW(safe_rel(rel)) << rel;
}

TEST(OwnedByLauncher, StateFilesMarkersPiecesAndTheLauncher) {
    const struct {
        const char* rel;
        const char* launcher;
        bool owned;
    } cases[] = {
        {".vesk_manifest.json", "", true},
        {".vesk_manifest.json.tmp", "", true},
        {".VESK_UPDATE_INDEX.JSON", "", true},
        {".vesk_update_index.json.tmp", "", true},
        {".vesk_master", "", true},
        {".vesk_unpublished/x", "", true},
        {"a/b.veskdl", "", true},
        {"a/b.VeskDL", "", true},
        {"Vesk.exe.old", "vesk.exe", true},
        {"vesk.exe", "Vesk.exe", true},
        {"vesk.exe", "", false},
        {"sub/vesk.exe", "vesk.exe", false},
        {"sub/.vesk_master", "", false},
        {".vesk_master.txt", "", false},
        {"a.veskdl.txt", "", false},
        {"data/.vesk_manifest.json", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(owned_by_launcher(c.rel, c.launcher), c.owned) << c.rel << " / " << c.launcher;
}

TEST(DisplayPath, QuotedOnlyWhenAReaderWouldNotSeeItAsItIs) {
    EXPECT_EQ(display_path("data/맵 1.dat"), "data/맵 1.dat");
    EXPECT_EQ(display_path("it's"), "it's");
    EXPECT_EQ(display_path("a\n결과 ok"), "'a\\n결과 ok'");
    EXPECT_EQ(display_path("a\rb"), "'a\\rb'");
    EXPECT_EQ(display_path("a\u2028b"), "'a\\u2028b'");
}

TEST(ValidManifest, ChecksOnlyObjectFormatAndFiles) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"format":1,"files":[]})", true},
        {R"({"format":1.0,"files":[{"anything":1}]})", true},
        {R"({"format":1,"files":[],"version":0})", true},
        {R"({"format":"1","files":[]})", false},
        {R"({"format":2,"files":[]})", false},
        {R"({"format":true,"files":[]})", false},
        {R"({"files":[]})", false},
        {R"({"format":1,"files":{}})", false},
        {R"({"format":1})", false},
        {R"([{"format":1,"files":[]}])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_manifest(parse(c.text)), c.valid) << c.text;
}

TEST(ParseDocument, MalformedBytesAreAbsent) {
    for (const std::string& bad :
         {std::string("\xEF\xBB\xBF{}"), std::string("{\"a\":\"\xff\"}"), std::string("not json"),
          std::string("{\"a\":1} trailing"), std::string(""), std::string("{\"a\":\"\\ud800\"}"),
          std::string(100000, '[') + std::string(100000, ']')})
        EXPECT_FALSE(parse_document(bad).has_value()) << bad.substr(0, 20);
}

TEST(ParseDocument, OddButHarmlessInputParses) {
    const auto j = parse_document(
        R"({"a":1,"a":2,"big":123456789012345678901234567890,"t":1700000000123456789})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["a"], 2);
    EXPECT_TRUE((*j)["big"].is_number_float());
    EXPECT_EQ((*j)["t"].get<std::int64_t>(), 1700000000123456789LL);
}

TEST(EmptyValue, EveryEmptyFormCountsAsMissing) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_TRUE(is_empty_value(parse(text))) << text;
    for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"})
        EXPECT_FALSE(is_empty_value(parse(text))) << text;
}

struct LocalManifest : ::testing::Test {
    TempDir dir;
    fs::path file = dir / ".vesk_manifest.json";
};

TEST_F(LocalManifest, StoredCompactUnescapedInOrderWithoutFinalLineBreak) {
    const Json m = parse(
        R"({"version":"2026.12.1","format":1,"files":[{"p":"데이터/맵 1.dat","s":5,"h":"ab","m":"n","x":{"z":1,"a":[1,2]}}],"unknown":true})");
    save_local_manifest(dir.path(), m);
    EXPECT_EQ(
        testing::read_text(file),
        R"({"version":"2026.12.1","format":1,"files":[{"p":"데이터/맵 1.dat","s":5,"h":"ab","m":"n","x":{"z":1,"a":[1,2]}}],"unknown":true})");
    EXPECT_FALSE(fs::exists(dir / ".vesk_manifest.json.tmp"));
    auto loaded = load_local_manifest(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, m);
}

TEST_F(LocalManifest, UnusableCopiesReadAsAbsent) {
    const char* cases[] = {
        "[]",
        R"({"format":1,"files":[]})",
        R"({"format":1,"files":[],"version":0})",
        R"({"format":1,"files":[],"version":false})",
        R"({"format":1,"files":[],"version":""})",
        R"({"format":1,"files":{},"version":"1"})",
        "\xEF\xBB\xBF{\"format\":1,\"files\":[],\"version\":\"1\"}",
        R"({"format":1,"files":[],"version":"1")",
        "",
    };
    // A copy past the manifest limit is not even read whole.
    {
        std::ofstream big(file, std::ios::binary);
        big << R"({"format":1,"version":"1","files":[],"pad":")";
        big.seekp(MANIFEST_LIMIT);
        big << R"("})";
    }
    EXPECT_FALSE(load_local_manifest(dir.path()));
    EXPECT_FALSE(load_local_manifest(dir.path()));
    for (const char* text : cases) {
        testing::write_text(file, text);
        EXPECT_FALSE(load_local_manifest(dir.path())) << text;
    }
    testing::write_text(file, R"({"format":1,"files":[],"version":"1"})");
    EXPECT_TRUE(load_local_manifest(dir.path()));
}

TEST_F(LocalManifest, AFailedStoreLeavesThePreviousCopy) {
    testing::write_text(file, R"({"format":1,"files":[],"version":"old"})");
    fs::create_directories(dir / ".vesk_manifest.json.tmp");  // the companion cannot be written
    EXPECT_THROW(
        save_local_manifest(dir.path(), parse(R"({"format":1,"files":[],"version":"new"})")),
        std::system_error);
    EXPECT_EQ((*load_local_manifest(dir.path()))["version"], "old");
}

TEST(RecordMembers, WrongFormsAreOrdinaryFailures) {
    const Json good = parse(R"({"p":"a","s":5,"h":")" + std::string(64, 'a') + R"("})");
    EXPECT_EQ(record_path(good), "a");
    EXPECT_EQ(record_size(good), 5);
    EXPECT_EQ(record_hash(good), std::string(64, 'a'));
    EXPECT_EQ(record_size(parse(R"({"s":5.0})")), 5);
    EXPECT_EQ(record_hash(parse(R"({"h":")" + std::string(64, 'A') + R"("})")),
              std::string(64, 'A'));
    for (const char* text :
         {R"([1])", R"({})", R"({"p":5})", R"({"s":-1})", R"({"s":"5"})", R"({"s":1.5})",
          R"({"s":18446744073709551615})", R"({"h":"abc"})",
          R"({"h":"../../../../../../../../../../../../../../../../../../../../../x"})"}) {
        const Json j = parse(text);
        EXPECT_THROW(
            {
                if (j.is_object() && j.contains("s"))
                    record_size(j);
                else if (j.is_object() && j.contains("h"))
                    record_hash(j);
                else
                    record_path(j);
            },
            FormatError)
            << text;
    }
}

}  // namespace
}  // namespace vesk
