// Where a publication may be written: the client folder there, the output folder outside it
// and holding nothing yet.
#pragma once

#include <filesystem>

namespace vesk::publish {

// The client and output folders: the client folder there, the output folder outside it.
void check_folders(const std::filesystem::path& client, const std::filesystem::path& out);

// The output folder: new, or an empty folder.
void check_out_empty(const std::filesystem::path& out);

}  // namespace vesk::publish
