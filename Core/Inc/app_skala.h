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
    {105, 0, 118, 0},   // p = 0
    {109, 8, 117, 9},   // p = 1
    {103, 16, 116, 18}, // p = 2
    {106, 25, 114, 27}, // p = 3
    {99, 32, 112, 36},  // p = 4
    {101, 42, 109, 45}, // p = 5
    {93, 47, 105, 53},  // p = 6
    {93, 57, 100, 61},  // p = 7
    {84, 61, 95, 69},   // p = 8
    {83, 71, 89, 76},   // p = 9
    {74, 74, 83, 83},   // p = 10
    {71, 83, 76, 89},   // p = 11
    {61, 84, 69, 95},   // p = 12
    {57, 93, 61, 100},  // p = 13
    {47, 93, 53, 105},  // p = 14
    {42, 101, 45, 109}, // p = 15
    {32, 99, 36, 112},  // p = 16
    {25, 106, 27, 114}, // p = 17
    {16, 103, 18, 116}, // p = 18
    {8, 109, 9, 117},   // p = 19
    {0, 104, 0, 117},   // p = 20
};
