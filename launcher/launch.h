// The launch sequence that both front ends run, and the starting of the game client.
#pragma once

#include <filesystem>
#include <string_view>

#include "launcher/identity.h"
#include "launcher/options.h"
#include "launcher/progress.h"

namespace vesk {

inline constexpr const char* GAME_EXE = "dorvan.exe";
inline constexpr const char* UNPUBLISHED_MARK = ".vesk_unpublished";
inline constexpr const char* MASTER_MARK = ".vesk_master";
inline constexpr const char* LAUNCH_PREFIX = "vesklaunch:";

enum class WorkResult { restarted, ok, launched };

constexpr std::string_view to_string(WorkResult r) {
    switch (r) {
        case WorkResult::restarted:
            return "restarted";
        case WorkResult::ok:
            return "ok";
        case WorkResult::launched:
            return "launched";
    }
    return "?";
}

// Checks the settings, starts the leftover removal, updates unless told not to, and starts the
// game client unless --no-launch. Throws LauncherError or an ordinary failure.
WorkResult work(const Options& args, const Post& post);

// Starts GAME_EXE in `client_dir` with a fresh launch token; does not wait for it.
void launch_game(const std::filesystem::path& client_dir);

}  // namespace vesk
