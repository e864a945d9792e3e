// The framebuffer paths of the primitives and of text against a plain model
// of the picture: each pixel stored one by one with drawPixel's clipping
// (x and y at least 0, below the drawable size taken as a signed 16-bit
// value, below 128) and the rotation's mapping, each shape enumerated from
// its definition. Random shapes in every rotation, drawable size and text
// mode, the whole picture compared after each batch.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "Pantric.h"
#include "Pantric_text.h"
#include "graph.h"
#include "korvel_app.h"
#include "main.h"
#include "plain_line.h"
#include "testboard.h"

namespace {

// ---- The model -----------------------------------------------------------------
uint8_t g_model[128 * 128]; // palette index per scan index

// The model spends a byte on each pixel where the framebuffer packs two, so only the low four bits
// of a colour can count.
void model_fill(uint8_t c) { memset(g_model, c & 0x0F, sizeof g_model); }

// The signed cast decides the odd sizes: 0x8000 becomes -32768 and shuts out every pixel, while
// 200 leaves the clipping to the limit of 127. The checks keep the index below within 0 to 16383.
void model_pixel(int16_t x, int16_t y, uint16_t color) {
    if (x < 0 || y < 0 || x >= static_cast<int16_t>(TFT_ILI9163C_width) ||
        y >= static_cast<int16_t>(TFT_ILI9163C_height) || x > 127 || y > 127) {
        return;
    }
    // In rotation 3 the pixel (5, 2) goes to (127 - 5) * 128 + 2 = 15618; in the others it goes to
    // 2 * 128 + 5 = 261.
    const int p = TFT_ILI9163C_rotation == 3 ? (127 - x) * 128 + y : y * 128 + x;
    g_model[p] = static_cast<uint8_t>(color & 0x0F);
}

// Keeps the low 16 bits and reads them as signed: 65541 gives 5 and 40000 gives -25536.
int16_t w16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v))); }

// Lines, rectangles and fast lines with coordinates far from the 16-bit
// limits: every pixel of them is clipped like a lone pixel.
void model_line(int x0, int y0, int x1, int y1, uint16_t color) {
    // The line is stepped in int and narrowed point by point, so wrapping cannot change its slope.
    ref::plain_line(x0, y0, x1, y1, [color](int x, int y) { model_pixel(w16(x), w16(y), color); });
}

// A width or height of zero or less runs no loop, so such a shape must leave the picture alone.
void model_rect(int x, int y, int w, int h, uint16_t color) {
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            model_pixel(w16(x + i), w16(y + j), color);
        }
    }
}

// Midpoint circle: offsets (x, y) from (0, rad) while x < y.
template <class F> void midpoint(uint8_t rad, bool with_start, F f) {
    // d tells when y must drop, and y drops before d is corrected with it. Radius 3 starts at d =
    // -2 and gives (0, 3) if asked for, then (1, 3) and (2, 2). Radius 1 ends on (1, 0), with x
    // past y; radius 0 never enters the loop.
    int d = 1 - rad;
    int x = 0;
    int y = rad;
    if (with_start) {
        f(x, y);
    }
    while (x < y) {
        if (d >= 0) {
            --y;
            d -= 2 * y;
        }
        ++x;
        d += 2 * x + 1;
        f(x, y);
    }
}

// drawCircle, or without the points on the axes drawArc.
void model_circle(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color, bool axes = true) {
    // Each option bit adds its quarter independently, as two points mirrored about the diagonal;
    // option 0 stores nothing. The start offset (0, rad) is what yields the points on the axes.
    midpoint(rad, axes, [&](int x, int y) {
        if (option & DRAW_UPPER_RIGHT) {
            model_pixel(w16(x0 + x), w16(y0 - y), color);
            model_pixel(w16(x0 + y), w16(y0 - x), color);
        }
        if (option & DRAW_UPPER_LEFT) {
            model_pixel(w16(x0 - x), w16(y0 - y), color);
            model_pixel(w16(x0 - y), w16(y0 - x), color);
        }
        if (option & DRAW_LOWER_RIGHT) {
            model_pixel(w16(x0 + x), w16(y0 + y), color);
            model_pixel(w16(x0 + y), w16(y0 + x), color);
        }
        if (option & DRAW_LOWER_LEFT) {
            model_pixel(w16(x0 - x), w16(y0 + y), color);
            model_pixel(w16(x0 - y), w16(y0 + x), color);
        }
    });
}

