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

}  // namespace vesk
