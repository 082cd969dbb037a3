// Replacing the launcher's own executable with the published one, and the removal of the
// executable that an earlier replacement left behind.
#pragma once

#include <filesystem>
#include <functional>

#include "update/download.h"
#include "update/json.h"
#include "update/progress.h"
#include "update/running_program.h"
#include "update/updater_options.h"

namespace vesk {

// What a self-replacement takes from its run.
struct SelfUpdate {
    const RunningProgram& program;
    const std::filesystem::path& client_dir;  // the successor's working folder
    Downloader& downloader;
    const Post& post;
    // The renames (tests stand in for them); empty: platform::replace_file.
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& replace;
    // The waits while another program holds one of the renamed files.
    const Sleeper& sleep;
    // The support log's lines for each step; empty: none.
    const Note& note;
};

// When `run.program` is the packaged launcher and `doc`'s launcher record names another
// executable: downloads it beside the running one (E + ".new"), puts it in place (the running
// one becomes E + ".old") and starts it with the launcher's arguments and "--self-updated";
// true then. A record without p, s or h fails before anything is written or posted; a folder
// that cannot be written fails (LauncherError) before anything is fetched. Each rename is tried
// again while another program holds a file, then fails with LauncherError naming it.
bool self_update(const Json& doc, const SelfUpdate& run);

// When `program` is the packaged launcher and its executable + ".old" exists, starts its removal
// on a thread of its own and returns at once. Never fails.
void cleanup_leftovers(const RunningProgram& program);

// Tries up to 120 times, 0.5 seconds apart, to delete `path`; gives up silently.
void _remove_when_free(const std::filesystem::path& path,
                       const std::function<void(const std::filesystem::path&)>& remove,
                       const Sleeper& sleep = real_sleep);
void _remove_when_free(const std::filesystem::path& path);

}  // namespace vesk
