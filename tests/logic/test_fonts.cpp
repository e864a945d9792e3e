// Font tables, width table, special codes and character mapping.
//
// The tables are read here exactly as the text renderer reads them: small glyph c row r
// is Font5x7[8c + r] with ink in bits w-1..0 (w = lenFont5x7[c], bit 0 rightmost); large
// glyph c row r is the big-endian word at Font16x16[32(c - 0x20) + 2r] (bit 15 =
// column 0). Failing checks print the glyph as a picture.
#include "graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

namespace {

uint8_t small_row(unsigned c, unsigned r) {
    return Font5x7[8 * c + r];
}
unsigned small_width(unsigned c) {
    return lenFont5x7[c];
}

uint16_t big_row(unsigned c, unsigned r) {
    unsigned at = 32 * (c - 0x20) + 2 * r;
    return static_cast<uint16_t>(Font16x16[at] << 8 | Font16x16[at + 1]);
}

bool big_ink(unsigned c, unsigned r, unsigned col) {
    return (big_row(c, r) >> (15 - col)) & 1;
}

std::string code_name(unsigned c) {
    char buf[16];
    if (c > 0x20 && c < 0x7F) {
        std::snprintf(buf, sizeof buf, "0x%02X '%c'", c, c);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02X", c);
    }
    return buf;
}

// Small glyph as drawn: the 8 low bits of each row, a '|' after the glyph's width so
// that ink outside it shows.
std::string small_picture(unsigned c) {
    std::string s =
        "\nsmall glyph " + code_name(c) + ", width " + std::to_string(small_width(c)) + "\n";
    for (unsigned r = 0; r < 8; ++r) {
        for (int bit = 7; bit >= 0; --bit) {
            s += (small_row(c, r) >> bit & 1) ? '#' : '.';
            if (bit == static_cast<int>(small_width(c))) {
                s += '|';
            }
        }
        s += "   row " + std::to_string(r) + "\n";
    }
    return s;
}

std::string big_picture(unsigned c) {
    std::string s = "\nlarge glyph " + code_name(c) + "\n  0123456789ABCDEF\n";
    for (unsigned r = 0; r < 16; ++r) {
        s += (r < 10 ? " " : "") + std::to_string(r);
        for (unsigned col = 0; col < 16; ++col) {
            s += big_ink(c, r, col) ? '#' : '.';
        }
        s += "\n";
    }
    return s;
}

// Bounding box of a glyph's ink; top = -1 when blank. Small-font columns count from the
// glyph's leftmost column (bit w-1).
struct Box {
    int top = -1, bottom = -1, left = -1, right = -1;
};

Box big_box(unsigned c) {
    Box b;
    for (unsigned r = 0; r < 16; ++r) {
        for (unsigned col = 0; col < 16; ++col) {
            if (!big_ink(c, r, col)) {
                continue;
            }
            if (b.top < 0) {
                b.top = static_cast<int>(r);
            }
            b.bottom = static_cast<int>(r);
            if (b.left < 0 || static_cast<int>(col) < b.left) {
                b.left = static_cast<int>(col);
            }
            if (static_cast<int>(col) > b.right) {
                b.right = static_cast<int>(col);
            }
        }
    }
    return b;
}

Box small_box(unsigned c) {
    Box b;
    for (unsigned r = 0; r < 8; ++r) {
        if (small_row(c, r) != 0) {
            if (b.top < 0) {
                b.top = static_cast<int>(r);
            }
            b.bottom = static_cast<int>(r);
        }
    }
    return b;
}

// ---------------------------------------------------------------------------------------
// Small font

// Ink widths of the small font, codes 0x00..0x7A, as listed in the font's description
// (row = high digit of the code, column = low digit).
// clang-format off
const unsigned kDocumentedWidths[0x7B] = {
    0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 8, 8, 5, 5, 7, 8,
    8, 5, 5, 5, 3, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0,
    2, 1, 3, 5, 5, 5, 5, 4, 3, 3, 5, 5, 2, 5, 2, 5,
    5, 3, 5, 5, 5, 5, 5, 5, 5, 5, 2, 2, 4, 5, 4, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 3, 5, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 3, 5, 3, 5, 5,
    3, 5, 5, 5, 5, 5, 5, 5, 5, 3, 4, 5, 3, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
};
// clang-format on

TEST(SmallFont, WidthTableMatchesTheDocumentedWidths) {
    for (unsigned c = 0; c <= FONT5X7_LAST; ++c) {
        EXPECT_EQ(small_width(c), kDocumentedWidths[c]) << code_name(c);
    }
    // Entries of codes without a glyph are never read; they are kept at 0.
    for (unsigned c = FONT5X7_LAST + 1; c < LENFONT5X7_ENTRIES; ++c) {
        EXPECT_EQ(small_width(c), 0u) << code_name(c);
    }
}

TEST(SmallFont, InkStaysWithinTheGlyphWidth) {
    for (unsigned c = 0; c <= FONT5X7_LAST; ++c) {
        for (unsigned r = 0; r < 8; ++r) {
            EXPECT_EQ(small_row(c, r) >> small_width(c), 0)
                << "row " << r << " reaches past the width" << small_picture(c);
        }
    }
}

// Stacked 5x7 lines overlap by one row, so row 7 belongs only to tails that hang below
// the letters and to the bottom of the © ring.
TEST(SmallFont, BottomRowOnlyForTails) {
    // Ą Ę ą ę, the comma and ©
    const std::vector<unsigned> tails = {0x01, 0x03, 0x11, 0x13, ',', LCDCHAR_COPYRIGHT_c};
    for (unsigned c = 0; c <= FONT5X7_LAST; ++c) {
        bool is_tail = std::find(tails.begin(), tails.end(), c) != tails.end();
        EXPECT_EQ(small_row(c, 7) != 0, is_tail) << small_picture(c);
    }
}

TEST(SmallFont, ZeroGlyph) {
    const uint8_t expected[8] = {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00};
    EXPECT_EQ(small_width('0'), 5u);
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(small_row('0', r), expected[r]) << "row " << r << small_picture('0');
    }
}

