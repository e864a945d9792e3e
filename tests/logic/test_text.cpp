// Text in the two fonts: cells, advances, trimming, background painting,
// clipping and codes without a glyph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Pantric.h"
#include "Pantric_text.h"
#include "graph.h"
#include "main.h"
#include "testboard.h"

namespace {

constexpr uint8_t UNTOUCHED = 9; // sentinel palette index: shows every stray write
constexpr uint8_t INK = 7;
constexpr uint8_t BG = 2;

// Glyph rows of "0" in both fonts, as the font tables document them.
constexpr uint8_t SMALL_ZERO[8] = {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00};
constexpr uint16_t LARGE_ZERO[16] = {0x0000, 0x0000, 0x0FF0, 0x1C38, 0x1C78, 0x1CF8, 0x1CF8, 0x1DB8,
                                     0x1DB8, 0x1F38, 0x1F38, 0x1E38, 0x1C38, 0x0FF0, 0x0000, 0x0000};

struct Box {
    int left = 1000, top = 1000, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};

class Text : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        tb::link_up();
        TFT_ILI9163C_setRotation(0);     // drawable size 128 x 128
        TFT_ILI9163C_setRotation4dma(0); // framebuffer in logical order: pixel (x, y) at y * 128 + x
        blank();
    }
    static void blank() { TFT_ILI9163C_clearScreen(UNTOUCHED); }
    static uint8_t px(int x, int y) {
        const unsigned p = static_cast<unsigned>(y * 128 + x);
        const uint8_t b = TFT_ILI9163C_GetFrameBuffer()[p >> 1];
        return (p & 1) ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F);
    }
    static std::vector<uint8_t> snapshot() {
        std::vector<uint8_t> v(128 * 128);
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                v[static_cast<size_t>(y * 128 + x)] = px(x, y);
            }
        }
        return v;
    }
    // Bounding box of the pixels for which pred holds.
    template <typename P> static Box box(P pred) {
        Box b;
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                if (pred(px(x, y))) {
                    b.left = std::min(b.left, x);
                    b.right = std::max(b.right, x);
                    b.top = std::min(b.top, y);
                    b.bottom = std::max(b.bottom, y);
                }
            }
        }
        return b;
    }
    static Box touched() {
        return box([](uint8_t v) { return v != UNTOUCHED; });
    }
    static Box ink() {
        return box([](uint8_t v) { return v == INK; });
    }
    // Every pixel of the picture against want(x, y); reports the first mismatches.
    template <typename W> static void expect_picture(W want) {
        int bad = 0;
        for (int y = 0; y < 128 && bad < 5; ++y) {
            for (int x = 0; x < 128 && bad < 5; ++x) {
                const uint8_t w = want(x, y);
                if (px(x, y) != w) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(px(x, y)) << ", want "
                                  << int(w);
                    ++bad;
                }
            }
        }
    }
    static void all_untouched() {
        expect_picture([](int, int) { return UNTOUCHED; });
    }
    static bool untouched() {
        const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
        return std::all_of(fb, fb + 8192, [](uint8_t b) { return b == UNTOUCHED * 0x11; });
    }
};

TEST_F(Text, EmptyStringDrawsNothingAndReturnsTheXGiven) {
    for (uint8_t big : {0, 1}) {
        TFT_ILI9163C_SetFont(big ? 16 : 5, big ? 16 : 7);
        for (uint8_t mode = 0; mode < 4; ++mode) {
            for (int x : {0, 17, -5, 300}) {
                SCOPED_TRACE(::testing::Message() << "big " << int(big) << " mode " << int(mode) << " x " << x);
                EXPECT_EQ(TFT_ILI9163C_PrintString_(x, 10, "", INK, BG, mode), x);
                all_untouched();
            }
        }
    }
}

