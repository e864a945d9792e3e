// Fonts and character set of the panel: the two bitmap fonts, the small font's width
// table, the space setting, the special glyph codes and the character mapping.
//
// Small font (5x7 in an 8 x 8 cell), codes 0x00..0x7A:
//   Font5x7[8 * c + r] is row r (0 = top .. 7) of glyph c. Bit 0 is the glyph's rightmost
//   column; a glyph of width w = lenFont5x7[c] has its ink in bits w-1..0 and bits w and
//   above clear.
// Large font (16 x 16 cell), codes 0x20..0x7E:
//   row r (0 = top .. 15) of glyph c is the big-endian word of the bytes
//   Font16x16[32 * (c - 0x20) + 2r] and [.. + 2r + 1]; bit 15 is column 0 (leftmost).
// Neither table is guarded: a code outside a font's range must not be looked up in it
// (font5x7_has_glyph / font16x16_has_glyph).
#pragma once

#include <stdint.h>

// Special glyph codes of the small font, each with a one-character string twin.
#define LCDCHAR_COPYRIGHT_c 0x0A
#define LCDCHAR_RESERVED_c 0x0B
#define LCDCHAR_OHM_c 0x0C
#define LCDCHAR_MIKRO_c 0x0D
#define LCDCHAR_DIODE_c 0x0E
#define LCDCHAR_STOPNIE_C_c 0x0F
#define LCDCHAR_STOPNIE_F_c 0x10
#define LCDCHAR_SPACE_c 0x80

#define LCDCHAR_COPYRIGHT_s "\x0A"
#define LCDCHAR_RESERVED_s "\x0B"
#define LCDCHAR_OHM_s "\x0C"
#define LCDCHAR_MIKRO_s "\x0D"
#define LCDCHAR_DIODE_s "\x0E"
#define LCDCHAR_STOPNIE_C_s "\x0F"
#define LCDCHAR_STOPNIE_F_s "\x10"
#define LCDCHAR_SPACE_s "\x80"

// Small font geometry.
inline constexpr unsigned FONT5X7_FIRST = 0x00;
inline constexpr unsigned FONT5X7_LAST = 0x7A;
inline constexpr unsigned FONT5X7_GLYPHS = FONT5X7_LAST - FONT5X7_FIRST + 1; // 123
inline constexpr unsigned FONT5X7_GLYPH_BYTES = 8;
inline constexpr unsigned FONT5X7_BYTES = FONT5X7_GLYPHS * FONT5X7_GLYPH_BYTES; // 984
inline constexpr unsigned LENFONT5X7_ENTRIES = 147; // codes 0x7B..0x92 have no glyph

// Large font geometry.
inline constexpr unsigned FONT16X16_FIRST = 0x20;
inline constexpr unsigned FONT16X16_LAST = 0x7E;
inline constexpr unsigned FONT16X16_GLYPHS = FONT16X16_LAST - FONT16X16_FIRST + 1; // 95
inline constexpr unsigned FONT16X16_GLYPH_BYTES = 32;
inline constexpr unsigned FONT16X16_BYTES = FONT16X16_GLYPHS * FONT16X16_GLYPH_BYTES; // 3040

static_assert(FONT5X7_BYTES == 984 && FONT16X16_BYTES == 3040);
static_assert(LENFONT5X7_ENTRIES > FONT5X7_LAST);

inline constexpr bool font5x7_has_glyph(unsigned c) {
    return c <= FONT5X7_LAST;
}
inline constexpr bool font16x16_has_glyph(unsigned c) {
    return c >= FONT16X16_FIRST && c <= FONT16X16_LAST;
}

extern const uint8_t Font5x7[];    // FONT5X7_BYTES bytes
extern const uint8_t lenFont5x7[]; // LENFONT5X7_ENTRIES ink widths, 0..8
extern const uint8_t Font16x16[];  // FONT16X16_BYTES bytes

// Advance of the space: LenFontSpc columns in the small font, LenFontSpc * 2.5 (truncated)
// in the large font with proportional spacing. Never changed after start-up.
extern uint8_t LenFontSpc;

// Glyph code for a character code; applied to every character before a table lookup.
char LcdWin2Lcd(char znak);
