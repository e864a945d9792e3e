// Pantric: drawing primitives, each with a framebuffer path and a direct
// path. In framebuffer mode a primitive decides the clipping and the rotation
// once and writes its pixels into the framebuffer itself (Pantric_fb.h),
// keeping exactly the pixels that the rules below keep; a shape wholly on the
// panel is written without a test per pixel. In direct mode a line goes to
// the controller as the fast lines and pixels of its runs, a circle or an arc
// as its pixels, each a window of its own.
//
// Coordinates are signed 16-bit: sums and differences are reduced modulo
// 65536, as the callers' coordinates stay far inside that range. Clipping:
// the pixel, and every pixel of a circle or an arc, is tested on all four
// sides; the fast lines and the rectangle test only their start against the
// right and bottom edges and cut their length there; a line is clipped as
// the runs and single pixels it is made of. In framebuffer mode only the part
// of a run on the panel is then stored (a start left of or above the panel
// is an unsigned value of 32768 or more, which the writer drops). In direct
// mode such a window goes to the controller as it is.
#include "Pantric.h"
#include "Pantric_fb.h"

namespace {

inline int16_t s16(int v) { return static_cast<int16_t>(v); }
inline uint16_t u16(int v) { return static_cast<uint16_t>(v); }
// The circle's int coordinates: the sum or difference reduced modulo 65536,
// for any two ints (formed unsigned, where wrapping is defined).
inline int16_t add16(int a, int b) { return static_cast<int16_t>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }
inline int16_t sub16(int a, int b) { return static_cast<int16_t>(static_cast<unsigned>(a) - static_cast<unsigned>(b)); }

// What the framebuffer paths of the fast lines compare against, read once
// per primitive: the drawable size as signed 16-bit values for the start
// (boundaryCheck) and as ints for the length cut.
struct Area {
    int16_t ws, hs;
    int wu, hu;
};

[[gnu::always_inline]] inline Area area() {
    return {s16(TFT_ILI9163C_width), s16(TFT_ILI9163C_height), TFT_ILI9163C_width, TFT_ILI9163C_height};
}

// The framebuffer paths of the fast lines, with their clipping: the start
// tested against the right and bottom edges and the length cut there, then
// only the part on the panel stored.
template <bool Rot3>
[[gnu::always_inline]] inline void vline_fb(const Area &a, int16_t x, int16_t y, int16_t h, uint8_t c) {
    if (x >= a.ws || y >= a.hs) {
        return;
    }
    if (y + h - 1 >= a.hu) {
        h = s16(a.hu - y);
    }
    // The pixels y .. y + h - 1, counted in int: for h = -32768 a 16-bit
    // h - 1 would wrap to 32767.
    pantric_fb::vrun<Rot3>(x, y, y + h - 1, c);
}

template <bool Rot3>
[[gnu::always_inline]] inline void hline_fb(const Area &a, int16_t x, int16_t y, int16_t w, uint8_t c) {
    if (x >= a.ws || y >= a.hs) {
        return;
    }
    if (x + w - 1 >= a.wu) {
        w = s16(a.wu - x);
    }
    pantric_fb::hrun<Rot3>(x, x + w - 1, y, c);
}

// A line's pixels and runs in framebuffer mode, with the pixel's and the fast
// lines' clipping; the runs grow toward higher coordinates from `major`,
// vertical at column `minor` for a steep line, horizontal at row `minor`
// otherwise.
template <bool Rot3> struct LineFb {
    Area a;
    pantric_fb::Pen pn;
    [[gnu::always_inline]] void pixel(int16_t x, int16_t y) const { pantric_fb::plot<Rot3>(pn, u16(x), u16(y)); }
    [[gnu::always_inline]] void run(bool steep, int16_t major, int16_t minor, int16_t len) const {
        if (steep) {
            vline_fb<Rot3>(a, minor, major, len, pn.c);
        } else {
            hline_fb<Rot3>(a, major, minor, len, pn.c);
        }
    }
};

// A line whose ends both lie on the panel (within drawPixel's limits): every
// pixel between them does too, and no run of it is cut, so its pixels are
// those of the plain Bresenham line, each written without a test. Same steps
// as line() below, walked in scan indices.
template <bool Rot3> void line_inside(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint8_t c) {
    const int16_t ady = s16(y1 - y0), adx = s16(x1 - x0);
    const bool steep = (ady < 0 ? -ady : ady) > (adx < 0 ? -adx : adx);
    if (steep) {
        swap(&x0, &y0);
        swap(&x1, &y1);
    }
    if (x0 > x1) {
        swap(&x0, &x1);
        swap(&y0, &y1);
    }
    const int dx = x1 - x0;
    const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
    int err = dx / 2;
    // Scan index steps of one logical pixel right and one down.
    constexpr int right = Rot3 ? -_GRAMWIDTH : 1;
    constexpr int down = Rot3 ? 1 : _GRAMWIDTH;
    const int major = steep ? down : right;
    const int minor = (steep ? right : down) * (y0 < y1 ? 1 : -1);
    // The start in logical coordinates: (y0, x0) for a steep line.
    const unsigned start =
        steep ? pantric_fb::index<Rot3>(u16(y0), u16(x0)) : pantric_fb::index<Rot3>(u16(x0), u16(y0));
    int p = static_cast<int>(start);
    for (int x = x0; x <= x1; ++x) {
        pantric_fb::put(static_cast<unsigned>(p), c);
        p += major;
        err -= dy;
        if (err < 0) {
            p += minor;
            err += dx;
        }
    }
}

// The same in direct mode, through the public pixel and fast lines.
struct LineDirect {
    uint16_t color;
    void pixel(int16_t x, int16_t y) const { TFT_ILI9163C_drawPixel(x, y, color); }
    void run(bool steep, int16_t major, int16_t minor, int16_t len) const {
        if (steep) {
            TFT_ILI9163C_drawFastVLine(minor, major, len, color);
        } else {
            TFT_ILI9163C_drawFastHLine(major, minor, len, color);
        }
    }
};

// Bresenham's line with the steps of one minor coordinate grouped into a
// run, so that direct mode sends one window per run instead of one per pixel
// and framebuffer mode writes a run of nibbles. The pixels are those of the
// plain Bresenham line.
template <class Out> void line(int16_t x0, int16_t y0, int16_t x1, int16_t y1, const Out &out) {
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
                out.run(steep, s16(xbegin), y0, s16(len + 1));
            } else if (steep) {
                out.pixel(y0, s16(x));
            } else {
                out.pixel(s16(x), y0);
            }
            xbegin = x + 1;
            y0 = s16(y0 + ystep);
            err = s16(err + dx);
        }
    }
    // x is x1 + 1 here. A last run that has not met an error step is still
    // pending; it may be a single pixel, drawn as a run of length 1.
    if (x > xbegin) {
        out.run(steep, s16(xbegin), y0, s16(x - xbegin));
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
    if (TFT_ILI9163C_dma != 0) {
        const uint8_t c = static_cast<uint8_t>(color & 0x0F);
        if (pantric_fb::rot3()) {
            vline_fb<true>(area(), x, y, h, c);
        } else {
            vline_fb<false>(area(), x, y, h, c);
        }
        return;
    }
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (y + h - 1 >= TFT_ILI9163C_height) {
        h = s16(TFT_ILI9163C_height - y);
    }
    TFT_ILI9163C_setAddr(u16(x), u16(y), u16(x), u16(y + h - 1));
    for (int16_t k = 0; k < h; ++k) {
        TFT_ILI9163C_writedata16(color);
    }
}