TEST_F(Text, SmallZeroInkWithAndWithoutItsCell) {
    for (uint8_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(mode));
        blank();
        TFT_ILI9163C_SetFont(5, 7);
        EXPECT_EQ(TFT_ILI9163C_DrawFont(0, 0, '0', INK, BG, mode), 6);
        const bool back = (mode & TFT_MODE_TXT_BACK) != 0;
        // Column 0 is the glyph's spacing column; its five ink columns follow.
        expect_picture([back](int x, int y) -> uint8_t {
            if (x > 5 || y > 7) {
                return UNTOUCHED;
            }
            const bool set = x >= 1 && ((SMALL_ZERO[y] >> (5 - x)) & 1);
            return set ? INK : back ? BG : UNTOUCHED;
        });
    }
}

TEST_F(Text, SmallFontAdvances) {
    const struct {
        const char *text;
        int advance;
    } cases[] = {
        {" ", 3}, {"  ", 6}, {"0", 6}, {"1", 4}, {"10", 10}, {"1 0", 13}, {LCDCHAR_COPYRIGHT_s, 9},
    };
    TFT_ILI9163C_SetFont(5, 7);
    for (const auto &c : cases) {
        for (uint8_t mode = 0; mode < 4; ++mode) {
            SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" mode " << int(mode));
            blank();
            EXPECT_EQ(TFT_ILI9163C_PrintString_(20, 30, c.text, INK, BG, mode), 20 + c.advance);
            if (mode & TFT_MODE_TXT_BACK) {
                const Box t = touched();
                EXPECT_EQ(t.left, 20);
                EXPECT_EQ(t.right, 20 + c.advance - 1);
                EXPECT_EQ(t.top, 30);
                EXPECT_EQ(t.bottom, 37);
            }
        }
    }
    // The space is all background: nothing at all without background painting.
    blank();
    TFT_ILI9163C_PrintString(20, 30, " ", INK);
    all_untouched();
}

// Lines one font height apart share a pixel row: row 7 of a line is row 0 of
// the next, and with background painting the line drawn later wins it.
TEST_F(Text, SmallLinesStackedByFontHeightShareOneRow) {
    TFT_ILI9163C_SetFont(5, 7);
    const int next = TFT_ILI9163C_GetFontSizeY();
    ASSERT_EQ(next, 7);
    TFT_ILI9163C_PrintString_B(0, 0, "0", INK, BG);
    TFT_ILI9163C_PrintString_B(0, next, "0", 3, 4);
    for (int x = 0; x < 6; ++x) {
        const bool set = x >= 1 && ((SMALL_ZERO[0] >> (5 - x)) & 1);
        EXPECT_EQ(px(x, 7), set ? 3 : 4) << "x " << x;
    }
    blank();
    TFT_ILI9163C_PrintString_B(0, next, "0", 3, 4);
    TFT_ILI9163C_PrintString_B(0, 0, "0", INK, BG);
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(px(x, 7), BG) << "x " << x;
    }
}

TEST_F(Text, LargeZeroWithoutTrimmingShowsColumns0To14) {
    TFT_ILI9163C_SetFont(16, 16);
    for (uint8_t mode : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(mode));
        blank();
        EXPECT_EQ(TFT_ILI9163C_DrawFont(20, 30, '0', INK, BG, mode), 36);
        const bool back = mode == 2;
        expect_picture([back](int x, int y) -> uint8_t {
            const int c = x - 20, r = y - 30;
            if (c < -1 || c > 14 || r < 0 || r > 15) {
                return UNTOUCHED;
            }
            const bool set = c >= 0 && ((LARGE_ZERO[r] >> (15 - c)) & 1);
            return set ? INK : back ? BG : UNTOUCHED;
        });
    }
}

