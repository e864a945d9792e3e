// The needle gauge: a quarter-circle dial of 21 ticks about a pivot near the
// bottom-right corner, a five-pixel arc band and a three-line needle.
//
// Numerics, on which every pixel depends: products are formed in double and
// stored back as float where the dial keeps a value (the scaled value, the
// tick fraction, every angle); sin and cos are the C library's double
// functions of the float angle; pixel offsets are truncated toward zero.
#include <math.h>

#include "Pantric.h"
#include "Pantric_fb.h"
#include "ansi.h"
#include "korvel_app.h"

namespace {

constexpr double PI = 3.141592653589793;

constexpr int16_t r = 110;     // scale radius (px): short ticks start here
constexpr int16_t skala = 20;  // divisions: ticks p = 0 .. skala
constexpr int16_t sx = 123;    // pivot x
constexpr int16_t sy = 127;    // pivot y, the bottom row
constexpr uint16_t kolSkala = ANSI_WHITE;     // ordinary ticks and the arc
constexpr uint16_t kolWskazowa = ANSI_CYAN;   // the needle
constexpr uint16_t kolSkalaSkraj = ANSI_BLACK; // ticks 0, 10, 20 and their doubling lines

constexpr int16_t dlugoscWskazowki = r - 8; // needle length (px)

static_assert(skala % 2 == 0, "the middle tick p = skala / 2 is a long one");
static_assert(r + 10 <= 255, "arc radii fit drawCircleKolor's 8-bit radius");

// One tick as offsets from the pivot, leftwards (x) and upwards (y).
struct Kreska {
    uint16_t x0, y0; // inner end
    int16_t x1, y1;  // outer end
};

// The ticks do not depend on the value: their 84 sine and cosine
// evaluations are made at the first call, not in every frame. On the chip
// each is a software double routine.
Kreska kreski[skala + 1];
uint8_t kreskiGotowe = 0;

// A product converted as signed: truncated. One that is not a number (the
// cosine or sine of an angle that is NaN or infinite) gives 0, as the chip's
// conversion does.
int16_t obcinajS(double v) { return isnan(v) ? int16_t{0} : static_cast<int16_t>(v); }

// A product converted as unsigned: truncated, and a negative one gives 0.
uint16_t obcinajU(double v) { return v <= 0.0 ? 0 : static_cast<uint16_t>(v); }

void policzKreski() {
    for (uint8_t p = 0; p <= skala; ++p) {
        // The step 0.05 is a constant of its own, not 1 / skala.
        const float war = static_cast<float>(p * 0.05);
        const float fi = static_cast<float>(static_cast<double>(war) * PI / 2);
        const double c = cos(static_cast<double>(fi));
        const double s = sin(static_cast<double>(fi));
        const int16_t promien = (p & 1) ? r : static_cast<int16_t>(r - 5); // long ticks on even p
        Kreska &k = kreski[p];
        k.x1 = obcinajS((r + 8) * c);
        k.y1 = obcinajS((r + 8) * s);
        k.x0 = obcinajU(promien * c);
        k.y0 = obcinajU(promien * s);
    }
    kreskiGotowe = 1;
}

int16_t s16(int v) { return static_cast<int16_t>(v); }

void rysujSkale() {
    if (kreskiGotowe == 0) {
        policzKreski();
    }
    for (uint8_t p = 0; p <= skala; ++p) {
        const Kreska &k = kreski[p];
        const bool skrajna = p == 0 || p == skala / 2 || p == skala;
        const uint16_t color = skrajna ? kolSkalaSkraj : kolSkala;
        if (p == 0) {
            // The horizontal end tick is doubled one row higher.
            TFT_ILI9163C_drawLine(s16(sx - k.x0), s16(sy - k.y0 - 1), s16(sx - k.x1), s16(sy - k.y1 - 1),
                                  kolSkalaSkraj);
        } else if (skrajna) {
            // The middle and the vertical end tick are doubled one column
            // further left.
            TFT_ILI9163C_drawLine(s16(sx - k.x0 - 1), s16(sy - k.y0), s16(sx - k.x1 - 1), s16(sy - k.y1),
                                  kolSkalaSkraj);
        }
        TFT_ILI9163C_drawLine(s16(sx - k.x0), s16(sy - k.y0), s16(sx - k.x1), s16(sy - k.y1), color);
    }
}

} // namespace

