// Reading what the drawing produced, for the primitive and gauge suites: the
// logical picture held in the framebuffer, comparisons against expected
// pictures that name the first differing pixel, and the windows and pixel
// items of direct mode decoded from the recorded link.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Pantric.h"
#include "testboard.h"

namespace pic {

struct Pt {
    int x, y;
    bool operator==(const Pt &o) const { return x == o.x && y == o.y; }
    bool operator<(const Pt &o) const { return y != o.y ? y < o.y : x < o.x; }
};

inline std::string str(const std::vector<Pt> &v) {
    std::string s;
    char b[24];
    for (const auto &p : v) {
        snprintf(b, sizeof b, "(%d,%d) ", p.x, p.y);
        s += b;
    }
    return s.empty() ? "none" : s;
}

// Palette index at logical (x, y), through the framebuffer mapping of the
// rotation in force.
inline uint8_t at(int x, int y) {
    const int p = TFT_ILI9163C_rotation == 3 ? (127 - x) * 128 + y : y * 128 + x;
    const uint8_t b = TFT_ILI9163C_GetFrameBuffer()[p >> 1];
    return (p & 1) ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F);
}

// The logical picture, one palette index a pixel, rows first (on the heap:
// the suites also run on a small target stack).
struct Picture {
    std::vector<uint8_t> v = std::vector<uint8_t>(128 * 128);
    uint8_t operator()(int x, int y) const { return v[y * 128 + x]; }
    uint8_t &operator()(int x, int y) { return v[y * 128 + x]; }
};

inline Picture grab() {
    Picture p;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            p(x, y) = at(x, y);
        }
    }
    return p;
}

// Every pixel that differs from the background, in row order.
inline std::vector<Pt> differing(const Picture &p, uint8_t background) {
    std::vector<Pt> out;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            if (p(x, y) != background) {
                out.push_back({x, y});
            }
        }
    }
    return out;
}

inline std::vector<Pt> of_colour(const Picture &p, uint8_t colour) {
    std::vector<Pt> out;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            if (p(x, y) == colour) {
                out.push_back({x, y});
            }
        }
    }
    return out;
}

inline std::vector<Pt> sorted(std::vector<Pt> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// First pixel (row order) where the picture differs from the expected one,
// given as 128 rows of 128 hex digits; empty when they agree.
inline std::string first_difference(const Picture &p, const char *const rows[128]) {
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            const char c = rows[y][x];
            const int want = c <= '9' ? c - '0' : c - 'A' + 10;
            if (p(x, y) != want) {
                char b[80];
                snprintf(b, sizeof b, "first difference at (%d, %d): %X, expected %X", x, y, p(x, y), want);
                return b;
            }
        }
    }
    return "";
}

// ---- Direct mode -------------------------------------------------------------------
// One address window as the controller receives it, with the pixel items
// that followed its memory-write command.
struct Win {
    uint16_t xs, xe, ys, ye;
    std::vector<uint16_t> data;
    bool operator==(const Win &o) const {
        return xs == o.xs && xe == o.xe && ys == o.ys && ye == o.ye && data == o.data;
    }
};

inline std::string str(const std::vector<Win> &v) {
    std::string s;
    char b[64];
    for (const auto &w : v) {
        snprintf(b, sizeof b, "[%u..%u x %u..%u: %zu items", w.xs, w.xe, w.ys, w.ye, w.data.size());
        s += b;
        if (!w.data.empty()) {
            snprintf(b, sizeof b, " %04X", w.data[0]);
            s += b;
        }
        s += "] ";
    }
    return s.empty() ? "none" : s;
}

// Decodes the recorded link (command/data level tracked from the A0 edges;
// the capture must start with the line low). Column and row commands take
// two 16-bit parameters; the memory write takes 16-bit items up to the next
// command.
inline std::vector<Win> windows() {
    std::vector<Win> out;
    bool data = false;
    int cmd = -1;
    std::vector<uint8_t> params;
    Win cur{};
    for (const auto &e : tb::link()) {
        if (e.kind == tb::Ev::DcLow || e.kind == tb::Ev::DcHigh) {
            data = e.kind == tb::Ev::DcHigh;
            continue;
        }
        if (e.kind != tb::Ev::Byte) {
            continue;
        }
        if (!data) {
            cmd = e.b;
            params.clear();
            if (cmd == CMD_RAMWR) {
                out.push_back(cur);
            }
            continue;
        }
        params.push_back(e.b);
        if (params.size() == 4 && cmd == CMD_CLMADRS) {
            cur.xs = static_cast<uint16_t>(params[0] << 8 | params[1]);
            cur.xe = static_cast<uint16_t>(params[2] << 8 | params[3]);
        } else if (params.size() == 4 && cmd == CMD_PGEADRS) {
            cur.ys = static_cast<uint16_t>(params[0] << 8 | params[1]);
            cur.ye = static_cast<uint16_t>(params[2] << 8 | params[3]);
        } else if (cmd == CMD_RAMWR && params.size() == 2) {
            out.back().data.push_back(static_cast<uint16_t>(params[0] << 8 | params[1]));
            params.clear();
        }
    }
    return out;
}

// The pixels the windows write, as a controller fills a window row by row
// (only windows that start on the panel and end at or after their start).
inline std::vector<Pt> written(const std::vector<Win> &ws) {
    std::vector<Pt> out;
    for (const auto &w : ws) {
        const int cols = w.xe - w.xs + 1;
        for (size_t i = 0; i < w.data.size(); ++i) {
            out.push_back({w.xs + static_cast<int>(i) % cols, w.ys + static_cast<int>(i) / cols});
        }
    }
    return out;
}

} // namespace pic
