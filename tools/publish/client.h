// Reading the client folder: the files that go into the publication, in the manifest's order,
// with the launcher's own files left out and every file that cannot be published named.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/publish/item.h"

namespace vesk::publish {

// The client folder's files, sorted by relative path. Launcher state files, pieces and the
// launcher executable (`launcher_name`) are counted in `left_out`; every problem goes into
// `problems`, so that one run names them all.
std::vector<Item> list_client(const std::filesystem::path& client, const std::string& launcher_name,
                              std::size_t& left_out, std::vector<std::string>& problems);

// Gives mode "n" to the items that match one of `patterns` (fnmatch, no flags) and "a" to the
// others; the patterns that matched no item.
std::vector<std::string> assign_modes(std::vector<Item>& items,
                                      const std::vector<std::string>& patterns);

}  // namespace vesk::publish
