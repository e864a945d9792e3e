#!/usr/bin/env python3
"""The gauge's scale as a constant table: writes Core/Inc/app_skala.h.

For each tick p = 0 .. 20 the offsets of its inner and outer end from the
pivot, from the dial's numerics: war = float(p x 0.05), fi = float(war x pi
/ 2) (products in double, stored as float), the C library's double cosine
and sine of fi (Python's math module), radius x cos / sin truncated toward
zero; the inner ends converted as unsigned (a negative product gives 0).
The test suite (tests/logic/test_gauge.cpp) recomputes every entry with the
C library of the machine it runs on, the host's and the chip's.

    python3 tools/gauge_ticks.py [out.h]
"""
import math
import struct
import sys

R, SKALA = 110, 20


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def ticks():
    out = []
    for p in range(SKALA + 1):
        war = f32(p * 0.05)
        fi = f32(war * math.pi / 2)
        c, s = math.cos(fi), math.sin(fi)
        inner = R if p % 2 else R - 5
        unsigned = lambda v: 0 if v <= 0.0 else int(v)
        out.append((unsigned(inner * c), unsigned(inner * s), int((R + 8) * c), int((R + 8) * s)))
    return out


HEAD = """\
// The gauge's scale: the 21 ticks' ends as offsets (px) from the pivot,
// leftwards (x) and upwards (y). Written by tools/gauge_ticks.py from the
// dial's numerics (the tick's angle fi = float(float(p x 0.05) x pi / 2),
// the C library's double cos and sin of it, radius x cos / sin truncated
// toward zero); the logic suites recompute it with the host's and the
// chip's C library. Do not edit by hand.
#pragma once

#include <stdint.h>

struct Kreska {
    uint16_t x0, y0; // inner end: radius 105 for even p (long ticks), 110 for odd p
    int16_t x1, y1;  // outer end: radius 118
};

inline constexpr Kreska kreskiSkali[21] = {
"""


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "Core/Inc/app_skala.h"
    entries = [f"{{{x0}, {y0}, {x1}, {y1}}}," for x0, y0, x1, y1 in ticks()]
    width = max(len(e) for e in entries)
    rows = "".join(f"    {e:<{width}} // p = {p}\n" for p, e in enumerate(entries))
    with open(path, "w") as f:
        f.write(HEAD + rows + "};\n")


if __name__ == "__main__":
    main()
