// Pantric, inside the driver: the framebuffer writer of the drawing and text
// code, included only by the driver's own sources; everything outside draws
// through the operations of Pantric.h, so a change of the framebuffer's
// layout stays inside the driver. The public TFT_ILI9163C_drawPixel and
// TFT_ILI9163C_writeBuf decide the clipping and the rotation for every
// pixel; a primitive or a glyph decides them once here and then writes its
// pixels straight into the framebuffer, with exactly the pixels the public
// path would keep.
#pragma once

#include <stdint.h>

#include "Pantric.h"

// 128 x 128 palette indices, two a byte: byte k holds scan index 2k in its
// low nibble and 2k + 1 in its high nibble.
extern uint8_t TFT_ILI9163C[_GRAMSIZE * ILI9163C_GLEBIA / 8];

namespace pantric_fb {

// Scan index of the logical pixel (x, y), both 0..127. Rotation 3 stands the
// logical picture a quarter turn from the panel's scan: logical x runs up the
// panel's rows, y along a row. Every other rotation maps straight.
template <bool Rot3> [[gnu::always_inline]] inline unsigned index(unsigned x, unsigned y) {
    return Rot3 ? (_TFTWIDTH - 1u - x) * _GRAMWIDTH + y : y * _GRAMWIDTH + x;
}

[[gnu::always_inline]] inline void put(unsigned p, uint8_t c) {
    uint8_t &b = TFT_ILI9163C[p >> 1];
    b = (p & 1u) ? static_cast<uint8_t>((b & 0x0Fu) | (c << 4)) : static_cast<uint8_t>((b & 0xF0u) | c);
}

// The coordinates drawPixel keeps on one axis, as unsigned 16-bit values:
// 0 .. limit-1, i.e. at least 0 (negative values are 32768 and above), below
// the drawable size taken as a signed 16-bit value, and on the panel.
[[gnu::always_inline]] inline unsigned limit(uint16_t size, int panel) {
    const int s = static_cast<int16_t>(size);
    return s <= 0 ? 0u : static_cast<unsigned>(s > panel ? panel : s);
}

// drawPixel's framebuffer path with the limits and the rotation decided by
// the caller: (x, y) are the pixel's coordinates as unsigned 16-bit values.
struct Pen {
    unsigned limx, limy;
    uint8_t c;
};

[[gnu::always_inline]] inline Pen pen(uint16_t color) {
    return {limit(TFT_ILI9163C_width, _TFTWIDTH), limit(TFT_ILI9163C_height, _TFTHEIGHT),
            static_cast<uint8_t>(color & 0x0Fu)};
}

template <bool Rot3> [[gnu::always_inline]] inline void plot(const Pen &pn, uint16_t x, uint16_t y) {
    if (x < pn.limx && y < pn.limy) {
        put(index<Rot3>(x, y), pn.c);
    }
}

[[gnu::always_inline]] inline bool rot3() { return TFT_ILI9163C_rotation == 3; }

// Scan indices p, p + Step, ... (count of them, all inside the framebuffer)
// set to palette index c (0..15); a run along a panel row (Step 1) fills
// whole bytes where it can.
template <unsigned Step> [[gnu::always_inline]] inline void run(unsigned p, unsigned count, uint8_t c) {
    if (Step != 1) {
        for (; count != 0; --count, p += Step) {
            put(p, c);
        }
        return;
    }
    if (count != 0 && (p & 1u)) {
        put(p, c);
        ++p;
        --count;
    }
    const uint8_t both = static_cast<uint8_t>(c * 17u);
    for (; count >= 2; count -= 2, p += 2) {
        TFT_ILI9163C[p >> 1] = both;
    }
    if (count != 0) {
        put(p, c);
    }
}

// The part of lo .. hi (inclusive) within 0 .. last; false if none.
[[gnu::always_inline]] inline bool clip(int &lo, int &hi, int last) {
    if (lo < 0) {
        lo = 0;
    }
    if (hi > last) {
        hi = last;
    }
    return lo <= hi;
}

// Logical runs with inclusive ends counted in int, the part outside 0..127
// dropped (as writeBuf drops it): column x from y0 to y1, row y from x0 to x1.
// In rotation 3 a column is a run along a panel row, a row climbs the
// panel's rows (its start is its right end).
template <bool Rot3> [[gnu::always_inline]] inline void vrun(int x, int y0, int y1, uint8_t c) {
    if (x < 0 || x > _TFTWIDTH - 1 || !clip(y0, y1, _TFTHEIGHT - 1)) {
        return;
    }
    const unsigned n = static_cast<unsigned>(y1 - y0 + 1);
    run<Rot3 ? 1u : _GRAMWIDTH>(index<Rot3>(static_cast<unsigned>(x), static_cast<unsigned>(y0)), n, c);
}

template <bool Rot3> [[gnu::always_inline]] inline void hrun(int x0, int x1, int y, uint8_t c) {
    if (y < 0 || y > _TFTHEIGHT - 1 || !clip(x0, x1, _TFTWIDTH - 1)) {
        return;
    }
    const unsigned n = static_cast<unsigned>(x1 - x0 + 1);
    const unsigned start = static_cast<unsigned>(Rot3 ? x1 : x0);
    run<Rot3 ? _GRAMWIDTH : 1u>(index<Rot3>(start, static_cast<unsigned>(y)), n, c);
}

} // namespace pantric_fb