// Rows used by each group: capitals and digits from row 0, letters with accents above
// them too (the accent takes row 0), small letters from row 2 and all of them down to row
// 6 (row 7 for the four tailed letters).
TEST(SmallFont, RowBands) {
    struct Band {
        std::string codes;
        int top, bottom;
    };
    const std::vector<Band> bands = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 0, 6},
        {"\x02\x04\x05\x06\x07\x08\x09", 0, 6}, // Ć Ł Ń Ó Ś Ź Ż
        {"\x01\x03", 0, 7},                     // Ą Ę
        {"acemnorsuvwxzgpqy", 2, 6},            // x-height letters, descenders end in row 6
        {"bdfhkl", 0, 6},                       // ascenders
        {"\x12\x14\x15\x16\x17\x18\x19", 0, 6}, // ć ł ń ó ś ź ż
        {"\x11\x13", 2, 7},                     // ą ę
    };
    for (const Band &band : bands) {
        for (char ch : band.codes) {
            unsigned c = static_cast<unsigned char>(ch);
            Box b = small_box(c);
            EXPECT_EQ(b.top, band.top) << small_picture(c);
            EXPECT_EQ(b.bottom, band.bottom) << small_picture(c);
        }
    }
}

// The Polish letters are drawn from the plain letters: the same rows plus an accent, a
// tail or (Ż) a bar. Checked row by row against the plain letter.
TEST(SmallFont, PolishLettersAreThePlainLettersWithTheirMarks) {
    struct Derived {
        unsigned code;
        char base;
        unsigned first_shared_row, last_shared_row; // rows identical to the base letter
        unsigned mark_first, mark_last;             // rows holding the mark
    };
    const std::vector<Derived> derived = {
        {0x01, 'A', 0, 6, 7, 7}, // Ą: tail below
        {0x03, 'E', 0, 6, 7, 7}, // Ę
        {0x11, 'a', 0, 6, 7, 7}, // ą
        {0x13, 'e', 0, 6, 7, 7}, // ę
        {0x12, 'c', 2, 7, 0, 1}, // ć: accent above
        {0x15, 'n', 2, 7, 0, 1}, // ń
        {0x16, 'o', 2, 7, 0, 1}, // ó
        {0x17, 's', 2, 7, 0, 1}, // ś
        {0x18, 'z', 2, 7, 0, 1}, // ź
        {0x19, 'z', 2, 7, 0, 1}, // ż
    };
    for (const Derived &d : derived) {
        unsigned base = static_cast<unsigned char>(d.base);
        for (unsigned r = d.first_shared_row; r <= d.last_shared_row; ++r) {
            EXPECT_EQ(small_row(d.code, r), small_row(base, r))
                << "row " << r << small_picture(d.code) << small_picture(base);
        }
        unsigned mark = 0;
        for (unsigned r = d.mark_first; r <= d.mark_last; ++r) {
            mark |= small_row(d.code, r);
        }
        EXPECT_NE(mark, 0u) << "no mark" << small_picture(d.code);
    }
    // The accented capitals are shortened to rows 1..6 to leave row 0 for the accent: a
    // mark of one or two pixels, not the top of a letter.
    for (unsigned c : {0x02u, 0x05u, 0x06u, 0x07u, 0x08u}) {
        int pixels = std::popcount(static_cast<unsigned>(small_row(c, 0)));
        EXPECT_GE(pixels, 1) << small_picture(c);
        EXPECT_LE(pixels, 2) << small_picture(c);
    }
    // Ż is a Z with a bar across: one row differs from Z, and that row is a full bar.
    int differing = 0;
    for (unsigned r = 0; r < 8; ++r) {
        if (small_row(0x09, r) != small_row('Z', r)) {
            ++differing;
            EXPECT_EQ(small_row(0x09, r), 0x1F) << "row " << r << small_picture(0x09);
            EXPECT_EQ(small_row(0x09, r) & small_row('Z', r), small_row('Z', r))
                << "the bar must cross the Z, not replace it" << small_picture(0x09);
        }
    }
    EXPECT_EQ(differing, 1) << small_picture(0x09) << small_picture('Z');
    // ł is an l with a stroke through it.
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(small_row(0x14, r) & small_row('l', r), small_row('l', r)) << small_picture(0x14);
    }
    bool stroke = false;
    for (unsigned r = 0; r < 8; ++r) {
        stroke = stroke || small_row(0x14, r) != small_row('l', r);
    }
    EXPECT_TRUE(stroke) << small_picture(0x14);
}

