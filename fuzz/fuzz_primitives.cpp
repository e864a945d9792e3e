// Fuzz target: the drawing primitives with any coordinates, lengths, radii,
// options and colours, in framebuffer mode and in direct mode.
//
// An input is a rotation, a mode, a range of coordinates (anywhere in their
// types for about one framebuffer-mode input in eight, near the panel and
// across its edges otherwise) and a sequence of operations. After each
// operation:
// - nothing but the framebuffer changes in the firmware's memory;
// - framebuffer mode: the picture equals a model of it with the shape's
//   pixels on the panel set to the operation's colour (low 4 bits): the
//   pixel and the framebuffer writer one point, the fast lines and the
//   rectangle their clipped extent, the line the plain Bresenham line (while
//   its differences fit in 16 bits; beyond, only the colour of the changed
//   pixels is checked), the circle section its eight points, the screen fill
//   every pixel; circles keep to the selected quadrants, lie within
//   half a pixel of the radius, include the axis points of every selected
//   quadrant and are symmetric about each quadrant's diagonal and, where two
//   mirrored quadrants are both drawn, across the axis;
// - direct mode: the framebuffer stays as it is, every item is framed by
//   chip select, every window is two 16-bit pairs and every pixel after the
//   memory write is the colour, high byte first, and the panel reports no
//   protocol error;
// - with the drawable size still 0 x 0 nothing is drawn.
// About one input in 128 ends with a frame transfer that must send exactly
// the framebuffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "Pantric.h"
#include "fuzz_support.h"
#include "plain_line.h"

using namespace kfuzz;

namespace {

using Offset = std::pair<int, int>;

constexpr int MAX_OPS = 24;
constexpr int MAX_DIRECT_OPS = 6;
// The rectangle walks its whole clipped extent, on the panel or not, and in
// direct mode sends every pixel of it: inputs whose walk would be longer than
// this many pixels are not drawn.
constexpr long long MAX_RECT_WALK = 1LL << 18;
constexpr long long MAX_RECT_DIRECT = 1LL << 12;


int16_t s16(int v) { return static_cast<int16_t>(v); }

// Clipped length of a fast line or a rectangle side from `start`.
int clipped(int start, int len, int size) {
    return start + len - 1 >= size ? s16(size - start) : len;
}

// The offsets of a point from a centre as the circle forms them (16 bits).
int off16(int p, int c) { return s16(static_cast<int>((static_cast<unsigned>(p) - static_cast<unsigned>(c)) & 0xFFFFu)); }

struct Check {
    uint16_t color;
    const Frame &before; // the picture before the operation

    // Changed pixels all in the colour, wherever they are.
    void colour_only(const char *what) const {
        for (const Change &ch : changes(before)) {
            if (ch.now != (color & 15)) {
                fail("%s: pixel (%d, %d) changed to %u, not the colour %u", what, ch.at.x, ch.at.y, ch.now,
                     color & 15);
            }
        }
    }
};

// Offsets, gathered and then looked up: a sorted vector.
struct OffsetSet {
    std::vector<Offset> v;
    void insert(const Offset &o) { v.push_back(o); }
    void seal() {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    size_t count(const Offset &o) const { return std::binary_search(v.begin(), v.end(), o) ? 1 : 0; }
    std::vector<Offset>::const_iterator begin() const { return v.begin(); }
    std::vector<Offset>::const_iterator end() const { return v.end(); }
};

void check_circle(const Check &ck, int x0, int y0, uint8_t rad, uint8_t option) {
    const long long r2 = static_cast<long long>(rad) * rad;
    OffsetSet drawn; // offsets of the changed pixels
    for (const Change &ch : changes(ck.before)) {
        if (ch.now != (ck.color & 15)) {
            fail("circle: pixel (%d, %d) changed to %u, not the colour %u", ch.at.x, ch.at.y, ch.now,
                 ck.color & 15);
        }
        const int dx = off16(ch.at.x, x0), dy = off16(ch.at.y, y0);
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
    drawn.seal();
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
            const Offset mirrored{q.sx * q.sy * p.second, q.sx * q.sy * p.first};
            if (!drawn.count(mirrored)) {
                fail("circle r %u: (%d, %d) drawn without its reflection (%d, %d)", rad, p.first, p.second,
                     mirrored.first, mirrored.second);
            }
        }
    }
    // Mirrored quadrant pairs drawn alike: each point of one of the two has
    // its mirror image in the other.
    auto in_quadrant = [&qs](uint8_t bit, const Offset &p) {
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
            const Offset m = pr.mirror_x ? Offset{-p.first, p.second} : Offset{p.first, -p.second};
            if (!drawn.count(m)) {
                fail("circle r %u option 0x%02X: (%d, %d) has no mirror image", rad, option, p.first, p.second);
            }
        }
    }
}

