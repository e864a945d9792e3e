// Fuzz target: the drawing primitives with any coordinates, lengths, radii,
// options and colours, in framebuffer mode and in direct mode.
//
// An input is a rotation, a mode and a sequence of operations. After each
// operation:
// - nothing but the framebuffer changes in the firmware's memory;
// - framebuffer mode: the changed pixels are exactly the shape's pixels on
//   the panel, in the operation's colour (low 4 bits): the pixel and the
//   framebuffer writer one point, the fast lines and the rectangle their
//   clipped extent, the line the plain Bresenham line (while its differences
//   fit in 16 bits; beyond, only the colour is checked), the circle section
//   its eight points; circles keep to the selected quadrants, lie within
//   half a pixel of the radius, include the axis points of every selected
//   quadrant and are symmetric about each quadrant's diagonal and, where two
//   mirrored quadrants are both drawn, across the axis;
// - direct mode: the framebuffer stays as it is, every item is framed by
//   chip select, every window is two 16-bit pairs and every pixel after the
//   memory write is the colour, high byte first, and the panel reports no
//   protocol error;
// - with the drawable size still 0 x 0 nothing is drawn.
// The input ends with a frame transfer that must send exactly the
// framebuffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <utility>
#include <vector>

#include "Pantric.h"
#include "fuzz_support.h"

using namespace kfuzz;

namespace {

using Point = std::pair<int, int>;
using Shape = std::set<Point>;

constexpr int MAX_OPS = 24;
// The rectangle walks its whole clipped extent, on the panel or not, and in
// direct mode sends every pixel of it: inputs whose walk would be longer than
// this many pixels are not drawn.
constexpr long long MAX_RECT_WALK = 1LL << 18;
constexpr long long MAX_RECT_DIRECT = 1LL << 12;


bool on_panel(int x, int y) { return x >= 0 && x < W && y >= 0 && y < H; }

void add(Shape &s, int x, int y) {
    if (on_panel(x, y)) {
        s.insert({x, y});
    }
}

int16_t s16(int v) { return static_cast<int16_t>(v); }

// The plain Bresenham line with the primitive's start values.
Shape bresenham(int x0, int y0, int x1, int y1) {
    Shape s;
    const bool steep = abs(y1 - y0) > abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    const int dx = x1 - x0, dy = abs(y1 - y0);
    int err = dx / 2;
    const int ystep = y0 < y1 ? 1 : -1;
    for (int x = x0, y = y0; x <= x1; ++x) {
        if (steep) {
            add(s, y, x);
        } else {
            add(s, x, y);
        }
        err -= dy;
        if (err < 0) {
            y += ystep;
            err += dx;
        }
    }
    return s;
}

// Clipped length of a fast line or a rectangle side from `start`.
int clipped(int start, int len, int size) {
    return start + len - 1 >= size ? s16(size - start) : len;
}

Shape span(int x, int y, int w, int h) {
    Shape s;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            add(s, x + i, y + j);
        }
    }
    return s;
}

// The offsets of a point from a centre as the circle forms them (16 bits).
int off16(int p, int c) { return s16(static_cast<int>((static_cast<unsigned>(p) - static_cast<unsigned>(c)) & 0xFFFFu)); }

struct Check {
    uint8_t rotation;
    uint16_t color;
    Picture before;

    // Changed pixels exactly the shape, all in the colour.
    void exact(const char *what, const Shape &shape) const {
        const Picture after = picture(rotation);
        const uint8_t c = color & 15;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const bool in = shape.count({x, y}) != 0;
                if (in && after.at(x, y) != c) {
                    fail("%s: pixel (%d, %d) of the shape is %u, not %u", what, x, y, after.at(x, y), c);
                }
                if (!in && after.at(x, y) != before.at(x, y)) {
                    fail("%s: pixel (%d, %d) outside the shape changed", what, x, y);
                }
            }
        }
    }
    // Changed pixels all in the colour, wherever they are.
    void colour_only(const char *what) const {
        const Picture after = picture(rotation);
        for (int i = 0; i < W * H; ++i) {
            if (after.px[i] != before.px[i] && after.px[i] != (color & 15)) {
                fail("%s: pixel %d changed to %u, not the colour %u", what, i, after.px[i], color & 15);
            }
        }
    }
};

