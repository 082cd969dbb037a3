// The launcher executable that goes with a publication: its path under the base, its name in
// the client folder, and the build that every player may be given.
#pragma once

#include <optional>
#include <string>

#include "tools/publish/options.h"

namespace vesk::publish {

// Beside every launcher that the build links: the settings it was built with (path and
// SHA-256, never the launch key), its update bases and publication keys.
inline constexpr const char* BUILD_INFO_SUFFIX = ".buildinfo.json";

struct LauncherPlan {
    std::optional<std::string> path;  // under the base; absent without --launcher
    std::string name;                 // its file name in the client folder
    // What its build-info says, in one line; empty without one.
    std::string build;
};

// Where the launcher of `options` goes and what it is called, once its executable, its path
// and its build have passed: built as packaged, with the settings the operator names, and able
// to accept this very publication once it has replaced itself. PublishError for the first
// that fails.
LauncherPlan plan_launcher(const Options& options);

}  // namespace vesk::publish
