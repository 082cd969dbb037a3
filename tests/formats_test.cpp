/*
 * Pins down how manifest text turns into values an update can act on: relative paths into local
 * paths, JSON bytes into documents, and document records into paths, sizes and hashes. Most tests
 * are tables of input and expected outcome, so a rule changes by editing a row. Malformed
 * documents come back as an absent value, while a bad path or record member throws FormatError.
 * The tests of the stored copy share a fixture with its own temporary folder and compare two
 * readers of one file, the whole document and the record-by-record copy, which must agree.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "tests/support/expect_error.h"
#include "tests/support/process.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/local_copy.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Dots matter only when they make up a whole element: "..x" and "..." are ordinary names here,
// while "." and ".." are refused in the next test.
TEST(SafeRel, GoodPathsBecomeLocalPaths) {
    const struct {
        const char* rel;
        // The expected path is built element by element. Korean names go through path_from_utf8
        // because on Windows a narrow string given to fs::path is read in the system's code page,
        // not as UTF-8.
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

// A path is refused for an empty element (a leading, trailing or doubled slash), for "." or ".."
// anywhere, and for a colon, backslash or NUL. It is refused whole, never cleaned up: "a/./b" does
// not become "a/b".
TEST(SafeRel, BadPathsAreRejectedWithTheQuotedPath) {
    const struct {
        std::string rel;
        // The quoted form expected at the end of the message. Single quotes are the default; text
        // holding only a single quote gets double quotes, and text holding both keeps single
        // quotes with the inner one escaped. Control and invisible characters become escapes, so a
        // real line break shows as a backslash and an n, while Korean stays readable.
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
        // The expected message is a fixed prefix plus the quoted path. The path rule's fuzz target
        // compares against the same prefix, so a change of wording has to be made in both places.
        testing::expect_error<FormatError>([&] { safe_rel(c.rel); },
                                           "목록에 잘못된 경로가 있다: " + c.message_tail,
                                           "accepted " + c.rel);
    }
}

// Parses text that a test expects to be well formed. A failure is recorded without stopping the
// test, and an empty Json is returned so that the caller never dereferences an absent value.
Json parse(const std::string& text) {
    auto j = parse_document(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : Json();
}

// Guards against matching too much: "console" only begins like a device, "COM10" has one digit too
// many and "lpt" has none.
TEST(SafeRel, NamesCloseToForbiddenOnesPass) {
    for (const char* rel : {"console/cone.d/x", "COM10", "lpt", "nul_/a", "a.b.c", ".x", "a b/c d"})
        EXPECT_NO_THROW(safe_rel(rel)) << rel;
}

// The name is cut at its first dot and compared without regard to case, so "Aux.tar.gz" is judged
// as "Aux". A space before the dot does not help: "com1 .txt" still counts as COM1. A port needs
// exactly one digit after its letters, hence "COM" and "COM10" are ordinary names.
TEST(WindowsDeviceName, DevicesWhateverFollowsTheirFirstDotAndNothingElse) {
    const struct {
        const char* element;
        bool device;
    } cases[] = {
        {"CON", true},
        {"nul.txt", true},
        {"Aux.tar.gz", true},
        {"COM1", true},
        {"lpt9.log", true},
        {"COM0", true},
        {"CONIN$", true},
        {"com1 .txt", true},
        // Windows takes the superscript digits one to three for a port's number too.
        {"COM\u00b9.txt", true},
        {"LPT\u00b2.log", true},
        {"com\u00b3", true},
        {"COM10", false},
        {"LPT\u2074", false},
        {"COM\u00b9x", false},
        {"console", false},
        {"nul_", false},
        {"COM", false},
        {"\u00b9COM", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_device_name(c.element), c.device) << c.element;
}

// State files count only at the top of the client folder, so "sub/.vesk_master" is free for a
// manifest to use, while the ".veskdl" ending counts at any depth. Names match whole and without
// regard to case: the log's ".1" is owned, its ".2" is not.
TEST(OwnedByLauncher, StateFilesMarkersPiecesAndTheLauncher) {
    const struct {
        const char* rel;
        // The launcher's own file name; it protects that name and its ".old" form at the top of
        // the folder. With an empty name no such file is owned, which is why "vesk.exe" appears
        // with both outcomes.
        const char* launcher;
        bool owned;
    } cases[] = {
        {".vesk_manifest.json", "", true},
        {".vesk_manifest.json.tmp", "", true},
        {".VESK_UPDATE_INDEX.JSON", "", true},
        {".vesk_update_index.json.tmp", "", true},
        {".vesk_master", "", true},
        {".vesk_settings.json", "", true},
        {".Vesk_Settings.json.tmp", "", true},
        {".vesk_unpublished/x", "", true},
        {".Vesk_Write_Check", "", true},
        {".vesk_launcher.log", "", true},
        {".Vesk_Launcher.LOG.1", "", true},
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
        {".vesk_launcher.log.2", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(owned_by_launcher(c.rel, c.launcher), c.owned) << c.rel << " / " << c.launcher;
}

TEST(DisplayPath, QuotedOnlyWhenAReaderWouldNotSeeItAsItIs) {
    EXPECT_EQ(display_path("data/맵 1.dat"), "data/맵 1.dat");
    EXPECT_EQ(display_path("it's"), "it's");
    // Shown raw, this name would print a second line that reads like the launcher's own result
    // line.
    EXPECT_EQ(display_path("a\n결과 ok"), "'a\\n결과 ok'");
    EXPECT_EQ(display_path("a\rb"), "'a\\rb'");
    // U+2028 is a line separator, so it is escaped like an ordinary line break.
    EXPECT_EQ(display_path("a\u2028b"), "'a\\u2028b'");
}

// The version and the records are not looked at here: a version of 0 and a record without a path
// both pass. The format is compared as a number, so 1.0 equals 1, but "1" and true do not.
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
    // The last text is well-formed JSON nested 100,000 levels deep; it too must come back as
    // absent. Others fail on a byte order mark, a byte that is not UTF-8, trailing text or half a
    // surrogate pair.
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
    // The last of two equal member names wins.
    EXPECT_EQ((*j)["a"], 2);
    // Thirty digits fit no 64-bit integer, so the number becomes a float instead of failing the
    // document.
    EXPECT_TRUE((*j)["big"].is_number_float());
    // This value is above 2^53, where a double no longer holds each integer exactly; it must be
    // kept as an integer.
    EXPECT_EQ((*j)["t"].get<std::int64_t>(), 1700000000123456789LL);
}

TEST(EmptyValue, EveryEmptyFormCountsAsMissing) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_TRUE(is_empty_value(parse(text))) << text;
    // Only the outer value is judged: the string "0", a list holding 0 and an object holding null
    // are not empty.
    for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"})
        EXPECT_FALSE(is_empty_value(parse(text))) << text;
}

struct LocalManifest : ::testing::Test {
    // Must stay declared before the path below, whose initializer uses it.
    TempDir dir;
    fs::path file = dir / ".vesk_manifest.json";
};

TEST_F(LocalManifest, StoredCompactUnescapedInOrderWithoutFinalLineBreak) {
    const Json m = parse(
        R"({"version":"2026.12.1","format":1,"files":[{"p":"데이터/맵 1.dat","s":5,"h":"ab","m":"n","x":{"z":1,"a":[1,2]}}],"unknown":true})");
    save_local_manifest(dir.path(), m);
    // The text equals the input byte for byte, with "z" still ahead of "a" in the nested object,
    // so members are not sorted, and unknown ones survive.
    EXPECT_EQ(
        testing::read_text(file),
        R"({"version":"2026.12.1","format":1,"files":[{"p":"데이터/맵 1.dat","s":5,"h":"ab","m":"n","x":{"z":1,"a":[1,2]}}],"unknown":true})");
    EXPECT_FALSE(fs::exists(dir / ".vesk_manifest.json.tmp"));
    auto loaded = load_local_manifest(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, m);
}

// Stricter than valid_manifest: the version must also be present and not an empty value, so 0,
// false and "" make the copy unusable.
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
        // Seeking to the limit before writing the last two bytes gives a file of MANIFEST_LIMIT +
        // 2 bytes without producing the padding. The enclosing block closes the stream, so the
        // data is on file before it is read.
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

// A start reads the copy record by record without keeping the document; what it finds must be
// what the whole document says, damaged and unusual copies included.
TEST_F(LocalManifest, TheStartsReadingAgreesWithTheDocument) {
    const std::string h(64, 'c');
    // The first and third texts are used again by index after the loop, so new ones belong at the
    // end.
    const std::string texts[] = {
        R"({"format":1,"version":"7","files":[{"p":"a/b.txt","s":5,"h":")" + h +
            R"("},{"p":"s.ini","s":1,"h":"xx","m":"n"}]})",
        // Not objects, members missing or of the wrong form, nested values.
        R"({"format":1,"version":"7","files":["x",3,null,[{"p":"a"}],{"p":1,"s":"5"},{"s":1.0,"h":")" +
            h + R"(","x":{"files":[{"p":"q"}]}}]})",
        // A repeated member counts with its last value, in a record and at the top.
        R"({"format":1,"version":"7","files":[{"p":"a","p":"b","s":-1,"s":2}],"files":[{"p":"c"}]})",
        R"({"files":[{"p":"a"}],"format":1,"version":{"n":[1,2]},"files":"none"})",
        R"({"format":1.0,"version":{"n":[1,{"files":[2]}]},"files":[{"p":"a","m":"n"}]})",
        // Other arrays of objects beside "files", and "files" in another object.
        R"({"x":[{"p":"z"}],"format":1,"o":{"files":[{"p":"y"}]},"version":"7","files":[]})",
        R"({"format":1,"version":"7","files":{"a":{"p":"a"}}})",
        R"([{"format":1,"version":"7","files":[]}])",
        R"({"format":1,"version":"7","files":[{"p":"a"}])",
        "\xEF\xBB\xBF{\"format\":1,\"files\":[],\"version\":\"1\"}",
    };
    for (const std::string& text : texts) {
        testing::write_text(file, text);
        const std::optional<Json> document = load_local_manifest(dir.path());
        const std::optional<LocalCopy> copy = load_local_copy(dir.path());
        // Fatal on purpose of what follows: the comparison below dereferences both values, which
        // is valid only when both are present or both absent.
        ASSERT_EQ(copy.has_value(), document.has_value()) << text;
        if (copy) {
            EXPECT_EQ(*copy, local_copy_of(*document)) << text;
        }
    }
    testing::write_text(file, texts[0]);
    const std::optional<LocalCopy> copy = load_local_copy(dir.path());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->version, "7");
    ASSERT_EQ(copy->files.size(), 2u);
    EXPECT_EQ(copy->files[0].path, "a/b.txt");
    EXPECT_EQ(copy->files[0].size, 5);
    EXPECT_EQ(copy->files[0].hash_text(), h);
    EXPECT_FALSE(copy->files[0].only_when_missing);
    EXPECT_EQ(copy->files[1].path, "s.ini");
    EXPECT_FALSE(copy->files[1].hash);  // a malformed member stays absent
    EXPECT_TRUE(copy->files[1].only_when_missing);
    testing::write_text(file, texts[2]);
    // The later "files" list replaces the earlier one entirely, so the record with the repeated
    // members is gone and only "c" remains, without size or hash.
    const std::vector<LocalRecord> last_files{{"c", {}, {}, false}};
    EXPECT_EQ(load_local_copy(dir.path())->files, last_files);
}

TEST_F(LocalManifest, AFailedStoreLeavesThePreviousCopy) {
    testing::write_text(file, R"({"format":1,"files":[],"version":"old"})");
    // A folder standing at the temporary name makes opening it for writing fail, before the real
    // copy is touched.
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
    // Upper-case digits are accepted and returned as they are, not lowered.
    EXPECT_EQ(record_hash(parse(R"({"h":")" + std::string(64, 'A') + R"("})")),
              std::string(64, 'A'));
    // The large size is 2^64 - 1, beyond a signed 64-bit number, and must be refused rather than
    // wrap to -1. A member picks the reader under test: "s" the size, "h" the hash, and anything
    // else, the bare list and the empty object included, the path.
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
