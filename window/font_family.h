// Which installed font family the window's texts use.
#pragma once

#include <string>
#include <vector>

namespace vesk {

inline constexpr const char* WINDOW_FONT = "Malgun Gothic";

// WINDOW_FONT when it is installed, else the first installed family of a list of common Korean
// families (NanumGothic from fonts-nanum among them), so that Hangul never falls to a Latin-only
// default. When none is installed, WINDOW_FONT by name: the font system then substitutes per
// glyph. Names compare without regard to ASCII case.
std::string window_font_family(const std::vector<std::string>& installed);

// For families all known to cover Hangul (Windows names them by character set): the same
// choice, else the first of them, so that the window never falls to a family without Hangul;
// WINDOW_FONT by name when there are none.
std::string hangul_font_family(const std::vector<std::string>& hangul_families);

#ifdef _WIN32
// The installed scalable families that cover Hangul, from the system's font enumeration
// (vertical "@" faces left out), in the order the system gives them.
std::vector<std::string> installed_hangul_families();
#endif

}  // namespace vesk
