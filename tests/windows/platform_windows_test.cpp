// The Windows platform layer: wide-character paths, processes, files held by other processes,
// reparse points, the folder lock and the error category. Runs under Wine in CI; what Wine does
// not model is skipped there with the reason.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.h"
#include "platform/windows_error.h"
#include "tests/support/expect_error.h"
#include "tests/support/process.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using vesk::testing::TempDir;

// Wine's ntdll exports wine_get_version and the one of Windows does not, so the address is null on
// a real system. Every process has ntdll.dll loaded, so the module handle can be used without
// loading or freeing anything.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

fs::path fake_game() {
    fs::path exe = executable_path().parent_path() / "fake_dorvan.exe";
    return exe;
}

TEST(Utf8Paths, KoreanNamesRoundTripThroughTheSystem) {
    TempDir dir;
    const std::string rel = "데이터/한글 파일.txt";
    const fs::path p = dir.path() / path_from_utf8(rel);
    // The conversion is checked on its own first, so that a failure further down points at the
    // file calls and not at the text.
    EXPECT_EQ(utf8_of(path_from_utf8(rel)), rel);
    // The folder has to exist before the write. The first argument is the root and the second the
    // folder wanted below it.
    make_folders(dir.path(), p.parent_path());
    write_file(p, "내용");
    // The system sees the name itself, not the bytes of its UTF-8 form.
    EXPECT_NE(GetFileAttributesW((dir.path() / L"데이터" / L"한글 파일.txt").c_str()),
              INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(read_file(p), "내용");
    std::vector<std::string> found;
    // The walk reports the one file and not the folder it passes through: the list holds a single
    // name.
    walk_files(dir.path(), [&](const fs::path& f) { found.push_back(utf8_of(f.filename())); });
    EXPECT_EQ(found, std::vector<std::string>{"한글 파일.txt"});
    // Size in bytes, not characters: the content is two Hangul syllables of three UTF-8 bytes
    // each, 2 * 3 = 6. Folder takes the UTF-8 relative name where the free function takes a path.
    EXPECT_EQ(Folder(dir.path()).file_status(rel).size, 6);
}

TEST(WriteText, RedirectedOutputIsTheUtf8BytesUnchanged) {
    TempDir dir;
    const fs::path file = dir / "out.txt";
    std::FILE* out = _wfopen(file.c_str(), L"w");  // text mode: the C runtime would add \r
    ASSERT_NE(out, nullptr);
    // Both line ends have to arrive as a single \n although the stream is in text mode; a plain
    // fputs would turn each into \r\n. The stream is closed before the file is read back, so
    // nothing is left in its buffer.
    write_text(out, "status 최신 판입니다\n결과 ok 0.1s\n");
    std::fclose(out);
    EXPECT_EQ(read_file(file), "status 최신 판입니다\n결과 ok 0.1s\n");
}

TEST(ErrorCategory, SystemTextAndTheMeaningsTheLauncherComparesWith) {
    // Several system codes share one portable meaning: a missing file and a missing folder on the
    // way are both "no such file", and denied access, a sharing violation and a locked range are
    // all "permission denied".
    const struct {
        DWORD code;
        std::errc meaning;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
        {ERROR_SHARING_VIOLATION, std::errc::permission_denied},
        {ERROR_LOCK_VIOLATION, std::errc::permission_denied},
        {ERROR_DIRECTORY, std::errc::not_a_directory},
        {ERROR_CANT_RESOLVE_FILENAME, std::errc::too_many_symbolic_link_levels},
        {ERROR_FILE_TOO_LARGE, std::errc::file_too_large},
        {ERROR_DISK_FULL, std::errc::no_space_on_device},
    };
    for (const auto& c : cases) {
        const std::error_code code = windows_error(c.code);
        // Compares a code with a std::errc condition, so the error category decides whether they
        // match, not the numbers: ERROR_SHARING_VIOLATION is 32 while permission_denied is 13.
        EXPECT_EQ(code, c.meaning) << c.code;
        EXPECT_FALSE(code.message().empty()) << c.code;
    }
    // The player reads the system's own words.
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
    // through the buffer argument, hence the cast of a pointer to a pointer. The text belongs to
    // the caller, who frees it with LocalFree. IGNORE_INSERTS leaves placeholders such as %1
    // alone, as no arguments are given for them.
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_SHARING_VIOLATION, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    // Copied before the system's buffer is freed.
    std::wstring expected = text;
    LocalFree(text);
    // System messages end in \r\n, which would break a line in the launcher's output; message() is
    // expected without it.
    while (!expected.empty() && (expected.back() == L'\n' || expected.back() == L'\r'))
        expected.pop_back();
    EXPECT_EQ(windows_error(ERROR_SHARING_VIOLATION).message(), narrow(expected));

    // A full disk has two codes in Windows, and both have to count, as does write protection. A
    // held or missing file must not be taken for trouble with the disk.
    EXPECT_TRUE(disk_failure(windows_error(ERROR_DISK_FULL)));
    EXPECT_TRUE(disk_failure(windows_error(ERROR_HANDLE_DISK_FULL)));
    EXPECT_TRUE(disk_failure(windows_error(ERROR_WRITE_PROTECT)));
    EXPECT_FALSE(disk_failure(windows_error(ERROR_SHARING_VIOLATION)));
    EXPECT_FALSE(disk_failure(windows_error(ERROR_FILE_NOT_FOUND)));
}

TEST(Files, MissingEntriesCompareAsNoSuchFile) {
    TempDir dir;
    testing::expect_error<std::system_error>(
        [&] { file_status(dir / "missing"); },
        [&](const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
            // The text has to name the file, since the code alone does not tell which one was
            // missing.
            EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
        });
    EXPECT_EQ(entry_kind(dir / "missing"), EntryKind::missing);
    // When the folder above is missing too, Windows answers ERROR_PATH_NOT_FOUND instead of
    // ERROR_FILE_NOT_FOUND; both have to come out as a missing entry, not as an exception.
    EXPECT_EQ(entry_kind(dir / "missing" / "below"), EntryKind::missing);
    EXPECT_FALSE(entry_exists(dir / "missing"));
    // Removing what is not there is an error, not a silent success; a caller that does not mind
    // has to compare the code.
    testing::expect_error<std::system_error>([&] { remove_file(dir / "missing"); },
                                             [&](const std::system_error& e) {
                                                 EXPECT_EQ(e.code(),
                                                           std::errc::no_such_file_or_directory);
                                             });
}

TEST(Files, ModificationTimeIn100NanosecondTicksSinceTheUnixEpoch) {
    TempDir dir;
    const fs::path f = dir / "f";
    write_file(f, "12345");
    // A multiple of 100, because a FILETIME counts in steps of 100 ns: a finer value would be cut
    // and the exact comparison below would fail.
    const std::int64_t ns = 1'700'000'000'123'456'700;
    // FILETIME counts from 1601, and the constant is the distance to 1970 in its ticks:
    // 17'000'000'001'234'567 + 116'444'736'000'000'000 = 133'444'736'001'234'567.
    const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + 116'444'736'000'000'000);
    // The low 32 bits come first in the structure, then the high ones; the narrowing cast keeps
    // just the low half.
    const FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // The right to write attributes is all that SetFileTime needs; the content is not opened for
    // writing.
    const HANDLE h =
        CreateFileW(f.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);
    EXPECT_EQ(file_status(f).size, 5);
    EXPECT_EQ(file_status(f).mtime_ns, ns);
    // The same time has to come from both ways of asking, by full path and by name within a
    // Folder.
    EXPECT_EQ(Folder(dir.path()).file_status("f").mtime_ns, ns);
}

TEST(Files, ReadOnlyAttributeIsClearedForReplacementAndRemoval) {
    TempDir dir;
    const fs::path dst = dir / "dorvan.exe", piece = dir / "dorvan.exe.part";
    write_file(dst, "old");
    write_file(piece, "new");
    ASSERT_TRUE(SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY));
    // Clears the attribute on the target before the replacement; Windows refuses to put a file in
    // the place of a read-only one, so this has to come before replace_file.
    prepare_replacement(piece, dst);
    EXPECT_FALSE(GetFileAttributesW(dst.c_str()) & FILE_ATTRIBUTE_READONLY);
    replace_file(piece, dst);
    EXPECT_EQ(read_file(dst), "new");

    // The new file is marked again to show that remove_file deals with the attribute by itself,
    // with no preparing call.
    ASSERT_TRUE(SetFileAttributesW(dst.c_str(), FILE_ATTRIBUTE_READONLY));
    remove_file(dst);
    EXPECT_FALSE(entry_exists(dst));
}