TEST(SmallFont, CopyrightRingAndItsTopHalf) {
    const unsigned full = LCDCHAR_COPYRIGHT_c, top = LCDCHAR_RESERVED_c;
    // The top code is the ring's first two rows and nothing else.
    const uint8_t expected_top[8] = {0x7E, 0x81, 0, 0, 0, 0, 0, 0};
    for (unsigned r = 0; r < 8; ++r) {
        EXPECT_EQ(small_row(top, r), expected_top[r]) << "row " << r << small_picture(top);
    }
    // The full sign is the same ring closed at row 7 with both sides drawn, and a C inside.
    EXPECT_EQ(small_row(full, 0), 0x7E) << small_picture(full);
    EXPECT_EQ(small_row(full, 1), 0x81) << small_picture(full);
    EXPECT_EQ(small_row(full, 6), 0x81) << small_picture(full);
    EXPECT_EQ(small_row(full, 7), 0x7E) << small_picture(full);
    unsigned inside = 0;
    for (unsigned r = 2; r <= 5; ++r) {
        EXPECT_EQ(small_row(full, r) & 0x81, 0x81) << "ring side, row " << r << small_picture(full);
        inside |= small_row(full, r) & 0x7E;
    }
    EXPECT_NE(inside, 0u) << small_picture(full);
}

