// Fuzz target: the needle gauge for any float (every bit pattern: NaN,
// infinities, subnormals, values far beyond full scale, negative values), one
// needle or two in the same frame.
//
// The picture is held, pixel for pixel, against a model of the gauge drawn
// from its definition, on the frame's paper (palette index 4):
// - the 21 ticks from their fixed table (inner and outer end offsets from
//   the pivot (123, 127); ticks 0, 10 and 20 black with their doubling line
//   drawn first, one row higher for tick 0, one column further left for 10
//   and 20; the others white), each a plain Bresenham line;
// - the arc band: the upper-left quarter of the midpoint circle about the
//   pivot without its two axis points, white, for the radii 120 down to 116;
// - the needle, cyan: the value scaled by 0.97 and the angle fi =
//   value x pi / 2, both rounded to float, the far end offsets x, y = 102 x
//   cos fi, 102 x sin fi truncated toward zero (0 for a result that is not a
//   number, as the chip converts), the main line from the pivot to
//   (127 - x, 127 - y), then two more lines: for fi < 0.5 or fi > 1.0 from
//   (122, 126) to (126 - x, 126 - y) and from (121, 125) to
//   (125 - x, 125 - y), otherwise from (123, 126) to (128 - x, 126 - y) and
//   from (123, 125) to (128 - x, 125 - y); pixels off the picture dropped.
// Nothing but the framebuffer changes in the firmware's memory. About one
// input in 128 ends with the frame transfer and its check.
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <string.h>

#include "Pantric.h"
#include "ansi.h"
#include "fuzz_support.h"
#include "korvel_app.h"
#include "plain_line.h"

using namespace kfuzz;

namespace {

constexpr uint8_t PAPER = ANSI_BLUE; // the frame's background
constexpr int SX = 123, SY = 127;    // the pivot

float float_from_bits(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

// A line of the model: coordinates as the gauge forms them (16 bits), the
// points off the picture dropped.
void line(Frame &f, int x0, int y0, int x1, int y1, uint8_t c) {
    auto w16 = [](int v) { return static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(v))); };
    ref::plain_line(w16(x0), w16(y0), w16(x1), w16(y1), [&](int x, int y) { f.set(x, y, c); });
}

// The scale: ticks, then the arc band. It does not depend on the value.
Frame scale_model() {
    // p: inner end offsets x0, y0, outer end offsets x1, y1 (leftwards and
    // upwards from the pivot).
    static const int16_t ticks[21][4] = {
        {105, 0, 118, 0},  {109, 8, 117, 9},    {103, 16, 116, 18}, {106, 25, 114, 27}, {99, 32, 112, 36},
        {101, 42, 109, 45}, {93, 47, 105, 53},  {93, 57, 100, 61},  {84, 61, 95, 69},   {83, 71, 89, 76},
        {74, 74, 83, 83},  {71, 83, 76, 89},    {61, 84, 69, 95},   {57, 93, 61, 100},  {47, 93, 53, 105},
        {42, 101, 45, 109}, {32, 99, 36, 112},  {25, 106, 27, 114}, {16, 103, 18, 116}, {8, 109, 9, 117},
        {0, 104, 0, 117}};
    Frame f = Frame::filled(3, PAPER);
    for (int p = 0; p <= 20; ++p) {
        const int x0 = ticks[p][0], y0 = ticks[p][1], x1 = ticks[p][2], y1 = ticks[p][3];
        const bool end_tick = p == 0 || p == 10 || p == 20;
        if (p == 0) {
            line(f, SX - x0, SY - y0 - 1, SX - x1, SY - y1 - 1, ANSI_BLACK);
        } else if (end_tick) {
            line(f, SX - x0 - 1, SY - y0, SX - x1 - 1, SY - y1, ANSI_BLACK);
        }
        line(f, SX - x0, SY - y0, SX - x1, SY - y1, end_tick ? ANSI_BLACK : ANSI_WHITE);
    }
    for (int rad = 120; rad >= 116; --rad) {
        int fm = 1 - rad, ddx = 1, ddy = -2 * rad, x = 0, y = rad;
        while (x < y) {
            if (fm >= 0) {
                --y;
                ddy += 2;
                fm += ddy;
            }
            ++x;
            ddx += 2;
            fm += ddx;
            f.set(SX - x, SY - y, ANSI_WHITE);
            f.set(SX - y, SY - x, ANSI_WHITE);
        }
    }
    return f;
}

// Truncated toward zero, saturated to 16 bits, 0 for a value that is not a
// number: the chip's conversion.
int chip_trunc16(double v) {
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

void needle_model(Frame &f, float value) {
    const float w = static_cast<float>(static_cast<double>(value) * 0.97);
    const float fi = static_cast<float>(static_cast<double>(w) * 3.141592653589793 / 2);
    const int x = chip_trunc16(102 * cos(static_cast<double>(fi)));
    const int y = chip_trunc16(102 * sin(static_cast<double>(fi)));
    line(f, SX, SY, 127 - x, 127 - y, ANSI_CYAN);
    if (fi < 0.5f || fi > 1.0f) {
        line(f, 122, 126, 126 - x, 126 - y, ANSI_CYAN);
        line(f, 121, 125, 125 - x, 125 - y, ANSI_CYAN);
    } else {
        line(f, 123, 126, 128 - x, 126 - y, ANSI_CYAN);
        line(f, 123, 125, 128 - x, 125 - y, ANSI_CYAN);
    }
}

// The scale's pixels (every one it draws is black or white, none is paper)
// over the picture f. The model's own loop over whole frames, without the
// sanitizers' checks of each byte (the frames are the harness's own arrays).
__attribute__((no_sanitize("address", "undefined"))) void draw_scale(Frame &f, const Frame &scale) {
    static uint8_t mask[sizeof f.bytes];
    static bool masked = false;
    if (!masked) {
        for (size_t k = 0; k < sizeof mask; ++k) {
            mask[k] = static_cast<uint8_t>(((scale.bytes[k] & 0x0F) != PAPER ? 0x0F : 0) |
                                           ((scale.bytes[k] >> 4) != PAPER ? 0xF0 : 0));
        }
        masked = true;
    }
    for (size_t k = 0; k < sizeof f.bytes; ++k) {
        f.bytes[k] = static_cast<uint8_t>((f.bytes[k] & ~mask[k]) | (scale.bytes[k] & mask[k]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Frame scale = scale_model();
    FuzzedDataProvider in(data, size);
    const float v1 = float_from_bits(in.ConsumeIntegral<uint32_t>());
    const bool two = in.ConsumeBool();
    const float v2 = float_from_bits(in.ConsumeIntegral<uint32_t>());
    trace("PrintWskaznik(%.9g)%s%.9g", static_cast<double>(v1), two ? " then PrintWskaznik(" : ", ",
          static_cast<double>(v2));

    fresh_panel(3, PAPER);
    const StateGuard guard;

    // Each call draws the whole scale over what is there, then its needle;
    // over the paper the scale is the scale's model itself.
    static Frame want;
    want = scale;
    PrintWskaznik(v1);
    needle_model(want, v1);
    if (two) {
        PrintWskaznik(v2);
        draw_scale(want, scale);
        needle_model(want, v2);
    }

    guard.expect_unchanged("gauge");
    expect_frame(want, "gauge");
    if (transfer_wanted(data, size)) {
        expect_exact_transfer();
    }
    return 0;
}
