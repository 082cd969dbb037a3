// The Windows build's programs under Wine, driven from the Linux tests (built when the Linux
// build is configured with VESK_WINDOWS_BUILD): where they are, and how paths look to them.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::testing {

inline const std::filesystem::path kWindowsBuild = VESK_WINDOWS_BUILD_DIR;
inline const std::filesystem::path kLauncherExe = kWindowsBuild / "launcher" / "VeskLauncher.exe";
inline const std::filesystem::path kGameExe = kWindowsBuild / "tests" / "fake_dorvan.exe";
inline const std::filesystem::path kWinePrefix = kWindowsBuild / "wineprefix";

// A Linux path as the Windows program sees it (Wine's Z: drive is the root).
inline std::string win_path(const std::filesystem::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

}  // namespace vesk::testing
