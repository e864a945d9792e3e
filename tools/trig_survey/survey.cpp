// cos and sin of float angles as the gauge uses them, on the machine that
// runs this: built natively against the host's C library and for the
// Cortex-M4F (QEMU mps2-an386, semihosted files) against the chip's. The
// two runs' outputs are compared by compare.py; run.sh drives it all.
//
//   survey reach OUT          the angles the firmware can form (below)
//   survey list IN OUT        the angles listed in IN (u32 float bits)
//   survey flat LO HI OUT     every float bit pattern LO <= b < HI, hashed
//   survey screen LO HI OUT   every finite pattern in LO..HI with |fi| >= 2^-16
//                             where 102 cos or 102 sin lies within 1e-9 of a
//                             nonzero integer (host only: it is slow on QEMU)
//
// reach, list: one record an angle, {u32 angle bits, u32 0, u64 cos bits,
// u64 sin bits}. flat: {0x77 << 56 | b, 1 or 0} where "cos is exactly 1.0"
// starts or stops holding (and at LO), {0x48 << 56 | b, hash} after each
// pattern b ending a block of 2^16 (and after HI - 1): a 64-bit hash of the
// block's cos and sin bits (FNV-1a taken a 64-bit word at a step, not a byte:
// the QEMU run is the long one). screen: u32 angle bits.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr double PI = 3.141592653589793; // the gauge's constant

template <class T, class F> T bits_as(F f) {
    T t;
    memcpy(&t, &f, sizeof t);
    return t;
}

struct Rec {
    uint32_t fi, pad;
    uint64_t c, s;
};

// The angle through a volatile so that neither function is evaluated at
// compile time.
Rec eval(float fi) {
    volatile float v = fi;
    const double a = static_cast<double>(v);
    return Rec{bits_as<uint32_t>(fi), 0, bits_as<uint64_t>(cos(a)), bits_as<uint64_t>(sin(a))};
}

// The needle's angle of every converter code a 16-bit average can hold
// (0..65535, beyond the converter's 4095) on each calibration factor (the
// ranges 2, 3 and the others share 1.0), formed as NapiecieZPomiaru,
// WartoscRamki and PrintWskaznik form it; then the 21 tick angles.
int reach(const char *out) {
    FILE *f = fopen(out, "wb");
    if (f == nullptr) {
        return 2;
    }
    const double kal[3] = {1.05386416861827, 1.08481262327416, 1.0};
    for (const double k : kal) {
        for (uint32_t code = 0; code < 65536; ++code) {
            volatile uint32_t vc = code;
            float w = static_cast<float>(static_cast<uint16_t>(vc) * 3.2984 / 4095);
            w = static_cast<float>(static_cast<double>(w) * k);
            w = static_cast<float>(static_cast<double>(w) * 0.97);
            const Rec r = eval(static_cast<float>(static_cast<double>(w) * PI / 2));
            fwrite(&r, sizeof r, 1, f);
        }
    }
    for (int p = 0; p <= 20; ++p) {
        volatile int vp = p;
        const float war = static_cast<float>(vp * 0.05);
        const Rec r = eval(static_cast<float>(static_cast<double>(war) * PI / 2));
        fwrite(&r, sizeof r, 1, f);
    }
    return fclose(f) == 0 ? 0 : 2;
}

int list(const char *in, const char *out) {
    FILE *fi = fopen(in, "rb");
    FILE *fo = fopen(out, "wb");
    if (fi == nullptr || fo == nullptr) {
        return 2;
    }
    uint32_t b;
    while (fread(&b, sizeof b, 1, fi) == 1) {
        const Rec r = eval(bits_as<float>(b));
        fwrite(&r, sizeof r, 1, fo);
    }
    fclose(fi);
    return fclose(fo) == 0 ? 0 : 2;
}

void put(FILE *f, uint64_t a, uint64_t b) {
    const uint64_t rec[2] = {a, b};
    fwrite(rec, sizeof rec, 1, f);
}

int flat(uint64_t lo, uint64_t hi, const char *out) {
    FILE *f = fopen(out, "wb");
    if (f == nullptr) {
        return 2;
    }
    constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;
    uint64_t h = FNV_BASIS;
    bool one = false;
    for (uint64_t u = lo; u < hi; ++u) {
        const Rec r = eval(bits_as<float>(static_cast<uint32_t>(u)));
        h = (h ^ r.c) * FNV_PRIME;
        h = (h ^ r.s) * FNV_PRIME;
        const bool o = r.c == bits_as<uint64_t>(1.0);
        if (o != one || u == lo) {
            put(f, 0x77ull << 56 | u, o ? 1 : 0);
            one = o;
        }
        if (((u + 1) & 0xffff) == 0 || u + 1 == hi) {
            put(f, 0x48ull << 56 | u, h);
            h = FNV_BASIS;
        }
    }
    return fclose(f) == 0 ? 0 : 2;
}

// The needle's products, as PrintWskaznik forms them.
bool near_integer(double v) {
    const double p = 102 * v;
    const double k = nearbyint(p);
    return k != 0 && fabs(p - k) < 1e-9;
}

int screen(uint64_t lo, uint64_t hi, const char *out) {
    FILE *f = fopen(out, "wb");
    if (f == nullptr) {
        return 2;
    }
    for (uint64_t u = lo; u < hi; ++u) {
        const uint32_t b = static_cast<uint32_t>(u);
        const uint32_t a = b & 0x7fffffffu;
        if (a < 0x37800000u || a >= 0x7f800000u) {
            continue;
        }
        const Rec r = eval(bits_as<float>(b));
        if (near_integer(bits_as<double>(r.c)) || near_integer(bits_as<double>(r.s))) {
            fwrite(&b, sizeof b, 1, f);
        }
    }
    return fclose(f) == 0 ? 0 : 2;
}

uint64_t number(const char *s) {
    return strtoull(s, nullptr, 0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "reach") == 0) {
        return reach(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "list") == 0) {
        return list(argv[2], argv[3]);
    }
    if (argc == 5 && strcmp(argv[1], "flat") == 0) {
        return flat(number(argv[2]), number(argv[3]), argv[4]);
    }
    if (argc == 5 && strcmp(argv[1], "screen") == 0) {
        return screen(number(argv[2]), number(argv[3]), argv[4]);
    }
    fprintf(stderr, "usage: survey reach OUT | list IN OUT | flat LO HI OUT | screen LO HI OUT\n");
    return 1;
}
