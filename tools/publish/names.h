// The names a publication may hold: what the players' launcher (a Windows program, whatever
// system publishes) takes as a path, and the paths that would land on one another there.
#pragma once

#include <string>
#include <vector>

#include "tools/publish/item.h"

namespace vesk::publish {

// `text` is valid UTF-8, as every path and version in the documents must be.
bool valid_utf8(const std::string& text);

// Why the players' launcher would refuse the relative path `rel`; empty when it takes it.
std::string path_problem(const std::string& rel);

// Client files in the folders that belong to the publication (its block maps, its compressed
// files, its signatures), and `own` paths of the publication placed there; one problem each.
void check_reserved_folders(const std::vector<std::string>& own, const std::vector<Item>& items,
                            std::vector<std::string>& problems);

// Paths that Windows would see as one file: the same text after folding letter case, or a
// file where another path needs a folder. `own` paths are the publication's own files.
void check_collisions(const std::vector<std::string>& own, const std::vector<Item>& items,
                      std::vector<std::string>& problems);

}  // namespace vesk::publish
