// The needle gauge: a quarter-circle dial of 21 ticks about a pivot near the
// bottom-right corner, a five-pixel arc band and a three-line needle, drawn
// through the driver's lines and arcs. It keeps no state between calls.
//
// Numerics, on which every pixel depends: products are formed in double and
// stored back as float where the dial keeps a value (the scaled value, the
// tick fraction, every angle); sin and cos are the C library's double
// functions of the float angle; pixel offsets are truncated toward zero. The
// ticks do not depend on the value: their ends are the constant table of
// app_skala.h, made with these numerics (84 sines and cosines, each a
// software double routine on the chip, not evaluated in any frame).
#include <math.h>

#include "Pantric.h"
#include "ansi.h"
#include "app_skala.h"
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
static_assert(sizeof kreskiSkali / sizeof kreskiSkali[0] == skala + 1, "one table entry per tick");

// A product converted as signed: truncated. One that is not a number (the
// cosine or sine of an angle that is NaN or infinite) gives 0, as the chip's
// conversion does.
int16_t obcinajS(double v) { return isnan(v) ? int16_t{0} : static_cast<int16_t>(v); }

int16_t s16(int v) { return static_cast<int16_t>(v); }

void rysujSkale() {
    for (uint8_t p = 0; p <= skala; ++p) {
        const Kreska &k = kreskiSkali[p];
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

void drawCircleKolor(int x0, int y0, uint8_t rad, uint16_t color) {
    TFT_ILI9163C_drawArc(x0, y0, rad, DRAW_UPPER_LEFT, color);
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
