// Names and URLs of resumable downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr const char* PART = ".veskdl";
inline constexpr std::size_t DOWNLOAD_CHUNK = 1024 * 1024;
// From this many bytes to fetch, a download hashes on a thread of its own.
inline constexpr std::int64_t BACKGROUND_HASH_BYTES = 16 * 1024 * 1024;

// The piece of destination `dst` for content `sha`: dst + "." + first 12 digits + PART.
std::filesystem::path part_path(const std::filesystem::path& dst, std::string_view sha);

// `rel` percent-encoded for a URL path: letters, digits, "-._~/" stay; every other UTF-8 byte
// becomes "%XX" with uppercase hexadecimal digits.
std::string encode_url_path(std::string_view rel);

}  // namespace vesk
