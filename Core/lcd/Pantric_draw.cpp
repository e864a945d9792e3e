// Pantric: drawing primitives. Every shape goes through the pixel, the fast
// lines or the rectangle; each has a framebuffer path and a direct path.
//
// Coordinates are signed 16-bit: sums and differences are reduced modulo
// 65536, as the callers' coordinates stay far inside that range. Clipping:
// the pixel tests all four sides; the fast lines and the rectangle test only
// their start against the right and bottom edges and cut their length there.
// A start left of or above the panel reaches the framebuffer writer as an
// unsigned value of 32768 or more, which it drops, so in framebuffer mode
// only the part on the panel is stored. In direct mode such a window goes to
// the controller as it is.
#include "Pantric.h"

namespace {

inline int16_t s16(int v) { return static_cast<int16_t>(v); }
inline uint16_t u16(int v) { return static_cast<uint16_t>(v); }
// The circle's int coordinates: the sum or difference reduced modulo 65536,
// for any two ints (formed unsigned, where wrapping is defined).
inline int16_t add16(int a, int b) { return static_cast<int16_t>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }
inline int16_t sub16(int a, int b) { return static_cast<int16_t>(static_cast<unsigned>(a) - static_cast<unsigned>(b)); }

// A run of a line: vertical at column `minor` for a steep line, horizontal at
// row `minor` otherwise, starting at `major` and growing toward higher
// coordinates.
void line_run(bool steep, int16_t major, int16_t minor, int16_t len, uint16_t color) {
    if (steep) {
        TFT_ILI9163C_drawFastVLine(minor, major, len, color);
    } else {
        TFT_ILI9163C_drawFastHLine(major, minor, len, color);
    }
}

} // namespace

uint8_t TFT_ILI9163C_boundaryCheck(int16_t x, int16_t y) {
    return (x >= static_cast<int16_t>(TFT_ILI9163C_width) || y >= static_cast<int16_t>(TFT_ILI9163C_height)) ? 1 : 0;
}

void TFT_ILI9163C_drawPixel(int16_t x, int16_t y, uint16_t color) {
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (x < 0 || y < 0) {
        return;
    }
    if (TFT_ILI9163C_dma != 0) {
        TFT_ILI9163C_writeBuf(static_cast<uint16_t>(x), static_cast<uint16_t>(y), color);
        return;
    }
    // A 2 x 2 window of which only the first pixel is written.
    TFT_ILI9163C_setAddr(u16(x), u16(y), u16(x + 1), u16(y + 1));
    TFT_ILI9163C_writedata16(color);
}

void TFT_ILI9163C_drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) {
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (y + h - 1 >= TFT_ILI9163C_height) {
        h = s16(TFT_ILI9163C_height - y);
    }
    if (TFT_ILI9163C_dma != 0) {
        // Counted in int: for h = -32768 a 16-bit h - 1 would wrap to 32767.
        for (int k = h - 1; k >= 0; --k) {
            TFT_ILI9163C_writeBuf(u16(x), u16(y + k), color);
        }
        return;
    }
    TFT_ILI9163C_setAddr(u16(x), u16(y), u16(x), u16(y + h - 1));
    for (int16_t k = 0; k < h; ++k) {
        TFT_ILI9163C_writedata16(color);
    }
}

void TFT_ILI9163C_drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (x + w - 1 >= TFT_ILI9163C_width) {
        w = s16(TFT_ILI9163C_width - x);
    }
    if (TFT_ILI9163C_dma != 0) {
        for (int k = w - 1; k >= 0; --k) {
            TFT_ILI9163C_writeBuf(u16(x + k), u16(y), color);
        }
        return;
    }
    TFT_ILI9163C_setAddr(u16(x), u16(y), u16(x + w - 1), u16(y));
    for (int16_t k = 0; k < w; ++k) {
        TFT_ILI9163C_writedata16(color);
    }
}

void swap(int16_t *a, int16_t *b) {
    const int16_t t = *a;
    *a = *b;
    *b = t;
}

