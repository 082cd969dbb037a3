// Unpacking the compressed manifest.
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

// The bytes of a gzip file (one or more members); FormatError when they are not one, or when
// they unpack to more than `limit` bytes (inflation stops there).
std::string gunzip(const std::string& bytes, std::size_t limit);

}  // namespace vesk
