// Fuzz target: text in either font, any mode, any bytes, at any position.
//
// The picture and the returned x are held against a model of the renderer
// written from the fonts' definition, reading the glyph tables by their
// layout:
// - 5x7 font (any font code but 0x1010): a character advances n =
//   LenFontSpc for the space, its width + 1 otherwise; rows r = 0..7 of its
//   cell take the row byte Font5x7[8c + r], column k = 0..n-1 bit n-1-k (bits
//   above 7 clear), at (x + k, y + r);
// - 16x16 font: n = 16 and shift s = 0; with proportional spacing the column
//   scan i = 0..15 over the big-endian rows clears a right flag at the first
//   column with ink in bit i and a left flag at the first with ink in bit
//   15-i, setting s = i while the right flag stands and n = 15 - i - s while
//   the left one stands; the space takes n = LenFontSpc x 2.5 truncated and
//   s = 0; row r shifted right by s, column k = 0..n-1 shows bit n-k (bit 16
//   clear) at (x + k - 1, y + r);
// - a set bit is ink (`color`), a clear one background (`tlo`) painted only
//   with TFT_MODE_TXT_BACK; coordinates formed in 16 bits, pixels off the
//   picture dropped; codes without a glyph in the font draw nothing and
//   advance 0; the returned x is the full int sum.
// The tables themselves are checked once against what the fonts promise:
// the 5x7 widths, ink right-aligned within them, row 7 only where a glyph
// has a tail, the glyphs of "0"; the 16x16 font's blank column 0 and space,
// column 15 only in the backslash and the underscore, ink in every other
// glyph.
// Nothing but the framebuffer changes in the firmware's memory, and no font
// table is read outside its glyphs (the tables are exact-size arrays, so
// AddressSanitizer sees any such read). About one input in 128 ends with the
// frame transfer and its check.
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <string.h>

#include <array>
#include <memory>

#include "Pantric.h"
#include "fuzz_support.h"
#include "graph.h"

using namespace kfuzz;