TEST_F(Text, LargeFontWithoutTrimmingAdvances16PerCharacter) {
    TFT_ILI9163C_SetFont(16, 16);
    for (const char *text : {" ", ".", "1000", "mV", "\\_"}) {
        const int len = static_cast<int>(strlen(text));
        for (uint8_t mode : {0, 2}) {
            SCOPED_TRACE(::testing::Message() << '"' << text << "\" mode " << int(mode));
            blank();
            EXPECT_EQ(TFT_ILI9163C_PrintString_(20, 30, text, INK, BG, mode), 20 + 16 * len);
            const Box t = touched();
            if (mode == 2) {
                EXPECT_EQ(t.left, 19);
                EXPECT_EQ(t.right, 20 + 16 * len - 2);
                EXPECT_EQ(t.top, 30);
                EXPECT_EQ(t.bottom, 45);
            } else if (!t.empty()) {
                EXPECT_GE(t.left, 20);
                EXPECT_LE(t.right, 20 + 16 * len - 2);
            }
        }
    }
    // Glyph column 15 is never drawn, even where the backslash has ink.
    blank();
    TFT_ILI9163C_PrintString(20, 30, "\\", INK);
    EXPECT_EQ(ink().right, 34);
}

TEST_F(Text, LargeFontTrimmedAdvancesAndInkPlacement) {
    const struct {
        const char *text;
        int advance;
        int ink_left, ink_right; // relative to x; -1: no ink
    } cases[] = {
        {"0", 11, 0, 9}, {"1", 11, 1, 9},   {".", 7, 3, 5},     {" ", 7, -1, -1},    {"m", 12, -1, -1},
        {"V", 11, -1, -1}, {"mV", 23, -1, -1}, {"1000", 44, -1, -1}, {"1000 mV", 74, -1, -1},
    };
    TFT_ILI9163C_SetFont(16, 16);
    for (const auto &c : cases) {
        for (uint8_t mode : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" mode " << int(mode));
            blank();
            EXPECT_EQ(TFT_ILI9163C_PrintString_(40, 30, c.text, INK, BG, mode), 40 + c.advance);
            if (c.ink_left >= 0) {
                const Box k = ink();
                EXPECT_EQ(k.left, 40 + c.ink_left);
                EXPECT_EQ(k.right, 40 + c.ink_right);
            }
            if (strcmp(c.text, " ") == 0) {
                EXPECT_TRUE(ink().empty());
            }
        }
    }
}

// With background painting, trimmed cells lie side by side: each covers
// x-1 .. x+n-2, and no cell paints over its neighbour's ink.
TEST_F(Text, TrimmedCellsTileWithoutGapOrOverlap) {
    const char *text = "1000 mV";
    TFT_ILI9163C_SetFont(16, 16);
    std::vector<int> xs{40};
    std::vector<std::vector<uint8_t>> alone;
    for (const char *p = text; *p; ++p) {
        blank();
        xs.push_back(TFT_ILI9163C_DrawFont(xs.back(), 30, *p, INK, BG, 3));
        alone.push_back(snapshot());
    }
    EXPECT_EQ((std::vector<int>{40, 51, 62, 73, 84, 91, 103, 114}), xs);
    blank();
    EXPECT_EQ(TFT_ILI9163C_PrintString_BP(40, 30, text, INK, BG), 114);
    expect_picture([&](int x, int y) -> uint8_t {
        if (y < 30 || y > 45 || x < 39 || x > 112) {
            return UNTOUCHED;
        }
        // The character whose cell holds x: its pixels as when drawn alone.
        size_t i = 0;
        while (i + 1 < xs.size() - 1 && x > xs[i + 1] - 2) {
            ++i;
        }
        return alone[i][static_cast<size_t>(y * 128 + x)];
    });
}

TEST_F(Text, LargeTextAtTheLeftEdgeLosesOnlyItsBackgroundColumn) {
    TFT_ILI9163C_SetFont(16, 16);
    TFT_ILI9163C_PrintString_B(1, 0, "0", INK, BG);
    const auto at1 = snapshot();
    EXPECT_EQ(px(0, 5), BG);
    blank();
    EXPECT_EQ(TFT_ILI9163C_PrintString_B(0, 0, "0", INK, BG), 16);
    expect_picture([&](int x, int y) -> uint8_t {
        return x == 127 ? UNTOUCHED : at1[static_cast<size_t>(y * 128 + x + 1)];
    });
}