void TFT_ILI9163C_drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
    if (TFT_ILI9163C_dma != 0) {
        const uint8_t c = static_cast<uint8_t>(color & 0x0F);
        if (pantric_fb::rot3()) {
            hline_fb<true>(area(), x, y, w, c);
        } else {
            hline_fb<false>(area(), x, y, w, c);
        }
        return;
    }
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (x + w - 1 >= TFT_ILI9163C_width) {
        w = s16(TFT_ILI9163C_width - x);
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
    if (TFT_ILI9163C_dma == 0) {
        line(x0, y0, x1, y1, LineDirect{color});
        return;
    }
    const pantric_fb::Pen pn = pantric_fb::pen(color);
    const bool inside = u16(x0) < pn.limx && u16(x1) < pn.limx && u16(y0) < pn.limy && u16(y1) < pn.limy;
    if (pantric_fb::rot3()) {
        if (inside) {
            line_inside<true>(x0, y0, x1, y1, pn.c);
        } else {
            line(x0, y0, x1, y1, LineFb<true>{area(), pn});
        }
    } else if (inside) {
        line_inside<false>(x0, y0, x1, y1, pn.c);
    } else {
        line(x0, y0, x1, y1, LineFb<false>{area(), pn});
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
        const uint8_t c = static_cast<uint8_t>(color & 0x0F);
        const bool rot3 = pantric_fb::rot3();
        for (int16_t j = 0; j < h; ++j) {
            if (rot3) {
                pantric_fb::hrun<true>(x, x + w - 1, y + j, c);
            } else {
                pantric_fb::hrun<false>(x, x + w - 1, y + j, c);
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

namespace {

// The circle's quadrants in the order a step plots them: the option bit and
// the signs of the x and y offsets (y grows downward).
struct Quadrant {
    uint8_t bit;
    int8_t sx, sy;
};
constexpr Quadrant QUADRANTS[4] = {
    {DRAW_UPPER_RIGHT, 1, -1}, {DRAW_UPPER_LEFT, -1, -1}, {DRAW_LOWER_RIGHT, 1, 1}, {DRAW_LOWER_LEFT, -1, 1}};

// a + b (s > 0) or a - b, reduced modulo 65536.
inline int16_t offset16(int a, int s, int b) { return s > 0 ? add16(a, b) : sub16(a, b); }

// The points of one step of the midpoint circle, offsets (x, y), in the
// quadrants of option: two a quadrant, to plot(x, y).
template <class Plot>
[[gnu::always_inline]] inline void section(int x, int y, int x0, int y0, uint8_t option, Plot plot) {
    for (const Quadrant &q : QUADRANTS) {
        if (option & q.bit) {
            plot(offset16(x0, q.sx, x), offset16(y0, q.sy, y));
            plot(offset16(x0, q.sx, y), offset16(y0, q.sy, x));
        }
    }
}

// Midpoint circle, the one loop of the circle and the arc: each step gives
// the offsets (x, y) of one point per octant to step(x, y). With Axes the
// start offsets (0, rad), the points on the axes, come first; the arc starts
// at x = 1. The last step ends with x = y (its two points coincide) or with
// x = y + 1 (two diagonal neighbours).
template <bool Axes, class Step> [[gnu::always_inline]] inline void octants(uint8_t rad, Step step) {
    int f = 1 - rad;
    int ddF_x = 1;
    int ddF_y = -2 * rad;
    int x = 0;
    int y = rad;
    if (Axes) {
        step(x, y);
    }
    while (x < y) {
        if (f >= 0) {
            y--;
            ddF_y += 2;
            f += ddF_y;
        }
        x++;
        ddF_x += 2;
        f += ddF_x;
        step(x, y);
    }
}

// One quadrant of a circle whose points all lie on the panel, written by
// scan index without a test per point: p0 is the centre's scan index, a and
// b the scan steps of the quadrant's offsets (one pixel away from the centre
// along x, along y).
template <bool Axes> [[gnu::noinline]] void quadrant_inside(int p0, uint8_t rad, int a, int b, uint8_t c) {
    octants<Axes>(rad, [&](int x, int y) __attribute__((always_inline)) {
        pantric_fb::put(static_cast<unsigned>(p0 + x * a + y * b), c);
        pantric_fb::put(static_cast<unsigned>(p0 + y * a + x * b), c);
    });
}

// The circle (Axes) or the arc. In framebuffer mode, one whose points lie
// within the panel (the box of its quadrants does) is written quadrant by
// quadrant without a test per point; any other goes point by point through
// the section, clipped like the pixel.
template <bool Axes> void circle(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color) {
    if (TFT_ILI9163C_dma != 0) {
        const pantric_fb::Pen pn = pantric_fb::pen(color);
        const int left = (option & (DRAW_UPPER_LEFT | DRAW_LOWER_LEFT)) ? rad : 0;
        const int right = (option & (DRAW_UPPER_RIGHT | DRAW_LOWER_RIGHT)) ? rad : 0;
        const int up = (option & (DRAW_UPPER_LEFT | DRAW_UPPER_RIGHT)) ? rad : 0;
        const int down = (option & (DRAW_LOWER_LEFT | DRAW_LOWER_RIGHT)) ? rad : 0;
        if (x0 >= left && x0 < static_cast<int>(pn.limx) - right && y0 >= up &&
            y0 < static_cast<int>(pn.limy) - down) {
            const bool rot3 = pantric_fb::rot3();
            // Scan index steps of one logical pixel right and one down.
            const int sright = rot3 ? -_GRAMWIDTH : 1;
            const int sdown = rot3 ? 1 : _GRAMWIDTH;
            const unsigned ux = static_cast<unsigned>(x0), uy = static_cast<unsigned>(y0);
            const int p0 = static_cast<int>(rot3 ? pantric_fb::index<true>(ux, uy) : pantric_fb::index<false>(ux, uy));
            for (const Quadrant &q : QUADRANTS) {
                if (option & q.bit) {
                    quadrant_inside<Axes>(p0, rad, q.sx * sright, q.sy * sdown, pn.c);
                }
            }
            return;
        }
    }
    octants<Axes>(rad, [&](int x, int y) { TFT_ILI9163C_draw_circle_section(x, y, x0, y0, option, color); });
}

} // namespace

void TFT_ILI9163C_drawCircle(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color) {
    circle<true>(x0, y0, rad, option, color);
}

void TFT_ILI9163C_drawArc(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color) {
    circle<false>(x0, y0, rad, option, color);
}

void TFT_ILI9163C_draw_circle_section(int x, int y, int x0, int y0, uint8_t option, uint16_t color) {
    if (TFT_ILI9163C_dma == 0) {
        section(x, y, x0, y0, option, [&](int16_t px, int16_t py) { TFT_ILI9163C_drawPixel(px, py, color); });
        return;
    }
    const pantric_fb::Pen pn = pantric_fb::pen(color);
    if (pantric_fb::rot3()) {
        section(x, y, x0, y0, option, [&](int16_t px, int16_t py) { pantric_fb::plot<true>(pn, u16(px), u16(py)); });
    } else {
        section(x, y, x0, y0, option, [&](int16_t px, int16_t py) { pantric_fb::plot<false>(pn, u16(px), u16(py)); });
    }
}
