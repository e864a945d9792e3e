#!/usr/bin/env python3
"""The needle's far-end offsets at the values where they change, computed
without the C library.

Writes tests/logic/golden_needle.inc. The gauge's needle ends at the offsets
x = trunc(102 * cos(fi)), y = trunc(102 * sin(fi)) from the pivot, where fi is
the single-precision angle of the value, cos and sin are double functions of
it and the products are double. On the first quarter of the dial x falls and
y rises with the value, so each offset changes at one pair of neighbouring
floats per integer: for every step of x (102 down to 1) and of y (1 up to
101; 102 is never reached, no float angle is close enough to pi / 2) this
finds that pair of values by bisection and records both, with their offsets.

cos and sin are evaluated here from their series in decimal arithmetic at 60
digits and rounded once to the nearest double, as a correctly rounded library
would give them; the script checks that each lies far enough from a midpoint
between doubles for that rounding to be certain. The C libraries of the chip
(newlib) and of the host (glibc) are not correctly rounded everywhere: each is
within an ulp, and they differ by one ulp at a few per cent of the angles. At
none of the angles here does that move a truncation (the two were compared at
all of them under QEMU and natively); a chip result that did would go into
CHIP_OFFSETS and take the place of the computed one.

    python3 tools/golden_needle.py [out.inc]
"""
import decimal
import math
import struct
import sys
from decimal import Decimal

L = 102  # needle length (px)
PI = 3.141592653589793
D = decimal.Context(prec=60)
decimal.getcontext().prec = 250  # for the operators, which take the current context

# The float angles, away from 0 (|fi| >= 2^-16), at which a change of one ulp
# in cos or sin would move an offset and the far end stays on the panel: all
# of them, from a search over every float (102 cos fi or 102 sin fi within
# 1e-9 of a nonzero integer, then the one-ulp test); 48 in all, these 10 with
# cos and sin not negative. Near 0, cos itself is 1.0 or just below it, and the
# first step of x is such an angle too (found below, with its negative).
ONE_ULP_ANGLES = [0xC096CBE4, 0x447CE5F1, 0xCC2332E9, 0x51A3E87F, 0x5223E87F, 0xDC07BCD0, 0x6C55DA58,
                  0x7079BE45, 0x70F9BE45, 0x723FA09A]

# Offsets of the chip's own cos and sin where they differ from the correctly
# rounded ones in a truncation: value (float bits) -> (x, y). None known.
CHIP_OFFSETS = {}


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def f32_of_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def bits_of_f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def angle(value):
    """The gauge's angle of a value: 0.97 and the product in double, each
    stored back as float."""
    w = f32(f32(value) * 0.97)
    return f32(w * PI / 2)


def pi_digits(prec):
    """pi by the arctangent series of Machin's formula."""
    ctx = decimal.Context(prec=prec + 10)

    def atan_inv(n):
        x = ctx.divide(Decimal(1), Decimal(n))
        x2 = ctx.multiply(x, x)
        term, total, k = x, x, 1
        while abs(term) > Decimal(10) ** -(prec + 5):
            term = ctx.multiply(-term, x2)
            k += 2
            total = ctx.add(total, ctx.divide(term, Decimal(k)))
        return total

    return ctx.subtract(ctx.multiply(16, atan_inv(5)), ctx.multiply(4, atan_inv(239)))


TWO_PI = decimal.Context(prec=210).multiply(2, pi_digits(200))


def reduced(x):
    """x - 2 pi n, within -pi .. pi; float angles reach 3.4e38, so 200 digits
    of pi leave well over 60 for the remainder."""
    ctx = decimal.Context(prec=200)
    n = ctx.divide(x, TWO_PI).to_integral_value(rounding=decimal.ROUND_HALF_EVEN)
    return D.plus(ctx.subtract(x, ctx.multiply(n, TWO_PI)))


