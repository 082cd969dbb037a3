/*
 * Chooses a family by going through the preferences in order and looking each up among the
 * installed names, so the order of the installed list does not decide between preferred families.
 */
#include "window/font_family.h"

#include <algorithm>
#include <cctype>

namespace vesk {

namespace {

// Korean families in order of preference after WINDOW_FONT: the look nearest to it first.
constexpr const char* KOREAN_FAMILIES[] = {
    "맑은 고딕",  // WINDOW_FONT's own name on a Korean Windows
    "NanumGothic",
    "나눔고딕",
    "NanumBarunGothic",
    "Noto Sans CJK KR",
    "Noto Sans KR",
    "Source Han Sans K",
    "UnDotum",
    "Baekmuk Gulim",
    "Gulim",
    "Dotum",
};

// Names of different length are unequal. The casts matter because std::tolower is undefined for
// negative values, which UTF-8 bytes are where char is signed.
bool same_name(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The pointer leads into `installed`, so callers return the installed spelling.
const std::string* find(const std::vector<std::string>& installed, const std::string& name) {
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const std::string& f) { return same_name(f, name); });
    return it == installed.end() ? nullptr : &*it;
}

}  // namespace

std::string window_font_family(const std::vector<std::string>& installed) {
    if (const std::string* f = find(installed, WINDOW_FONT)) return *f;
    for (const char* name : KOREAN_FAMILIES)
        if (const std::string* f = find(installed, name)) return *f;
    return WINDOW_FONT;
}

std::string hangul_font_family(const std::vector<std::string>& hangul_families) {
    const std::string chosen = window_font_family(hangul_families);
    // The choice may be the bare WINDOW_FONT fallback: for {"Batang"} it is not found in the list,
    // and "Batang" is returned.
    if (find(hangul_families, chosen) || hangul_families.empty()) return chosen;
    return hangul_families.front();
}

}  // namespace vesk
