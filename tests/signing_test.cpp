// Signed publications: minisign's format read and written the way the real minisign tool does,
// a launcher with publication keys that takes only what one of its keys signed and never goes
// back to an older publication, and a launcher without keys that behaves as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/expect_error.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/minisign.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kData = fs::path(VESK_SOURCE_DIR) / "tests/data";
const fs::path kMinisign = "/usr/bin/minisign";

minisign::PublicKey test_key(char which) {
    return minisign::parse_public_key(
        testing::read_text(kData / (std::string("publish_") + which + ".pub")));
}

publish::SecretKey test_secret(char which) {
    return publish::read_secret_key(kData / (std::string("publish_") + which + ".key"),
                                    [](bool) -> std::string { throw std::logic_error("asked"); });
}

testing::ProcessResult minisign_tool(std::vector<std::string> args) {
    args.insert(args.begin(), kMinisign.string());
    return testing::run_process(args);
}

TEST(Minisign, TheToolsSignaturesVerifyAndTamperingIsFound) {
    if (!fs::exists(kMinisign)) GTEST_FAIL() << "minisign is not installed (setup.sh installs it)";
    TempDir dir;
    const std::string doc = R"({"format":1,"version":"7","serial":3})";
    testing::write_text(dir / "version.json", doc);
    const std::vector<minisign::PublicKey> keys{test_key('a'), test_key('b')};
    // Prehashed (minisign's default) and the legacy form over the document itself.
    for (const char* legacy : {"", "-l"}) {
        SCOPED_TRACE(*legacy ? "legacy" : "prehashed");
        std::vector<std::string> args{"-S",
                                      "-s",
                                      (kData / "publish_b.key").string(),
                                      "-m",
                                      (dir / "version.json").string(),
                                      "-t",
                                      "file:version.json"};
        if (*legacy) args.push_back(legacy);
        const auto made = minisign_tool(args);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const std::string sig = testing::read_text(dir / "version.json.minisig");
        EXPECT_EQ(minisign::verify(doc, sig, keys), "file:version.json");

        std::string tampered = doc;
        tampered[tampered.size() - 2] = '4';
        EXPECT_THROW(minisign::verify(tampered, sig, keys), minisign::SignatureError);
        std::string comment_changed = sig;
        comment_changed.replace(comment_changed.find("file:"), 5, "FILE:");
        EXPECT_THROW(minisign::verify(doc, comment_changed, keys), minisign::SignatureError);
        testing::expect_error<minisign::SignatureError>(
            [&] {
                minisign::verify(doc, sig, {test_key('a'), test_key('c')});
            },
            [&](const minisign::SignatureError& e) {
                EXPECT_NE(std::string(e.what()).find(minisign::key_id_text(test_key('b').id)),
                          std::string::npos)
                    << e.what();
            },
            "verified with a key that did not sign");
    }
    for (const char* garbage : {"", "untrusted comment: x\n", "not a signature at all\n\n\n\n"})
        EXPECT_THROW(minisign::verify(doc, garbage, keys), minisign::SignatureError);
}

TEST(Minisign, EveryListedKeyWithTheSignaturesIdIsTried) {
    // Key ids are chosen by the key's maker: two listed keys may share one. A signature by
    // either verifies, in whichever order they are listed; one by neither is still refused.
    const std::string doc = R"({"format":1,"version":"7","serial":3})";
    const std::string sig = publish::sign_document(doc, "version.json", test_secret('b'));
    minisign::PublicKey a_with_bs_id = test_key('a');
    a_with_bs_id.id = test_key('b').id;
    const std::string comment = minisign::parse_signature(sig).trusted_comment;
    EXPECT_EQ(minisign::verify(doc, sig, {a_with_bs_id, test_key('b')}), comment);
    EXPECT_EQ(minisign::verify(doc, sig, {test_key('b'), a_with_bs_id}), comment);
    minisign::PublicKey c_with_bs_id = test_key('c');
    c_with_bs_id.id = test_key('b').id;
    EXPECT_THROW(minisign::verify(doc, sig, {a_with_bs_id, c_with_bs_id}),
                 minisign::SignatureError);
}