TEST(SmallFont, BlankCodes) {
    const std::vector<unsigned> blank = {0x00,
                                         LCDCHAR_OHM_c,
                                         LCDCHAR_MIKRO_c,
                                         LCDCHAR_DIODE_c,
                                         LCDCHAR_STOPNIE_C_c,
                                         LCDCHAR_STOPNIE_F_c,
                                         0x1A,
                                         0x1B,
                                         0x1C,
                                         0x1D,
                                         0x1E,
                                         0x1F,
                                         ' '};
    for (unsigned c : blank) {
        EXPECT_EQ(small_box(c).top, -1) << small_picture(c);
    }
}

// 0x5C is a yen sign in the small font: a Y whose stem carries two full bars.
TEST(SmallFont, YenSign) {
    const unsigned yen = 0x5C;
    std::vector<unsigned> bars;
    for (unsigned r = 0; r < 8; ++r) {
        if (small_row(yen, r) == 0x1F) {
            bars.push_back(r);
        }
    }
    ASSERT_EQ(bars.size(), 2u) << small_picture(yen);
    EXPECT_GE(bars[0], 2u) << "the bars sit below the arms of the Y" << small_picture(yen);
    EXPECT_EQ(std::popcount(static_cast<unsigned>(small_row(yen, 0))), 2) << small_picture(yen);
    for (unsigned r = bars[0]; r <= 6; ++r) {
        EXPECT_TRUE(small_row(yen, r) & 0x04) << "centre stem, row " << r << small_picture(yen);
    }
}

TEST(SmallFont, LastGlyphIsZ) {
    static_assert(FONT5X7_LAST == 0x7A && FONT5X7_GLYPHS == 123);
    static_assert(FONT5X7_BYTES == 984 && LENFONT5X7_ENTRIES == 147);
    static_assert(8 * FONT5X7_LAST + 8 == FONT5X7_BYTES, "z fills the last 8 bytes");
    const unsigned z = FONT5X7_LAST;
    // Read as the last 8 bytes of the table: a z is two full bars joined by a diagonal
    // running down to the left.
    const uint8_t *last = Font5x7 + FONT5X7_BYTES - 8;
    EXPECT_EQ(last[2], 0x1F) << small_picture(z);
    EXPECT_EQ(last[6], 0x1F) << small_picture(z);
    EXPECT_EQ(last[0] | last[1] | last[7], 0) << small_picture(z);
    for (unsigned r = 3; r <= 5; ++r) {
        EXPECT_EQ(std::popcount(static_cast<unsigned>(last[r])), 1) << small_picture(z);
    }
    EXPECT_LT(last[3], last[4]) << small_picture(z);
    EXPECT_LT(last[4], last[5]) << small_picture(z);
}

// ---------------------------------------------------------------------------------------
// Large font

TEST(LargeFont, ZeroGlyph) {
    const uint16_t expected[16] = {0x0000, 0x0000, 0x0FF0, 0x1C38, 0x1C78, 0x1CF8, 0x1CF8, 0x1DB8,
                                   0x1DB8, 0x1F38, 0x1F38, 0x1E38, 0x1C38, 0x0FF0, 0x0000, 0x0000};
    for (unsigned r = 0; r < 16; ++r) {
        EXPECT_EQ(big_row('0', r), expected[r]) << "row " << r << big_picture('0');
    }
}

// The proportional spacing trims blank columns and never draws column 15; it relies on
// every glyph leaving column 0 blank and keeping clear of column 15.
TEST(LargeFont, EdgeColumns) {
    for (unsigned c = FONT16X16_FIRST; c <= FONT16X16_LAST; ++c) {
        bool col0 = false, col15 = false;
        for (unsigned r = 0; r < 16; ++r) {
            col0 = col0 || big_ink(c, r, 0);
            col15 = col15 || big_ink(c, r, 15);
        }
        EXPECT_FALSE(col0) << big_picture(c);
        EXPECT_EQ(col15, c == '\\' || c == '_') << big_picture(c);
    }
}