def series(x, first):
    """sum (-1)^n x^(2n + first) / (2n + first)! in 60-digit decimal."""
    term = x if first else Decimal(1)
    total = term
    n = first
    x2 = D.multiply(x, x)
    while True:
        term = D.divide(D.multiply(-term, x2), Decimal((n + 1) * (n + 2)))
        n += 2
        if abs(term) < Decimal(10) ** -70:
            return total
        total = D.add(total, term)


def nearest_double(exact):
    """The double nearest to a decimal, asserting a clear margin from the
    midpoints on either side."""
    d = float(exact)
    for nb in (math.nextafter(d, -math.inf), math.nextafter(d, math.inf)):
        mid = D.divide(D.add(Decimal(d), Decimal(nb)), 2)
        assert abs(D.subtract(exact, mid)) > abs(Decimal(d)) * Decimal(10) ** -40, "too close to a midpoint"
    return d


def cos_sin(fi):
    x = reduced(Decimal(fi))  # Decimal(fi) is exact
    return nearest_double(series(x, 0)), nearest_double(series(x, 1))


def offsets(value):
    b = bits_of_f32(value)
    if b in CHIP_OFFSETS:
        return CHIP_OFFSETS[b]
    c, s = cos_sin(angle(value))
    return int(L * c), int(L * s)


def value_of_angle(fb):
    """A value whose angle has the float bits fb, asserting that 102 cos or
    102 sin lies within 1e-13 of a nonzero integer there."""
    fi = f32_of_bits(fb)
    x = reduced(Decimal(fi))
    near = [abs(D.subtract(D.multiply(L, t), D.to_integral_value(D.multiply(L, t))))
            for t in (series(x, 0), series(x, 1))]
    assert min(near) < Decimal("1e-13"), "not at an offset change"
    b0 = bits_of_f32(f32(fi / (0.97 * PI / 2)))
    for b in sorted(range(b0 - 200, b0 + 200), key=lambda q: abs(q - b0)):
        if bits_of_f32(angle(f32_of_bits(b))) == fb:
            return b
    raise AssertionError("no value has the angle %#x" % fb)


def last_bits(pred, lo, hi):
    """The largest float bit pattern in lo..hi for which pred holds, pred
    holding at lo and not at hi and changing once."""
    assert pred(lo) and not pred(hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if pred(mid):
            lo = mid
        else:
            hi = mid
    return lo


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/logic/golden_needle.inc"
    # Values from 0 up to the last one whose angle lies below pi / 2.
    top = last_bits(lambda b: angle(f32_of_bits(b)) < math.pi / 2, 0, bits_of_f32(1.1))
    cache = {}

    def at(b):
        if b not in cache:
            cache[b] = offsets(f32_of_bits(b))
        return cache[b]

    assert at(top)[1] < L, "y never reaches the full length"
    cases = set()
    for k in range(L, 0, -1):
        b = last_bits(lambda q: at(q)[0] >= k, 0, top)
        cases.update((b, b + 1))
    for k in range(1, L):
        b = last_bits(lambda q: at(q)[1] < k, 0, top)
        cases.update((b, b + 1))
    flat = last_bits(lambda q: at(q)[0] >= L, 0, top)
    cases.update((flat | 0x80000000, (flat + 1) | 0x80000000))
    for fb in ONE_ULP_ANGLES:
        cases.add(value_of_angle(fb))
    lines = [
        "// Generated by tools/golden_needle.py: values either side of each change of",
        "// the needle's far-end offsets on the first quarter, either side of the",
        "// first change below 0, and at the angles elsewhere where one ulp of cos or",
        "// sin would move them; with the offsets",
        "// x = trunc(102 cos fi), y = trunc(102 sin fi) from correctly rounded cos and",
        "// sin, and whether the angle puts the needle in its form near the axes.",
        "// {value, x, y, axial}",
    ]
    for b in sorted(cases):
        v = f32_of_bits(b)
        x, y = at(b)
        fi = angle(v)
        lines.append("{%sf, %d, %d, %s}," % (v.hex(), x, y, "true" if fi < 0.5 or fi > 1.0 else "false"))
    with open(out, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print("%d values" % len(cases))


if __name__ == "__main__":
    main()