TEST(Files, AReadOnlyTargetIsRefusedWithoutPreparation) {
    if (under_wine()) GTEST_SKIP() << "Wine replaces a read-only file; Windows refuses";
    TempDir dir;
    write_file(dir / "held", "1");
    write_file(dir / "new", "2");
    ASSERT_TRUE(SetFileAttributesW((dir / "held").c_str(), FILE_ATTRIBUTE_READONLY));
    testing::expect_error<std::system_error>(
        [&] { replace_file(dir / "new", dir / "held"); },
        [&](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::permission_denied); },
        "replaced a read-only file");
}

TEST(Files, AFileHeldOpenCannotBeRemovedButCanBeRead) {
    TempDir dir;
    const fs::path f = dir / "held.dat";
    write_file(f, "data");
    // Held the way a running game holds its files: no delete sharing.
    const HANDLE h =
        CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open handle causes a sharing violation, which the error category reports as
    // permission_denied.
    testing::expect_error<std::system_error>([&] { remove_file(f); },
                                             [&](const std::system_error& e) {
                                                 EXPECT_EQ(e.code(), std::errc::permission_denied)
                                                     << e.what();
                                             },
                                             "removed a held file");
    // Read sharing still lets others read, and the refused removal has left the content whole.
    EXPECT_EQ(read_file(f), "data");
    CloseHandle(h);
    // The same call now succeeds, so it was the handle alone that stood in the way.
    remove_file(f);
    EXPECT_FALSE(entry_exists(f));
}