void check_circle(const Check &ck, int x0, int y0, uint8_t rad, uint8_t option) {
    ck.colour_only("circle");
    const Picture after = picture(ck.rotation);
    const long long r2 = static_cast<long long>(rad) * rad;
    std::set<Point> drawn; // offsets of the changed pixels
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (after.at(x, y) == ck.before.at(x, y)) {
                continue;
            }
            const int dx = off16(x, x0), dy = off16(y, y0);
            const long long d2 = static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy;
            if (d2 < r2 - rad || d2 > r2 + rad) {
                fail("circle r %u: point at offset (%d, %d) is not within half a pixel of the radius", rad, dx, dy);
            }
            const bool ur = dx >= 0 && dy <= 0, ul = dx <= 0 && dy <= 0;
            const bool ll = dx <= 0 && dy >= 0, lr = dx >= 0 && dy >= 0;
            const bool ok = ((option & DRAW_UPPER_RIGHT) && ur) || ((option & DRAW_UPPER_LEFT) && ul) ||
                            ((option & DRAW_LOWER_LEFT) && ll) || ((option & DRAW_LOWER_RIGHT) && lr);
            if (!ok) {
                fail("circle option 0x%02X: point at offset (%d, %d) in a quadrant not selected", option, dx, dy);
            }
            drawn.insert({dx, dy});
        }
    }
    // The shape's own properties, where all of it lies on the panel and the
    // centre's colour cannot hide a point.
    const int cx = s16(static_cast<int>(static_cast<unsigned>(x0) & 0xFFFFu));
    const int cy = s16(static_cast<int>(static_cast<unsigned>(y0) & 0xFFFFu));
    if (cx - rad < 0 || cx + rad >= W || cy - rad < 0 || cy + rad >= H) {
        return;
    }
    for (int y = cy - rad; y <= cy + rad; ++y) {
        for (int x = cx - rad; x <= cx + rad; ++x) {
            if (ck.before.at(x, y) == (ck.color & 15)) {
                return;
            }
        }
    }
    struct Quadrant {
        uint8_t bit;
        int sx, sy; // signs of the offsets
    };
    const Quadrant qs[] = {{DRAW_UPPER_RIGHT, 1, -1}, {DRAW_UPPER_LEFT, -1, -1}, {DRAW_LOWER_LEFT, -1, 1},
                           {DRAW_LOWER_RIGHT, 1, 1}};
    for (const auto &q : qs) {
        if (!(option & q.bit)) {
            continue;
        }
        if (!drawn.count({0, q.sy * rad}) || !drawn.count({q.sx * rad, 0})) {
            fail("circle r %u option 0x%02X: an axis point of quadrant 0x%02X is missing", rad, option, q.bit);
        }
        for (const auto &p : drawn) {
            // Offsets of this quadrant, reflected about its diagonal.
            if (p.first * q.sx < 0 || p.second * q.sy < 0) {
                continue;
            }
            const Point mirrored{q.sx * q.sy * p.second, q.sx * q.sy * p.first};
            if (!drawn.count(mirrored)) {
                fail("circle r %u: (%d, %d) drawn without its reflection (%d, %d)", rad, p.first, p.second,
                     mirrored.first, mirrored.second);
            }
        }
    }
    // Mirrored quadrant pairs drawn alike: each point of one of the two has
    // its mirror image in the other.
    auto in_quadrant = [&qs](uint8_t bit, const Point &p) {
        for (const auto &q : qs) {
            if (q.bit == bit) {
                return p.first * q.sx >= 0 && p.second * q.sy >= 0;
            }
        }
        return false;
    };
    const struct {
        uint8_t a, b;
        bool mirror_x;
    } pairs[] = {{DRAW_UPPER_RIGHT, DRAW_UPPER_LEFT, true}, {DRAW_LOWER_RIGHT, DRAW_LOWER_LEFT, true},
                 {DRAW_UPPER_RIGHT, DRAW_LOWER_RIGHT, false}, {DRAW_UPPER_LEFT, DRAW_LOWER_LEFT, false}};
    for (const auto &pr : pairs) {
        if (!((option & pr.a) && (option & pr.b))) {
            continue;
        }
        for (const auto &p : drawn) {
            if (!in_quadrant(pr.a, p) && !in_quadrant(pr.b, p)) {
                continue;
            }
            const Point m = pr.mirror_x ? Point{-p.first, p.second} : Point{p.first, -p.second};
            if (!drawn.count(m)) {
                fail("circle r %u option 0x%02X: (%d, %d) has no mirror image", rad, option, p.first, p.second);
            }
        }
    }
}

