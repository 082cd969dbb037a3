// A client folder prepared to trick the launcher: links where it writes, listed names that the
// system would cut short or that belong to the launcher itself. Nothing outside the client
// folder may change, and no player's file that the manifest does not name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launch/identity.h"
#include "tests/support/expect_error.h"
#include "tests/support/update_fixture.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/hash_index.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::Publication;
using testing::RecordedWaits;
using testing::TempDir;
using testing::TestHttpServer;

struct HostileFolder : ::testing::Test {
    TestHttpServer server;
    TempDir root;
    fs::path client = root / "client";
    fs::path outside = root / "outside";
    fs::path victim = outside / "victim.txt";
    EventLog log;
    RecordedWaits waits;
    Publication pub;

    void SetUp() override {
        fs::create_directories(client);
        fs::create_directories(outside);
        testing::write_text(victim, "the player's file outside the client folder");
        fs::permissions(victim, fs::perms(0644));
        pub.version = "3";
        pub.files = {{"data/a.txt", "published a", "a"}, {"b.txt", "published b", "a"}};
        pub.serve(server);
    }

    RunResult run() { return testing::make_updater(client, {server.base()}, log, waits)->run(); }

    void expect_outside_untouched() {
        EXPECT_EQ(testing::read_text(victim), "the player's file outside the client folder");
        EXPECT_EQ(testing::folder_contents(outside).size(), 1u);
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
};

// A link under a name the launcher writes: it is never written through.
TEST_F(HostileFolder, LinksUnderTheNamesTheLauncherWritesAreNotFollowed) {
    const std::string sha_a = testing::sha256("published a");
    const fs::path names[] = {
        part_path(client / "data/a.txt", sha_a),  // a piece the run creates
        client / ".vesk_update_index.json.tmp",   // the state files' temporary names
        client / ".vesk_manifest.json.tmp",
    };
    for (const fs::path& name : names) {
        SCOPED_TRACE(name.filename().string());
        fs::remove_all(client);
        fs::create_directories(name.parent_path());
        fs::permissions(victim, fs::perms(0644));
        fs::create_symlink(victim, name);
        EXPECT_EQ(run(), RunResult::ok);
        EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
        expect_outside_untouched();
    }
}

TEST_F(HostileFolder, APieceThatIsALinkIsNotResumed) {
    // A link to a file that holds the first bytes would be "resumed" and then renamed into place.
    testing::write_text(victim, "published");
    const fs::path piece = part_path(client / "b.txt", testing::sha256("published b"));
    fs::create_symlink(victim, piece);
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(testing::read_text(client / "b.txt"), "published b");
    EXPECT_EQ(testing::read_text(victim), "published");
    EXPECT_FALSE(fs::is_symlink(client / "b.txt"));
}

// A listed file that is a link to a read-only file elsewhere: the link is replaced by the
// published file; the file it pointed to keeps its content and its mode.
TEST_F(HostileFolder, AListedFileThatIsALinkIsReplacedNotWrittenThrough) {
    fs::permissions(victim, fs::perms(0444));
    fs::create_symlink(victim, client / "b.txt");
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_FALSE(fs::is_symlink(client / "b.txt"));
    EXPECT_EQ(testing::read_text(client / "b.txt"), "published b");
    EXPECT_EQ(testing::read_text(victim), "the player's file outside the client folder");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(HostileFolder, AListedPathThroughALinkedFolderIsRefused) {
    fs::create_directory_symlink(outside, client / "data");
    testing::expect_error<std::runtime_error>([&] { run(); },
                                              "목록의 경로가 링크를 지난다: 'data/a.txt' ('data')",
                                              "wrote through a linked folder");
    expect_outside_untouched();
    EXPECT_FALSE(fs::exists(client / "b.txt")) << "downloads began before the refusal";
}

TEST_F(HostileFolder, TheClientFolderItselfMayBeALink) {
    const fs::path real = root / "real client";
    fs::create_directories(real);
    fs::remove_all(client);
    fs::create_directory_symlink(real, client);
    EXPECT_EQ(run(), RunResult::ok);
    EXPECT_EQ(testing::read_text(real / "data/a.txt"), "published a");
    EXPECT_TRUE(fs::exists(real / ".vesk_manifest.json"));
}

// Names the system would cut short, and names the launcher owns, are bad paths: refused
// before anything is written, the player's unlisted files untouched.
TEST_F(HostileFolder, ListedNamesThatAreNotTheClientsOwnAreRefused) {
    testing::write_text(client / "player.cfg", "player's settings");
    testing::write_text(client / "VeskLauncher", "the running launcher");
    identity_testing::set_executable(client / "VeskLauncher");
    const std::string names[] = {
        std::string("player.cfg\0x", 12),
        ".vesk_master",
        ".VESK_Master",
        ".vesk_unpublished",
        ".vesk_master/inside.txt",
        ".vesk_manifest.json",
        ".vesk_update_index.json.tmp",
        "x.veskdl",
        "data/y.VESKDL",
        "VeskLauncher",
        "VeskLauncher.new",
        "veskLauncher.OLD",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(quote_for_message(name));
        Json m = pub.manifest();
        m["files"].push_back({{"p", name}, {"s", 1}, {"h", testing::sha256("!")}});
        server.remove("/version.json");
        server.put("/manifest.json", m.dump());
        testing::expect_error<FormatError>(
            [&] { run(); }, "목록에 잘못된 경로가 있다: " + quote_for_message(name), "accepted");
        EXPECT_EQ(testing::read_text(client / "player.cfg"), "player's settings");
        EXPECT_EQ(testing::read_text(client / "VeskLauncher"), "the running launcher");
        EXPECT_FALSE(fs::exists(client / ".vesk_master"));
        EXPECT_FALSE(fs::exists(client / "b.txt"));
    }
    identity_testing::set_executable({});
    // The same names are the client's own when the launcher lives elsewhere, below a folder,
    // or differs from them by more than letter case.
    Json m = pub.manifest();
    m["files"].push_back({{"p", "VeskLauncher.exe.new"}, {"s", 1}, {"h", testing::sha256("!")}});
    m["files"].push_back({{"p", "sub/.vesk_master"}, {"s", 1}, {"h", testing::sha256("!")}});
    server.put("/VeskLauncher.exe.new", "!");
    server.put("/sub/.vesk_master", "!");
    server.put("/manifest.json", m.dump());
    EXPECT_EQ(run(), RunResult::ok);
}

}  // namespace
}  // namespace vesk