namespace {

// The upper-left octant pair of the midpoint circle, from the first step on
// (the points on the axes are not drawn): each step gives the offsets (x, y)
// of the points (x0 - x, y0 - y) and (x0 - y, y0 - x) to step(x, y).
template <class Step> [[gnu::always_inline]] inline void lukKolor(uint8_t rad, Step step) {
    int f = 1 - rad;
    int ddF_x = 1;
    int ddF_y = -2 * rad;
    int x = 0;
    int y = rad;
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

// An arc wholly on the panel: the points written by scan index, whose step
// for one column left (a) and one row up (b) are constants of the rotation.
template <bool Rot3> void lukWewnatrz(int x0, int y0, uint8_t rad, uint8_t c) {
    const int p0 = static_cast<int>(pantric_fb::index<Rot3>(static_cast<unsigned>(x0), static_cast<unsigned>(y0)));
    constexpr int a = Rot3 ? _GRAMWIDTH : -1;
    constexpr int b = Rot3 ? -1 : -_GRAMWIDTH;
    lukKolor(rad, [&](int x, int y) __attribute__((always_inline)) {
        pantric_fb::put(static_cast<unsigned>(p0 + x * a + y * b), c);
        pantric_fb::put(static_cast<unsigned>(p0 + y * a + x * b), c);
    });
}

template <bool Rot3> void lukPrzyciety(int x0, int y0, uint8_t rad, const pantric_fb::Pen &pn) {
    lukKolor(rad, [&](int x, int y) __attribute__((always_inline)) {
        pantric_fb::plot<Rot3>(pn, static_cast<uint16_t>(s16(x0 - x)), static_cast<uint16_t>(s16(y0 - y)));
        pantric_fb::plot<Rot3>(pn, static_cast<uint16_t>(s16(x0 - y)), static_cast<uint16_t>(s16(y0 - x)));
    });
}

} // namespace

void drawCircleKolor(int x0, int y0, uint8_t rad, uint16_t color) {
    if (TFT_ILI9163C_dma == 0) {
        lukKolor(rad, [&](int x, int y) {
            TFT_ILI9163C_drawPixel(s16(x0 - x), s16(y0 - y), color);
            TFT_ILI9163C_drawPixel(s16(x0 - y), s16(y0 - x), color);
        });
        return;
    }
    const pantric_fb::Pen pn = pantric_fb::pen(color);
    // The points lie within x0 - rad .. x0 and y0 - rad .. y0: an arc with
    // that box on the panel needs no test per point.
    const bool inside = x0 - rad >= 0 && x0 < static_cast<int>(pn.limx) && y0 - rad >= 0 &&
                        y0 < static_cast<int>(pn.limy);
    if (pantric_fb::rot3()) {
        if (inside) {
            lukWewnatrz<true>(x0, y0, rad, pn.c);
        } else {
            lukPrzyciety<true>(x0, y0, rad, pn);
        }
    } else if (inside) {
        lukWewnatrz<false>(x0, y0, rad, pn.c);
    } else {
        lukPrzyciety<false>(x0, y0, rad, pn);
    }
}

void PrintWskaznik(float wartosc) {
    wartosc = static_cast<float>(static_cast<double>(wartosc) * 0.97);
    const float fi = static_cast<float>(static_cast<double>(wartosc) * PI / 2);

    rysujSkale();

    for (int16_t promien = r + 10; promien >= r + 6; --promien) {
        drawCircleKolor(sx, sy, static_cast<uint8_t>(promien), kolSkala);
    }

    const int16_t x = obcinajS(dlugoscWskazowki * cos(static_cast<double>(fi)));
    const int16_t y = obcinajS(dlugoscWskazowki * sin(static_cast<double>(fi)));
    // The far ends sit four columns right of the radial point sx - x: with
    // the factor 0.97 that makes the needle vertical at full scale.
    TFT_ILI9163C_drawLine(sx, sy, s16(127 - x), s16(127 - y), kolWskazowa);
    if (fi < 0.5f || fi > 1.0f) {
        // Near the axes: the line repeated one and two pixels up and left.
        TFT_ILI9163C_drawLine(s16(sx - 1), s16(sy - 1), s16(126 - x), s16(126 - y), kolWskazowa);
        TFT_ILI9163C_drawLine(s16(sx - 2), s16(sy - 2), s16(125 - x), s16(125 - y), kolWskazowa);
    } else {
        // Near the diagonal: both ends moved up, the far end also one right.
        TFT_ILI9163C_drawLine(sx, s16(sy - 1), s16(128 - x), s16(126 - y), kolWskazowa);
        TFT_ILI9163C_drawLine(sx, s16(sy - 2), s16(128 - x), s16(125 - y), kolWskazowa);
    }
}
