// Who is running: the packaged launcher executable, or a development build run from the source
// tree. Decided once, when the program is linked (identity_packaged / identity_development);
// base_dir, resource and the launch sequence ask here, and hand the engine running_program().
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/running_program.h"

namespace vesk {

bool running_packaged();

// The running launcher executable's absolute path.
std::filesystem::path launcher_executable();

// The folder of the program's own source, which stands in for the launcher's folder in a
// development run.
std::filesystem::path source_folder();

// The launcher's own command-line arguments (without the program's name), kept by main for a
// successor after a self-replacement.
const std::vector<std::string>& launcher_arguments();
void set_launcher_arguments(std::vector<std::string> args);

// The environment for every child the launcher starts (the game client, a successor launcher).
// This build's packaging keeps no runtime variables of its own, so it is a copy of the
// launcher's own environment.
platform::Environment independent_env();

// All of the above that the update engine needs, as it stands now.
RunningProgram running_program();

namespace identity_testing {
// Pretend that the running executable is `exe` (empty: the real one again).
void set_executable(const std::filesystem::path& exe);
}  // namespace identity_testing

}  // namespace vesk