// Stores the same points as model_circle with DRAW_UPPER_LEFT alone and axes false, so radius 0
// leaves no pixel.
void model_arc(int x0, int y0, uint8_t rad, uint16_t color) {
    midpoint(rad, false, [&](int x, int y) {
        model_pixel(w16(x0 - x), w16(y0 - y), color);
        model_pixel(w16(x0 - y), w16(y0 - x), color);
    });
}

// A glyph's cell: column k of row r at (x + k + dx, y + r), ink if bit
// top - k of the row is set.
int model_glyph(int x, int y, uint8_t code, uint16_t color, uint16_t tlo, uint8_t mode) {
    const uint8_t c = static_cast<uint8_t>(LcdWin2Lcd(static_cast<char>(code)));
    const bool big = font_TFT_ILI9163C == 0x1010;
    // A code without a glyph draws nothing and does not advance. The test must precede the table
    // reads: below 0x20 the unsigned c - 0x20u would wrap.
    if (big ? !font16x16_has_glyph(c) : !font5x7_has_glyph(c)) {
        return x;
    }
    uint16_t rows[16] = {};
    unsigned n, h, shift = 0;
    int dx;
    if (big) {
        for (unsigned r = 0; r < 16; ++r) {
            rows[r] = static_cast<uint16_t>(Font16x16[32u * (c - 0x20u) + 2u * r] << 8 |
                                            Font16x16[32u * (c - 0x20u) + 2u * r + 1u]);
        }
        n = 16;
        if (mode & TFT_MODE_PROP) {
            // This trimming comes from the tested function itself, so comparing pictures does not
            // prove it; TrimmingMatchesTheColumnScanForEveryInkMask checks it against scan_trim.
            const TFT_ILI9163C_Cell16 t = TFT_ILI9163C_TrimGlyph16(rows, c == 0x20);
            n = t.n;
            shift = t.s;
        }
        h = 16;
        dx = -1;
    } else {
        for (unsigned r = 0; r < 8; ++r) {
            rows[r] = Font5x7[8u * c + r];
        }
        // A small glyph advances by its width plus one gap column, 5 + 1 = 6 for a zero, but a
        // space by LenFontSpc alone.
        n = c == 0x20 ? LenFontSpc : lenFont5x7[c] + 1u;
        h = 8;
        dx = 0;
    }
    // A full large cell starts at bit 16, a blank column at x - 1; bit 15 falls on x, bit 1 on x +
    // 14, and bit 0 is not drawn. A small glyph of width 5 starts at bit 5, its blank gap column.
    // If n is 0, top may wrap, but the column loop does not run.
    const unsigned top = big ? n : n - 1u;
    for (unsigned r = 0; r < h; ++r) {
        for (unsigned k = 0; k < n; ++k) {
            const unsigned bit = top - k;
            const bool ink = bit < 16 && (((rows[r] >> shift) >> bit) & 1u);
            const int16_t px = w16(x + static_cast<int>(k) + dx);
            const int16_t py = w16(y + static_cast<int>(r));
            if (ink) {
                model_pixel(px, py, color);
            } else if (mode & TFT_MODE_TXT_BACK) {
                // Without this mode bit the blank columns keep whatever was drawn before; with it
                // they cover it.
                model_pixel(px, py, tlo);
            }
        }
    }
    // The advance stays a full int although the pixels wrap to 16 bits.
    return x + static_cast<int>(n);
}

// ---- Random cases ------------------------------------------------------------------
uint32_t g_seed = 1;
// A xorshift generator repeats its sequence from the same seed, so a failing trial can be run
// again. The seed must not be 0, which would stay 0 forever.
uint32_t rnd() {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 17;
    g_seed ^= g_seed << 5;
    return g_seed;
}
// Both ends are included, and hi must not be below lo: between(-20, 147) picks among 168 values.
int between(int lo, int hi) { return lo + static_cast<int>(rnd() % static_cast<uint32_t>(hi - lo + 1)); }
// Mostly on or near the panel, sometimes well off it.
int coord() { return rnd() % 4 == 0 ? between(-600, 600) : between(-20, 147); }
// One colour in four uses all 16 bits, to show that the upper twelve do not reach the picture.
uint16_t colour() { return static_cast<uint16_t>(rnd() % 4 == 0 ? rnd() & 0xFFFF : rnd() % 16); }

