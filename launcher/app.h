// Start-up: the entry point's logic, which chooses the front end.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// Parses `args` (those after the program's name), settles the client folder and runs one
// front end; returns the process's exit status.
int main(const std::vector<std::string>& args);

}  // namespace vesk