// What the run asks of every file it will replace, before the first replacement.
TEST(Files, AFileHeldWithoutDeleteSharingIsSeenHeld) {
    TempDir dir;
    const fs::path f = dir / "data.pak";
    write_file(f, "data");
    // No value means that nothing holds the file. A missing file and a folder give the same
    // answer, so the caller need not sort them out first.
    EXPECT_FALSE(held_now(f));
    EXPECT_FALSE(held_now(dir / "missing"));
    EXPECT_FALSE(held_now(dir.path()));
    // A sharing mode for the other reader, and whether held_now has to report the file as held
    // under it.
    struct Case {
        DWORD share;
        bool held;
    };
    // A reader that shares everything does not keep the file from being replaced; one that
    // shares neither writes nor deletion (a scanner, the game) does.
    for (const Case c :
         {Case{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
          Case{FILE_SHARE_READ | FILE_SHARE_WRITE, true}, Case{FILE_SHARE_READ, true}}) {
        const HANDLE h =
            CreateFileW(f.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Asked while the handle is open. The second case shows that withholding delete sharing is
        // enough: that reader allows writes and still holds the file.
        const std::optional<std::error_code> held = held_now(f);
        EXPECT_EQ(held.has_value(), c.held) << c.share;
        // The error handed back has to be one that held_failure recognises, so that both functions
        // agree on what "held" means.
        if (held) {
            EXPECT_TRUE(held_failure(*held)) << held->message();
        }
        // Closed in each pass; a handle left over from one case would decide the answer of the
        // next.
        CloseHandle(h);
    }
    EXPECT_FALSE(held_now(f));
    // Asking must not change the file.
    EXPECT_EQ(read_file(f), "data");
    // A read-only file is not a held one: prepare_replacement can clear the attribute, whereas a
    // holder has to let go.
    ASSERT_TRUE(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(held_now(f));
    ASSERT_TRUE(SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST(Files, OutputFilesNeverOpenWhatIsNotANewOrRegularFile) {
    TempDir dir;
    write_file(dir / "exists", "x");
    testing::expect_error<std::system_error>(
        [&] { OutputFile(dir / "exists", OutputFile::Mode::create_new); },
        [&](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::file_exists); },
        "opened an existing file as new");
    fs::create_directory(dir / "folder");
    // Append mode opens an existing regular file only: it refuses a folder, and does not create a
    // file that is missing.
    EXPECT_THROW(OutputFile(dir / "folder", OutputFile::Mode::append), std::system_error);
    EXPECT_THROW(OutputFile(dir / "missing", OutputFile::Mode::append), std::system_error);

    {
        // Writes two bytes behind the existing x, giving xyz.
        OutputFile out(dir / "exists", OutputFile::Mode::append);
        out.write("yz", 2);
        out.close();
    }
    EXPECT_EQ(read_file(dir / "exists"), "xyz");
    // With 2 as its second argument, read_file throws on this file of three bytes instead of
    // returning the first two.
    EXPECT_THROW(read_file(dir / "exists", 2), std::system_error);
}

// A folder link below `dir` pointing at `target`; false when the system does not allow one.
bool make_folder_link(const fs::path& link, const fs::path& target) {
    // The unprivileged flag lets an ordinary account make links where developer mode is on. The
    // attributes are asked for only after the link was made, because a link that does not show up
    // as a reparse point is of no use to the test.
    return CreateSymbolicLinkW(
               link.c_str(), target.c_str(),
               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
           (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(ReparsePoints, AreLinksThatNothingFollowsBelowTheRoot) {
    if (under_wine())
        GTEST_SKIP() << "Wine 8 makes folder symbolic links as host links that its own file "
                        "calls do not report as reparse points";
    TempDir dir, outside;
    write_file(outside / "elsewhere.veskdl", "theirs");
    write_file(dir / "top", "");
    make_folders(dir.path(), dir / "a" / "b");
    write_file(dir / "a" / "b" / "c.veskdl", "");
    if (!make_folder_link(dir / "link", outside.path()))
        GTEST_SKIP() << (under_wine() ? "Wine 8 makes no usable folder symbolic link"
                                      : "this account may not make symbolic links");

    // Reported as a link although its target is a folder, so code that enters folders does not
    // enter this one.
    EXPECT_EQ(entry_kind(dir / "link"), EntryKind::link);
    EXPECT_EQ(entry_kind(dir / "a"), EntryKind::folder);
    EXPECT_EQ(entry_kind(dir / "top"), EntryKind::file);

    std::vector<std::string> found;
    // Paths are made relative with forward slashes, so the expected names do not depend on the
    // temporary folder. Neither the link nor the file behind it may turn up.
    walk_files(dir.path(), [&](const fs::path& p) {
        found.push_back(utf8_of(p.lexically_relative(dir.path()).generic_wstring()));
    });
    // The order of the walk is not part of what is tested.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a/b/c.veskdl", "top"}));

    // Names the link itself, not the path asked about. What follows the link need not exist, and
    // neither does the f below real folders, which gives no value.
    EXPECT_EQ(link_on_the_way(dir.path(), dir / "link" / "x" / "f"), dir / "link");
    EXPECT_EQ(link_on_the_way(dir.path(), dir / "a" / "b" / "f"), std::nullopt);
    testing::expect_error<std::system_error>(
        [&] { make_folders(dir.path(), dir / "link" / "x"); },
        [&](const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
        },
        "made a folder through a link");
    // The refusal has to come before anything is made on the far side of the link.
    EXPECT_FALSE(entry_exists(outside / "x"));
    EXPECT_THROW(OutputFile(dir / "link", OutputFile::Mode::create_new), std::system_error);

    // Removing the link removes the link alone.
    remove_file(dir / "link");
    EXPECT_FALSE(entry_exists(dir / "link"));
    // Deleting through the link would have emptied a folder that is not the launcher's.
    EXPECT_EQ(read_file(outside / "elsewhere.veskdl"), "theirs");
}

TEST(FolderLock, OneHolderPerFolderHoweverItIsSpelled) {
    TempDir dir;
    fs::create_directory(dir / "Client");
    auto held = FolderLock::try_lock(dir / "Client");
    ASSERT_NE(held, nullptr);
    // Even the thread that already holds the lock gets null: the lock does not nest.
    EXPECT_EQ(FolderLock::try_lock(dir / "Client"), nullptr);
    // Other letter case and a trailing slash still name the same folder, so the lock must not
    // depend on the spelling.
    EXPECT_EQ(FolderLock::try_lock(path_from_utf8(utf8_of(dir.path()) + "/CLIENT/")), nullptr);
    std::unique_ptr<FolderLock> other;
    // A second thread has to be refused as well. The join ends the thread before its result is
    // read.
    std::thread([&] { other = FolderLock::try_lock(dir / "client"); }).join();
    EXPECT_EQ(other, nullptr);
    fs::create_directory(dir / "another");
    // The lock belongs to one folder and does not block others. This one is let go at the end of
    // the statement.
    EXPECT_NE(FolderLock::try_lock(dir / "another"), nullptr);

    // Released on the thread that took it; then another thread gets it.
    held.reset();
    std::thread([&] { other = FolderLock::try_lock(dir / "Client"); }).join();
    EXPECT_NE(other, nullptr);
    // A missing folder throws, so a caller can tell it from null, the answer for a folder that is
    // already locked.
    EXPECT_THROW(FolderLock::try_lock(dir / "missing"), std::system_error);
}

// The folder is declared first because members are initialised in order and the two paths are
// built from it.
struct SpawnFixture : ::testing::Test {
    TempDir dir{"vesk spawn 한글 "};  // blanks and Korean in the path on purpose
    fs::path record = dir / "record.json";
    fs::path game = dir / "game.exe";

    // The child is detached, so its record file is the only sign that it ran. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    nlohmann::json read_record() {
        EXPECT_TRUE(vesk::testing::wait_for_file(record)) << "the child never wrote its record";
        return nlohmann::json::parse(read_file(record));
    }
};

TEST_F(SpawnFixture, PassesArgumentsWorkingFolderAndEnvironmentAndNothingElse) {
    fs::copy_file(fake_game(), game);
    fs::create_directories(dir / "work dir");
    // An inheritable handle of ours must not reach the child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Inheritable on purpose: a handle that could not be inherited would stay out of the child
    // anyway and prove nothing.
    const HANDLE probe = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(probe, nullptr);
    // The child learns the handle's value as a decimal number from its environment and reports
    // whether it was inherited.
    const std::string probe_value = std::to_string(reinterpret_cast<std::uintptr_t>(probe));
    // The percent signs and quotes have to arrive unexpanded. The names mix letter case because
    // Windows expects the block sorted without regard to it: b_lower belongs right after A_UPPER,
    // while byte order would put it last.
    const Environment env{{"VESK_FAKE_GAME_RECORD", utf8_of(record)},
                          {"VESK_FAKE_GAME_PROBE_HANDLE", probe_value},
                          {"ONLY_THIS", "a b;%PATH% \"q\""},
                          {"b_lower", "1"},
                          {"A_UPPER", "2"}};
    // Windows passes one command line, so each argument tries a rule of quoting: blanks need
    // quotes, inner quotes need escaping, an empty argument would vanish unquoted, and a trailing
    // backslash must not swallow a closing quote.
    const std::vector<std::string> argv{
        utf8_of(game), "arg with blanks", "'quoted' \"too\"", "", "C:\\trailing\\", "한글"};
    spawn_detached(argv, dir / "work dir", env);
    // Closed only after the start, since the handle has to be open at that moment for the child to
    // be able to inherit it.
    CloseHandle(probe);
    const auto j = read_record();
    EXPECT_EQ(j["argv"], nlohmann::json(argv));
    EXPECT_EQ(normalize_for_compare(j["cwd"]), normalize_for_compare(utf8_of(dir / "work dir")));
    // The fallback text makes a lost variable show up as a readable mismatch.
    for (const auto& [name, value] : env)
        EXPECT_EQ(j["env"].value(name, "(missing)"), value) << name;
    EXPECT_FALSE(j["env"].contains("PATH"));  // exactly the environment given
    // The child gets null devices for input, output and errors, not the streams of this process.
    EXPECT_EQ(j["std"], nlohmann::json({"null", "null", "null"}));
    EXPECT_EQ(j["probe_inherited"], false);
}

TEST_F(SpawnFixture, FailuresCarryTheSystemsTextAndTheProgram) {
    fs::create_directories(dir / "folder");
    write_file(dir / "plain.exe", "not a program");
    // Three ways for a start to fail: a folder, a file that is no executable, and no file. Each
    // has to throw from the call itself, as a detached child could not report it later.
    for (const fs::path& program : {dir / "folder", dir / "plain.exe", dir / "missing.exe"}) {
        testing::expect_error<std::system_error>(
            [&] { spawn_detached({utf8_of(program)}, dir.path(), {}); },
            [&](const std::system_error& e) {
                EXPECT_EQ(e.code().category(), windows_category());
                EXPECT_NE(std::string(e.what()).find(utf8_of(program)), std::string::npos)
                    << e.what();
            },
            "started " + utf8_of(program));
    }
    // The program is now a good one, so only the working folder can make the start fail, and the
    // text has to name that folder.
    fs::copy_file(fake_game(), game);
    testing::expect_error<std::system_error>(
        [&] { spawn_detached({utf8_of(game)}, dir / "no such folder", {}); },
        [&](const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("no such folder"), std::string::npos) << e.what();
        },
        "started in a missing folder");
}

TEST(ExecutablePath, IsTheRunningModule) {
    const fs::path exe = executable_path();
    EXPECT_TRUE(exe.is_absolute());
    // Tied to the name of the test program: renaming its target means changing this too.
    EXPECT_EQ(normalize_for_compare(utf8_of(exe.filename())), "vesk_tests.exe");
    EXPECT_EQ(entry_kind(exe), EntryKind::file);
}

TEST(CurrentEnvironment, HoldsTheVariablesWithoutTheShellsDriveEntries) {
    // Set through the wide call, so the Korean value has to be converted to UTF-8 on the way out.
    SetEnvironmentVariableW(L"VESK_ENV_PROBE", L"값 value");
    const Environment env = current_environment();
    EXPECT_EQ(env.at("VESK_ENV_PROBE"), "값 value");
    // Windows keeps entries such as =C:=C:\folder in the block. Split at the first equals sign
    // they give an empty name, split at the second a name that begins with one; both are ruled
    // out.
    for (const auto& [name, value] : env)
        EXPECT_FALSE(name.empty() || name[0] == '=') << name;
    // A null value deletes the variable, so tests that run later in this process do not see it.
    SetEnvironmentVariableW(L"VESK_ENV_PROBE", nullptr);
}

}  // namespace
}  // namespace vesk::platform