// Each trial calls fresh(), draws the same shapes through the primitives and the model, then
// compares with expect_same(). The model reads size and rotation from the driver's globals, so
// they must not change between a shape and its model.
class FastPath : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        tb::link_up();
        TFT_ILI9163C_dma = 1;
    }
    // A random drawable size and rotation, and a cleared picture in both.
    static void fresh() {
        // The full size is listed three times to keep most pictures drawable; 0 and 0x8000 must
        // leave them as cleared.
        static const uint16_t sizes[] = {128, 128, 128, 100, 0, 200, 0x8000};
        TFT_ILI9163C_width = sizes[rnd() % 7];
        TFT_ILI9163C_height = rnd() % 2 ? TFT_ILI9163C_width : sizes[rnd() % 7];
        TFT_ILI9163C_setRotation4dma(static_cast<uint8_t>(rnd() % 4));
        const uint16_t c = static_cast<uint16_t>(rnd() % 16);
        // The clear is expected to cover all 16384 pixels whatever the drawable size, since
        // model_fill ignores it.
        TFT_ILI9163C_clearScreen(c);
        model_fill(static_cast<uint8_t>(c));
    }
    static void expect_same(const char *what, int trial) {
        const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
        // Five reports per trial are enough to show a pattern without flooding the log.
        int bad = 0;
        for (int p = 0; p < 128 * 128 && bad < 5; ++p) {
            // The even scan index sits in the low half of its byte: index 5 is the high half of
            // byte 2.
            const uint8_t got = (fb[p >> 1] >> ((p & 1) * 4)) & 0x0F;
            if (got != g_model[p]) {
                ADD_FAILURE() << what << " trial " << trial << ": rotation " << int(TFT_ILI9163C_rotation)
                              << ", size " << TFT_ILI9163C_width << " x " << TFT_ILI9163C_height << ", scan index "
                              << p << " holds " << int(got) << ", expected " << int(g_model[p]);
                ++bad;
            }
        }
    }
};

