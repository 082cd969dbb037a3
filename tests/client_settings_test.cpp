// The player's settings for a client folder: written atomically, read back, and a damaged file
// taken for the defaults (the next save replaces it).
#include <gtest/gtest.h>

#include <filesystem>

#include "launch/client_settings.h"
#include "tests/support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(ClientSettings, WrittenAndReadBack) {
    TempDir d;
    EXPECT_EQ(read_client_settings(d.path()).max_rate, 0) << "no file: no limit";
    write_client_settings(d.path(), {.max_rate = 2'000'000});
    // Pins the exact bytes on disk, including the final newline.
    EXPECT_EQ(read_text(d / SETTINGS_NAME), "{\"max_rate\":2000000}\n");
    EXPECT_EQ(read_client_settings(d.path()).max_rate, 2'000'000);
    // Saving 0 over an earlier limit must remove the limit, not leave the old value in force.
    write_client_settings(d.path(), {.max_rate = 0});
    EXPECT_EQ(read_client_settings(d.path()).max_rate, 0);
    // The temporary file of the atomic write must be gone after a save.
    EXPECT_FALSE(fs::exists(d / ".vesk_settings.json.tmp"));
}

TEST(ClientSettings, ADamagedFileGivesTheDefaultsAndIsReplacedByTheNextSave) {
    // In order: empty, cut short, not an object, then a rate that is a string, negative, a
    // fraction or 2^64 - 1, which is beyond a signed 64-bit integer; last, valid JSON behind a
    // UTF-8 byte order mark.
    const char* damaged[] = {
        "",
        "{\"max_rate\":",
        "[1]",
        "{\"max_rate\":\"5M\"}",
        "{\"max_rate\":-5}",
        "{\"max_rate\":1.5}",
        "{\"max_rate\":18446744073709551615}",
        "\xEF\xBB\xBF{\"max_rate\":5}",
    };
    for (const char* text : damaged) {
        // A new folder for each text, so no earlier save can hide a failure.
        TempDir d;
        write_text(d / SETTINGS_NAME, text);
        EXPECT_EQ(read_client_settings(d.path()).max_rate, 0) << text;
        write_client_settings(d.path(), {.max_rate = 5});
        EXPECT_EQ(read_client_settings(d.path()).max_rate, 5) << text;
    }
}

TEST(ClientSettings, OtherMembersAndAFolderInItsPlace) {
    TempDir d;
    // A member the reader does not know must not make it discard the rate beside it.
    write_text(d / SETTINGS_NAME, "{\"later\":true,\"max_rate\":700000}");
    EXPECT_EQ(read_client_settings(d.path()).max_rate, 700'000);
    fs::remove(d / SETTINGS_NAME);
    // An empty folder under the file's name reads as the defaults, and the next save must still
    // succeed and be readable.
    fs::create_directory(d / SETTINGS_NAME);
    EXPECT_EQ(read_client_settings(d.path()).max_rate, 0);
    write_client_settings(d.path(), {.max_rate = 1'000});
    EXPECT_EQ(read_client_settings(d.path()).max_rate, 1'000);
}

}  // namespace
}  // namespace vesk
