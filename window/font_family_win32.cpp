// The Hangul families that GDI has, asked by character set: a family it lists for
// HANGUL_CHARSET has the Hangul glyphs itself and never draws boxes for them.
#include <windows.h>

#include <algorithm>

#include "platform/windows_error.h"
#include "window/font_family.h"

namespace vesk {

namespace {

int CALLBACK add_family(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM list) {
    auto& families = *reinterpret_cast<std::vector<std::string>*>(list);
    const std::wstring_view face = font->lfFaceName;
    // "@" faces are the same family turned for vertical text; bitmap fonts do not scale with
    // the window's DPI.
    if (face.empty() || face.front() == L'@' || (type & RASTER_FONTTYPE)) return 1;
    std::string name = platform::narrow(face);
    if (std::find(families.begin(), families.end(), name) == families.end())
        families.push_back(std::move(name));
    return 1;
}

}  // namespace

std::vector<std::string> installed_hangul_families() {
    std::vector<std::string> families;
    HDC screen = GetDC(nullptr);
    if (!screen) return families;
    LOGFONTW wanted{};
    wanted.lfCharSet = HANGUL_CHARSET;  // every family with a Hangul character set, once each
    EnumFontFamiliesExW(screen, &wanted, add_family, reinterpret_cast<LPARAM>(&families), 0);
    ReleaseDC(nullptr, screen);
    return families;
}

}  // namespace vesk