namespace {

constexpr size_t MAX_TEXT = 2048; // characters of one string

// Ink widths of the 5x7 glyphs, codes 0x00..0x7A.
constexpr uint8_t WIDTH5X7[0x7B] = {
    0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 8, 8, 5, 5, 7, 8, // 0x00
    8, 5, 5, 5, 3, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, // 0x10
    2, 1, 3, 5, 5, 5, 5, 4, 3, 3, 5, 5, 2, 5, 2, 5, // 0x20
    5, 3, 5, 5, 5, 5, 5, 5, 5, 5, 2, 2, 4, 5, 4, 5, // 0x30
    5, 5, 5, 5, 5, 5, 5, 5, 5, 3, 5, 5, 5, 5, 5, 5, // 0x40
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 3, 5, 3, 5, 5, // 0x50
    3, 5, 5, 5, 5, 5, 5, 5, 5, 3, 4, 5, 3, 5, 5, 5, // 0x60
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};               // 0x70

bool small_glyph(unsigned c) { return c <= 0x7A; }
bool big_glyph(unsigned c) { return c >= 0x20 && c <= 0x7E; }
uint16_t big_row(unsigned c, unsigned r);

// The column scan that trims a proportional 16x16 glyph: the shift s and the
// width n (n wraps for a blank glyph, as the renderer's arithmetic does). A
// property of the font alone, scanned once for every glyph.
struct Trim {
    unsigned s;
    uint16_t n;
};
Trim scan_trim(unsigned c) {
    unsigned s = 0;
    uint16_t n = 16;
    bool right_blank = true, left_blank = true;
    for (unsigned i = 0; i < 16; ++i) {
        for (unsigned r = 0; r < 16; ++r) {
            const uint16_t v = big_row(c, r);
            if (v >> i & 1u) {
                right_blank = false;
            }
            if (v >> (15 - i) & 1u) {
                left_blank = false;
            }
        }
        if (right_blank) {
            s = i;
        }
        if (left_blank) {
            n = static_cast<uint16_t>(15 - i - s);
        }
    }
    return {s, n};
}
const Trim &big_trim(unsigned c) {
    static const auto table = [] {
        std::array<Trim, 0x7F> t{};
        for (unsigned g = 0x20; g <= 0x7E; ++g) {
            t[g] = scan_trim(g);
        }
        return t;
    }();
    return table[c];
}

uint16_t big_row(unsigned c, unsigned r) {
    const unsigned at = 32u * (c - 0x20u) + 2u * r;
    return static_cast<uint16_t>(Font16x16[at] << 8 | Font16x16[at + 1]);
}

void check_tables() {
    static const uint8_t zero5[8] = {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00};
    static const uint16_t zero16[16] = {0x0000, 0x0000, 0x0FF0, 0x1C38, 0x1C78, 0x1CF8, 0x1CF8, 0x1DB8,
                                        0x1DB8, 0x1F38, 0x1F38, 0x1E38, 0x1C38, 0x0FF0, 0x0000, 0x0000};
    for (unsigned c = 0; c < 0x7B; ++c) {
        if (lenFont5x7[c] != WIDTH5X7[c]) {
            fail("5x7 font: code 0x%02X has width %u, not %u", c, lenFont5x7[c], WIDTH5X7[c]);
        }
        const bool tail = c == 0x01 || c == 0x03 || c == 0x11 || c == 0x13 || c == 0x2C || c == 0x0A;
        for (unsigned r = 0; r < 8; ++r) {
            const unsigned b = Font5x7[8 * c + r];
            if (b >> WIDTH5X7[c] != 0) {
                fail("5x7 font: code 0x%02X row %u (0x%02X) has ink left of its %u columns", c, r, b, WIDTH5X7[c]);
            }
            if (r == 7 && b != 0 && !tail) {
                fail("5x7 font: code 0x%02X has ink in row 7 (0x%02X)", c, b);
            }
            if (c == 0x30 && b != zero5[r]) {
                fail("5x7 font: row %u of \"0\" is 0x%02X, not 0x%02X", r, b, zero5[r]);
            }
        }
    }
    for (unsigned c = 0x20; c <= 0x7E; ++c) {
        unsigned ink = 0;
        for (unsigned r = 0; r < 16; ++r) {
            const uint16_t v = big_row(c, r);
            ink |= v;
            if (c == 0x30 && v != zero16[r]) {
                fail("16x16 font: row %u of \"0\" is 0x%04X, not 0x%04X", r, v, zero16[r]);
            }
        }
        if ((ink & 0x8000) != 0 || ((ink & 1) != 0 && c != '\\' && c != '_') || (ink == 0) != (c == 0x20)) {
            fail("16x16 font: code 0x%02X has the ink columns 0x%04X", c, ink);
        }
    }
}

struct Text {
    int x, y;
    const char *s;
    uint16_t color, tlo;
    uint8_t mode;
    bool big;
};

int16_t w16(unsigned v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// One cell pixel of the model: ink, or background when the mode paints it.
void cell_pixel(Frame &f, const Text &t, unsigned px, unsigned py, bool ink) {
    if (ink) {
        f.set(w16(px), w16(py), t.color & 15);
    } else if (t.mode & TFT_MODE_TXT_BACK) {
        f.set(w16(px), w16(py), t.tlo & 15);
    }
}

// Whether any of the rows y .. y + rows - 1 (16-bit wrapped) is on the
// picture: if none is, only the advance matters.
bool rows_visible(int y, unsigned rows) {
    for (unsigned r = 0; r < rows; ++r) {
        const int v = w16(static_cast<unsigned>(y) + r);
        if (v >= 0 && v < H) {
            return true;
        }
    }
    return false;
}

int model(Frame &f, const Text &t) {
    int x = t.x;
    const unsigned rows = t.big ? 16 : 8;
    const bool visible = rows_visible(t.y, rows);
    const unsigned uy = static_cast<unsigned>(t.y);
    for (const char *p = t.s; *p != 0; ++p) {
        const unsigned c = static_cast<uint8_t>(*p);
        const unsigned ux = static_cast<unsigned>(x);
        if (!t.big) {
            if (!small_glyph(c)) {
                continue;
            }
            const unsigned n = c == 0x20 ? LenFontSpc : lenFont5x7[c] + 1u;
            for (unsigned k = 0; visible && k < n; ++k) {
                const int col = w16(ux + k);
                if (col < 0 || col >= W) {
                    continue;
                }
                for (unsigned r = 0; r < 8; ++r) {
                    const unsigned b = Font5x7[8 * c + r];
                    const unsigned bit = n - 1 - k;
                    cell_pixel(f, t, ux + k, uy + r, bit < 8 && (b >> bit & 1u));
                }
            }
            x += static_cast<int>(n);
            continue;
        }
        if (!big_glyph(c)) {
            continue;
        }
        unsigned s = 0;
        uint16_t n = 16;
        if (t.mode & TFT_MODE_PROP) {
            s = big_trim(c).s;
            n = big_trim(c).n;
            if (c == 0x20) {
                n = static_cast<uint16_t>(static_cast<unsigned>(LenFontSpc * 2.5));
                s = 0;
            }
        }
        for (unsigned k = 0; visible && k < n; ++k) {
            const int col = w16(ux + k - 1);
            if (col < 0 || col >= W) {
                continue;
            }
            for (unsigned r = 0; r < 16; ++r) {
                const unsigned v = big_row(c, r) >> s;
                const unsigned bit = n - k;
                cell_pixel(f, t, ux + k - 1, uy + r, bit < 16 && (v >> bit & 1u));
            }
        }
        x += n;
    }
    return x;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool tables_checked = (check_tables(), true);
    (void)tables_checked;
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
    trace("SetFont(%u, %u); PrintString_(%d, %d, %zu bytes, 0x%X, 0x%X, mode 0x%X), rotation %u", fx, fy, x, y, len,
          color, tlo, mode, rotation);

    // Paper that neither colour of the text uses.
    uint8_t paper = 8;
    while (paper == (color & 15) || paper == (tlo & 15)) {
        ++paper;
    }
    fresh_panel(rotation, paper);
    TFT_ILI9163C_SetFont(fx, fy);
    static Frame want;
    want = Frame::filled(rotation, paper);
    const StateGuard guard;

    const int ret = TFT_ILI9163C_PrintString_(x, y, text.get(), color, tlo, mode);

    guard.expect_unchanged("text");
    if (TFT_ILI9163C_GetFontSizeX() != fx || TFT_ILI9163C_GetFontSizeY() != fy) {
        fail("font sizes changed by drawing");
    }
    const Text t{x, y, text.get(), color, tlo, mode, fx == 16 && fy == 16};
    const int want_x = model(want, t);
    if (ret != want_x) {
        fail("text returned x %d, the %s font gives %d", ret, t.big ? "16x16" : "5x7", want_x);
    }
    expect_frame(want, "text");
    if (transfer_wanted(data, size)) {
        expect_exact_transfer();
    }
    return 0;
}