// Twelve shapes share a picture, so a later one must also overwrite the earlier ones correctly.
TEST_F(FastPath, PrimitivesStoreThePixelsOfTheirDefinitions) {
    g_seed = 0x2545F491u;
    for (int trial = 0; trial < 150; ++trial) {
        fresh();
        for (int op = 0; op < 12; ++op) {
            const int x = coord(), y = coord(), a = coord(), b = coord();
            const uint16_t c = colour();
            switch (rnd() % 7) {
            case 0:
                TFT_ILI9163C_drawLine(w16(x), w16(y), w16(a), w16(b), c);
                model_line(x, y, a, b, c);
                break;
            case 1: { // short lines, the gauge's kind
                const int ex = x + between(-15, 15), ey = y + between(-15, 15);
                TFT_ILI9163C_drawLine(w16(x), w16(y), w16(ex), w16(ey), c);
                model_line(x, y, ex, ey, c);
                break;
            }
            case 2: {
                const int h = between(-5, 200);
                TFT_ILI9163C_drawFastVLine(w16(x), w16(y), w16(h), c);
                model_rect(x, y, 1, h, c);
                break;
            }
            case 3: {
                const int w = between(-5, 200);
                TFT_ILI9163C_drawFastHLine(w16(x), w16(y), w16(w), c);
                model_rect(x, y, w, 1, c);
                break;
            }
            case 4: {
                const int w = between(-3, 60), h = between(-3, 60);
                TFT_ILI9163C_fillRect(w16(x), w16(y), w16(w), w16(h), c);
                model_rect(x, y, w, h, c);
                break;
            }
            case 5: {
                const uint8_t rad = static_cast<uint8_t>(rnd() % 2 ? rnd() % 256 : rnd() % 40);
                const uint8_t option = static_cast<uint8_t>(rnd() % 16);
                const bool axes = rnd() % 2 != 0;
                if (axes) {
                    TFT_ILI9163C_drawCircle(x, y, rad, option, c);
                } else {
                    TFT_ILI9163C_drawArc(x, y, rad, option, c);
                }
                model_circle(x, y, rad, option, c, axes);
                break;
            }
            default: {
                const uint8_t rad = static_cast<uint8_t>(rnd() % 256);
                // The gauge's pivot half of the time: the arcs on the panel.
                const int px = rnd() % 2 ? 123 : x, py = rnd() % 2 ? 127 : y;
                drawCircleKolor(px, py, rad, c);
                model_arc(px, py, rad, c);
                break;
            }
            }
        }
        expect_same("primitives", trial);
        // Reported mismatches do not end the test by themselves; stopping here keeps the first bad
        // trial readable.
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(FastPath, TextStoresTheCellsOfItsGlyphs) {
    g_seed = 0x9E3779B9u;
    for (int trial = 0; trial < 200; ++trial) {
        fresh();
        // The new space width stays in force for the following trials, until another one replaces
        // it.
        if (rnd() % 4 == 0) {
            LenFontSpc = static_cast<uint8_t>(rnd() % 12);
        }
        for (int op = 0; op < 6; ++op) {
            // The two sizes are drawn independently, so mixed pairs occur; the model takes
            // anything but 0x1010 as the small font.
            TFT_ILI9163C_SetFont(rnd() % 2 ? 16 : 5, rnd() % 2 ? 16 : 7);
            char text[8];
            const int len = between(1, 7);
            for (int i = 0; i < len; ++i) {
                // Printable codes mostly, now and then any byte.
                text[i] = static_cast<char>(rnd() % 8 == 0 ? between(1, 255) : between(0x20, 0x7E));
            }
            // Seven codes and the terminator fill the buffer. Random codes start at 1, because a 0
            // would end the string before the model's count of len.
            text[len] = 0;
            // Near the panel, or past the 16-bit wrap of the coordinates.
            int x = coord(), y = coord();
            // The shift leaves the pixels in place but must survive in the result: 65546 draws at
            // 10 and still returns 65546 plus the advance.
            if (rnd() % 8 == 0) {
                x += rnd() % 2 ? 65536 : -65536;
            }
            if (rnd() % 8 == 0) {
                // Rows may wrap, 32765 + 3 becoming -32768, yet none reaches the panel from here.
                y = rnd() % 2 ? between(32760, 32767) : between(-32768, -32760);
            }
            const uint16_t c = colour(), tlo = colour();
            const uint8_t mode = static_cast<uint8_t>(rnd() % 4);
            const int got = TFT_ILI9163C_PrintString_(x, y, text, c, tlo, mode);
            int want = x;
            for (int i = 0; i < len; ++i) {
                want = model_glyph(want, y, static_cast<uint8_t>(text[i]), c, tlo, mode);
            }
            EXPECT_EQ(got, want) << "advance of \"" << text << "\" at " << x;
        }
        expect_same("text", trial);
        if (HasFailure()) {
            return;
        }
    }
}

// The trimming as the column by column scan defines it.
TFT_ILI9163C_Cell16 scan_trim(const uint16_t rows[16], bool space) {
    // Each flag turns false at the first inked column from its side and stays so.
    bool right_blank = true, left_blank = true;
    unsigned s = 0;
    unsigned n = 16;
    for (unsigned i = 0; i < 16; ++i) {
        for (unsigned r = 0; r < 16; ++r) {
            right_blank = right_blank && !((rows[r] >> i) & 1u);
            left_blank = left_blank && !((rows[r] >> (15u - i)) & 1u);
        }
        if (right_blank) {
            s = i;
        }
        // n uses s as it stands at this step, so the right side must be handled first. Ink in bits
        // 12 to 4 gives n = 15 - 2 - 2 = 11 at i = 2, and s still grows to 3 afterwards.
        if (left_blank) {
            n = 15u - i - s;
        }
    }
    // A cell without ink is treated as a space: a LenFontSpc of 3 gives 7.5, cut to 7.
    if (space || left_blank) {
        return {static_cast<uint16_t>(static_cast<unsigned>(LenFontSpc * 2.5)), 0};
    }
    return {static_cast<uint16_t>(n), static_cast<uint8_t>(s)};
}

TEST_F(FastPath, TrimmingMatchesTheColumnScanForEveryInkMask) {
    uint16_t rows[16];
    for (unsigned mask = 0; mask <= 0xFFFFu; ++mask) {
        // The mask's columns spread over the rows in two different ways.
        for (unsigned r = 0; r < 16; ++r) {
            // Either way the rows combine to exactly the mask: odd masks put every fourth column
            // in a row, even ones use only the last row.
            rows[r] = static_cast<uint16_t>(mask & (mask & 1u ? 0x1111u << (r % 4) : (r == 15 ? 0xFFFFu : 0u)));
        }
        for (const bool space : {false, true}) {
            // A space ignores its ink, so 256 of the masks are enough.
            if (space && mask % 257 != 0) {
                continue;
            }
            const TFT_ILI9163C_Cell16 want = scan_trim(rows, space);
            const TFT_ILI9163C_Cell16 got = TFT_ILI9163C_TrimGlyph16(rows, space);
            if (got.n != want.n || got.s != want.s) {
                FAIL() << "mask 0x" << std::hex << mask << " space " << space << ": n " << std::dec << got.n
                       << " s " << int(got.s) << ", expected n " << want.n << " s " << int(want.s);
            }
        }
    }
}

} // namespace