// Bresenham's line with the steps of one minor coordinate grouped into a
// run, so that direct mode sends one window per run instead of one per pixel.
// The pixels are those of the plain Bresenham line.
void TFT_ILI9163C_drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
    if (y0 == y1) {
        if (x1 > x0) {
            TFT_ILI9163C_drawFastHLine(x0, y0, s16(x1 - x0 + 1), color);
        } else if (x1 < x0) {
            TFT_ILI9163C_drawFastHLine(x1, y0, s16(x0 - x1 + 1), color);
        } else {
            TFT_ILI9163C_drawPixel(x0, y0, color);
        }
        return;
    }
    if (x0 == x1) {
        if (y1 > y0) {
            TFT_ILI9163C_drawFastVLine(x0, y0, s16(y1 - y0 + 1), color);
        } else {
            TFT_ILI9163C_drawFastVLine(x0, y1, s16(y0 - y1 + 1), color);
        }
        return;
    }
    const int16_t ady = s16(y1 - y0), adx = s16(x1 - x0);
    // Strictly greater: a 45 degree line runs along x.
    const bool steep = (ady < 0 ? -ady : ady) > (adx < 0 ? -adx : adx);
    if (steep) {
        swap(&x0, &y0);
        swap(&x1, &y1);
    }
    if (x0 > x1) {
        swap(&x0, &x1);
        swap(&y0, &y1);
    }
    const int16_t dx = s16(x1 - x0);
    const int16_t dy = s16(y1 > y0 ? y1 - y0 : y0 - y1);
    int16_t err = s16(dx / 2);
    const int16_t ystep = y0 < y1 ? 1 : -1;
    // The major coordinate and the start of the current run are counted in
    // int: with an end at 32767 a 16-bit counter would wrap to -32768 and
    // never pass the end.
    int xbegin = x0;
    int x = x0;
    for (; x <= x1; ++x) {
        err = s16(err - dy);
        if (err < 0) {
            const int16_t len = s16(x - xbegin);
            if (len != 0) {
                line_run(steep, s16(xbegin), y0, s16(len + 1), color);
            } else if (steep) {
                TFT_ILI9163C_drawPixel(y0, s16(x), color);
            } else {
                TFT_ILI9163C_drawPixel(s16(x), y0, color);
            }
            xbegin = x + 1;
            y0 = s16(y0 + ystep);
            err = s16(err + dx);
        }
    }
    // x is x1 + 1 here. A last run that has not met an error step is still
    // pending; it may be a single pixel, drawn as a run of length 1.
    if (x > xbegin) {
        line_run(steep, s16(xbegin), y0, s16(x - xbegin), color);
    }
}

void TFT_ILI9163C_fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (x + w - 1 >= TFT_ILI9163C_width) {
        w = s16(TFT_ILI9163C_width - x);
    }
    if (y + h - 1 >= TFT_ILI9163C_height) {
        h = s16(TFT_ILI9163C_height - y);
    }
    if (TFT_ILI9163C_dma != 0) {
        for (int16_t j = 0; j < h; ++j) {
            for (int16_t i = 0; i < w; ++i) {
                TFT_ILI9163C_writeBuf(u16(x + i), u16(y + j), color);
            }
        }
        return;
    }
    TFT_ILI9163C_setAddr(u16(x), u16(y), u16(x + w - 1), u16(y + h - 1));
    // An empty rectangle sends its window and no pixel.
    for (int16_t j = 0; j < h; ++j) {
        for (int16_t i = 0; i < w; ++i) {
            TFT_ILI9163C_writedata16(color);
        }
    }
}

// Midpoint circle: the start offsets (0, rad) give the points on the axes,
// each later step one point per octant of the selected quadrants.
void TFT_ILI9163C_drawCircle(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color) {
    int f = 1 - rad;
    int ddF_x = 1;
    int ddF_y = -2 * rad;
    int x = 0;
    int y = rad;
    TFT_ILI9163C_draw_circle_section(x, y, x0, y0, option, color);
    while (x < y) {
        if (f >= 0) {
            y--;
            ddF_y += 2;
            f += ddF_y;
        }
        x++;
        ddF_x += 2;
        f += ddF_x;
        TFT_ILI9163C_draw_circle_section(x, y, x0, y0, option, color);
    }
}

void TFT_ILI9163C_draw_circle_section(int x, int y, int x0, int y0, uint8_t option, uint16_t color) {
    if (option & DRAW_UPPER_RIGHT) {
        TFT_ILI9163C_drawPixel(add16(x0, x), sub16(y0, y), color);
        TFT_ILI9163C_drawPixel(add16(x0, y), sub16(y0, x), color);
    }
    if (option & DRAW_UPPER_LEFT) {
        TFT_ILI9163C_drawPixel(sub16(x0, x), sub16(y0, y), color);
        TFT_ILI9163C_drawPixel(sub16(x0, y), sub16(y0, x), color);
    }
    if (option & DRAW_LOWER_RIGHT) {
        TFT_ILI9163C_drawPixel(add16(x0, x), add16(y0, y), color);
        TFT_ILI9163C_drawPixel(add16(x0, y), add16(y0, x), color);
    }
    if (option & DRAW_LOWER_LEFT) {
        TFT_ILI9163C_drawPixel(sub16(x0, x), add16(y0, y), color);
        TFT_ILI9163C_drawPixel(sub16(x0, y), add16(y0, x), color);
    }
}
