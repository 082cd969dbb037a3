// The two path rules that the front ends and the start-up share.
#pragma once

#include <filesystem>
#include <string>

namespace vesk {

// The default client folder: the launcher executable's folder, or in a development run the
// folder of the program's own source.
std::filesystem::path base_dir();

// The absolute path of the launcher data file `name` (existence not checked).
std::filesystem::path resource(const std::string& name);

// `dir` made absolute against the working directory, with "." and ".." resolved.
std::filesystem::path absolute_folder(const std::filesystem::path& dir);

}  // namespace vesk
