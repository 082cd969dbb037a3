// The running launcher as the engine needs to know it: the launch sequence builds it once and
// hands it in, so that the engine never asks the program who it is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vesk {

// The game client, at the top of the client folder.
inline constexpr const char* GAME_EXE = "dorvan.exe";

struct RunningProgram {
    // The packaged launcher executable (not a development build): only it replaces itself.
    bool packaged = false;
    // Its absolute path.
    std::filesystem::path executable;
    // Its own command-line arguments (without the program's name), for a successor.
    std::vector<std::string> arguments;
    // The environment for a successor launcher.
    platform::Environment environment;
};

// The launcher's file name when it lies in client folder `d` (its ".new" and ".old" lie there
// too), else empty.
std::string launcher_name_in(const std::filesystem::path& d, const RunningProgram& program);

}  // namespace vesk
