// Pantric: text in the two bitmap fonts of graph.h. Every pixel goes through
// TFT_ILI9163C_drawPixel, so text is clipped at the panel edges like any
// other drawing.
//
// A character code without a glyph in the font in use (small font 0x7B..0xFF,
// large font 0x00..0x1F and 0x7F..0xFF: stray UTF-8 bytes, LCDCHAR_SPACE_c)
// draws nothing and advances by nothing; the tables are never read outside
// their glyphs.
#include "Pantric.h"
#include "Pantric_text.h"
#include "graph.h"

uint16_t font_TFT_ILI9163C = 0x0507;
uint8_t fontX_TFT_ILI9163C = 0;
uint8_t fontY_TFT_ILI9163C = 0;

namespace {

constexpr uint16_t FONT_CODE_16X16 = 0x1010;

// Pixel coordinates are formed in 16 bits and handed on as signed 16-bit
// values; unsigned arithmetic keeps the wrap defined for any int.
inline int16_t coord16(int base, unsigned offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(base) + offset));
}

inline void put(int16_t x, int16_t y, bool ink, uint16_t color, uint16_t tlo, uint8_t mode) {
    if (ink) {
        TFT_ILI9163C_drawPixel(x, y, color);
    } else if (mode & TFT_MODE_TXT_BACK) {
        TFT_ILI9163C_drawPixel(x, y, tlo);
    }
}

// Cell of n columns: a blank spacing column, then the glyph's ink columns,
// read from bit n-1 (left) down to bit 0 of each row byte.
int draw5x7(int x, int y, uint8_t c, uint16_t color, uint16_t tlo, uint8_t mode) {
    if (!font5x7_has_glyph(c)) {
        return x;
    }
    const unsigned n = c == 0x20 ? LenFontSpc : lenFont5x7[c] + 1u;
    for (unsigned r = 0; r < 8; ++r) {
        const unsigned b = Font5x7[8u * c + r];
        for (unsigned k = 0; k < n; ++k) {
            const unsigned bit = n - 1u - k;
            put(coord16(x, k), coord16(y, r), bit < 8 && ((b >> bit) & 1u), color, tlo, mode);
        }
    }
    return x + static_cast<int>(n);
}

uint16_t row16(uint8_t c, unsigned r) {
    const uint16_t at = static_cast<uint16_t>(32u * (c - 0x20u) + 2u * r);
    return static_cast<uint16_t>((Font16x16[at] << 8) | Font16x16[at + 1u]);
}

// The cell covers columns x-1 .. x+n-2: cell column k shows bit n-k of the
// row shifted right by s, so column x-1 (bit n, or bit 16) is always paper.
int draw16x16(int x, int y, uint8_t c, uint16_t color, uint16_t tlo, uint8_t mode) {
    if (!font16x16_has_glyph(c)) {
        return x;
    }
    uint16_t rows[16];
    for (unsigned r = 0; r < 16; ++r) {
        rows[r] = row16(c, r);
    }
    unsigned s = 0;
    uint16_t n = 16;
    if (mode & TFT_MODE_PROP) {
        const TFT_ILI9163C_Cell16 cell = TFT_ILI9163C_TrimGlyph16(rows, c == 0x20);
        n = cell.n;
        s = cell.s;
    }
    for (unsigned r = 0; r < 16; ++r) {
        const unsigned v = static_cast<unsigned>(rows[r]) >> s;
        for (unsigned k = 0; k < n; ++k) {
            const unsigned bit = n - k;
            put(coord16(x, k - 1u), coord16(y, r), bit < 16 && ((v >> bit) & 1u), color, tlo, mode);
        }
    }
    return x + n;
}

} // namespace

// Trimming: s ends one short of the blank columns at the right; the advance
// is fixed while the left edge is still blank, with the s reached by then.
TFT_ILI9163C_Cell16 TFT_ILI9163C_TrimGlyph16(const uint16_t rows[16], bool space) {
    bool right_blank = true;
    bool left_blank = true;
    unsigned s = 0;
    uint16_t n = 16;
    for (unsigned i = 0; i < 16; ++i) {
        for (unsigned r = 0; r < 16; ++r) {
            if ((rows[r] >> i) & 1u) {
                right_blank = false;
            }
            if ((rows[r] >> (15u - i)) & 1u) {
                left_blank = false;
            }
        }
        if (right_blank) {
            s = i;
        }
        if (left_blank) {
            n = static_cast<uint16_t>(15u - i - s);
        }
    }
    // A glyph without ink leaves the left edge blank to the end: it is spaced
    // like the space instead of the 65521 columns the steps above give it.
    if (space || left_blank) {
        return {static_cast<uint16_t>(static_cast<unsigned>(LenFontSpc * 2.5)), 0};
    }
    return {n, static_cast<uint8_t>(s)};
}

void TFT_ILI9163C_SetFont(uint8_t x, uint8_t y) {
    font_TFT_ILI9163C = static_cast<uint16_t>((x << 8) | y);
    fontX_TFT_ILI9163C = x;
    fontY_TFT_ILI9163C = y;
}

uint8_t TFT_ILI9163C_GetFontSizeX(void) { return fontX_TFT_ILI9163C; }

uint8_t TFT_ILI9163C_GetFontSizeY(void) { return fontY_TFT_ILI9163C; }

int TFT_ILI9163C_DrawFont(int x, int y, char znak, uint16_t color, uint16_t tlo, uint8_t mode) {
    const uint8_t c = static_cast<uint8_t>(LcdWin2Lcd(znak));
    if (font_TFT_ILI9163C == FONT_CODE_16X16) {
        return draw16x16(x, y, c, color, tlo, mode);
    }
    return draw5x7(x, y, c, color, tlo, mode);
}

int TFT_ILI9163C_PrintString_(int x, int y, const char *text, uint16_t color, uint16_t tlo, uint8_t mode) {
    for (; *text != 0; ++text) {
        x = TFT_ILI9163C_DrawFont(x, y, *text, color, tlo, mode);
    }
    return x;
}

int TFT_ILI9163C_PrintString(int x, int y, const char *text, uint16_t color) {
    return TFT_ILI9163C_PrintString_(x, y, text, color, 0, 0);
}

int TFT_ILI9163C_PrintString_B(int x, int y, const char *text, uint16_t color, uint16_t tlo) {
    return TFT_ILI9163C_PrintString_(x, y, text, color, tlo, TFT_MODE_TXT_BACK);
}

int TFT_ILI9163C_PrintString_P(int x, int y, const char *text, uint16_t color) {
    return TFT_ILI9163C_PrintString_(x, y, text, color, 0, TFT_MODE_PROP);
}

int TFT_ILI9163C_PrintString_BP(int x, int y, const char *text, uint16_t color, uint16_t tlo) {
    return TFT_ILI9163C_PrintString_(x, y, text, color, tlo, TFT_MODE_PROP | TFT_MODE_TXT_BACK);
}
