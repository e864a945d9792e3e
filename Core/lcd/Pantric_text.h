// Pantric text: the proportional spacing of the 16x16 font, on its own so
// that any glyph bitmap can be measured, not only those of the font table.
#pragma once

#include <stdint.h>

// Trimmed cell of a 16x16 glyph: advance n (pixels) and right shift s of
// each row. The cell covers columns x-1 .. x+n-2 of a character drawn at x.
// For a glyph whose columns 0..L-1 are blank (L >= 1) with T blank columns
// at the right: s = T-1 (0 for T = 0) and n = 16 - L - min(L-1, T-1) (16 - L
// for T = 0). The space, and any glyph without ink (for which the trimming
// would give n = 65521), take the space's advance LenFontSpc * 2.5 with s 0.
struct TFT_ILI9163C_Cell16 {
    uint16_t n;
    uint8_t s;
};
TFT_ILI9163C_Cell16 TFT_ILI9163C_TrimGlyph16(const uint16_t rows[16], bool space);