TEST_F(Text, PixelsOffThePanelAreDroppedOneByOne) {
    TFT_ILI9163C_SetFont(16, 16);
    // Past the right edge: no wrap into the next rows.
    EXPECT_EQ(TFT_ILI9163C_PrintString_BP(100, 0, "1000", INK, BG), 144);
    Box t = touched();
    EXPECT_EQ(t.left, 99);
    EXPECT_EQ(t.right, 127);
    EXPECT_EQ(t.top, 0);
    EXPECT_EQ(t.bottom, 15);
    // Left of and above the panel.
    blank();
    EXPECT_EQ(TFT_ILI9163C_PrintString_BP(-20, -4, "1000", INK, BG), 24);
    t = touched();
    EXPECT_EQ(t.left, 0);
    EXPECT_EQ(t.right, 22);
    EXPECT_EQ(t.top, 0);
    EXPECT_EQ(t.bottom, 11);
    // Below the bottom edge in the small font.
    blank();
    TFT_ILI9163C_SetFont(5, 7);
    EXPECT_EQ(TFT_ILI9163C_PrintString_B(0, 124, "0", INK, BG), 6);
    t = touched();
    EXPECT_EQ(t.top, 124);
    EXPECT_EQ(t.bottom, 127);
}

// Pixel coordinates are formed in 16 bits; the returned x is the full sum.
TEST_F(Text, PixelCoordinatesWrapAt16Bits) {
    TFT_ILI9163C_SetFont(16, 16);
    TFT_ILI9163C_PrintString_BP(20, 30, "0", INK, BG);
    const auto near = snapshot();
    blank();
    EXPECT_EQ(TFT_ILI9163C_PrintString_BP(0x10000 + 20, 0x10000 + 30, "0", INK, BG), 0x10000 + 31);
    EXPECT_EQ(snapshot(), near);
}

TEST_F(Text, OnlyThePair16By16SelectsTheLargeFont) {
    EXPECT_EQ(font_TFT_ILI9163C, 0x0507);
    EXPECT_EQ(TFT_ILI9163C_GetFontSizeX(), 0);
    EXPECT_EQ(TFT_ILI9163C_GetFontSizeY(), 0);
    EXPECT_EQ(TFT_ILI9163C_DrawFont(0, 0, '0', INK, BG, 0), 6); // the small font before any choice
    const struct {
        uint8_t x, y;
        int advance_of_zero;
    } cases[] = {{16, 16, 16}, {5, 7, 6}, {16, 8, 6}, {8, 16, 6}, {16, 17, 6}, {0, 0, 6}, {16, 16, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.x) << " x " << int(c.y));
        TFT_ILI9163C_SetFont(c.x, c.y);
        EXPECT_EQ(font_TFT_ILI9163C, (c.x << 8) | c.y);
        EXPECT_EQ(TFT_ILI9163C_GetFontSizeX(), c.x);
        EXPECT_EQ(TFT_ILI9163C_GetFontSizeY(), c.y);
        EXPECT_EQ(TFT_ILI9163C_DrawFont(0, 0, '0', INK, BG, 0), c.advance_of_zero);
    }
}

