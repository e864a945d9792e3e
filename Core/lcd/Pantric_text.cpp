// Pantric: text in the two bitmap fonts of graph.h. Text is clipped at the
// panel edges like any other drawing: in direct mode every pixel goes through
// TFT_ILI9163C_drawPixel; in framebuffer mode a glyph's cell is written
// straight into the framebuffer with the pixels drawPixel would keep.
//
// A character code without a glyph in the font in use (small font 0x7B..0xFF,
// large font 0x00..0x1F and 0x7F..0xFF: stray UTF-8 bytes, LCDCHAR_SPACE_c)
// draws nothing and advances by nothing; the tables are never read outside
// their glyphs.
#include "Pantric.h"
#include "Pantric_fb.h"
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

// A glyph cell of w columns and h rows (h <= 16) whose top left pixel is
// (bx, by), coordinates as unsigned 16-bit values, in framebuffer mode. Cell
// column k of row r is ink (colour) if bit top - k of rows[r] is set, paper
// (tlo, painted only in mode TFT_MODE_TXT_BACK) otherwise, and paper for a
// bit of 16 or more. A cell wholly on the panel is written without a test
// per pixel; any other cell pixel by pixel with drawPixel's clipping and the
// 16-bit wrap of its coordinates.
template <bool Rot3>
void cell_fb(unsigned bx, unsigned by, unsigned w, unsigned h, const uint16_t *rows, unsigned top, uint16_t color,
             uint16_t tlo, uint8_t mode) {
    const pantric_fb::Pen fg = pantric_fb::pen(color);
    const pantric_fb::Pen bg = {fg.limx, fg.limy, static_cast<uint8_t>(tlo & 0x0Fu)};
    const bool back = (mode & TFT_MODE_TXT_BACK) != 0;
    if (w == 0) {
        return;
    }
    if (bx + w <= fg.limx && by + h <= fg.limy) {
        if (back) {
            // The whole cell in paper first, then the ink over it: each pixel
            // ends as the one colour it is given pixel by pixel.
            constexpr unsigned down = Rot3 ? 1u : _GRAMWIDTH;
            for (unsigned k = 0; k < w; ++k) {
                pantric_fb::run<down>(pantric_fb::index<Rot3>(bx + k, by), h, bg.c);
            }
        }
        // The row bits that are cell columns: bit top - k for k = 0 .. w-1,
        // below 16.
        const unsigned lo = top - (w - 1u);
        const unsigned hi = top < 15u ? top : 15u;
        if (lo > hi) {
            return;
        }
        const unsigned window = ((2u << hi) - 1u) & ~((1u << lo) - 1u);
        // Scan index of row bit b of cell row r: base + b * along + r * down.
        // Counted in int: base alone may lie outside the framebuffer.
        const int along = Rot3 ? _GRAMWIDTH : -1;
        const int down = Rot3 ? 1 : _GRAMWIDTH;
        const int left = static_cast<int>(bx) + static_cast<int>(top); // the column of bit 0
        const int base = Rot3 ? (_TFTWIDTH - 1 - left) * _GRAMWIDTH + static_cast<int>(by)
                              : static_cast<int>(by) * _GRAMWIDTH + left;
        for (unsigned r = 0; r < h; ++r) {
            unsigned v = rows[r] & window;
            const int row = base + static_cast<int>(r) * down;
            if (Rot3) {
                // A row's pixels lie a whole panel row apart: all in the same
                // nibble of their bytes, 64 bytes apart.
                const int half = row >> 1;
                const uint8_t keep = (row & 1) ? 0x0Fu : 0xF0u;
                const uint8_t ink = (row & 1) ? static_cast<uint8_t>(fg.c << 4) : fg.c;
                while (v != 0) {
                    const int bit = 31 - __builtin_clz(v);
                    v &= ~(1u << bit);
                    uint8_t &byte = TFT_ILI9163C[half + bit * (_GRAMWIDTH / 2)];
                    byte = static_cast<uint8_t>((byte & keep) | ink);
                }
                continue;
            }
            while (v != 0) {
                const int bit = 31 - __builtin_clz(v);
                v &= ~(1u << bit);
                pantric_fb::put(static_cast<unsigned>(row + bit * along), fg.c);
            }
        }
        return;
    }
    for (unsigned k = 0; k < w; ++k) {
        const uint16_t x = static_cast<uint16_t>(bx + k);
        const unsigned bit = top - k;
        for (unsigned r = 0; r < h; ++r) {
            const uint16_t y = static_cast<uint16_t>(by + r);
            if (bit < 16 && ((rows[r] >> bit) & 1u)) {
                pantric_fb::plot<Rot3>(fg, x, y);
            } else if (back) {
                pantric_fb::plot<Rot3>(bg, x, y);
            }
        }
    }
}

