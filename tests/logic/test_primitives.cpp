// Drawing primitives: the pixels they store in framebuffer mode (on a
// sentinel-filled framebuffer, so that any stray write shows) and the
// windows and items they send in direct mode.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "Pantric.h"
#include "golden_picture.h"
#include "main.h"
#include "plain_line.h"
#include "testboard.h"

using pic::Pt;
using pic::Win;

namespace {

// Must differ from INK: stored() finds drawn pixels only by their difference from this value.
constexpr uint8_t SENTINEL = 9;
constexpr uint16_t INK = 5;

class Primitives : public ::testing::Test {
  protected:
    void SetUp() override { tb::drawing_ready(SENTINEL); }
    // A fresh sentinel picture and an empty link record.
    static void restart() {
        // The screen is cleared before the link record, so anything the clear sends is dropped as
        // well.
        TFT_ILI9163C_clearScreen(SENTINEL);
        tb::clear_link();
    }
    // Every pixel the drawing changed; each must carry the ink.
    static std::vector<Pt> stored() {
        // A wrong colour is reported with EXPECT, so the scan goes on and the caller still gets
        // the full list. A stray write of the sentinel value itself would not show up here.
        const auto p = pic::grab();
        const auto d = pic::differing(p, SENTINEL);
        for (const auto &q : d) {
            EXPECT_EQ(p(q.x, q.y), INK) << "at (" << q.x << ", " << q.y << ")";
        }
        return d;
    }
    static void expect_stored(std::vector<Pt> want) {
        const auto got = stored();
        // Sorting lets the case tables list their pixels in whatever order reads best. The
        // comparison is for equality, so both a missing pixel and an extra one fail.
        want = pic::sorted(want);
        EXPECT_TRUE(got == want) << "stored:   " << pic::str(got) << "\nexpected: " << pic::str(want);
    }
};

// Both ends are inclusive, as in column() and block(): row(0, 120, 127) is eight pixels. An end
// before the start gives an empty list.
std::vector<Pt> row(int y, int x_from, int x_to) {
    std::vector<Pt> v;
    for (int x = x_from; x <= x_to; ++x) {
        v.push_back({x, y});
    }
    return v;
}
std::vector<Pt> column(int x, int y_from, int y_to) {
    std::vector<Pt> v;
    for (int y = y_from; y <= y_to; ++y) {
        v.push_back({x, y});
    }
    return v;
}
std::vector<Pt> block(int x_from, int x_to, int y_from, int y_to) {
    std::vector<Pt> v;
    for (int y = y_from; y <= y_to; ++y) {
        for (int x = x_from; x <= x_to; ++x) {
            v.push_back({x, y});
        }
    }
    return v;
}
// Cuts an ideal, unclipped shape down to the 128 by 128 panel, coordinates 0 to 127, and returns
// it sorted. Expectations built this way do not depend on the clipping in the code under test.
std::vector<Pt> on_panel(const std::vector<Pt> &in) {
    std::vector<Pt> v;
    for (const auto &p : in) {
        if (p.x >= 0 && p.x < 128 && p.y >= 0 && p.y < 128) {
            v.push_back(p);
        }
    }
    return pic::sorted(v);
}

// The plain Bresenham line the runs must reproduce.
std::vector<Pt> bresenham(int x0, int y0, int x1, int y1) {
    std::vector<Pt> v;
    ref::plain_line(x0, y0, x1, y1, [&v](int x, int y) { v.push_back({x, y}); });
    return v;
}

// ---- Framebuffer mode ----------------------------------------------------------------

TEST_F(Primitives, PixelIsDroppedOffEverySide) {
    // Each side is tried one pixel outside, which catches an off-by-one in the bounds. The two
    // extreme coordinates catch a check that works only close to the panel.
    const struct {
        int16_t x, y;
        bool stored;
    } cases[] = {{0, 0, true},    {127, 127, true}, {127, 0, true},   {0, 127, true},
                 {-1, 0, false},  {0, -1, false},   {128, 0, false},  {0, 128, false},
                 {-32768, 5, false}, {5, 32767, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x << ", " << c.y << ")");
        restart();
        TFT_ILI9163C_drawPixel(c.x, c.y, INK);
        expect_stored(c.stored ? std::vector<Pt>{{c.x, c.y}} : std::vector<Pt>{});
    }
}

TEST_F(Primitives, FastLinesAreCutAtTheRightAndBottomEdges) {
    // The length counts from the given start, even when that start is off the panel. From x = -3
    // with length 6 the line covers -3 to 2, so only 0 to 2 are stored; moving the start to 0
    // without shortening the line would wrongly reach 5.
    const struct {
        const char *name;
        bool vertical;
        int16_t x, y, len;
        std::vector<Pt> want;
    } cases[] = {
        {"h across the right edge", false, 120, 0, 20, row(0, 120, 127)},
        {"h from the left", false, 0, 0, 3, row(0, 0, 2)},
        {"h starting left of the panel", false, -3, 5, 6, row(5, 0, 2)},
        {"h ending exactly at the edge", false, 100, 9, 28, row(9, 100, 127)},
        {"h starting right of the panel", false, 128, 0, 5, {}},
        {"h starting below the panel", false, 0, 128, 5, {}},
        {"h above the panel", false, 3, -1, 5, {}},
        {"h of length 0", false, 10, 10, 0, {}},
        {"h of negative length", false, 10, 10, -4, {}},
        {"v across the bottom edge", true, 127, 120, 20, column(127, 120, 127)},
        {"v starting above the panel", true, 5, -3, 6, column(5, 0, 2)},
        {"v starting below the panel", true, 0, 130, 5, {}},
        {"v starting right of the panel", true, 128, 0, 5, {}},
        {"v left of the panel", true, -1, 3, 5, {}},
        {"v of length 1", true, 64, 64, 1, {{64, 64}}},
        {"v of length 0", true, 64, 64, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.vertical) {
            TFT_ILI9163C_drawFastVLine(c.x, c.y, c.len, INK);
        } else {
            TFT_ILI9163C_drawFastHLine(c.x, c.y, c.len, INK);
        }
        expect_stored(c.want);
    }
}

TEST_F(Primitives, LineEdgeCases) {
    // A shallow line is made of horizontal runs, a steep one of vertical runs. From (0, 0) to (2,
    // 1) the first run is x 0 to 1 on row 0, and the last is the lone pixel (2, 1). No further
    // step in y follows it, so code that draws a run only when y changes would lose it. The
    // reversed cases expect the same pixels as the forward ones, so the result must not depend on
    // which end is given first.
    const struct {
        const char *name;
        int16_t x0, y0, x1, y1;
        std::vector<Pt> want;
    } cases[] = {
        {"single pixel", 5, 5, 5, 5, {{5, 5}}},
        {"horizontal, reversed ends", 10, 5, 3, 5, row(5, 3, 10)},
        {"vertical, reversed ends", 7, 9, 7, 2, column(7, 2, 9)},
        {"shallow: pending last run of one pixel", 0, 0, 2, 1, {{0, 0}, {1, 0}, {2, 1}}},
        {"shallow, reversed ends", 2, 1, 0, 0, {{0, 0}, {1, 0}, {2, 1}}},
        {"steep", 0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
        {"steep, reversed ends", 1, 3, 0, 0, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
        {"45 degrees is not steep", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"45 degrees rising", 3, 0, 0, 3, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}},
        {"crossing the left and top edges", -5, -5, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"steep across the bottom edge", 60, 120, 62, 140, on_panel(bresenham(60, 120, 62, 140))},
        {"shallow across the right edge", 120, 10, 140, 12, on_panel(bresenham(120, 10, 140, 12))},
        {"wholly right of the panel", 130, 0, 140, 50, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        TFT_ILI9163C_drawLine(c.x0, c.y0, c.x1, c.y1, INK);
        expect_stored(c.want);
    }
}

// The runs store exactly the plain Bresenham line's pixels that lie on the
// panel, for lines in every octant, on and off the panel at every edge.
TEST_F(Primitives, LineRunsStoreThePlainBresenhamLine) {
    // All 144 ordered pairs are drawn, so each line is tried in both directions and each point
    // also as a line to itself.
    const Pt ends[] = {{-3, -2}, {0, 0},    {5, 2},     {2, 9},   {64, 60}, {126, 1},
                       {127, 127}, {130, 64}, {60, 131}, {-4, 100}, {100, 37}, {127, 0}};
    for (const auto &a : ends) {
        for (const auto &b : ends) {
            SCOPED_TRACE(::testing::Message() << "(" << a.x << ", " << a.y << ") to (" << b.x << ", " << b.y << ")");
            restart();
            TFT_ILI9163C_drawLine(static_cast<int16_t>(a.x), static_cast<int16_t>(a.y), static_cast<int16_t>(b.x),
                                  static_cast<int16_t>(b.y), INK);
            // The reference line runs between the true ends and is cut afterwards. Moving an end
            // onto the panel first would change the slope, and with it the pixels where the line
            // steps.
            expect_stored(on_panel(bresenham(a.x, a.y, b.x, b.y)));
            // Stops at the first bad pair, because one fault would otherwise print pixel lists for
            // many of the others.
            if (HasFailure()) {
                return;
            }
        }
    }
}

// An end at the top of the coordinate range: the major coordinate must pass
// 32767 without wrapping, or the line never ends.
TEST_F(Primitives, LineToTheEndOfTheCoordinateRangeEnds) {
    // y changes only about halfway, near x = 16384, so the part on the panel stays on row 0.
    TFT_ILI9163C_drawLine(0, 0, 32767, 1, INK);
    expect_stored(row(0, 0, 127));
    restart();
    // Here the far end comes first, so the ends must be ordered before the walk. Only y 120 to 127
    // lies on the panel.
    TFT_ILI9163C_drawLine(3, 32767, 3, 120, INK);
    expect_stored(column(3, 120, 127));
    restart();
    // The steep counterpart: x moves from 2 to 3 only near y = 16384, far below the panel.
    TFT_ILI9163C_drawLine(2, 0, 3, 32767, INK);
    expect_stored(column(2, 0, 127));
}

TEST_F(Primitives, FillRectIsWidthColumnsByHeightRowsAndClipped) {
    // As with the fast lines, a start off the panel uses up part of the size. Width 4 from x = -2
    // covers -2 to 1 and height 3 from y = -1 covers -1 to 1, which leaves the 2 by 2 block at the
    // origin. A zero or negative size stores nothing.
    const struct {
        const char *name;
        int16_t x, y, w, h;
        std::vector<Pt> want;
    } cases[] = {
        {"three columns, two rows", 0, 0, 3, 2, block(0, 2, 0, 1)},
        {"across the bottom-right corner", 126, 126, 5, 5, block(126, 127, 126, 127)},
        {"starting above and left", -2, -1, 4, 3, block(0, 1, 0, 1)},
        {"a single pixel", 40, 50, 1, 1, {{40, 50}}},
        {"width 0", 10, 10, 0, 4, {}},
        {"negative height", 10, 10, 4, -1, {}},
        {"starting right of the panel", 128, 0, 4, 4, {}},
        {"starting below the panel", 0, 128, 4, 4, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        TFT_ILI9163C_fillRect(c.x, c.y, c.w, c.h, INK);
        expect_stored(c.want);
    }
}

TEST_F(Primitives, CircleOfRadiusZeroAndOne) {
    // With radius 0 every quadrant falls on the centre, so a single pixel remains.
    TFT_ILI9163C_drawCircle(64, 64, 0, DRAW_ALL, INK);
    expect_stored({{64, 64}});
    restart();
    TFT_ILI9163C_drawCircle(64, 64, 1, DRAW_ALL, INK);
    expect_stored({{64, 63}, {65, 64}, {63, 64}, {64, 65}});
    restart();
    // Radius 3 is the smallest one here with points off both the axes and the edge rows and
    // columns: the four at offset 2, 2. The rest are three pixels on each side, 16 in all.
    TFT_ILI9163C_drawCircle(64, 64, 3, DRAW_ALL, INK);
    expect_stored({{64, 61}, {63, 61}, {65, 61}, {62, 62}, {66, 62}, {61, 63}, {67, 63}, {61, 64}, {67, 64},
                   {61, 65}, {67, 65}, {62, 66}, {66, 66}, {63, 67}, {64, 67}, {65, 67}});
}

TEST_F(Primitives, CircleOptionsSelectTheirQuadrants) {
    const int cx = 60, cy = 70, rad = 9;
    TFT_ILI9163C_drawCircle(cx, cy, rad, DRAW_ALL, INK);
    // The full circle serves as the reference for the single quadrants. If it were empty, every
    // comparison below would pass without testing anything, hence the assertion.
    const auto all = stored();
    ASSERT_FALSE(all.empty());
    const struct {
        uint8_t option;
        int sx, sy; // which side of the centre: -1 left/above, +1 right/below
    } quads[] = {{DRAW_UPPER_RIGHT, 1, -1}, {DRAW_UPPER_LEFT, -1, -1}, {DRAW_LOWER_LEFT, -1, 1}, {DRAW_LOWER_RIGHT, 1, 1}};
    for (const auto &q : quads) {
        SCOPED_TRACE(int(q.option));
        std::vector<Pt> want;
        for (const auto &p : all) {
            // The sign turns each side into a "not negative" test. For the left side, x = 51 gives
            // (51 - 60) * -1 = 9 and is kept, while x = 69 gives -9 and is not. Zero passes, so
            // points on an axis belong to both neighbouring quadrants.
            if ((p.x - cx) * q.sx >= 0 && (p.y - cy) * q.sy >= 0) {
                want.push_back(p);
            }
        }
        // The quadrant includes its two points on the axes.
        ASSERT_EQ(std::count(want.begin(), want.end(), Pt{cx, cy + q.sy * rad}), 1);
        // For the upper right quadrant the two axis points are (60, 61) and (69, 70). Checking
        // them in the reference keeps a gap there from being carried into the expectation.
        ASSERT_EQ(std::count(want.begin(), want.end(), Pt{cx + q.sx * rad, cy}), 1);
        restart();
        TFT_ILI9163C_drawCircle(cx, cy, rad, q.option, INK);
        expect_stored(want);
    }
    restart();
    // The options combine as bits. Two opposite quadrants touch all four axis points between them,
    // but must leave out the points strictly inside the other two.
    TFT_ILI9163C_drawCircle(cx, cy, rad, DRAW_UPPER_LEFT | DRAW_LOWER_RIGHT, INK);
    std::vector<Pt> want;
    for (const auto &p : all) {
        if ((p.x <= cx && p.y <= cy) || (p.x >= cx && p.y >= cy)) {
            want.push_back(p);
        }
    }
    expect_stored(want);
    restart();
    // With no quadrant bit set nothing is drawn, not even the axis points.
    TFT_ILI9163C_drawCircle(cx, cy, rad, 0, INK);
    expect_stored({});
}

TEST_F(Primitives, CircleIsClippedAtEveryEdge) {
    TFT_ILI9163C_drawCircle(64, 64, 20, DRAW_ALL, INK);
    // At this centre the circle spans 44 to 84 both ways, so it is complete and can serve as an
    // unclipped template.
    const auto whole = stored();
    const struct {
        int cx, cy;
    } centres[] = {{2, 64}, {64, 3}, {125, 64}, {64, 126}, {0, 0}, {127, 127}};
    for (const auto &c : centres) {
        SCOPED_TRACE(::testing::Message() << "centre (" << c.cx << ", " << c.cy << ")");
        std::vector<Pt> moved;
        for (const auto &p : whole) {
            // Moves the template to the new centre. For centre (2, 64) the leftmost point (44, 64)
            // becomes (-18, 64), which on_panel() then removes.
            moved.push_back({p.x - 64 + c.cx, p.y - 64 + c.cy});
        }
        restart();
        TFT_ILI9163C_drawCircle(c.cx, c.cy, 20, DRAW_ALL, INK);
        expect_stored(on_panel(moved));
    }
}

TEST_F(Primitives, NothingIsStoredBeforeTheControllerSetUp) {
    // Zeroed after the fixture has set the panel up, which reproduces a panel without a size.
    // Every coordinate is then outside, including (0, 0).
    TFT_ILI9163C_width = 0;
    TFT_ILI9163C_height = 0;
    TFT_ILI9163C_drawPixel(0, 0, INK);
    TFT_ILI9163C_drawFastHLine(0, 0, 10, INK);
    TFT_ILI9163C_drawFastVLine(0, 0, 10, INK);
    TFT_ILI9163C_drawLine(0, 0, 20, 7, INK);
    TFT_ILI9163C_drawLine(0, 0, 7, 20, INK);
    TFT_ILI9163C_fillRect(0, 0, 5, 5, INK);
    TFT_ILI9163C_drawCircle(10, 10, 5, DRAW_ALL, INK);
    expect_stored({});
    // The same in direct mode, where the demand is stricter: no event at all, not even a chip
    // select edge or a window without items.
    TFT_ILI9163C_dma = 0;
    tb::clear_link();
    TFT_ILI9163C_drawPixel(0, 0, INK);
    TFT_ILI9163C_drawLine(0, 0, 20, 7, INK);
    TFT_ILI9163C_fillRect(0, 0, 5, 5, INK);
    TFT_ILI9163C_drawCircle(10, 10, 5, DRAW_ALL, INK);
    EXPECT_TRUE(tb::link().empty());
}

// ---- Direct mode -------------------------------------------------------------------------

class PrimitivesDirect : public Primitives {
  protected:
    void SetUp() override {
        Primitives::SetUp();
        // Set after the base set-up, so that nothing done there can put the framebuffer mode back.
        TFT_ILI9163C_dma = 0;
    }
    static void expect_windows(const std::vector<Win> &want) {
        const auto got = pic::windows();
        EXPECT_TRUE(got == want) << "sent:     " << pic::str(got) << "\nexpected: " << pic::str(want);
    }
};

constexpr uint16_t PIXEL = 0xF81F; // a 16-bit panel pixel with distinct bytes

// The arguments go corner by corner, start x and y and then end x and y, whereas Win holds both x
// values before both y values. The ends are inclusive, so a full 4 by 1 window has xe = xs + 3 and
// four items.
Win win(uint16_t xs, uint16_t ys, uint16_t xe, uint16_t ye, size_t items) {
    return {xs, xe, ys, ye, std::vector<uint16_t>(items, PIXEL)};
}

TEST_F(PrimitivesDirect, PixelSendsATwoByTwoWindowAndOneItem) {
    TFT_ILI9163C_drawPixel(3, 4, PIXEL);
    expect_windows({win(3, 4, 4, 5, 1)});
    // The raw bytes also fix what the parsed window does not show: the order of the commands and
    // the colour sent high byte first, F8 then 1F.
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x2A, 0, 3, 0, 4, 0x2B, 0, 4, 0, 5, 0x2C, 0xF8, 0x1F}));
    tb::clear_link();
    // The last pixel of the panel is still sent, although its window reaches to 128. The three
    // calls after it are off the panel and must add no window.
    TFT_ILI9163C_drawPixel(127, 127, PIXEL);
    TFT_ILI9163C_drawPixel(-1, 5, PIXEL);
    TFT_ILI9163C_drawPixel(5, -1, PIXEL);
    TFT_ILI9163C_drawPixel(128, 5, PIXEL);
    expect_windows({win(127, 127, 128, 128, 1)});
    // The record must end with chip select released, which the list of windows does not tell.
    EXPECT_TRUE(tb::link().back() == (tb::Ev{tb::Ev::CsHigh, 0}));
}

TEST_F(PrimitivesDirect, FastLinesAndRectangleSendOneWindow) {
    // The end is start + size - 1, cut to 127, and the item count follows the cut window: 20
    // pixels from x = 120 become 120 to 127 with 8 items. Size 0 from x = 10 gives end 9 and no
    // items, so the window is still sent, while a start beyond the right or bottom edge sends
    // nothing. 'h' ignores the h column and 'v' the w column.
    const struct {
        const char *name;
        char op; // 'h', 'v' or 'r'
        int16_t x, y, w, h;
        std::vector<Win> want;
    } cases[] = {
        {"h of length 4", 'h', 10, 20, 4, 0, {win(10, 20, 13, 20, 4)}},
        {"h across the right edge", 'h', 120, 0, 20, 0, {win(120, 0, 127, 0, 8)}},
        {"h of length 0: window only, end before start", 'h', 10, 20, 0, 0, {win(10, 20, 9, 20, 0)}},
        {"h starting right of the panel", 'h', 128, 0, 4, 0, {}},
        {"v across the bottom edge", 'v', 127, 120, 0, 20, {win(127, 120, 127, 127, 8)}},
        {"v of length 1", 'v', 5, 6, 0, 1, {win(5, 6, 5, 6, 1)}},
        {"v starting below the panel", 'v', 0, 130, 0, 5, {}},
        {"rect of 3 columns, 2 rows", 'r', 0, 0, 3, 2, {win(0, 0, 2, 1, 6)}},
        {"rect across the corner", 'r', 126, 126, 5, 5, {win(126, 126, 127, 127, 4)}},
        {"rect of width 0: window only", 'r', 10, 10, 0, 3, {win(10, 10, 9, 12, 0)}},
        {"rect starting right of the panel", 'r', 128, 10, 3, 3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tb::clear_link();
        if (c.op == 'h') {
            TFT_ILI9163C_drawFastHLine(c.x, c.y, c.w, PIXEL);
        } else if (c.op == 'v') {
            TFT_ILI9163C_drawFastVLine(c.x, c.y, c.h, PIXEL);
        } else {
            TFT_ILI9163C_fillRect(c.x, c.y, c.w, c.h, PIXEL);
        }
        expect_windows(c.want);
    }
}

TEST_F(PrimitivesDirect, LineSendsOneWindowPerRun) {
    // The window shape tells how a pixel was sent. A run of one in a shallow line is a 1 by 1
    // window, (2, 1) to (2, 1), but a 45 degree line sends its pixels with the 2 by 2 window of
    // drawPixel. Reversed ends still give a window from low to high. From (120, 3) to (140, 4) y
    // changes only near x = 130, so the second run is wholly off the panel and sends no window.
    const struct {
        const char *name;
        int16_t x0, y0, x1, y1;
        std::vector<Win> want;
    } cases[] = {
        {"shallow: three horizontal runs", 0, 0, 5, 2, {win(0, 0, 1, 0, 2), win(2, 1, 3, 1, 2), win(4, 2, 5, 2, 2)}},
        {"pending single pixel as a run of one", 0, 0, 2, 1, {win(0, 0, 1, 0, 2), win(2, 1, 2, 1, 1)}},
        {"steep: vertical runs", 0, 0, 1, 3, {win(0, 0, 0, 1, 2), win(1, 2, 1, 3, 2)}},
        {"45 degrees: single pixels", 0, 0, 2, 2, {win(0, 0, 1, 1, 1), win(1, 1, 2, 2, 1), win(2, 2, 3, 3, 1)}},
        {"single point", 5, 5, 5, 5, {win(5, 5, 6, 6, 1)}},
        {"horizontal, reversed", 10, 5, 3, 5, {win(3, 5, 10, 5, 8)}},
        {"vertical, reversed", 7, 9, 7, 2, {win(7, 2, 7, 9, 8)}},
        {"run cut at the right edge", 120, 3, 140, 4, {win(120, 3, 127, 3, 8)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tb::clear_link();
        TFT_ILI9163C_drawLine(c.x0, c.y0, c.x1, c.y1, PIXEL);
        expect_windows(c.want);
    }
}

// Direct mode writes the same pixels as framebuffer mode, for lines on the
// panel and across its right and bottom edges.
TEST_F(PrimitivesDirect, LineWritesThePixelsOfFramebufferMode) {
    const Pt ends[] = {{0, 0}, {5, 2}, {2, 9}, {64, 60}, {126, 1}, {127, 127}, {130, 64}, {60, 131}, {100, 37}};
    for (const auto &a : ends) {
        for (const auto &b : ends) {
            SCOPED_TRACE(::testing::Message() << "(" << a.x << ", " << a.y << ") to (" << b.x << ", " << b.y << ")");
            tb::clear_link();
            TFT_ILI9163C_drawLine(static_cast<int16_t>(a.x), static_cast<int16_t>(a.y), static_cast<int16_t>(b.x),
                                  static_cast<int16_t>(b.y), PIXEL);
            const auto ws = pic::windows();
            // Only the starts are checked, since a single pixel at 127 rightly has a window ending
            // at 128.
            for (const auto &w : ws) {
                ASSERT_LE(w.xs, 127);
                ASSERT_LE(w.ys, 127);
            }
            // Windows arrive in drawing order, so the written pixels are sorted before they meet
            // the sorted reference.
            const auto got = pic::sorted(pic::written(ws));
            const auto want = on_panel(bresenham(a.x, a.y, b.x, b.y));
            ASSERT_TRUE(got == want) << "written:  " << pic::str(got) << "\nexpected: " << pic::str(want);
        }
    }
}

TEST_F(PrimitivesDirect, CircleSectionPlotsQuadrantsInItsOrder) {
    // The offsets 1 and 2 are used both ways round in each quadrant: the upper right gets (10 + 1,
    // 10 - 2) and (10 + 2, 10 - 1). The windows are compared unsorted, so the order of plotting
    // counts too.
    TFT_ILI9163C_draw_circle_section(1, 2, 10, 10, DRAW_ALL, PIXEL);
    // Upper right, upper left, lower right, lower left; two points each.
    const Pt order[] = {{11, 8}, {12, 9}, {9, 8}, {8, 9}, {11, 12}, {12, 11}, {9, 12}, {8, 11}};
    std::vector<Win> want;
    for (const auto &p : order) {
        want.push_back(win(static_cast<uint16_t>(p.x), static_cast<uint16_t>(p.y), static_cast<uint16_t>(p.x + 1),
                           static_cast<uint16_t>(p.y + 1), 1));
    }
    expect_windows(want);
    // A point two quadrants share is plotted once for each.
    tb::clear_link();
    // Two quadrants with two points each all fall on the centre, which makes four equal windows.
    // In framebuffer mode the repeats would leave no trace.
    TFT_ILI9163C_drawCircle(64, 64, 0, DRAW_UPPER_LEFT | DRAW_LOWER_LEFT, PIXEL);
    expect_windows(std::vector<Win>(4, win(64, 64, 65, 65, 1)));
}

} // namespace
