/*
 * Exercises the platform layer against the real system: command line joining, starting detached
 * processes, replacing files, free space, folder walks, file status and SHA-256. The tests work in
 * temporary folders and read the result back from disk. The spawn tests have a child write down
 * what it received, then compare that record with what was passed. Tests that rest on POSIX calls
 * are compiled out on Windows.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "platform/windows_command_line.h"
#include "tests/support/expect_error.h"
#include "tests/support/fs_faults.h"
#include "tests/support/process.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using vesk::testing::TempDir;

// How Windows programs split a command line (CommandLineToArgvW, the C runtime), for checking
// that a joined line reads back as the same elements.
std::vector<std::string> split_windows_command_line(const std::string& line) {
    // Walks the line once, one element per turn of the outer loop; the inner loop gathers a single
    // element.
    std::vector<std::string> out;
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        // A blank ends the element only outside quotes.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // What backslashes mean depends on what follows them, so the whole run is counted
            // before anything is added.
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote, two backslashes stand for one. An odd one left over makes the
                // quote literal; otherwise the quote opens or closes a quoted part. Three
                // backslashes and a quote give 3 / 2 = 1 backslash and a literal quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Not followed by a quote, backslashes stand for themselves, as in \\server\share.
                arg.append(backslashes, '\\');
                // The check is repeated because the run may have ended at the end of the line, as
                // in C:\nospace\, or at a blank that closes the element.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    arg += line[i++];
            }
        }
        // Added even when empty, so that a pair of quotes reads back as an empty element.
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsCommandLine, JoinsAsWindowsProgramsReadBack) {
    // Quotes go around an element that is empty or holds a blank or tab. A closing backslash is
    // doubled only inside such quotes, where it would otherwise escape the closing one.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"C:\\Game\\dorvan.exe", "vesklaunch:0123"}, "C:\\Game\\dorvan.exe vesklaunch:0123"},
        {{"C:\\Program Files\\Vesk\\dorvan.exe", "x"}, "\"C:\\Program Files\\Vesk\\dorvan.exe\" x"},
        {{"a\tb"}, "\"a\tb\""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a \"\" b"},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"a\\\"b"}, "a\\\\\\\"b"},
        {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
        {{"C:\\nospace\\"}, "C:\\nospace\\"},
        {{"\\\\server\\share"}, "\\\\server\\share"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_windows_command_line(c.args), c.line);
        // Splitting the joined line must give the same elements, which also checks the expected
        // lines above against the splitting rules.
        EXPECT_EQ(split_windows_command_line(join_windows_command_line(c.args)), c.args) << c.line;
    }
}

#ifndef _WIN32
// POSIX processes; the Windows ones are in platform_windows_test.cpp.
struct SpawnFixture : ::testing::Test {
    TempDir dir{"vesk spawn "};  // a blank in the path on purpose
    fs::path record = dir / "record.json";
    fs::path game = dir / "game";

    // The child runs on its own after the spawn returns, so its record has to be waited for before
    // it is parsed.
    nlohmann::json read_record() {
        EXPECT_TRUE(vesk::testing::wait_for_file(record)) << "the child never wrote its record";
        return nlohmann::json::parse(vesk::testing::read_text(record));
    }
};

TEST_F(SpawnFixture, PassesArgumentsWorkingFolderAndEnvironmentAsGiven) {
    // The copy lies in the folder with a blank in its name, so the program path itself must arrive
    // unsplit.
    fs::copy_file(VESK_FAKE_GAME_EXE, game);
    fs::create_directories(dir / "work dir");
    // A shell would act on the semicolon and the $(x); they must arrive untouched.
    Environment env{{"VESK_FAKE_GAME_RECORD", record.string()}, {"ONLY_THIS", "a b;$(x)"}};
    // A descriptor without close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    spawn_detached({game.string(), "arg with blanks", "'quoted' \"too\"", ""}, dir / "work dir",
                   env);
    ::close(leaked);
    const auto j = read_record();
    EXPECT_EQ(j["argv"],
              nlohmann::json({game.string(), "arg with blanks", "'quoted' \"too\"", ""}));
    EXPECT_EQ(j["cwd"], (dir / "work dir").string());
    // The whole environment is compared, so a variable inherited from the test process would fail
    // here.
    EXPECT_EQ(j["env"], nlohmann::json({{"ONLY_THIS", "a b;$(x)"},
                                        {"VESK_FAKE_GAME_RECORD", record.string()}}));
    EXPECT_EQ(j["fds"], nlohmann::json({0, 1, 2}));
    // Not the launcher's own output: a program that captures it must not wait for the child.
    EXPECT_EQ(j["std"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_NE(j["ppid"].get<long>(), static_cast<long>(::getpid()));  // detached: not our child
}

TEST_F(SpawnFixture, FailuresCarryTheSystemsText) {
    fs::create_directories(dir / "folder");
    vesk::testing::write_text(dir / "plain", "not a program");
    // A program that cannot be started must be reported to the caller, with both the system's text
    // and the program's path in the message.
    const struct {
        fs::path program;
        const char* text;
    } cases[] = {
        {dir / "folder", "Permission denied"},
        {dir / "plain", "Permission denied"},
        {dir / "missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        testing::expect_error<std::system_error>(
            [&] { spawn_detached({c.program.string()}, dir.path(), {}); },
            [&](const std::system_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.program.string()), std::string::npos)
                    << e.what();
            },
            "started " + c.program.string());
    }
}

#endif  // _WIN32

TEST(NormalizeForCompare, SlashesAndLetterCaseAsWindowsCompares) {
    EXPECT_EQ(normalize_for_compare("C:/Game/Data/MAP.dat.0123.veskdl"),
              "c:\\game\\data\\map.dat.0123.veskdl");
    // Lower case reaches beyond ASCII; Hangul has no letter case and stays as it is.
    EXPECT_EQ(normalize_for_compare("/데이터/ÄÖ.DAT"), "\\데이터\\äö.dat");
}

#ifndef _WIN32
// Permission bits; the read-only attribute is tested in platform_windows_test.cpp.
TEST(PrepareReplacement, KeepsTheReplacedFilesPermissions) {
    TempDir dir;
    const fs::path dst = dir / "dorvan.exe", piece = dir / "dorvan.exe.part";
    vesk::testing::write_text(dst, "old");
    vesk::testing::write_text(piece, "new");
    ::chmod(dst.c_str(), 0555);  // runnable and read-only
    prepare_replacement(piece, dst);
    struct stat st;
    ASSERT_EQ(::stat(piece.c_str(), &st), 0);
    // 0555 with the owner's write bit added is 0755. The new piece takes this mode and the old
    // file is given it as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(PrepareReplacement, NewProgramsBecomeRunnableNewDataDoesNot) {
    TempDir dir;
    // With no file to replace, the first bytes decide: an ELF header or "#!" makes the piece
    // runnable. The first literal is split because a hex escape swallows the hex digits after it,
    // and E is one.
    const struct {
        const char* content;
        bool runnable;
    } cases[] = {{"\x7f"
                  "ELF....",
                  true},
                 {"#!/bin/sh\n", true},
                 {"data", false},
                 {"", false}};
    for (const auto& c : cases) {
        // The same file serves every case, so its mode is set back to 0644 each time; execute bits
        // left by the case before would spoil the result.
        const fs::path piece = dir / "piece";
        vesk::testing::write_text(piece, c.content);
        ::chmod(piece.c_str(), 0644);
        prepare_replacement(piece, dir / "does-not-exist");
        struct stat st;
        ASSERT_EQ(::stat(piece.c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & 0111) != 0, c.runnable) << c.content;
    }
}

#endif  // _WIN32

TEST(ReplaceFile, RefusalIsPermissionDenied) {
    TempDir dir;
    vesk::testing::write_text(dir / "held", "1");
    vesk::testing::write_text(dir / "new", "2");
    // Protection is in place while this object lives, so it has to outlast the attempt below.
    vesk::testing::ImmutableFile held(dir / "held");
    if (!held.ok()) GTEST_SKIP() << "this file system cannot protect a file";
    testing::expect_error<std::system_error>(
        [&] { replace_file(dir / "new", dir / "held"); },
        [&](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::permission_denied); },
        "replaced a protected file");
    // A refused replacement leaves the old content in place.
    EXPECT_EQ(vesk::testing::read_text(dir / "held"), "1");
}

TEST(FreeSpace, AFolderNotYetMadeIsAskedThroughItsParent) {
    TempDir dir;
    const std::uint64_t here = free_space(dir.path());
    EXPECT_GT(here, 0u);
    // Other programs write to the same disk between the two questions: the same disk's figure
    // within 256 MiB.
    const std::uint64_t below = free_space(dir / "not/made/yet");
    // The figures are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    const std::uint64_t apart = below > here ? below - here : here - below;
    EXPECT_LT(apart, std::uint64_t{256} << 20) << below << " against " << here;
}

#ifndef _WIN32
// Symbolic links and utimensat; the Windows forms are in platform_windows_test.cpp.
TEST(WalkFiles, FindsNestedFilesAndDoesNotFollowLinkedFolders) {
    TempDir dir, outside;
    vesk::testing::write_text(dir / "a/b/c.veskdl", "");
    vesk::testing::write_text(dir / "top", "");
    vesk::testing::write_text(outside / "elsewhere.veskdl", "");
    fs::create_directory_symlink(outside.path(), dir / "link");
    std::vector<std::string> found;
    walk_files(dir.path(),
               [&](const fs::path& p) { found.push_back(fs::relative(p, dir.path()).string()); });
    // Sorted because the order of the walk is not part of what is checked.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a/b/c.veskdl", "top"}));
}

TEST(FileStatus, NanosecondModificationTime) {
    TempDir dir;
    vesk::testing::write_text(dir / "f", "12345");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    const FileStatus st = file_status(dir / "f");
    EXPECT_EQ(st.size, 5);
    // Seconds times 1,000,000,000 plus the nanoseconds: 1,700,000,000 s and 123,456,789 ns in one
    // number.
    EXPECT_EQ(st.mtime_ns, 1'700'000'000'123'456'789LL);
    EXPECT_THROW(file_status(dir / "missing"), std::system_error);
}

#endif  // _WIN32

TEST(Sha256, KnownDigests) {
    // Empty input has a digest too; it is not an error.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vesk::platform