void cell(unsigned bx, unsigned by, unsigned w, unsigned h, const uint16_t *rows, unsigned top, uint16_t color,
          uint16_t tlo, uint8_t mode) {
    if (pantric_fb::rot3()) {
        cell_fb<true>(bx, by, w, h, rows, top, color, tlo, mode);
    } else {
        cell_fb<false>(bx, by, w, h, rows, top, color, tlo, mode);
    }
}

// Cell of n columns: a blank spacing column, then the glyph's ink columns,
// read from bit n-1 (left) down to bit 0 of each row byte.
int draw5x7(int x, int y, uint8_t c, uint16_t color, uint16_t tlo, uint8_t mode) {
    if (!font5x7_has_glyph(c)) {
        return x;
    }
    const unsigned n = c == 0x20 ? LenFontSpc : lenFont5x7[c] + 1u;
    if (TFT_ILI9163C_dma != 0) {
        uint16_t rows[8];
        for (unsigned r = 0; r < 8; ++r) {
            rows[r] = Font5x7[8u * c + r];
        }
        // A row byte has no bits above 7: columns left of bit 7 are paper.
        cell(static_cast<uint16_t>(x), static_cast<uint16_t>(y), n, 8, rows, n - 1u, color, tlo, mode);
        return x + static_cast<int>(n);
    }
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
        const TFT_ILI9163C_Cell16 trimmed = TFT_ILI9163C_TrimGlyph16(rows, c == 0x20);
        n = trimmed.n;
        s = trimmed.s;
    }
    if (TFT_ILI9163C_dma != 0) {
        for (unsigned r = 0; r < 16; ++r) {
            rows[r] = static_cast<uint16_t>(rows[r] >> s);
        }
        cell(static_cast<uint16_t>(static_cast<unsigned>(x) - 1u), static_cast<uint16_t>(y), n, 16, rows, n, color, tlo,
             mode);
        return x + n;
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
// Only which columns hold ink anywhere matters, so the rows are merged into
// one mask: with L blank columns at the left (bits 15 down) and T at the
// right (bits 0 up), s = T-1 and n = 16 - L - min(L-1, s), as the column by
// column scan gives them.
TFT_ILI9163C_Cell16 TFT_ILI9163C_TrimGlyph16(const uint16_t rows[16], bool space) {
    unsigned ink = 0;
    for (unsigned r = 0; r < 16; ++r) {
        ink |= rows[r];
    }
    // A glyph without ink leaves the left edge blank to the end: it is spaced
    // like the space instead of the 65521 columns the scan would give it.
    if (space || ink == 0) {
        return {static_cast<uint16_t>(static_cast<unsigned>(LenFontSpc * 2.5)), 0};
    }
    const unsigned left = static_cast<unsigned>(__builtin_clz(ink)) - 16u; // 0..15
    const unsigned right = static_cast<unsigned>(__builtin_ctz(ink));      // 0..15
    const unsigned s = right == 0 ? 0u : right - 1u;
    if (left == 0) {
        return {16, static_cast<uint8_t>(s)};
    }
    const unsigned cut = left - 1u < s ? left - 1u : s;
    return {static_cast<uint16_t>(16u - left - cut), static_cast<uint8_t>(s)};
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