TEST(Minisign, OurSignaturesAndKeysAreTheToolsToo) {
    if (!fs::exists(kMinisign)) GTEST_FAIL() << "minisign is not installed (setup.sh installs it)";
    TempDir dir;
    const std::string doc = "{\"format\":1,\"files\":[]}";
    testing::write_text(dir / "manifest.json", doc);
    testing::write_text(dir / "manifest.json.minisig",
                        publish::sign_document(doc, "manifest.json", test_secret('a')));
    const auto checked = minisign_tool(
        {"-V", "-p", (kData / "publish_a.pub").string(), "-m", (dir / "manifest.json").string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.err << checked.out;
    EXPECT_NE(checked.out.find("file:manifest.json"), std::string::npos) << checked.out;

    // A key pair of ours, without a password: the tool signs with it and checks with it.
    publish::make_key_pair(dir / "new.pub", dir / "new.key", "");
    EXPECT_THROW(publish::make_key_pair(dir / "new.pub", dir / "other.key", ""),
                 publish::PublishError);
    const auto made = minisign_tool(
        {"-S", "-s", (dir / "new.key").string(), "-m", (dir / "manifest.json").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_NO_THROW(
        minisign::verify(doc, testing::read_text(dir / "manifest.json.minisig"),
                         {minisign::parse_public_key(testing::read_text(dir / "new.pub"))}));
    EXPECT_EQ(fs::status(dir / "new.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Minisign, AnEncryptedKeyNeedsItsPassword) {
    if (!fs::exists(kMinisign)) GTEST_FAIL() << "minisign is not installed (setup.sh installs it)";
    TempDir dir;
    // Light key derivation limits keep the test quick; the file says which limits it uses.
    publish::make_key_pair(dir / "k.pub", dir / "k.key", "open sesame", {524288, 16 << 20});
    const publish::SecretKey key =
        publish::read_secret_key(dir / "k.key", [](bool) { return std::string("open sesame"); });
    const std::string sig = publish::sign_document("doc", "version.json", key);
    const std::vector<minisign::PublicKey> pub{
        minisign::parse_public_key(testing::read_text(dir / "k.pub"))};
    EXPECT_NO_THROW(minisign::verify("doc", sig, pub));
    // The tool opens the same encrypted key (it reads the password from its input when that is
    // no terminal) and signs with it.
    testing::write_text(dir / "doc", "doc");
    const auto made = testing::run_process({"/bin/sh", "-c",
                                            "printf 'open sesame\\n' | " + kMinisign.string() +
                                                " -S -s '" + (dir / "k.key").string() + "' -m '" +
                                                (dir / "doc").string() + "'"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_NO_THROW(minisign::verify("doc", testing::read_text(dir / "doc.minisig"), pub));
    testing::expect_error<publish::PublishError>(
        [&] { publish::read_secret_key(dir / "k.key", [](bool) { return std::string("guess"); }); },
        [&](const publish::PublishError& e) {
            EXPECT_NE(std::string(e.what()).find("wrong password"), std::string::npos) << e.what();
        },
        "a wrong password opened the key");
}

// Should a test's run open one of `fifos` and wait for a writer, this opens the writing end
// after a generous while, so that the run goes on and the test can tell (fired) instead of
// hanging until the suite's time-out.
class FifoGuard {
  public:
    explicit FifoGuard(std::vector<fs::path> fifos)
        : thread_([this, fifos = std::move(fifos)](std::stop_token stop) {
              for (int i = 0; i < 600 && !stop.stop_requested(); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              while (!stop.stop_requested()) {
                  for (const fs::path& f : fifos) {
                      struct stat st;
                      if (::stat(f.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
                      const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
                      if (fd >= 0) {
                          fired_ = true;
                          ::close(fd);
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    bool fired() const { return fired_; }

  private:
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

// The update engine of a launcher with keys against a publication on the fault server.
struct SignedRun : ::testing::Test {
    testing::TestHttpServer server;
    TempDir root;
    fs::path client = root / "client";
    testing::EventLog log;
    testing::RecordedWaits waits;
    testing::Publication pub;

    void SetUp() override {
        fs::create_directories(client);
        testing::write_text(client / "player.cfg", "the player's own");
        pub.version = "7";
        pub.files = {{"dorvan.exe", "game", "a"}, {"data/a.txt", "published a", "a"}};
        set_serial(5);
        sign_with('a');
    }
    void set_serial(std::int64_t serial) {
        pub.extra_version_members["serial"] = serial;
        pub.extra_manifest_members["serial"] = serial;
    }
    void sign_with(char which) {
        const publish::SecretKey key = test_secret(which);
        pub.sign = [key](const std::string& name, const std::string& doc) {
            return publish::sign_document(doc, name, key);
        };
    }
    std::unique_ptr<Updater> updater(std::vector<minisign::PublicKey> keys = {test_key('a'),
                                                                              test_key('b')}) {
        return testing::make_updater(client, {server.base()}, log, waits,
                                     {.publish_keys = std::move(keys)});
    }
    // The run's LauncherError text; a failure of the test when the run succeeds.
    std::string refusal() {
        const auto before = testing::folder_contents(client);
        server.clear_requests();
        std::string text;
        testing::expect_error<LauncherError>([&] { updater()->run(); },
                                             [&](const LauncherError& e) { text = e.what(); },
                                             "the run succeeded");
        EXPECT_EQ(testing::folder_contents(client), before) << "the client folder changed";
        for (const auto& f : pub.files)
            EXPECT_TRUE(server.requests_for("/" + f.p).empty()) << f.p << " was downloaded";
        return text;
    }
};

TEST_F(SignedRun, ASignedPublicationInstallsAndEachKeyOfTheListIsAccepted) {
    pub.serve(server);
    EXPECT_EQ(updater()->run(), RunResult::ok);
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
    EXPECT_EQ(accepted_serial(client), 5);
    // Rotated: the next publication is signed by the second listed key.
    sign_with('b');
    set_serial(6);
    pub.files[1].content = "published a, second";
    pub.version = "8";
    pub.serve(server);
    EXPECT_EQ(updater()->run(), RunResult::ok);
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a, second");
    EXPECT_EQ(accepted_serial(client), 6);
    // Without version.json the plain manifest carries its own signature and serial.
    pub.with_version_json = false;
    pub.serve(server);
    EXPECT_EQ(updater()->run(), RunResult::ok);
}

TEST_F(SignedRun, AnythingButAValidSignatureByAListedKeyIsRefused) {
    const std::string no_sig = "업데이트 서명을 확인할 수 없습니다.\n(";
    struct Case {
        const char* name;
        std::function<void(SignedRun&)> setup;
        std::string expected;
    };
    const Case cases[] = {
        {"tampered version.json",
         [](SignedRun& t) {
             t.pub.serve(t.server);
             std::string v = R"({"format":1,"version":"7","serial":5})";
             t.server.put("/version.json", v);
         },
         no_sig + "version.json: 서명이 내용과 맞지 않습니다)"},
        {"tampered manifest.json without version.json",
         [](SignedRun& t) {
             t.pub.with_version_json = false;
             t.pub.serve(t.server);
             Json m = t.pub.manifest();
             m["files"][1]["h"] = testing::sha256("evil");
             t.server.put("/manifest.json", dump_compact(m));
         },
         no_sig + "manifest.json: 서명이 내용과 맞지 않습니다)"},
        {"signed by a key not in the list",
         [](SignedRun& t) {
             t.sign_with('c');
             t.pub.serve(t.server);
         },
         no_sig + "version.json: 모르는 키로 서명했습니다 (키 ID " +
             minisign::key_id_text(test_key('c').id) + "))"},
        {"signature stripped",
         [](SignedRun& t) {
             t.pub.serve(t.server);
             t.server.remove("/version.json.minisig");
         },
         no_sig + "version.json: 서명 파일 version.json.minisig 이 없습니다)"},
        {"version.json stripped, manifest.json unsigned",
         [](SignedRun& t) {
             t.pub.with_version_json = false;
             t.pub.serve(t.server);
             t.server.remove("/manifest.json.minisig");
         },
         no_sig + "manifest.json: 서명 파일 manifest.json.minisig 이 없습니다)"},
        {"the manifest's signature served for version.json",
         [](SignedRun& t) {
             t.pub.serve(t.server);
             const std::string plain = dump_compact(t.pub.manifest());
             t.server.put("/version.json", plain);
             t.server.put("/version.json.minisig",
                          publish::sign_document(plain, "manifest.json", test_secret('a')));
         },
         no_sig + "version.json: 다른 파일(manifest.json)의 서명입니다)"},
        {"an older signed manifest.json behind a compressed one made to fail",
         [](SignedRun& t) {
             t.set_serial(4);
             t.pub.serve(t.server);
             const std::string old_plain = dump_compact(t.pub.manifest());
             const std::string old_sig = t.pub.sign("manifest.json", old_plain);
             t.set_serial(5);
             t.pub.serve(t.server);
             t.server.put("/manifest.json.gz", "broken");
             t.server.put("/manifest.json", old_plain);
             t.server.put("/manifest.json.minisig", old_sig);
         },
         no_sig + "manifest.json의 게시 번호 4이(가) version.json의 5와(과) 다릅니다)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pub.with_version_json = true;
        sign_with('a');
        set_serial(5);
        c.setup(*this);
        EXPECT_EQ(refusal(), c.expected);
    }
}

TEST_F(SignedRun, AReplayedOlderPublicationIsRefused) {
    pub.serve(server);
    ASSERT_EQ(updater()->run(), RunResult::ok);
    set_serial(4);
    pub.version = "6";
    pub.files[1].content = "an older a";
    pub.serve(server);
    EXPECT_EQ(refusal(),
              "서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다.\n(게시 번호 4, 이미 "
              "받은 번호 5)");
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
    // The same publication again is no rollback.
    set_serial(5);
    pub.version = "7";
    pub.files[1].content = "published a";
    pub.serve(server);
    EXPECT_EQ(updater()->run(), RunResult::ok);
}

// One base caught half way through an upload, or serving an older publication, is a failure of
// that base: the next base serves the run.
TEST_F(SignedRun, ABaseWithAMismatchedOrOlderPublicationGivesWayToTheNext) {
    testing::TestHttpServer first;  // base 1; `server` is base 2
    auto two_bases = [&] {
        return testing::make_updater(client, {first.base(), server.base()}, log, waits,
                                     {.publish_keys = {test_key('a'), test_key('b')}});
    };
    // What base 1 shows: a publication of serial 4 (version "6"), with documents of serial 5
    // mixed in as an interrupted upload leaves them.
    struct Case {
        const char* what;
        std::function<void()> base1;
    };
    testing::Publication older = pub, newer = pub;
    older.version = "6";
    older.extra_version_members["serial"] = older.extra_manifest_members["serial"] = 4;
    older.files[1].content = "an older a";
    newer.version = "8";
    newer.extra_version_members["serial"] = newer.extra_manifest_members["serial"] = 6;
    newer.files[1].content = "a newer a";
    const std::string newer_version_sig = newer.sign("version.json", newer.version_text());
    const Case cases[] = {
        {"version.json's new signature before the new version.json",
         [&] {
             older.serve(first);
             first.put("/version.json.minisig", newer_version_sig);
         }},
        {"an older publication, consistent in itself", [&] { older.serve(first); }},
        {"no version.json, and manifest.json before its signature",
         [&] {
             testing::Publication plain = newer;
             plain.with_version_json = false;
             plain.serve(first);
             first.put("/manifest.json.minisig",
                       older.sign("manifest.json", dump_compact(older.manifest())));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client);
        fs::create_directories(client);
        pub.serve(server);
        ASSERT_EQ(updater()->run(), RunResult::ok);  // the floor is now 5
        newer.with_version_json = std::string(c.what).rfind("no version.json", 0) != 0;
        newer.serve(server);
        c.base1();
        waits.waits.clear();
        EXPECT_EQ(two_bases()->run(), RunResult::ok);
        EXPECT_EQ(testing::read_text(client / "data/a.txt"), "a newer a");
        EXPECT_EQ(accepted_serial(client), 6);
        EXPECT_TRUE(waits.get().empty());  // base 2 answered in the first pass
    }
    // When no base serves an acceptable publication, both passes are made and the last base's
    // failure is told.
    older.serve(first);
    older.serve(server);
    waits.waits.clear();
    testing::expect_error<LauncherError>(
        [&] { two_bases()->run(); },
        "서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다.\n(게시 번호 4, 이미 "
        "받은 번호 6)",
        "an older publication was taken");
    EXPECT_EQ(waits.get(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2),
                                                                   std::chrono::seconds(2)}));
}

// A signature named by its document's digest is looked up first: whatever stands beside the
// document (another publication's signature, mid-upload, or none), the run is served.
TEST_F(SignedRun, TheSignatureNamedByTheDocumentsDigestServesFirst) {
    pub.serve(server);
    const std::string version = pub.version_text(), manifest = dump_compact(pub.manifest());
    server.put("/" + signature_path(version), pub.sign("version.json", version));
    server.put("/" + signature_path(manifest), pub.sign("manifest.json", manifest));
    server.put("/version.json.minisig", pub.sign("manifest.json", manifest));
    server.remove("/manifest.json.minisig");
    EXPECT_EQ(updater()->run(), RunResult::ok);
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
    // A signature under the digest that is not the document's is refused like any other.
    fs::remove_all(client);
    fs::create_directories(client);
    server.put("/" + signature_path(version), pub.sign("manifest.json", manifest));
    EXPECT_EQ(refusal(),
              "업데이트 서명을 확인할 수 없습니다.\n(version.json: 서명이 내용과 맞지 않습니다)");
}

TEST_F(SignedRun, ASignatureBeyondItsLimitIsToldInAUnitThatShowsIt) {
    pub.serve(server);
    server.put("/version.json.minisig", std::string(70'000, 'x'));
    EXPECT_EQ(refusal(),
              "업데이트 서명을 확인할 수 없습니다.\n(version.json: version.json.minisig "
              "이 허용 크기 64 KiB 를 넘습니다)");
    const struct {
        std::size_t limit;
        const char* text;
    } cases[] = {{64 * 1024, "64 KiB"}, {1 << 20, "1 MiB"},    {256u << 20, "256 MiB"},
                 {1000, "1000 바이트"}, {1536, "1536 바이트"}, {3 << 19, "1536 KiB"}};
    for (const auto& c : cases)
        EXPECT_EQ(limit_text(c.limit), c.text);
}

// The rollback floor is the highest serial that any state of the client folder records: a
// damaged, odd or missing ".vesk_serial" never lowers it, and is replaced when next written.
TEST_F(SignedRun, TheRollbackFloorHoldsWhateverBecameOfTheSerialFile) {
    const fs::path serial_file = client / SERIAL_NAME;
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"a line end", [&] { testing::write_text(serial_file, "200\n"); }},
        {"a plus sign", [&] { testing::write_text(serial_file, "+200"); }},
        {"a blank first", [&] { testing::write_text(serial_file, " 200"); }},
        {"empty", [&] { testing::write_text(serial_file, ""); }},
        {"garbage", [&] { testing::write_text(serial_file, "two hundred"); }},
        {"10 GiB, sparse",
         [&] {
             testing::write_text(serial_file, "");
             fs::resize_file(serial_file, std::uintmax_t{10} << 30);
         }},
        {"deleted", [&] { fs::remove(serial_file); }},
        {"a folder",
         [&] {
             fs::remove(serial_file);
             testing::write_text(serial_file / "inside", "x");
         }},
        {"a FIFO",
         [&] {
             fs::remove(serial_file);
             ASSERT_EQ(::mkfifo(serial_file.c_str(), 0600), 0);
         }},
        {"a link to a FIFO",
         [&] {
             fs::remove(serial_file);
             ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
             fs::create_symlink(root / "fifo", serial_file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(client);
        fs::remove_all(root / "fifo");
        fs::create_directories(client);
        set_serial(200);
        pub.version = "7";
        pub.files[1].content = "published a";
        pub.serve(server);
        ASSERT_EQ(updater()->run(), RunResult::ok);
        ASSERT_EQ(accepted_serial(client), 200);
        c.damage();
        const FifoGuard guard({serial_file, root / "fifo"});
        // An older signed publication is refused: the local copy still says 200.
        set_serial(100);
        pub.version = "6";
        pub.files[1].content = "an older a";
        pub.serve(server);
        const auto entry_before = fs::symlink_status(serial_file).type();
        testing::expect_error<LauncherError>(
            [&] { updater()->run(); },
            "서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다.\n(게시 번호 "
            "100, 이미 받은 번호 200)",
            "an older publication was taken");
        EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
        EXPECT_EQ(fs::symlink_status(serial_file).type(), entry_before);  // not written
        // A newer one is taken, and the serial file is a plain file holding it again.
        set_serial(201);
        pub.version = "8";
        pub.files[1].content = "a newer a";
        pub.serve(server);
        EXPECT_EQ(updater()->run(), RunResult::ok);
        EXPECT_EQ(testing::read_text(client / "data/a.txt"), "a newer a");
        EXPECT_EQ(fs::symlink_status(serial_file).type(), fs::file_type::regular);
        EXPECT_EQ(testing::read_text(serial_file), "201");
        EXPECT_FALSE(fs::exists(client / ".vesk_serial.tmp"));
        EXPECT_FALSE(guard.fired()) << "the launcher waited on a FIFO";
    }
}

// Whatever stands at the names of the state files (a FIFO, a link to one, a folder) is damaged
// state: the run neither waits on it nor fails for good, and replaces it when it writes.
TEST_F(SignedRun, OddEntriesAtTheStateFilesNamesAreDamagedStateNotAHang) {
    for (const char* name : {".vesk_serial", ".vesk_update_index.json", ".vesk_manifest.json"}) {
        for (const char* kind : {"fifo", "link to a fifo", "folder"}) {
            SCOPED_TRACE(std::string(name) + ", " + kind);
            fs::remove_all(client);
            fs::remove_all(root / "fifo");
            fs::create_directories(client);
            const fs::path at = client / name;
            if (std::string(kind) == "fifo") {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            } else if (std::string(kind) == "folder") {
                testing::write_text(at / "inside/deeper", "x");
            } else {
                ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
                fs::create_symlink(root / "fifo", at);
            }
            const FifoGuard guard({at, root / "fifo"});
            pub.serve(server);
            EXPECT_EQ(updater()->run(), RunResult::ok);
            EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
            EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular);
            EXPECT_FALSE(fs::exists(client / (std::string(name) + ".tmp")));
            // And the next start takes the quick path from them.
            EXPECT_EQ(updater()->run(), RunResult::ok);
            EXPECT_EQ(log.statuses().back(), "최신 판입니다");
            EXPECT_FALSE(guard.fired()) << "the launcher waited on a FIFO";
        }
    }
}

TEST_F(SignedRun, ALauncherWithoutKeysTakesAnUnsignedPublicationAsBefore) {
    pub.sign = nullptr;
    pub.serve(server);
    EXPECT_EQ(updater({})->run(), RunResult::ok);
    EXPECT_EQ(testing::read_text(client / "data/a.txt"), "published a");
    EXPECT_FALSE(fs::exists(client / SERIAL_NAME));
    for (const auto& r : server.requests())
        EXPECT_FALSE(r.path.ends_with(".minisig")) << r.path;
}

// End to end: vesk-publish signs, nginx serves, the launcher built with keys installs; the same
// publication unsigned is refused by it.
TEST(SignedPublication, PublishedSignedServedByNginxInstalledByALauncherWithKeys) {
    TempDir root;
    const fs::path source = root / "source", out = root / "out", client = root / "client";
    testing::write_text(source / "dorvan.exe", "game");
    testing::write_text(source / "데이터/한글 파일.txt", "한글");
    const auto published = testing::run_process(
        {VESK_PUBLISH_EXE, "--client", source.string(), "--version", "\"1.0\"", "--out",
         out.string(), "--sign", (kData / "publish_a.key").string(), "--serial", "12"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    for (const char* doc : {"version.json", "manifest.json"}) {
        const auto checked = minisign_tool(
            {"-V", "-p", (kData / "publish_a.pub").string(), "-m", (out / doc).string()});
        EXPECT_EQ(checked.exit_code, 0) << doc << ": " << checked.err;
    }
    EXPECT_EQ(parse_document(testing::read_text(out / "version.json")).value()["serial"], 12);

    testing::Nginx nginx(out);
    const auto install =
        testing::run_process({VESK_LAUNCHER_SIGNED_EXE, "--headless", "--no-launch", "--client-dir",
                              client.string(), "--base", nginx.base()});
    EXPECT_EQ(install.exit_code, 0) << install.out;
    EXPECT_EQ(testing::read_text(client / "데이터/한글 파일.txt"), "한글");

    // Each signature lies beside its document and under the document's digest, which the
    // upload puts on the servers first.
    for (const char* doc : {"version.json", "manifest.json"}) {
        const std::string text = testing::read_text(out / doc);
        EXPECT_EQ(testing::read_text(out / signature_path(text)),
                  testing::read_text(out / (std::string(doc) + ".minisig")))
            << doc;
    }
    // Caught between an upload's signature and its document: the signature beside version.json
    // belongs to another publication, the one named by the digest is the right one.
    testing::write_text(out / "version.json.minisig",
                        testing::read_text(out / "manifest.json.minisig"));
    fs::remove_all(client);
    const auto mid_upload =
        testing::run_process({VESK_LAUNCHER_SIGNED_EXE, "--headless", "--no-launch", "--client-dir",
                              client.string(), "--base", nginx.base()});
    EXPECT_EQ(mid_upload.exit_code, 0) << mid_upload.out;
    EXPECT_EQ(testing::read_text(client / "데이터/한글 파일.txt"), "한글");

    fs::remove(out / "version.json.minisig");
    fs::remove_all(out / SIGNATURES_FOLDER);
    fs::remove_all(client);
    const auto refused =
        testing::run_process({VESK_LAUNCHER_SIGNED_EXE, "--headless", "--no-launch", "--client-dir",
                              client.string(), "--base", nginx.base()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.out.find("오류 업데이트 서명을 확인할 수 없습니다."), std::string::npos)
        << refused.out;
    EXPECT_FALSE(fs::exists(client / "dorvan.exe"));
}

}  // namespace
}  // namespace vesk
