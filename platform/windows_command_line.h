// Joins an argument list into one Windows command line, the way Windows programs read it back
// (CommandLineToArgvW and the C runtime). Plain string code, so it is tested on every system;
// the Windows process layer is its caller.
#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

std::string join_windows_command_line(const std::vector<std::string>& args);

}  // namespace vesk::platform