// A code without a glyph in the font in use (stray UTF-8 bytes,
// LCDCHAR_SPACE_c) draws nothing and advances by nothing; the tables are
// never read past their glyphs.
TEST_F(Text, CodesWithoutAGlyphDrawNothingAndAdvanceNothing) {
    for (uint8_t big : {0, 1}) {
        TFT_ILI9163C_SetFont(big ? 16 : 5, big ? 16 : 7);
        for (unsigned c = big ? 0 : 1; c < 256; ++c) {
            const bool has = big ? (c >= 0x20 && c <= 0x7E) : c <= 0x7A;
            for (uint8_t mode = 0; mode < 4; ++mode) {
                blank();
                const int next = TFT_ILI9163C_DrawFont(30, 40, static_cast<char>(c), INK, BG, mode);
                if (has) {
                    ASSERT_GT(next, 30) << "code " << c << " font " << (big ? "16x16" : "5x7");
                } else {
                    ASSERT_EQ(next, 30) << "code " << c << " font " << (big ? "16x16" : "5x7");
                    ASSERT_TRUE(untouched()) << "code " << c << " font " << (big ? "16x16" : "5x7");
                }
            }
        }
        // "1 µV" in UTF-8 reads as "1 V"; so does the code of the hard space.
        for (const char *text : {"1 \xC2\xB5V", "1 V" LCDCHAR_SPACE_s}) {
            SCOPED_TRACE(text);
            blank();
            const int end = TFT_ILI9163C_PrintString_BP(10, 10, text, INK, BG);
            const auto with = snapshot();
            blank();
            EXPECT_EQ(TFT_ILI9163C_PrintString_BP(10, 10, "1 V", INK, BG), end);
            EXPECT_EQ(snapshot(), with);
        }
    }
    // The braces, bar and tilde exist only in the large font.
    TFT_ILI9163C_SetFont(5, 7);
    EXPECT_EQ(TFT_ILI9163C_PrintString(0, 0, "{|}~", INK), 0);
    TFT_ILI9163C_SetFont(16, 16);
    EXPECT_EQ(TFT_ILI9163C_PrintString(0, 0, "{|}~", INK), 64);
}

// The trimming steps against their closed form, for glyphs with ink from
// column L to column 15 - T: s = T - 1 (0 for T = 0), n = 16 - L - m with
// m = min(L - 1, T - 1) (0 for T = 0).
TEST(TrimGlyph16, MatchesTheClosedFormForEveryInkSpan) {
    tb::reset();
    for (int L = 1; L <= 15; ++L) {
        for (int T = 0; L + T <= 15; ++T) {
            // Ink at the span's two ends only, in different rows.
            uint16_t rows[16] = {};
            rows[4] = static_cast<uint16_t>(1u << (15 - L));
            rows[9] = static_cast<uint16_t>(1u << T);
            const TFT_ILI9163C_Cell16 cell = TFT_ILI9163C_TrimGlyph16(rows, false);
            const int s = T == 0 ? 0 : T - 1;
            const int m = T == 0 ? 0 : std::min(L - 1, T - 1);
            ASSERT_EQ(cell.s, s) << "L " << L << " T " << T;
            ASSERT_EQ(cell.n, 16 - L - m) << "L " << L << " T " << T;
        }
    }
}

// A blank glyph would trim to 65521 columns: it takes the space's advance,
// LenFontSpc * 2.5 truncated, as the space does whatever its bitmap.
TEST(TrimGlyph16, BlankGlyphsAndTheSpaceTakeTheSpaceAdvance) {
    tb::reset();
    const uint16_t blank[16] = {};
    uint16_t inked[16] = {};
    inked[7] = 0x0FF0;
    const struct {
        uint8_t spc;
        uint16_t n;
    } cases[] = {{3, 7}, {4, 10}, {5, 12}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "LenFontSpc " << int(c.spc));
        LenFontSpc = c.spc;
        for (const uint16_t *rows : {blank, static_cast<const uint16_t *>(inked)}) {
            const bool is_blank = rows == blank;
            for (bool space : {false, true}) {
                if (!is_blank && !space) {
                    continue;
                }
                const TFT_ILI9163C_Cell16 cell = TFT_ILI9163C_TrimGlyph16(rows, space);
                EXPECT_EQ(cell.n, c.n);
                EXPECT_EQ(cell.s, 0);
            }
        }
    }
}

} // namespace
