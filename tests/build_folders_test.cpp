// The demo, the tests, the benchmarks and the fuzzing build with the test settings in folders of
// their own, and leave alone a folder configured with other settings: a launcher that carries the
// test key never lands where the operators take theirs from.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "tests/support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const fs::path kSource = VESK_SOURCE_DIR;

struct ScriptBuildFolders : ::testing::Test {
    TempDir tree{"vesk scripts "};
    const std::string real_settings = "/secure/place/vesk_launcher_private.json";

    void SetUp() override {
        // The scripts as they are, in a tree of their own with a setup.sh that installs
        // nothing and no sources: a script that went past its check would fail at once.
        fs::create_directories(tree / "tools");
        for (const char* script :
             {"demo.sh", "run-tests.sh", "run-benchmarks.sh", "run-fuzz.sh", "build-folders.sh"})
            fs::copy_file(kSource / "tools" / script, tree / "tools" / script);
        write_text(tree / "setup.sh", "#!/bin/sh\nexit 0\n");
        fs::permissions(tree / "setup.sh", fs::perms::owner_all);
        // The operators' own folder, configured with their settings.
        write_cache("build", real_settings);
    }

    std::string test_settings() const {
        return (tree / "tests/data/vesk_launcher_private.json").string();
    }

    void write_cache(const std::string& folder, const std::string& settings) {
        write_text(tree / folder / "CMakeCache.txt",
                   "# This is the CMakeCache file.\nCMAKE_HOME_DIRECTORY:INTERNAL=" +
                       tree.path().string() + "\nVESK_PRIVATE_SETTINGS:FILEPATH=" + settings +
                       "\n");
    }

    std::set<std::string> entries(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    }

    ProcessResult bash(const std::vector<std::string>& command) {
        std::vector<std::string> argv{"/bin/bash"};
        argv.insert(argv.end(), command.begin(), command.end());
        testing::ProcessOptions options;
        options.cwd = tree.path();
        options.timeout = std::chrono::seconds(60);
        return testing::run_process(argv, options);
    }
};

TEST_F(ScriptBuildFolders, AFolderConfiguredWithOtherSettingsIsLeftAlone) {
    struct Case {
        std::vector<std::string> command;
        std::string folder;  // configured with the real settings
    };
    const std::vector<Case> cases{
        {{"tools/run-tests.sh"}, "build-tests"},
        {{"tools/run-tests.sh", "normal"}, "build-tests"},
        {{"tools/run-tests.sh", "address"}, "build-asan"},
        {{"tools/run-tests.sh", "thread"}, "build-tsan"},
        {{"tools/run-tests.sh", "windows"}, "build-tests"},
        {{"tools/run-tests.sh", "windows"}, "build-tests-windows"},
        // Refused before the first kind builds anything.
        {{"tools/run-tests.sh", "normal", "windows"}, "build-tests-windows"},
        {{"tools/demo.sh"}, "build-tests"},
        {{"tools/demo.sh", "--windows"}, "build-tests-windows"},
        {{"tools/run-benchmarks.sh", "hash"}, "build-bench"},
        {{"tools/run-fuzz.sh", "1"}, "build-fuzz"},
    };
    const std::string operators_cache = read_text(tree / "build/CMakeCache.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + (c.command.size() > 1 ? " " + c.command[1] : "") + ", " +
                     c.folder);
        for (const std::string& name : entries(tree.path()))
            if (name.starts_with("build-")) fs::remove_all(tree / name);
        write_cache(c.folder, real_settings);
        const std::string cache = read_text(tree / c.folder / "CMakeCache.txt");

        const ProcessResult r = bash(c.command);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.folder + "/ was configured with the private settings '" +
                             real_settings + "'"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("it is left as it is"), std::string::npos) << r.err;
        EXPECT_EQ(read_text(tree / c.folder / "CMakeCache.txt"), cache);
        EXPECT_EQ(entries(tree / c.folder), std::set<std::string>{"CMakeCache.txt"});
        EXPECT_EQ(read_text(tree / "build/CMakeCache.txt"), operators_cache);
        std::set<std::string> builds;
        for (const std::string& name : entries(tree.path()))
            if (name.starts_with("build")) builds.insert(name);
        EXPECT_EQ(builds, (std::set<std::string>{"build", c.folder}))
            << "no other build folder was made";
    }
}

// The check itself: a new folder, or one configured with the test settings, is the scripts'
// to (re)configure; any other is not.
TEST_F(ScriptBuildFolders, OnlyNewFoldersOrFoldersWithTheTestSettingsAreTheScripts) {
    struct Case {
        std::optional<std::string> settings;  // absent: no CMakeCache.txt
        int status;
    };
    const std::vector<Case> cases{
        {std::nullopt, 0},
        {test_settings(), 0},
        {real_settings, 1},
        {"", 1},  // configured without private settings: not made by the scripts either
        {test_settings() + ".old", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.value_or("(no folder)"));
        fs::remove_all(tree / "build-tests");
        if (c.settings) write_cache("build-tests", *c.settings);
        const ProcessResult r =
            bash({"-c", ". tools/build-folders.sh && check_test_build build-tests"});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    }
}

}  // namespace
}  // namespace vesk
