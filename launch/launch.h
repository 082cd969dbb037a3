// The launch sequence that both front ends run, and the starting of the game client.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "launch/identity.h"
#include "launch/options.h"
#include "platform/platform.h"
#include "update/progress.h"
#include "update/uninstall.h"
#include "update/updater.h"

namespace vesk {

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
// game client unless --no-launch. Throws LauncherError or an ordinary failure. Writes the
// support log (support_log_path) as it goes, the failure's text included.
WorkResult work(const Options& args, const Post& post);

// --uninstall: takes back from the client folder what the launcher put there (uninstall_client,
// with the launcher's own name when it lies there), holding the folder's lock. LauncherError
// when another launcher holds it: no wait, an uninstaller says so at once. A missing folder has
// nothing to take back.
UninstallResult uninstall(const Options& args);

// How long a launcher waits for another one that updates the same client folder (long enough
// for a successor to take over from the launcher that replaced itself), and how often it looks.
inline constexpr std::chrono::seconds FOLDER_LOCK_WAIT{10};
inline constexpr std::chrono::milliseconds FOLDER_LOCK_POLL{250};

// The client folder's lock (the folder is made when missing); LauncherError "이 폴더에서
// 런처가 이미 실행 중입니다." when another process holds it for FOLDER_LOCK_WAIT.
std::unique_ptr<platform::FolderLock> lock_client_folder(const std::filesystem::path& client_dir,
                                                         const Sleeper& sleep = real_sleep);

// Starts GAME_EXE in `client_dir` with a fresh launch token; does not wait for it. The start
// goes to `note` without the token.
void launch_game(const std::filesystem::path& client_dir, const Note& note = {});

// Where this process's support log is (SUPPORT_LOG_NAME in the client folder, or the fallback
// folder when that cannot be written); empty before the first run, or when no log could be
// written. Every run of `work` writes it.
std::filesystem::path support_log_path();

}  // namespace vesk
