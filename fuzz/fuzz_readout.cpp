// Fuzz target: the readout of any value (every float bit pattern, NaN and
// infinities included) on any range number and divider ratio, formatted and
// drawn as the frame draws it.
//
// Checks, for every input:
// - the text stays inside the frame's 50-byte buffer (an exact-size
//   array, so AddressSanitizer sees an overrun in the red zone after it) and
//   is terminated;
// - on ranges 0..3 it is a number, one blank and the range's unit ("mV" on
//   range 0, "V" otherwise), with a decimal comma and no point: an integer on
//   ranges 0 and 3, two or one decimals on ranges 1 and 2;
// - read back, the number is the single-precision product dzielWej x wartosc
//   (x 1000 on range 0) truncated, saturated at int's ends (0 for NaN) as the
//   chip converts, or rounded to the printed decimals;
// - on any other range number the buffer keeps its previous content;
// - drawing it changes only pixels of its white-on-black band at (50, 70)
//   and leaves no gap in it; nothing but the framebuffer changes; the frame
//   transfer afterwards (about one input in 128) sends exactly the
//   framebuffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "Pantric.h"
#include "fuzz_support.h"
#include "korvel_app.h"

using namespace kfuzz;

namespace {

constexpr size_t TXT = 50; // the frame's readout buffer
constexpr uint16_t RATIO[4] = {1, 11, 101, 1001};
constexpr uint8_t PAPER = 9; // a sentinel: the readout draws in 7 and 0

float float_from_bits(uint32_t b) {
    float f;
    memcpy(&f, &b, sizeof f);
    return f;
}

// The number part of a readout on range r, checked against the value.
void check_number(const char *num, size_t n, uint8_t r, float product) {
    std::string s(num, n);
    if (!isfinite(product)) {
        // Only the decimal formats can show a value that is not finite.
        if (r == 1 || r == 2) {
            const bool ok = s == "inf" || s == "-inf" || s == "nan" || s == "-nan";
            if (!ok) {
                fail("readout of a non-finite value on range %u reads \"%s\"", r, s.c_str());
            }
            return;
        }
    }
    const size_t comma = s.find(',');
    if (r == 0 || r == 3) {
        if (comma != std::string::npos) {
            fail("integer readout \"%s\" has a comma", s.c_str());
        }
        char *end = nullptr;
        const long long v = strtoll(s.c_str(), &end, 10);
        if (*end != 0 || s.empty()) {
            fail("integer readout \"%s\" is not a number", s.c_str());
        }
        // Truncated toward zero; beyond int's range its nearest end, and 0
        // for a value that is not a number, as the chip converts.
        const float scaled = r == 0 ? product * 1000.0f : product;
        long long want;
        if (isnan(scaled)) {
            want = 0;
        } else if (scaled >= 2147483648.0f) {
            want = 2147483647;
        } else if (scaled <= -2147483648.0f) {
            want = -2147483648LL;
        } else {
            want = static_cast<long long>(truncf(scaled));
        }
        if (v != want) {
            fail("readout %lld, the value %.9g gives %lld", v, static_cast<double>(scaled), want);
        }
        return;
    }
    const size_t decimals = r == 1 ? 2 : 1;
    if (comma == std::string::npos || s.size() - comma - 1 != decimals) {
        fail("readout \"%s\" on range %u lacks its comma and %zu decimals", s.c_str(), r, decimals);
    }
    s[comma] = '.';
    char *end = nullptr;
    const double v = strtod(s.c_str(), &end);
    if (*end != 0) {
        fail("readout \"%s\" is not a number", num);
    }
    const double exact = static_cast<double>(product);
    const double half_step = r == 1 ? 0.005 : 0.05;
    if (fabs(v - exact) > half_step * (1 + 1e-9) + fabs(exact) * 1e-15) {
        fail("readout %s, the value is %.17g", s.c_str(), exact);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t zakres = in.ConsumeIntegral<uint8_t>();
    const uint8_t how = in.ConsumeIntegral<uint8_t>();
    // Most inputs take the ratio of the range; some any ratio at all.
    const uint16_t dziel = (how & 1) ? in.ConsumeIntegral<uint16_t>() : RATIO[zakres & 3];
    const float wartosc = float_from_bits(in.ConsumeIntegral<uint32_t>());
    const uint8_t prev_zakres = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    const float prev = float_from_bits(in.ConsumeIntegral<uint32_t>());

    trace("FormatOdczyt(range %u, ratio %u, %.9g) after range %u, %.9g", zakres, dziel,
          static_cast<double>(wartosc), prev_zakres, static_cast<double>(prev));

    fresh_panel(3, PAPER);
    // The frame's buffer, exactly its size: AddressSanitizer's red zone
    // follows it.
    static char txt_buf[TXT];
    char *const txt = txt_buf;
    memset(txt, 0, TXT);
    // What an earlier frame left in the buffer.
    FormatOdczyt(txt, prev_zakres, RATIO[prev_zakres], prev);
    char before_txt[TXT];
    memcpy(before_txt, txt, TXT);

    FormatOdczyt(txt, zakres, dziel, wartosc);

    if (memchr(txt, 0, TXT) == nullptr) {
        fail("readout not terminated within %zu bytes", TXT);
    }
    if (zakres > 3) {
        if (memcmp(before_txt, txt, TXT) != 0) {
            fail("range %u changed the readout buffer", zakres);
        }
    } else {
        const char *s = txt;
        const size_t n = strlen(s);
        if (strchr(s, '.') != nullptr) {
            fail("readout \"%s\" still holds a point", s);
        }
        const char *unit = zakres == 0 ? " mV" : " V";
        const size_t u = strlen(unit);
        if (n <= u || strcmp(s + n - u, unit) != 0) {
            fail("readout \"%s\" does not end in \"%s\"", s, unit);
        }
        const float product = static_cast<float>(dziel) * wartosc;
        check_number(s, n - u, zakres, product);
    }

    // Drawn as the frame draws it, over the sentinel paper.
    static const Frame before = Frame::filled(3, PAPER);
    TFT_ILI9163C_SetFont(16, 16);
    const StateGuard guard;
    const int end = TFT_ILI9163C_PrintString_BP(50, 70, txt, 7, 0);
    guard.expect_unchanged("readout");
    // One pass over the band: its pixels are ink or paper, and put back as
    // they were before, the picture is the one before.
    static Frame outside;
    outside.take_driver();
    const int band_to = end - 2 < W - 1 ? end - 2 : W - 1;
    for (int py = 70; py < 86; ++py) {
        for (int px = 49; px <= band_to; ++px) {
            const uint8_t now = outside.at(px, py);
            if (now != 7 && now != 0) {
                fail("readout band pixel (%d, %d) has colour %u", px, py, now);
            }
            outside.set(px, py, PAPER);
        }
    }
    if (memcmp(outside.bytes, before.bytes, sizeof before.bytes) != 0) {
        for (int py = 0; py < H; ++py) {
            for (int px = 0; px < W; ++px) {
                if (outside.at(px, py) != before.at(px, py)) {
                    fail("readout changed pixel (%d, %d) outside its band", px, py);
                }
            }
        }
    }
    if (transfer_wanted(data, size)) {
        expect_exact_transfer();
    }
    return 0;
}
