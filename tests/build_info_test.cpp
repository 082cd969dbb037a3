// The build-info file that the build writes beside every launcher it links: the settings file
// it was built with (path and SHA-256), its update bases and publication keys, for the release
// step to check. Never the launch key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/sha256.h"
#include "tests/support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(BuildInfo, BesideEveryLauncherNamingItsSettingsButNeverTheKey) {
    const fs::path data = fs::path(VESK_SOURCE_DIR) / "tests/data";
    struct Case {
        const char* launcher;
        std::optional<fs::path> settings;  // absent: built without private settings
        bool packaged;
    };
    const std::vector<Case> cases{
        {VESK_LAUNCHER_EXE, fs::path(VESK_TEST_SETTINGS_FILE), true},
        {VESK_LAUNCHER_DEV_EXE, fs::path(VESK_TEST_SETTINGS_FILE), false},
        {VESK_LAUNCHER_NOSETTINGS_EXE, std::nullopt, true},
        {VESK_LAUNCHER_SIGNED_EXE, data / "vesk_launcher_private_signed.json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launcher);
        const fs::path info_file = std::string(c.launcher) + ".buildinfo.json";
        ASSERT_TRUE(fs::exists(info_file));
        const std::string text = testing::read_text(info_file);
        const json info = json::parse(text);
        EXPECT_EQ(info["format"], 1);
        EXPECT_EQ(info["packaged"], c.packaged);
        if (!c.settings) {
            EXPECT_TRUE(info["settings"].is_null());
            EXPECT_EQ(info["update_bases"], json::array());
            EXPECT_EQ(info["publish_keys"], json::array());
            continue;
        }
        const std::string bytes = testing::read_text(*c.settings);
        const json settings = json::parse(bytes);
        EXPECT_EQ(info["settings"]["file"], fs::absolute(*c.settings).string());
        EXPECT_EQ(info["settings"]["sha256"], platform::sha256_hex(bytes));
        EXPECT_EQ(info["update_bases"], settings["UPDATE_BASES"]);
        EXPECT_EQ(info["publish_keys"], settings.value("PUBLISH_KEYS", json::array()));

        const std::string key = settings["LAUNCH_KEY"];
        ASSERT_EQ(key.size(), 32u);
        // Neither the key nor its first 16 bytes (what the token uses), in any letter case.
        EXPECT_EQ(lower(text).find(lower(key.substr(0, 16))), std::string::npos);
        EXPECT_EQ(text.find("LAUNCH_KEY"), std::string::npos);
    }
}

}  // namespace
}  // namespace vesk
