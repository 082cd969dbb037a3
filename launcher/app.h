// Start-up: the entry point's logic and the two path rules that other parts use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

// Parses `args` (those after the program's name), settles the client folder and runs one
// front end; returns the process's exit status.
int main(const std::vector<std::string>& args);

// The default client folder: the launcher executable's folder, or in a development run the
// folder of the program's own source.
std::filesystem::path base_dir();

// The absolute path of the launcher data file `name` (existence not checked).
std::filesystem::path resource(const std::string& name);

// `dir` made absolute against the working directory, with "." and ".." resolved.
std::filesystem::path absolute_folder(const std::filesystem::path& dir);

}  // namespace vesk
