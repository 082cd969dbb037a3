// One file that goes into a publication: a client file or the launcher executable, with what
// its record says once it has been copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "update/json.h"

namespace vesk::publish {

struct Item {
    Item(std::string rel_, std::filesystem::path src_)
        : rel(std::move(rel_)), src(std::move(src_)) {}
    std::string rel;  // as the manifest writes it
    std::filesystem::path src;
    const char* mode = nullptr;  // "a" or "n"; nullptr for the launcher
    std::int64_t size = 0;
    std::string hash;
    Json map;  // the record's "map" member, when the file has a block map
    Json z;    // the record's "z" member, when the file has a compressed object
};

}  // namespace vesk::publish