TEST(LargeFont, OnlyTheSpaceIsBlank) {
    // The space is the first glyph: the first 32 bytes of the table.
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(Font16x16[i], 0) << "byte " << i << big_picture(' ');
    }
    for (unsigned c = FONT16X16_FIRST + 1; c <= FONT16X16_LAST; ++c) {
        EXPECT_NE(big_box(c).top, -1) << "no ink" << big_picture(c);
    }
}

// Rows of each group. Exceptions: Q's tail hangs below the baseline; i and j carry their
// dot in the ascender rows; t is shorter than the other ascenders. J stays within the
// capital rows.
TEST(LargeFont, RowBands) {
    struct Band {
        std::string codes;
        int top, bottom;
    };
    const std::vector<Band> bands = {
        {"0123456789", 2, 13}, {"ABCDEFGHIJKLMNOPRSTUVWXYZ", 2, 13},
        {"Q", 2, 15},          {"acemnorsuvwxz", 6, 13},
        {"gpqy", 6, 15},       {"j", 2, 15},
        {"bdfhikl", 2, 13},    {"t", 3, 13},
    };
    for (const Band &band : bands) {
        for (char ch : band.codes) {
            unsigned c = static_cast<unsigned char>(ch);
            Box b = big_box(c);
            EXPECT_EQ(b.top, band.top) << big_picture(c);
            EXPECT_EQ(b.bottom, band.bottom) << big_picture(c);
        }
    }
}

// Ink columns the renderer's worked spacing values rest on ("1000" advancing 44, "mV" 23).
TEST(LargeFont, InkColumnsOfTheReadoutGlyphs) {
    struct Columns {
        char c;
        int left, right;
    };
    const std::vector<Columns> cases = {
        {'0', 3, 12}, {'1', 3, 11}, {'.', 5, 7}, {'m', 3, 13}, {'V', 3, 11},
    };
    for (const Columns &k : cases) {
        Box b = big_box(static_cast<unsigned char>(k.c));
        EXPECT_EQ(b.left, k.left) << big_picture(k.c);
        EXPECT_EQ(b.right, k.right) << big_picture(k.c);
    }
}

// Digits and letters start in column 3 and end in column 10..13, except the narrow
// letters I f i j l, which sit near the middle of the cell.
TEST(LargeFont, DigitsAndLettersStartInColumn3) {
    const std::string narrow = "Ifijl";
    std::string wide;
    for (char c = '0'; c <= '9'; ++c) {
        wide += c;
    }
    for (char c = 'A'; c <= 'Z'; ++c) {
        wide += c;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        wide += c;
    }
    for (char ch : wide) {
        if (narrow.find(ch) != std::string::npos) {
            continue;
        }
        unsigned c = static_cast<unsigned char>(ch);
        Box b = big_box(c);
        EXPECT_EQ(b.left, 3) << big_picture(c);
        EXPECT_GE(b.right, 10) << big_picture(c);
        EXPECT_LE(b.right, 13) << big_picture(c);
    }
    // A narrow glyph with more blank columns on the right than on the left would be drawn
    // with extra space in front of it: keep them right of centre.
    for (char ch : narrow) {
        unsigned c = static_cast<unsigned char>(ch);
        Box b = big_box(c);
        EXPECT_LE(15 - b.right, b.left) << big_picture(c);
    }
}

