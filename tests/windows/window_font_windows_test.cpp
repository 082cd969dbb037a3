// The Windows window's fonts against the fonts that the system has (under Wine: the prefix's,
// with fonts-nanum and "Malgun Gothic" drawn by NanumGothic, tests/windows/services.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows_error.h"
#include "window/font_family.h"
#include "window/progress_model.h"

namespace vesk {
namespace {

// What GDI makes of `family`: the face it took (another one stands in for a family it does not
// have), and whether that face itself has a glyph for every character of `text` (GDI's per-font
// answer, without the system's fallback to other fonts).
struct Drawn {
    std::string face;
    bool every_glyph = false;
};

Drawn draw(const std::string& family, const std::wstring& text) {
    Drawn drawn;
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return drawn;
    LOGFONTW wanted{};
    wanted.lfHeight = -12;
    wanted.lfCharSet = DEFAULT_CHARSET;
    platform::widen(family).copy(wanted.lfFaceName, LF_FACESIZE - 1);
    HFONT font = CreateFontIndirectW(&wanted);
    const HGDIOBJ old = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    drawn.face = platform::narrow(face);
    std::vector<WORD> glyphs(text.size());
    const DWORD n = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                     GGI_MARK_NONEXISTING_GLYPHS);
    drawn.every_glyph =
        n == text.size() && std::find(glyphs.begin(), glyphs.end(), 0xFFFF) == glyphs.end();
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return drawn;
}

const std::wstring WINDOW_TEXTS =
    platform::widen(std::string(CHECKING_TEXT) + FAILED_TEXT + "닫기다시 시도게임을 시작합니다");

TEST(WindowFontWindows, EveryHangulFamilyOfTheSystemDrawsTheWindowsTexts) {
    const std::vector<std::string> families = installed_hangul_families();
    ASSERT_FALSE(families.empty());
    for (const std::string& family : families) {
        EXPECT_NE(family.front(), '@') << "a vertical face";
        const Drawn drawn = draw(family, WINDOW_TEXTS);
        EXPECT_EQ(drawn.face, family) << "another family stood in";
        EXPECT_TRUE(drawn.every_glyph) << family << " shows boxes";
    }
    EXPECT_EQ(hangul_font_family(families), WINDOW_FONT)
        << "the test prefix has Malgun Gothic (tests/windows/services.sh)";
}

TEST(WindowFontWindows, ALatinFamilyIsNotOffered) {
    // DejaVu Sans (Debian's default family, which Wine finds) has no Hangul: the glyph check
    // tells it apart, and the enumeration leaves it out.
    const Drawn latin = draw("DejaVu Sans", WINDOW_TEXTS);
    if (latin.face != "DejaVu Sans") GTEST_SKIP() << "no DejaVu Sans here";
    EXPECT_FALSE(latin.every_glyph);
    const std::vector<std::string> families = installed_hangul_families();
    EXPECT_EQ(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end());
}

}  // namespace
}  // namespace vesk
