// Fuzz target: the needle gauge for any float (every bit pattern: NaN,
// infinities, subnormals, values far beyond full scale, negative values), one
// needle or two in the same frame.
//
// Checks, for every input:
// - every pixel of the frame is either the scale as it is drawn for the value
//   0 and for the value 1 (ticks, arc band, background; it does not depend on
//   the value) or needle cyan;
// - every cyan pixel lies within 3.5 pixels of a needle's main line, from the
//   pivot (123, 127) to its far end (127 - x, 127 - y) with x, y the needle
//   length 102 times the cosine and sine of the angle, truncated toward zero,
//   the angle being float(float(value x 0.97) x pi / 2); for an angle that is
//   not a number the far end is the pivot's row at x = y = 0, as the chip's
//   saturating conversion gives; the pivot itself is always cyan;
// - nothing but the framebuffer changes (the scale's cached coordinates
//   included), and the frame transfer afterwards sends exactly the
//   framebuffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <string.h>

#include "Pantric.h"
#include "ansi.h"
#include "fuzz_support.h"
#include "korvel_app.h"

using namespace kfuzz;

namespace {

constexpr uint8_t PAPER = ANSI_BLUE; // the frame's background
constexpr int PIVOT_X = 123, PIVOT_Y = 127;

float float_from_bits(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

// Offset as the chip converts a double to a 16-bit integer: truncated toward
// zero, saturated, and 0 for a value that is not a number.
int chip_trunc(double v) {
    if (isnan(v)) {
        return 0;
    }
    if (v >= 32767.0) {
        return 32767;
    }
    if (v <= -32768.0) {
        return -32768;
    }
    return static_cast<int>(v);
}

struct Needle {
    double x1, y1; // far end of the main line
};

Needle needle_of(float value) {
    const float w = static_cast<float>(static_cast<double>(value) * 0.97);
    const float fi = static_cast<float>(static_cast<double>(w) * 3.141592653589793 / 2);
    const int x = chip_trunc(102 * cos(static_cast<double>(fi)));
    const int y = chip_trunc(102 * sin(static_cast<double>(fi)));
    return {127.0 - x, 127.0 - y};
}

double distance_to_segment(double px, double py, const Needle &n) {
    const double ax = PIVOT_X, ay = PIVOT_Y;
    const double dx = n.x1 - ax, dy = n.y1 - ay;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return sqrt(ex * ex + ey * ey);
}

// The scale without a needle: where the needles of the values 0 and 1 differ
// each picture shows the scale under the other's needle. Only the pivot's
// corner is covered by both, and the scale leaves it empty.
Picture scale_reference() {
    TFT_ILI9163C_clearScreen(PAPER);
    PrintWskaznik(0.0f);
    const Picture at0 = picture(3);
    TFT_ILI9163C_clearScreen(PAPER);
    PrintWskaznik(1.0f);
    const Picture at1 = picture(3);
    Picture s;
    for (int i = 0; i < W * H; ++i) {
        const bool c0 = at0.px[i] == ANSI_CYAN, c1 = at1.px[i] == ANSI_CYAN;
        if (c0 && c1) {
            const int x = i % W, y = i / W;
            if (x < PIVOT_X - 3 || y < PIVOT_Y - 3) {
                fail("the needles of 0 and 1 share pixel (%d, %d) away from the pivot", x, y);
            }
            s.px[i] = PAPER;
        } else {
            s.px[i] = c0 ? at1.px[i] : at0.px[i];
        }
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const float v1 = float_from_bits(in.ConsumeIntegral<uint32_t>());
    const bool two = in.ConsumeBool();
    const float v2 = float_from_bits(in.ConsumeIntegral<uint32_t>());
    trace("PrintWskaznik(%.9g)%s%.9g", static_cast<double>(v1), two ? " then PrintWskaznik(" : ", ",
          static_cast<double>(v2));

    fresh_panel(3);
    const Picture scale = scale_reference();
    TFT_ILI9163C_clearScreen(PAPER);
    const StateGuard guard;

    PrintWskaznik(v1);
    Needle needles[2] = {needle_of(v1), needle_of(v1)};
    if (two) {
        PrintWskaznik(v2);
        needles[1] = needle_of(v2);
    }

    guard.expect_unchanged("gauge");
    const Picture after = picture(3);
    if (after.at(PIVOT_X, PIVOT_Y) != ANSI_CYAN) {
        fail("the pivot is not cyan");
    }
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const uint8_t p = after.at(x, y);
            if (p == ANSI_CYAN) {
                const double d = fmin(distance_to_segment(x, y, needles[0]), distance_to_segment(x, y, needles[1]));
                if (d > 3.5) {
                    fail("cyan pixel (%d, %d) is %.2f px from the needle", x, y, d);
                }
            } else if (p != scale.at(x, y)) {
                fail("pixel (%d, %d) is %u, the scale has %u there", x, y, p, scale.at(x, y));
            }
        }
    }
    expect_exact_transfer();
    return 0;
}
