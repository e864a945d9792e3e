#!/usr/bin/env python3
"""Compares the survey's outputs from the chip and from the host (see
survey.cpp for the formats) and prints what differs: raw cos and sin bits,
and the gauge's truncated products.

    compare.py records CHIP HOST [LENGTH,...]   reach or list outputs
    compare.py flat CHUNKS DIR                  flat outputs DIR/{chip,host}_LO.bin
    compare.py one_ulp CHIP                     the angles of a list output where
                                                one ulp of cos or sin would move
                                                the needle's 102 * product

Exit status 1 when a truncated product differs or a flat block's hash does.
"""
import math
import struct
import sys


def records(path):
    d = open(path, "rb").read()
    return [struct.unpack_from("<IIQQ", d, i) for i in range(0, len(d), 24)]


def dbl(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


def f32(u):
    return struct.unpack("<f", struct.pack("<I", u))[0]


def trunc(v):
    """The gauge's conversion: NaN gives 0, others truncate toward zero."""
    return 0 if math.isnan(v) else int(v)


def compare_records(chip, host, lengths):
    a, b = records(chip), records(host)
    assert len(a) == len(b) and all(x[0] == y[0] for x, y in zip(a, b)), "different angles"
    angles = {x[0]: (x, y) for x, y in zip(a, b)}
    raw = [0, 0]
    worst = 0
    moved = 0
    for fi, (x, y) in sorted(angles.items()):
        for i in (0, 1):
            cx, hx = x[2 + i], y[2 + i]
            if cx == hx:
                continue
            raw[i] += 1
            if not (math.isnan(dbl(cx)) and math.isnan(dbl(hx))):
                worst = max(worst, abs(cx - hx))
            for n in lengths:
                if trunc(n * dbl(cx)) != trunc(n * dbl(hx)):
                    moved += 1
                    print("moved: angle %#010x (%r), %s, length %d: chip %d, host %d"
                          % (fi, f32(fi), ("cos", "sin")[i], n, trunc(n * dbl(cx)), trunc(n * dbl(hx))))
    print("%d angles: cos differs at %d, sin at %d (at most %d ulp among numbers); %d truncated products differ"
          % (len(angles), raw[0], raw[1], worst, moved))
    return 1 if moved else 0


def flat_file(path):
    d = open(path, "rb").read()
    recs = [struct.unpack_from("<QQ", d, i) for i in range(0, len(d), 16)]
    hashes = {r[0] & 0xFFFFFFFF: r[1] for r in recs if r[0] >> 56 == 0x48}
    ones = [(r[0] & 0xFFFFFFFF, r[1]) for r in recs if r[0] >> 56 == 0x77]
    return hashes, ones


def compare_flat(chunks, directory):
    blocks = differing = floats = 0
    changes = []
    for line in open(chunks):
        lo, hi = line.split()
        hc, oc = flat_file("%s/chip_%s.bin" % (directory, lo))
        hh, oh = flat_file("%s/host_%s.bin" % (directory, lo))
        want = (int(hi, 16) - int(lo, 16) + 0xFFFF) // 0x10000
        assert len(hc) == want and len(hh) == want, "chunk %s incomplete" % lo
        differing += sum(1 for k in hc if hc[k] != hh[k])
        blocks += want
        floats += int(hi, 16) - int(lo, 16)
        if oc != oh:
            differing += 1
            print("cos == 1.0 changes differ in chunk %s: chip %s, host %s" % (lo, oc, oh))
        changes += [(b, o) for b, o in oc[1:]]
    print("%d floats in %d blocks: %d blocks differ" % (floats, blocks, differing))
    for b, o in changes:
        print("cos is %s 1.0 from %#010x (%r) on" % ("exactly" if o else "below", b, f32(b)))
    return 1 if differing else 0


def one_ulp(chip):
    found = 0
    for fi, _, c, s in records(chip):
        for name, v in (("cos", dbl(c)), ("sin", dbl(s))):
            if math.isnan(v):
                continue
            t = trunc(102 * v)
            if any(trunc(102 * math.nextafter(v, d)) != t for d in (math.inf, -math.inf)):
                found += 1
                print("%#010x %r %s %r -> %d" % (fi, f32(fi), name, v, t))
    print("%d angles where one ulp would move an offset" % found)
    return 0


def main():
    mode = sys.argv[1]
    if mode == "records":
        lengths = [int(n) for n in sys.argv[4].split(",")] if len(sys.argv) > 4 else [102]
        return compare_records(sys.argv[2], sys.argv[3], lengths)
    if mode == "flat":
        return compare_flat(sys.argv[2], sys.argv[3])
    if mode == "one_ulp":
        return one_ulp(sys.argv[2])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
