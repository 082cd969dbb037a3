// Removal of the launcher executable that an earlier self-replacement left behind.
#pragma once

#include <filesystem>
#include <functional>

#include "update/updater.h"

namespace vesk {

// When `program` is the packaged launcher and its executable + ".old" exists, starts its removal
// on a thread of its own and returns at once. Never fails.
void cleanup_leftovers(const RunningProgram& program);

// Tries up to 120 times, 0.5 seconds apart, to delete `path`; gives up silently.
void _remove_when_free(const std::filesystem::path& path,
                       const std::function<void(const std::filesystem::path&)>& remove,
                       const Sleeper& sleep = real_sleep);
void _remove_when_free(const std::filesystem::path& path);

}  // namespace vesk
