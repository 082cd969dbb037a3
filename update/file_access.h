// What the client folder allows an update: files written in it, and files replaced that another
// program may hold for a moment (a scanner, the search indexer, a backup tool) or for as long as
// it runs (the game itself).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "update/running_program.h"

namespace vesk {

// The file that shows whether a folder can be written: made and removed at once.
inline constexpr const char* WRITE_CHECK_NAME = ".vesk_write_check";

// LauncherError naming `folder` when the player's account cannot make and remove a file in it
// (a folder under Program Files, one that Controlled Folder Access protects, a read-only one).
// A missing folder is made first. Other failures (a full disk) reach the caller as they are.
void check_writable(const std::filesystem::path& folder);

// The player's message for the file `rel` that stays held, naming the programs that hold it
// where the system told them; `game` is the game client's executable in the client folder.
std::string held_message(std::string_view rel, const std::vector<platform::Holder>& holders,
                         const std::filesystem::path& game);

// Runs `operation` on `paths` (the first the file shown as `rel`) through
// platform::retry_while_held; when another program still holds them after the last wait,
// LauncherError with held_message. Every other failure reaches the caller as it is.
void while_held(const platform::Sleep& sleep, const std::vector<std::filesystem::path>& paths,
                std::string_view rel, const std::filesystem::path& game,
                const std::function<void()>& operation);

// A file that the run is about to replace or remove.
struct FileToReplace {
    std::filesystem::path path;
    std::string rel;
};

// Whether another program holds a file now (platform::held_now; tests stand in for it).
using HeldCheck = std::function<std::optional<std::error_code>(const std::filesystem::path&)>;

// Before the first file is replaced: while any of `files` is held, waits the growing waits of
// platform::held_waits() and looks again at those still held; when one still is after the last
// wait, LauncherError with held_message for it, and nothing has been touched. One open of each
// file that exists; nothing else is read. `waiting` is told the file once, before the first
// wait (the player sees why the update pauses).
void check_none_held(const std::vector<FileToReplace>& files, const std::filesystem::path& game,
                     const platform::Sleep& sleep, const HeldCheck& held = platform::held_now,
                     const std::function<void(const std::string& rel)>& waiting = {});

}  // namespace vesk
