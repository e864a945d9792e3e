// Text read back from the picture. The cells are rebuilt here from the font
// tables by the closed form of the renderer's spacing (leading blank columns
// L, trailing blank columns T), not by calling the renderer, so a reading
// also checks the drawing.
#include "readout.h"

#include <algorithm>
#include <vector>

#include "probe.h"

namespace korvel_sim {
namespace {

using ksim::panel_colour;

constexpr int PIC = 128;

// One glyph as its cell shows it: n columns by h rows; cell column k lands on
// picture column x + dx + k for a glyph drawn at x. The cells are built once,
// with the renderer's space setting as it stands then.
struct Cell {
    uint8_t code;
    int n;
    int dx;
    int h;
    std::vector<uint16_t> rows; // bit n - 1 - k: ink in cell column k
    bool has_ink;
};

Cell large_cell(unsigned c) {
    uint16_t rows[16];
    uint16_t any = 0;
    for (unsigned r = 0; r < 16; ++r) {
        rows[r] = probe::large_row(c, r);
        any = static_cast<uint16_t>(any | rows[r]);
    }
    Cell cell{static_cast<uint8_t>(c), 0, -1, 16, std::vector<uint16_t>(16, 0), any != 0};
    if (c == 0x20 || any == 0) {
        cell.n = static_cast<int>(probe::space_setting() * 2.5);
        return cell;
    }
    int L = 0;
    while (!((any >> (15 - L)) & 1)) {
        ++L;
    }
    int T = 0;
    while (!((any >> T) & 1)) {
        ++T;
    }
    const int s = T == 0 ? 0 : T - 1;
    const int m = T == 0 ? 0 : std::min(L - 1, T - 1);
    cell.n = 16 - L - m;
    // Cell column k shows bit n - k of the row shifted right by s, that is
    // glyph bit n - k + s (bits from 16 up read as paper).
    for (unsigned r = 0; r < 16; ++r) {
        uint16_t v = 0;
        for (int k = 0; k < cell.n; ++k) {
            const int bit = cell.n - k + s;
            if (bit < 16 && ((rows[r] >> bit) & 1)) {
                v = static_cast<uint16_t>(v | (1u << (cell.n - 1 - k)));
            }
        }
        cell.rows[r] = v;
    }
    return cell;
}

Cell small_cell(unsigned c) {
    const int n = c == 0x20 ? probe::space_setting() : probe::small_width(c) + 1;
    Cell cell{static_cast<uint8_t>(c), n, 0, 8, std::vector<uint16_t>(8, 0), false};
    for (unsigned r = 0; r < 8; ++r) {
        const uint8_t b = probe::small_row(c, r);
        cell.rows[r] = n >= 8 ? b : static_cast<uint16_t>(b & ((1u << n) - 1));
        cell.has_ink = cell.has_ink || cell.rows[r] != 0;
    }
    return cell;
}

// The glyphs a reader tells apart: every glyph with ink, and the space. Blank
// glyphs of other codes look like the space or like nothing.
const std::vector<Cell> &cells(TextFont f) {
    static const std::vector<Cell> small = [] {
        std::vector<Cell> v;
        for (unsigned c = 1; c <= probe::small_last(); ++c) {
            Cell cell = small_cell(c);
            if (cell.has_ink || c == 0x20) {
                v.push_back(cell);
            }
        }
        return v;
    }();
    static const std::vector<Cell> large = [] {
        std::vector<Cell> v;
        for (unsigned c = probe::large_first(); c <= probe::large_last(); ++c) {
            Cell cell = large_cell(c);
            if (cell.has_ink || c == 0x20) {
                v.push_back(cell);
            }
        }
        return v;
    }();
    return f == TextFont::Small5x7 ? small : large;
}

int cell_bit(const Cell &cell, int r, int k) {
    const int bit = cell.n - 1 - k;
    return bit < 16 ? (cell.rows[static_cast<size_t>(r)] >> bit) & 1 : 0;
}

// -1 when the cell does not fit the picture at (x, y); otherwise the ink the
// glyph has in rows the reader cannot trust, to prefer the glyph with less.
// A line of the 5x7 font shares its top row with the bottom row of the line
// above, and its bottom row with the top row of the line below: the top row
// must show the glyph's ink but may hold the other line's too; the bottom
// row is not read.
int match(const PixelClass &cls, const Cell &cell, int x, int y, bool stacked) {
    int untrusted = 0;
    for (int r = 0; r < cell.h; ++r) {
        const int py = y + r;
        const bool top = stacked && r == 0;
        const bool bottom = stacked && r == cell.h - 1;
        for (int k = 0; k < cell.n; ++k) {
            const int want = cell_bit(cell, r, k);
            if (bottom) {
                untrusted += want;
                continue;
            }
            const int px = x + cell.dx + k;
            if (px < 0 || py < 0 || py >= PIC) {
                continue;
            }
            const int got = cls(px, py);
            if (got == want || (top && want == 0 && got == 1)) {
                continue;
            }
            return -1;
        }
    }
    return untrusted;
}

} // namespace

TextRead read_text(const PixelClass &cls, TextFont font, int x, int y) {
    const bool small = font == TextFont::Small5x7;
    TextRead out{"", x};
    std::string text;
    for (;;) {
        const Cell *best = nullptr;
        int best_untrusted = 0;
        for (const Cell &c : cells(font)) {
            if (c.n <= 0 || x + c.dx + c.n - 1 >= PIC) {
                continue; // cut by the right edge, or never drawn
            }
            const int untrusted = match(cls, c, x, y, small);
            if (untrusted < 0) {
                continue;
            }
            // The widest glyph first: a narrower one that fits is only a part
            // of its cell. Among equals, the one with less ink where the
            // picture cannot tell (the plain letter rather than its tailed twin).
            if (best == nullptr || c.n > best->n || (c.n == best->n && untrusted < best_untrusted)) {
                best = &c;
                best_untrusted = untrusted;
            }
        }
        if (best == nullptr) {
            break;
        }
        text += static_cast<char>(best->code);
        x += best->n;
        if (best->code != 0x20) {
            out.text = text;
            out.end_x = x;
        }
    }
    return out;
}

TextRead read_text(const Rgb *mounted, TextFont font, int x, int y, Rgb ink, Rgb paper) {
    return read_text(
        [=](int px, int py) {
            const Rgb &v = mounted[py * PIC + px];
            return v == ink ? 1 : v == paper ? 0 : -1;
        },
        font, x, y);
}

std::string read_readout(const Rgb *mounted) {
    const Rgb ink = panel_colour(probe::palette(probe::READOUT_INK), false);
    const Rgb paper = panel_colour(probe::palette(probe::READOUT_PAPER), false);
    return read_text(mounted, TextFont::Large16x16, probe::READOUT_X, probe::READOUT_Y, ink, paper).text;
}

std::string read_readout(const Panel &panel) {
    std::vector<Rgb> pic(static_cast<size_t>(PIC * PIC));
    panel.render_mounted(pic.data());
    return read_readout(pic.data());
}

uint8_t framebuffer_index(const uint8_t *fb, int x, int y) {
    const unsigned p = static_cast<unsigned>((PIC - 1 - x) * PIC + y);
    const uint8_t b = fb[p >> 1];
    return (p & 1) ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F);
}

std::string read_readout_framebuffer(const uint8_t *fb) {
    return read_text(
               [fb](int x, int y) {
                   const uint8_t v = framebuffer_index(fb, x, y);
                   return v == probe::READOUT_INK ? 1 : v == probe::READOUT_PAPER ? 0 : -1;
               },
               TextFont::Large16x16, probe::READOUT_X, probe::READOUT_Y)
        .text;
}

} // namespace korvel_sim