// 0x5C is a backslash in the large font (a yen sign in the small one): its ink runs down
// to the right, the slash's down to the left.
TEST(LargeFont, BackslashAndSlashLeanOppositeWays) {
    struct Lean {
        unsigned c;
        int direction; // +1: leftmost ink moves right going down
    };
    for (Lean lean : {Lean{'\\', +1}, Lean{'/', -1}}) {
        int previous = -1, first = -1, last = -1;
        for (unsigned r = 0; r < 16; ++r) {
            int left = -1;
            for (unsigned col = 0; col < 16 && left < 0; ++col) {
                if (big_ink(lean.c, r, col)) {
                    left = static_cast<int>(col);
                }
            }
            if (left < 0) {
                continue;
            }
            if (previous >= 0) {
                EXPECT_GE((left - previous) * lean.direction, 0)
                    << "row " << r << big_picture(lean.c);
            }
            if (first < 0) {
                first = left;
            }
            previous = last = left;
        }
        EXPECT_GE((last - first) * lean.direction, 6) << big_picture(lean.c);
    }
}

TEST(LargeFont, LastGlyphIsTilde) {
    static_assert(FONT16X16_FIRST == 0x20 && FONT16X16_LAST == 0x7E && FONT16X16_GLYPHS == 95);
    static_assert(FONT16X16_BYTES == 3040);
    static_assert(32 * (FONT16X16_LAST - FONT16X16_FIRST) + 32 == FONT16X16_BYTES,
                  "~ fills the last 32 bytes");
    // Read as the last 32 bytes of the table: a tilde is a low, wide wave around the middle
    // rows, unlike the tall braces and bar before it.
    const uint8_t *last = Font16x16 + FONT16X16_BYTES - 32;
    int top = -1, bottom = -1;
    uint16_t columns = 0;
    for (unsigned r = 0; r < 16; ++r) {
        uint16_t row = static_cast<uint16_t>(last[2 * r] << 8 | last[2 * r + 1]);
        columns = static_cast<uint16_t>(columns | row);
        if (row != 0) {
            if (top < 0) {
                top = static_cast<int>(r);
            }
            bottom = static_cast<int>(r);
        }
    }
    EXPECT_GE(top, 5) << big_picture(0x7E);
    EXPECT_LE(bottom, 10) << big_picture(0x7E);
    EXPECT_GE(std::popcount(columns), 9) << big_picture(0x7E);
    for (unsigned c : {0x7Bu, 0x7Cu, 0x7Du}) {
        Box b = big_box(c);
        EXPECT_GE(b.bottom - b.top, 12) << big_picture(c);
    }
}

// ---------------------------------------------------------------------------------------
// Character mapping and special codes

TEST(CharacterMapping, IdentityOnEveryCode) {
    for (unsigned c = 0; c < 256; ++c) {
        EXPECT_EQ(static_cast<unsigned char>(LcdWin2Lcd(static_cast<char>(c))), c) << code_name(c);
    }
}

TEST(CharacterMapping, SpecialCodesAndTheirStrings) {
    struct Special {
        unsigned code;
        const char *text;
        unsigned value;
    };
    const std::vector<Special> specials = {
        {LCDCHAR_COPYRIGHT_c, LCDCHAR_COPYRIGHT_s, 0x0A},
        {LCDCHAR_RESERVED_c, LCDCHAR_RESERVED_s, 0x0B},
        {LCDCHAR_OHM_c, LCDCHAR_OHM_s, 0x0C},
        {LCDCHAR_MIKRO_c, LCDCHAR_MIKRO_s, 0x0D},
        {LCDCHAR_DIODE_c, LCDCHAR_DIODE_s, 0x0E},
        {LCDCHAR_STOPNIE_C_c, LCDCHAR_STOPNIE_C_s, 0x0F},
        {LCDCHAR_STOPNIE_F_c, LCDCHAR_STOPNIE_F_s, 0x10},
        {LCDCHAR_SPACE_c, LCDCHAR_SPACE_s, 0x80},
    };
    for (const Special &s : specials) {
        EXPECT_EQ(s.code, s.value);
        EXPECT_EQ(std::string(s.text), std::string(1, static_cast<char>(s.value)))
            << code_name(s.value);
    }
}

TEST(CharacterMapping, SpaceSetting) {
    EXPECT_EQ(LenFontSpc, 3);
}

} // namespace