// Direct mode: what one operation put on the wire.
void check_direct_stream(uint16_t color, bool dc_at_start) {
    bool selected = false, dc = dc_at_start;
    int pending_cmd = -1;
    std::vector<uint8_t> item;
    auto close_item = [&]() {
        if (!dc) {
            if (item.size() != 1) {
                fail("direct mode: command item of %zu bytes", item.size());
            }
            pending_cmd = item[0];
            return;
        }
        if (pending_cmd == 0x2A || pending_cmd == 0x2B) {
            if (item.size() != 2) {
                fail("direct mode: window parameter item of %zu bytes", item.size());
            }
            return;
        }
        if (pending_cmd == 0x2C) {
            if (item.size() != 2 || item[0] != (color >> 8) || item[1] != (color & 0xFF)) {
                fail("direct mode: pixel item is not the colour 0x%04X", color);
            }
            return;
        }
        fail("direct mode: data item after command %d", pending_cmd);
    };
    for (const auto &e : link()) {
        switch (e.kind) {
        case LinkEvent::CsLow:
            selected = true;
            item.clear();
            break;
        case LinkEvent::CsHigh:
            if (selected) {
                close_item();
            }
            selected = false;
            break;
        case LinkEvent::DcLow:
        case LinkEvent::DcHigh:
            if (selected) {
                fail("direct mode: command/data changed inside an item");
            }
            dc = e.kind == LinkEvent::DcHigh;
            break;
        case LinkEvent::Byte:
            if (!selected) {
                fail("direct mode: byte sent with the panel deselected");
            }
            item.push_back(e.b);
            break;
        }
    }
    if (selected) {
        fail("direct mode: chip select left low");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t rotation = in.ConsumeIntegral<uint8_t>();
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const bool direct = (flags & 1) != 0;
    const bool unsized = (flags & 6) == 6; // before the controller set-up: 0 x 0
    fresh_panel(rotation);
    const uint8_t paper = in.ConsumeIntegral<uint8_t>() & 15;
    trace("rotation %u, %s mode%s, paper %u", rotation, direct ? "direct" : "framebuffer",
          unsized ? ", drawable size 0 x 0" : "", paper);
    fill(paper);
    if (direct) {
        TFT_ILI9163C_dma = 0;
    }
    if (unsized) {
        TFT_ILI9163C_width = 0;
        TFT_ILI9163C_height = 0;
    }
    // Direct mode sends every pixel of an unclipped window: keep its shapes
    // near the panel so that a run stays short.
    auto coord = [&]() -> int16_t {
        return direct ? in.ConsumeIntegralInRange<int16_t>(-256, 383) : in.ConsumeIntegral<int16_t>();
    };
    auto length = [&]() -> int16_t {
        return direct ? in.ConsumeIntegralInRange<int16_t>(-8, 300) : in.ConsumeIntegral<int16_t>();
    };
    auto centre = [&]() -> int {
        return direct ? in.ConsumeIntegralInRange<int>(-256, 383) : in.ConsumeIntegral<int>();
    };

    for (int op = 0; op < MAX_OPS && in.remaining_bytes() > 0; ++op) {
        const uint8_t kind = in.ConsumeIntegral<uint8_t>() % 9;
        const uint16_t color = in.ConsumeIntegral<uint16_t>();
        const std::vector<uint8_t> fb_before(TFT_ILI9163C_GetFrameBuffer(), TFT_ILI9163C_GetFrameBuffer() + 8192);
        Check ck{rotation, color, picture(rotation)};
        const uint64_t errors = panel_errors();
        const bool dc_at_start = dc_high();
        clear_link();
        const StateGuard guard;
        const char *what = "?";
        Shape shape;
        bool exact = true;

        switch (kind) {
        case 0: {
            const int16_t x = coord(), y = coord();
            what = "pixel";
            trace("drawPixel(%d, %d, 0x%X)", x, y, color);
            TFT_ILI9163C_drawPixel(x, y, color);
            add(shape, x, y);
            break;
        }
        case 1: {
            const uint16_t x = in.ConsumeIntegral<uint16_t>(), y = in.ConsumeIntegral<uint16_t>();
            what = "framebuffer writer";
            if (direct) {
                continue; // stores into the framebuffer in either mode
            }
            trace("writeBuf(%u, %u, 0x%X)", x, y, color);
            TFT_ILI9163C_writeBuf(x, y, color);
            add(shape, x, y);
            break;
        }
        case 2: {
            const int16_t x = coord(), y = coord(), h = length();
            what = "vertical line";
            trace("drawFastVLine(%d, %d, %d, 0x%X)", x, y, h, color);
            TFT_ILI9163C_drawFastVLine(x, y, h, color);
            if (x < W && y < H) {
                shape = span(x, y, 1, clipped(y, h, H));
            }
            break;
        }
        case 3: {
            const int16_t x = coord(), y = coord(), w = length();
            what = "horizontal line";
            trace("drawFastHLine(%d, %d, %d, 0x%X)", x, y, w, color);
            TFT_ILI9163C_drawFastHLine(x, y, w, color);
            if (x < W && y < H) {
                shape = span(x, y, clipped(x, w, W), 1);
            }
            break;
        }
        case 4: {
            const int16_t x0 = coord(), y0 = coord(), x1 = coord(), y1 = coord();
            what = "line";
            trace("drawLine(%d, %d, %d, %d, 0x%X)", x0, y0, x1, y1, color);
            TFT_ILI9163C_drawLine(x0, y0, x1, y1, color);
            if (abs(x1 - x0) <= 32767 && abs(y1 - y0) <= 32767) {
                shape = bresenham(x0, y0, x1, y1);
            } else {
                exact = false; // outside the line's 16-bit contract
            }
            break;
        }
        case 5: {
            const int16_t x = coord(), y = coord(), w = length(), h = length();
            what = "rectangle";
            if (x < W && y < H) {
                const int cw = clipped(x, w, W), chh = clipped(y, h, H);
                if (cw > 0 && chh > 0 &&
                    static_cast<long long>(cw) * chh > (direct ? MAX_RECT_DIRECT : MAX_RECT_WALK)) {
                    continue;
                }
                shape = span(x, y, cw, chh);
            }
            trace("fillRect(%d, %d, %d, %d, 0x%X)", x, y, w, h, color);
            TFT_ILI9163C_fillRect(x, y, w, h, color);
            break;
        }
        case 6: {
            const int x0 = centre(), y0 = centre();
            const uint8_t rad = in.ConsumeIntegral<uint8_t>(), option = in.ConsumeIntegral<uint8_t>();
            what = "circle";
            trace("drawCircle(%d, %d, %u, 0x%X, 0x%X)", x0, y0, rad, option, color);
            TFT_ILI9163C_drawCircle(x0, y0, rad, option, color);
            exact = false;
            if (!direct && !unsized) {
                check_circle(ck, x0, y0, rad, option);
            }
            break;
        }
        case 7: {
            const int x = centre(), y = centre(), x0 = centre(), y0 = centre();
            const uint8_t option = in.ConsumeIntegral<uint8_t>();
            what = "circle section";
            trace("draw_circle_section(%d, %d, %d, %d, 0x%X, 0x%X)", x, y, x0, y0, option, color);
            TFT_ILI9163C_draw_circle_section(x, y, x0, y0, option, color);
            // Sums modulo 2^32 here; only their low 16 bits count.
            const unsigned ux = static_cast<unsigned>(x), uy = static_cast<unsigned>(y);
            const unsigned ux0 = static_cast<unsigned>(x0), uy0 = static_cast<unsigned>(y0);
            const struct {
                uint8_t bit;
                unsigned ax, ay, bx, by;
            } pts[] = {{DRAW_UPPER_RIGHT, ux0 + ux, uy0 - uy, ux0 + uy, uy0 - ux},
                       {DRAW_UPPER_LEFT, ux0 - ux, uy0 - uy, ux0 - uy, uy0 - ux},
                       {DRAW_LOWER_LEFT, ux0 - ux, uy0 + uy, ux0 - uy, uy0 + ux},
                       {DRAW_LOWER_RIGHT, ux0 + ux, uy0 + uy, ux0 + uy, uy0 + ux}};
            for (const auto &p : pts) {
                if (option & p.bit) {
                    add(shape, s16(static_cast<int>(p.ax & 0xFFFFu)), s16(static_cast<int>(p.ay & 0xFFFFu)));
                    add(shape, s16(static_cast<int>(p.bx & 0xFFFFu)), s16(static_cast<int>(p.by & 0xFFFFu)));
                }
            }
            break;
        }
        case 8: {
            what = "screen fill";
            trace("clearScreen(0x%X)", color);
            TFT_ILI9163C_clearScreen(color);
            guard.expect_unchanged(what);
            const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
            const uint8_t want = direct ? 0 : static_cast<uint8_t>(color * 17u);
            for (size_t k = 0; k < 8192; ++k) {
                if (fb[k] != (direct ? fb_before[k] : want)) {
                    fail("screen fill: byte %zu is 0x%02X", k, fb[k]);
                }
            }
            if (panel_errors() != errors) {
                fail("screen fill: panel protocol error");
            }
            continue;
        }
        }

        guard.expect_unchanged(what);
        if (panel_errors() != errors) {
            fail("%s: panel protocol error: %s", what, last_panel_error());
        }
        // The framebuffer writer does not look at the drawable size.
        if (direct || (unsized && kind != 1)) {
            if (memcmp(fb_before.data(), TFT_ILI9163C_GetFrameBuffer(), 8192) != 0) {
                fail("%s changed the framebuffer %s", what, direct ? "in direct mode" : "before the set-up");
            }
            if (direct) {
                check_direct_stream(color, dc_at_start);
            }
            continue;
        }
        if (exact) {
            ck.exact(what, shape);
        } else if (kind != 6) {
            ck.colour_only(what);
        }
    }

    TFT_ILI9163C_dma = 1;
    expect_exact_transfer();
    return 0;
}