// Direct mode: what one operation put on the wire.
void check_direct_stream(uint16_t color, bool dc_at_start) {
    int pending_cmd = -1;
    const uint8_t *bytes = link().bytes();
    for (const LinkItem &it : link_items(dc_at_start, "direct mode")) {
        const size_t n = it.size();
        if (!it.data) {
            if (n != 1) {
                fail("direct mode: command item of %zu bytes", n);
            }
            pending_cmd = bytes[it.from];
        } else if (pending_cmd == 0x2A || pending_cmd == 0x2B) {
            if (n != 2) {
                fail("direct mode: window parameter item of %zu bytes", n);
            }
        } else if (pending_cmd == 0x2C) {
            if (n != 2 || bytes[it.from] != (color >> 8) || bytes[it.from + 1] != (color & 0xFF)) {
                fail("direct mode: pixel item is not the colour 0x%04X", color);
            }
        } else {
            fail("direct mode: data item after command %d", pending_cmd);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t rotation = in.ConsumeIntegral<uint8_t>();
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const bool direct = (flags & 1) != 0;
    const bool unsized = (flags & 6) == 6; // before the controller set-up: 0 x 0
    const uint8_t paper = in.ConsumeIntegral<uint8_t>() & 15;
    // The paper as a screen fill leaves it; the screen fill itself, with its
    // window on the link, is one of the operations below.
    fresh_panel(rotation, paper);
    trace("rotation %u, %s mode%s%s, paper %u", rotation, direct ? "direct" : "framebuffer",
          unsized ? ", drawable size 0 x 0" : "", !direct && (flags & 0x38) == 8 ? ", far coordinates" : "", paper);
    if (direct) {
        TFT_ILI9163C_dma = 0;
    }
    if (unsized) {
        TFT_ILI9163C_width = 0;
        TFT_ILI9163C_height = 0;
    }
    // Coordinates anywhere in their types, or (most inputs) near the panel
    // and across its edges: a line between far ends walks tens of thousands
    // of points off the panel, a hundred times the cost of one near it.
    // Direct mode sends every pixel as items of its own (a window and the
    // pixel, some twenty line edges), every pixel of an unclipped window:
    // its shapes stay near the panel, and are fewer.
    const bool far = !direct && (flags & 8) != 0 && (flags & 0x30) == 0;
    auto coord = [&]() -> int16_t {
        return direct ? in.ConsumeIntegralInRange<int16_t>(-24, 151)
                      : far ? in.ConsumeIntegral<int16_t>() : in.ConsumeIntegralInRange<int16_t>(-160, 287);
    };
    auto length = [&]() -> int16_t {
        return direct ? in.ConsumeIntegralInRange<int16_t>(-8, 151)
                      : far ? in.ConsumeIntegral<int16_t>() : in.ConsumeIntegralInRange<int16_t>(-40, 300);
    };
    auto centre = [&]() -> int {
        return direct ? in.ConsumeIntegralInRange<int>(-24, 151)
                      : far ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange<int>(-160, 287);
    };
    const int max_ops = direct ? MAX_DIRECT_OPS : MAX_OPS;
    // The model of the picture, kept from one operation to the next: each
    // comparison shows it equal to the whole framebuffer, so it is also the
    // picture before the next operation. Drawings that leave the
    // framebuffer alone (direct mode, the drawable size 0 x 0) model into
    // `discard`.
    static Frame want, discard;
    want = Frame::filled(rotation, paper);
    discard.rotation = rotation;
    // Every operation must leave the firmware's data (but the framebuffer)
    // as the set-up above left it.
    const StateGuard guard;

    for (int op = 0; op < max_ops && in.remaining_bytes() > 0; ++op) {
        const uint8_t kind = in.ConsumeIntegral<uint8_t>() % 9;
        const uint16_t color = in.ConsumeIntegral<uint16_t>();
        const uint8_t c = color & 15;
        // The framebuffer writer does not look at the drawable size.
        const bool draws = !direct && (!unsized || kind == 1);
        Frame &model = draws ? want : discard;
        const Check ck{color, want};
        const uint64_t errors = panel_errors();
        const bool dc_at_start = dc_high();
        clear_link();
        const char *what = "?";
        bool exact = true;

        switch (kind) {
        case 0: {
            const int16_t x = coord(), y = coord();
            what = "pixel";
            trace("drawPixel(%d, %d, 0x%X)", x, y, color);
            TFT_ILI9163C_drawPixel(x, y, color);
            model.set(x, y, c);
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
            model.set(x, y, c);
            break;
        }
        case 2: {
            const int16_t x = coord(), y = coord(), h = length();
            what = "vertical line";
            trace("drawFastVLine(%d, %d, %d, 0x%X)", x, y, h, color);
            TFT_ILI9163C_drawFastVLine(x, y, h, color);
            if (x < W && y < H) {
                model.fill(x, y, 1, clipped(y, h, H), c);
            }
            break;
        }
        case 3: {
            const int16_t x = coord(), y = coord(), w = length();
            what = "horizontal line";
            trace("drawFastHLine(%d, %d, %d, 0x%X)", x, y, w, color);
            TFT_ILI9163C_drawFastHLine(x, y, w, color);
            if (x < W && y < H) {
                model.fill(x, y, clipped(x, w, W), 1, c);
            }
            break;
        }
        case 4: {
            const int16_t x0 = coord(), y0 = coord(), x1 = coord(), y1 = coord();
            what = "line";
            trace("drawLine(%d, %d, %d, %d, 0x%X)", x0, y0, x1, y1, color);
            TFT_ILI9163C_drawLine(x0, y0, x1, y1, color);
            if (abs(x1 - x0) <= 32767 && abs(y1 - y0) <= 32767) {
                ref::plain_line(x0, y0, x1, y1, [&](int px, int py) { model.set(px, py, c); });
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
                model.fill(x, y, cw, chh, c);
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
                    model.set(s16(static_cast<int>(p.ax & 0xFFFFu)), s16(static_cast<int>(p.ay & 0xFFFFu)), c);
                    model.set(s16(static_cast<int>(p.bx & 0xFFFFu)), s16(static_cast<int>(p.by & 0xFFFFu)), c);
                }
            }
            break;
        }
        case 8: {
            what = "screen fill";
            trace("clearScreen(0x%X)", color);
            TFT_ILI9163C_clearScreen(color);
            guard.expect_unchanged(what);
            if (!direct) {
                memset(want.bytes, static_cast<uint8_t>(color * 17u), sizeof want.bytes);
            }
            expect_frame(want, what);
            if (panel_errors() != errors) {
                fail("screen fill: panel protocol error");
            }
            // In either mode it sends its window, framed as direct mode's.
            check_direct_stream(color, dc_at_start);
            continue;
        }
        }

        guard.expect_unchanged(what);
        if (panel_errors() != errors) {
            fail("%s: panel protocol error: %s", what, last_panel_error());
        }
        if (!draws) {
            if (!want.same_as_driver()) {
                fail("%s changed the framebuffer %s", what, direct ? "in direct mode" : "before the set-up");
            }
            if (direct) {
                check_direct_stream(color, dc_at_start);
            }
            continue;
        }
        if (exact) {
            expect_frame(want, what);
            continue;
        }
        // Checked, not modelled: the model takes the picture the checks
        // accepted.
        if (kind != 6) {
            ck.colour_only(what);
        }
        want.take_driver();
    }

    TFT_ILI9163C_dma = 1;
    if (transfer_wanted(data, size)) {
        expect_exact_transfer();
    }
    return 0;
}
