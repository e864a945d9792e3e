// Fuzz target: text in either font, any mode, any bytes, at any position.
//
// Checks, for every input:
// - nothing but the framebuffer changes in the firmware's memory, and no font
//   table is read outside its glyphs (the tables are exact-size arrays, so
//   AddressSanitizer sees any such read);
// - the returned x advances by the font's rule: the 5x7 font by its width
//   table plus one (the space by LenFontSpc), the 16x16 font by 16 without
//   proportional spacing and by 1..16 with it, codes without a glyph by 0;
// - every changed pixel lies in the string's band (rows y .. y+7 or y+15,
//   columns x .. returned x - 1, one column further left in the 16x16 font,
//   coordinates taken modulo 65536 as the renderer forms them) and has the
//   ink colour, or the background colour when the cells are painted;
// - with the background painted, the band is covered without a gap;
// - the frame transfer afterwards sends exactly the framebuffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <string.h>

#include <memory>

#include "Pantric.h"
#include "fuzz_support.h"
#include "graph.h"

using namespace kfuzz;

namespace {

constexpr size_t MAX_TEXT = 2048; // keeps the band shorter than the 16-bit coordinate space

unsigned expected_fixed_advance(uint8_t c, bool big) {
    if (big) {
        return font16x16_has_glyph(c) ? 16u : 0u;
    }
    if (!font5x7_has_glyph(c)) {
        return 0;
    }
    return c == 0x20 ? LenFontSpc : lenFont5x7[c] + 1u;
}

// Coordinates as the renderer forms them: modulo 65536.
bool in_band(int v, unsigned start, unsigned len) {
    return static_cast<uint16_t>(static_cast<unsigned>(v) - start) < len;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t rotation = in.ConsumeIntegral<uint8_t>();
    const uint8_t font_sel = in.ConsumeIntegral<uint8_t>();
    uint8_t fx = 16, fy = 16;
    if (font_sel & 2) {
        fx = in.ConsumeIntegral<uint8_t>();
        fy = in.ConsumeIntegral<uint8_t>();
    } else if (!(font_sel & 1)) {
        fx = 5;
        fy = 7;
    }
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const uint16_t color = in.ConsumeIntegral<uint16_t>();
    const uint16_t tlo = in.ConsumeIntegral<uint16_t>();
    const int y = in.ConsumeIntegral<int>();
    const int x_raw = in.ConsumeIntegral<int>();
    const std::string bytes = in.ConsumeRandomLengthString(MAX_TEXT);
    // An exact-size copy: a read past the terminator is an overflow.
    const size_t len = strlen(bytes.c_str());
    std::unique_ptr<char[]> text(new char[len + 1]);
    memcpy(text.get(), bytes.c_str(), len + 1);
    // The returned x is an int: the caller keeps x plus the advance within
    // its range.
    const int x = x_raw > INT_MAX - 16 * static_cast<int>(len) ? INT_MAX - 16 * static_cast<int>(len) : x_raw;

    fresh_panel(rotation);
    TFT_ILI9163C_SetFont(fx, fy);
    const bool big = fx == 16 && fy == 16;
    const bool prop = (mode & TFT_MODE_PROP) != 0;
    const bool back = (mode & TFT_MODE_TXT_BACK) != 0;
    // Paper that neither colour of the text uses.
    uint8_t paper = 8;
    while (paper == (color & 15) || paper == (tlo & 15)) {
        ++paper;
    }
    fill(paper);
    const Picture before = picture(rotation);
    const StateGuard guard;

    const int ret = TFT_ILI9163C_PrintString_(x, y, text.get(), color, tlo, mode);

    guard.expect_unchanged("text");
    if (TFT_ILI9163C_GetFontSizeX() != fx || TFT_ILI9163C_GetFontSizeY() != fy) {
        fail("font sizes changed by drawing");
    }
    const long long adv = static_cast<long long>(ret) - x;
    if (adv < 0 || adv > 16LL * static_cast<long long>(len)) {
        fail("advance %lld for %zu characters", adv, len);
    }
    if (!(big && prop)) {
        unsigned want = 0;
        for (size_t i = 0; i < len; ++i) {
            want += expected_fixed_advance(static_cast<uint8_t>(LcdWin2Lcd(text[i])), big);
        }
        if (adv != want) {
            fail("advance %lld, the %s font gives %u", adv, big ? "16x16" : "5x7", want);
        }
    } else {
        // Proportional 16x16: each glyph takes 1..16 columns, other codes 0.
        long long lo = 0;
        for (size_t i = 0; i < len; ++i) {
            lo += font16x16_has_glyph(static_cast<uint8_t>(LcdWin2Lcd(text[i]))) ? 1 : 0;
        }
        if (adv < lo) {
            fail("advance %lld below one column per glyph (%lld)", adv, lo);
        }
    }

    const unsigned band_x = static_cast<unsigned>(x) - (big ? 1u : 0u);
    const unsigned band_rows = big ? 16u : 8u;
    const auto band_cols = static_cast<unsigned>(adv);
    const Picture after = picture(rotation);
    for (int py = 0; py < H; ++py) {
        for (int px = 0; px < W; ++px) {
            const uint8_t was = before.at(px, py), now = after.at(px, py);
            const bool inside = in_band(py, static_cast<unsigned>(y), band_rows) && in_band(px, band_x, band_cols);
            if (!inside) {
                if (now != was) {
                    fail("text changed pixel (%d, %d) outside its band", px, py);
                }
                continue;
            }
            if (now == was) {
                if (back) {
                    fail("painted band has a gap at (%d, %d)", px, py);
                }
                continue;
            }
            if (now != (color & 15) && !(back && now == (tlo & 15))) {
                fail("pixel (%d, %d) has colour %u, not the text's", px, py, now);
            }
        }
    }
    expect_exact_transfer();
    return 0;
}
