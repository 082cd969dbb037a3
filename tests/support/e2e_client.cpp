/*
 * Plays a game client's life end to end: a source folder is published, served over HTTP and
 * installed by the launcher into a client folder, then updated or repaired. Each scenario judges
 * the launcher by its exit code, its printed lines, the files on disk and the server's access log.
 * SetUp must run first, since the scenarios change and damage the files it writes.
 */
#include "tests/support/e2e_client.h"

#include "tests/support/update_fixture.h"

namespace vesk::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sources cover a large nested file, a non-ASCII path with a space and an empty file.
void E2eClientTest::SetUp() {
    fs::create_directories(client);
    fs::create_directories(src);
    write_text(src / "data/nested/deep/a.bin", pattern_bytes(3'000'000, 1));
    write_text(src / "데이터/한글 파일.txt", "안녕하세요");
    write_text(src / "empty.dat", "");
}

// The counter gives each call its own folder, "publication 1", then "publication 2". A failed run
// is only recorded, so the path comes back even then.
fs::path E2eClientTest::publish(const std::string& version, std::vector<std::string> extra) {
    const fs::path out = root / ("publication " + std::to_string(++publications));
    std::vector<std::string> argv{VESK_PUBLISH_EXE, "--client", src.string(), "--version",
                                  version,          "--out",    out.string()};
    argv.insert(argv.end(), publish_options.begin(), publish_options.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return out;
}

// Walks the source only, so extra files in the client, such as settings.ini, don't fail it.
void E2eClientTest::expect_client_matches_source() {
    // Compared, not printed: the files are megabytes and programs.
    for (const auto& [rel, content] : folder_contents(src))
        EXPECT_TRUE(read_text(client / rel) == content) << rel;
}

// Cuts the query: "/version.json?t=5" becomes "/version.json". Without a '?', find gives npos and
// the whole target stays.
std::vector<std::string> E2eClientTest::targets(const std::vector<AccessLogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(l.target.substr(0, l.target.find('?')));
    return out;
}

void E2eClientTest::install_quick_path_and_partial_update(const UpdateChecks& checks) {
    // Not in the source, so the install must leave it alone.
    write_text(client / "settings.ini", "the player's own settings");
    const auto files = folder_contents(src);
    {
        // The inner scope ends this server before 1.1 gets its own, whose log is then counted from
        // zero.
        Nginx web(publish("1.0"));
        const ProcessResult r = run_launcher(web.base(), {});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        for (const auto& [rel, content] : files)
            EXPECT_NE(r.out.find("  받음 " + rel + "\n"), std::string::npos) << rel;
        EXPECT_NE(r.out.find("status 업데이트 완료 (" + std::to_string(files.size()) +
                             "개)\nstatus 게임을 시작합니다\n결과 launched "),
                  std::string::npos)
            << r.out;
        expect_client_matches_source();
        EXPECT_EQ(read_text(client / "settings.ini"), "the player's own settings");
        // Fatal, because the record is parsed next.
        ASSERT_TRUE(wait_for_file(record, 30s)) << "the game client was not started";
        const auto game = nlohmann::json::parse(read_text(record));
        if (checks.after_the_install) checks.after_the_install(r, game);

        // The next start: nothing changed, exactly one small request.
        const std::size_t before = web.wait_for_requests(2 + files.size()).size();
        const ProcessResult again = run_launcher(web.base(), {"--no-launch"});
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        // Compares only what precedes the result line.
        EXPECT_EQ(again.out.substr(0, again.out.find("결과")),
                  "status 파일 확인 중…\n  0.0MB / 0.0MB\nstatus 최신 판입니다\n");
        const auto lines = web.wait_for_requests(before + 1);
        // An exact count, so one extra request fails; it also guards the back() below.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().target.substr(0, 16), "/version.json?t=");
    }
    // A new version with one changed file: only that file travels.
    write_text(src / "data/nested/deep/a.bin", pattern_bytes(3'000'000, 2));
    // Runs before publishing, so the hook can still alter the source.
    if (checks.before_the_update) checks.before_the_update();
    Nginx web(publish("1.1"));
    const ProcessResult r = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // One joined string: the changed file must be the last one reported, with a count of 1.
    EXPECT_NE(r.out.find("  받음 data/nested/deep/a.bin\nstatus 업데이트 완료 (1개)\n결과 ok "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(targets(web.wait_for_requests(3)),
              (std::vector<std::string>{"/version.json", "/manifest.json.gz",
                                        "/data/nested/deep/a.bin"}));
    if (checks.after_the_update) checks.after_the_update();
}

void E2eClientTest::repair_finds_a_file_damaged_in_place() {
    Nginx web(publish("1.0"));
    const ProcessResult install = run_launcher(web.base(), {"--no-launch"});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    // Version, manifest and every file with content (an empty one is made, not fetched).
    std::size_t fetched = 0;
    for (const auto& [rel, bytes] : folder_contents(src))
        fetched += bytes.empty() ? 0 : 1;
    const std::size_t installed = web.wait_for_requests(2 + fetched).size();

    const fs::path damaged = client / "data/nested/deep/a.bin";
    const auto time = fs::last_write_time(damaged);
    std::string content = read_text(damaged);
    // XOR with a nonzero value always changes the byte, and the length stays the same.
    content[1'234'567] ^= 0x55;
    write_text(damaged, content);
    // Must follow the write, which sets a new time; now size and time both match the undamaged
    // file.
    fs::last_write_time(damaged, time);

    const ProcessResult ordinary = run_launcher(web.base(), {"--no-launch"});
    EXPECT_EQ(ordinary.exit_code, 0) << ordinary.out << ordinary.err;
    EXPECT_EQ(ordinary.out.substr(0, ordinary.out.find("결과")),
              "status 파일 확인 중…\n  0.0MB / 0.0MB\nstatus 최신 판입니다\n");
    EXPECT_EQ(web.wait_for_requests(installed + 1).size(), installed + 1);
    // The damage must still be there, or the repair below would prove nothing.
    EXPECT_EQ(read_text(damaged), content) << "an ordinary start read the file";

    const ProcessResult repair = run_launcher(web.base(), {"--no-launch", "--repair"});
    EXPECT_EQ(repair.exit_code, 0) << repair.out << repair.err;
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(repair.out.rfind("status 파일 검사 중…\n", 0), 0u) << repair.out;
    EXPECT_NE(repair.out.find("status 검사 완료: 다시 받을 파일 1개\n"), std::string::npos)
        << repair.out;
    EXPECT_NE(
        repair.out.find("  받음 data/nested/deep/a.bin\nstatus 업데이트 완료 (1개)\n결과 ok "),
        std::string::npos)
        << repair.out;
    // One request from the ordinary start and three from the repair. With 4 at install, index 4 is
    // the ordinary start and 5 to 7 are compared.
    const auto lines = web.wait_for_requests(installed + 4);
    EXPECT_EQ(targets({lines.begin() + static_cast<std::ptrdiff_t>(installed + 1), lines.end()}),
              (std::vector<std::string>{"/version.json", "/manifest.json.gz",
                                        "/data/nested/deep/a.bin"}));
    expect_client_matches_source();
}

}  // namespace vesk::testing
