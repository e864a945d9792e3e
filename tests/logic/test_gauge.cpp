// The needle gauge, pixel-exact: the scale, the arc band, the needle and its
// two thickening forms, and whole pictures against goldens drawn by an
// independent generator (tools/golden_gauge.py).
#include <gtest/gtest.h>

#include <math.h>

#include "Pantric.h"
#include "app_skala.h"
#include "golden_picture.h"
#include "korvel_app.h"
#include "main.h"
#include "testboard.h"

using pic::Pt;

namespace {

constexpr uint8_t SENTINEL = 9;
constexpr uint8_t WHITE = 7, BLACK = 0, CYAN = 6, BLUE = 4;

// The complete scale: each tick from its inner to its outer end, its colour
// and, for p = 0, 10 and 20, the black doubling line drawn before it.
struct Tick {
    int p;
    Pt from, to;
    uint8_t colour;
    bool doubled;
    Pt dfrom, dto;
};
const Tick kScale[21] = {
    {0, {18, 127}, {5, 127}, BLACK, true, {18, 126}, {5, 126}},
    {1, {14, 119}, {6, 118}, WHITE, false, {}, {}},
    {2, {20, 111}, {7, 109}, WHITE, false, {}, {}},
    {3, {17, 102}, {9, 100}, WHITE, false, {}, {}},
    {4, {24, 95}, {11, 91}, WHITE, false, {}, {}},
    {5, {22, 85}, {14, 82}, WHITE, false, {}, {}},
    {6, {30, 80}, {18, 74}, WHITE, false, {}, {}},
    {7, {30, 70}, {23, 66}, WHITE, false, {}, {}},
    {8, {39, 66}, {28, 58}, WHITE, false, {}, {}},
    {9, {40, 56}, {34, 51}, WHITE, false, {}, {}},
    {10, {49, 53}, {40, 44}, BLACK, true, {48, 53}, {39, 44}},
    {11, {52, 44}, {47, 38}, WHITE, false, {}, {}},
    {12, {62, 43}, {54, 32}, WHITE, false, {}, {}},
    {13, {66, 34}, {62, 27}, WHITE, false, {}, {}},
    {14, {76, 34}, {70, 22}, WHITE, false, {}, {}},
    {15, {81, 26}, {78, 18}, WHITE, false, {}, {}},
    {16, {91, 28}, {87, 15}, WHITE, false, {}, {}},
    {17, {98, 21}, {96, 13}, WHITE, false, {}, {}},
    {18, {107, 24}, {105, 11}, WHITE, false, {}, {}},
    {19, {115, 18}, {114, 10}, WHITE, false, {}, {}},
    {20, {123, 23}, {123, 10}, BLACK, true, {122, 23}, {122, 10}},
};

// The three needle lines of one value, each from its pivot end to its far end.
struct Needle {
    float value;
    Pt ends[3][2];
};
const Needle kNeedles[] = {
    {0.0f, {{{123, 127}, {25, 127}}, {{122, 126}, {24, 126}}, {{121, 125}, {23, 125}}}},
    {0.25f, {{{123, 127}, {33, 90}}, {{122, 126}, {32, 89}}, {{121, 125}, {31, 88}}}},
    {0.5f, {{{123, 127}, {54, 57}}, {{123, 126}, {55, 56}}, {{123, 125}, {55, 55}}}},
    {0.75f, {{{123, 127}, {85, 35}}, {{122, 126}, {84, 34}}, {{121, 125}, {83, 33}}}},
    {1.0f, {{{123, 127}, {123, 26}}, {{122, 126}, {122, 25}}, {{121, 125}, {121, 24}}}},
    {1.2f, {{{123, 127}, {152, 29}}, {{122, 126}, {151, 28}}, {{121, 125}, {150, 27}}}},
    {2.0f, {{{123, 127}, {228, 118}}, {{122, 126}, {227, 117}}, {{121, 125}, {226, 116}}}},
};

const Needle &needle_of(float v) {
    for (const auto &n : kNeedles) {
        if (n.value == v) {
            return n;
        }
    }
    ADD_FAILURE() << "no needle example for " << v;
    return kNeedles[0];
}

struct Golden {
    float value;
    const char *rows[128];
};
const Golden kGoldens[] = {
#include "golden_gauge.inc"
};

int16_t s(int v) { return static_cast<int16_t>(v); }

void line(Pt a, Pt b, uint16_t colour) { TFT_ILI9163C_drawLine(s(a.x), s(a.y), s(b.x), s(b.y), colour); }

class Gauge : public ::testing::Test {
  protected:
    void SetUp() override { tb::drawing_ready(SENTINEL); }
    static void clear(uint8_t c) {
        TFT_ILI9163C_clearScreen(c);
        tb::clear_link();
    }
    static pic::Picture gauge(float v) {
        clear(SENTINEL);
        PrintWskaznik(v);
        return pic::grab();
    }
    // The gauge as the tables above describe it: the scale, the arc band of
    // radii 120 down to 116, then the needles, on the sentinel.
    static pic::Picture composed(std::initializer_list<const Needle *> needles) {
        compose(needles);
        return pic::grab();
    }
    static void compose(std::initializer_list<const Needle *> needles) {
        clear(SENTINEL);
        for (const auto &t : kScale) {
            if (t.doubled) {
                line(t.dfrom, t.dto, BLACK);
            }
            line(t.from, t.to, t.colour);
        }
        for (int rad = 120; rad >= 116; --rad) {
            drawCircleKolor(123, 127, static_cast<uint8_t>(rad), WHITE);
        }
        for (const Needle *n : needles) {
            for (const auto &l : n->ends) {
                line(l[0], l[1], CYAN);
            }
        }
    }
    // The pixels a drawing stores, on its own.
    template <class F> static std::vector<Pt> alone(F draw) {
        clear(SENTINEL);
        draw();
        return pic::differing(pic::grab(), SENTINEL);
    }
};

std::string first_difference(const pic::Picture &got, const pic::Picture &want) {
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            if (got(x, y) != want(x, y)) {
                return "first difference at (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
                       std::to_string(got(x, y)) + ", expected " + std::to_string(want(x, y));
            }
        }
    }
    return "";
}

bool contains(const std::vector<Pt> &v, Pt p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// ---- Scale ---------------------------------------------------------------------------------

// Each tick of the table is in the picture in its colour wherever neither the
// arc band nor the needle covers it, and the picture holds nothing but the
// ticks, the band and the needle.
TEST_F(Gauge, ScaleIsTheTableOfTwentyOneTicks) {
    const auto arc = alone([] {
        for (int rad = 120; rad >= 116; --rad) {
            drawCircleKolor(123, 127, static_cast<uint8_t>(rad), WHITE);
        }
    });
    const auto g = gauge(0.5f);
    std::vector<Pt> all = arc;
    for (const auto &t : kScale) {
        SCOPED_TRACE(::testing::Message() << "tick p = " << t.p);
        // The inner end lies inside the band, so it always shows the tick.
        EXPECT_EQ(g(t.from.x, t.from.y), t.colour);
        const auto tick = alone([&] { line(t.from, t.to, t.colour); });
        const auto dbl = t.doubled ? alone([&] { line(t.dfrom, t.dto, BLACK); }) : std::vector<Pt>{};
        for (const auto *set : {&tick, &dbl}) {
            const uint8_t colour = set == &tick ? t.colour : BLACK;
            for (const auto &q : *set) {
                all.push_back(q);
                if (contains(arc, q)) {
                    EXPECT_EQ(g(q.x, q.y), WHITE) << "(" << q.x << ", " << q.y << ") under the band";
                } else if (g(q.x, q.y) != CYAN) {
                    EXPECT_EQ(g(q.x, q.y), colour) << "(" << q.x << ", " << q.y << ")";
                }
            }
        }
    }
    for (const auto &q : pic::differing(g, SENTINEL)) {
        if (g(q.x, q.y) != CYAN) {
            EXPECT_TRUE(contains(all, q)) << "stray pixel at (" << q.x << ", " << q.y << ")";
        }
    }
    // Column 123 above the p = 20 tick stays empty: the band leaves it out.
    for (int y = 7; y <= 9; ++y) {
        EXPECT_EQ(g(123, y), SENTINEL) << "row " << y;
    }
}

// The ticks' ends come from a constant table; each entry must be what the
// dial's numerics give with the C library of the machine the suite runs on
// (the host's, the chip's): angle float(float(p x 0.05) x pi / 2), radius x
// cos / sin in double, truncated, the inner ends converted as unsigned.
TEST(GaugeScale, TableIsTheFormulaWithThisMachinesLibrary) {
    for (int p = 0; p <= 20; ++p) {
        SCOPED_TRACE(::testing::Message() << "tick p = " << p);
        const float war = static_cast<float>(p * 0.05);
        const float fi = static_cast<float>(static_cast<double>(war) * 3.141592653589793 / 2);
        // Through a volatile: the library's functions, not the compiler's folding.
        volatile double angle = fi;
        const double c = cos(angle), s = sin(angle);
        const double inner = p % 2 ? 110 : 105;
        const auto as_unsigned = [](double v) { return v <= 0.0 ? 0 : static_cast<int>(v); };
        EXPECT_EQ(kreskiSkali[p].x0, as_unsigned(inner * c));
        EXPECT_EQ(kreskiSkali[p].y0, as_unsigned(inner * s));
        EXPECT_EQ(kreskiSkali[p].x1, static_cast<int>(118 * c));
        EXPECT_EQ(kreskiSkali[p].y1, static_cast<int>(118 * s));
    }
}

// ---- Arc band ------------------------------------------------------------------------------

// The quarter circle's points in plotting order, from direct mode, where each
// pixel is a window of its own.
std::vector<Pt> arc_order(uint8_t rad) {
    TFT_ILI9163C_dma = 0;
    tb::clear_link();
    drawCircleKolor(123, 127, rad, WHITE);
    TFT_ILI9163C_dma = 1;
    std::vector<Pt> out;
    for (const auto &w : pic::windows()) {
        EXPECT_EQ(w.data.size(), 1u);
        out.push_back({w.xs, w.ys});
    }
    return out;
}

TEST_F(Gauge, ArcRunsFromBothAxesToTheDiagonal) {
    const struct {
        uint8_t rad;
        size_t steps;
        Pt first_a, first_b, last;
    } cases[] = {{120, 85, {122, 7}, {3, 126}, {38, 42}}, {116, 82, {122, 11}, {7, 126}, {41, 45}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "radius " << int(c.rad));
        const auto pts = arc_order(c.rad);
        ASSERT_EQ(pts.size(), 2 * c.steps);
        EXPECT_EQ(pts[0], c.first_a);
        EXPECT_EQ(pts[1], c.first_b);
        // The last step ends with x = y: its two points coincide.
        EXPECT_EQ(pts[pts.size() - 2], c.last);
        EXPECT_EQ(pts[pts.size() - 1], c.last);
    }
    EXPECT_TRUE(arc_order(0).empty());
}

TEST_F(Gauge, ArcBandLeavesTheBottomRowAndThePivotColumn) {
    for (int rad = 116; rad <= 120; ++rad) {
        SCOPED_TRACE(::testing::Message() << "radius " << rad);
        const auto pts = alone([&] { drawCircleKolor(123, 127, static_cast<uint8_t>(rad), WHITE); });
        ASSERT_FALSE(pts.empty());
        for (const auto &q : pts) {
            EXPECT_NE(q.y, 127) << "x " << q.x;
            EXPECT_NE(q.x, 123) << "y " << q.y;
        }
    }
}

// The quarter circle is the circle primitive's upper-left quadrant without
// the two points on the axes.
TEST_F(Gauge, ArcIsTheUpperLeftQuadrantWithoutTheAxisPoints) {
    for (int rad : {2, 5, 50, 116, 120, 255}) {
        SCOPED_TRACE(::testing::Message() << "radius " << rad);
        auto want = alone([&] { TFT_ILI9163C_drawCircle(64, 127, static_cast<uint8_t>(rad), DRAW_UPPER_LEFT, WHITE); });
        want.erase(std::remove_if(want.begin(), want.end(),
                                  [&](Pt q) { return q == Pt{64, 127 - rad} || q == Pt{64 - rad, 127}; }),
                   want.end());
        const auto got = alone([&] { drawCircleKolor(64, 127, static_cast<uint8_t>(rad), WHITE); });
        EXPECT_TRUE(got == want) << "got " << pic::str(got) << "\nexpected " << pic::str(want);
    }
}

// ---- Needle --------------------------------------------------------------------------------

// Every example of the table, the three lines exactly, on top of the scale
// and the band; from 1.2 on the far ends lie off the panel and only the part
// on the panel is drawn.
TEST_F(Gauge, NeedleExamples) {
    for (const auto &n : kNeedles) {
        SCOPED_TRACE(::testing::Message() << "value " << n.value);
        const auto want = composed({&n});
        EXPECT_EQ(first_difference(gauge(n.value), want), "");
    }
}

// Values either side of the two angle boundaries 0.5 and 1.0 rad. The far-end
// offsets come from 102 cos and 102 sin of the boundary angle: 89, 48 at 0.5
// and 55, 85 at 1.0; the neighbouring floats change only the form.
TEST_F(Gauge, ThickeningFormChangesExactlyAtItsBoundaries) {
    const float lo = 0.3281545341014862f, hi = 0.6563090682029724f;
    const Needle cases[] = {
        {lo, {{{123, 127}, {38, 79}}, {{123, 126}, {39, 78}}, {{123, 125}, {39, 77}}}},
        {nextafterf(lo, 0.0f), {{{123, 127}, {38, 79}}, {{122, 126}, {37, 78}}, {{121, 125}, {36, 77}}}},
        {hi, {{{123, 127}, {72, 42}}, {{123, 126}, {73, 41}}, {{123, 125}, {73, 40}}}},
        {nextafterf(hi, 1.0f), {{{123, 127}, {72, 42}}, {{122, 126}, {71, 41}}, {{121, 125}, {70, 40}}}},
    };
    for (const auto &n : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << ::testing::PrintToString(n.value));
        const auto want = composed({&n});
        EXPECT_EQ(first_difference(gauge(n.value), want), "");
    }
}

// Values at which a single-precision 0.97 or product would move the needle's
// far end by one pixel: 0.3586019277572632 gives the offsets 87, 52 (not
// 87, 53), 0.7664515972137451 gives 40, 93 (not 39, 93).
TEST_F(Gauge, NeedleAngleIsFormedInDouble) {
    const Needle cases[] = {
        {0.3586019277572632f, {{{123, 127}, {40, 75}}, {{123, 126}, {41, 74}}, {{123, 125}, {41, 73}}}},
        {0.7664515972137451f, {{{123, 127}, {87, 34}}, {{122, 126}, {86, 33}}, {{121, 125}, {85, 32}}}},
    };
    for (const auto &n : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << ::testing::PrintToString(n.value));
        EXPECT_EQ(first_difference(gauge(n.value), composed({&n})), "");
    }
}

// The far-end offsets x = trunc(102 cos fi), y = trunc(102 sin fi) change at
// one pair of neighbouring values per pixel. The chip's C library and the
// host's are each within an ulp of cos and sin and differ by one at some
// angles; what one draws, the other must draw too. The table (from correctly
// rounded cos and sin, tools/golden_needle.py) holds the values either side of
// each change of x (102 to 1) and of y (1 to 101) on the first quarter and of
// the first change below 0, and the values at the angles elsewhere where one
// ulp would move an offset with the far end on the panel; for each, the
// needle's three lines exactly.
struct NeedleEnd {
    float value;
    int x, y; // far-end offsets from the pivot (px): leftwards, upwards
    bool axial;
};
const NeedleEnd kNeedleEnds[] = {
#include "golden_needle.inc"
};

Needle needle_from_offsets(const NeedleEnd &e) {
    Needle n{e.value, {}};
    n.ends[0][0] = {123, 127};
    n.ends[0][1] = {127 - e.x, 127 - e.y};
    for (int i = 1; i <= 2; ++i) {
        n.ends[i][0] = e.axial ? Pt{123 - i, 127 - i} : Pt{123, 127 - i};
        n.ends[i][1] = e.axial ? Pt{127 - i - e.x, 127 - i - e.y} : Pt{128 - e.x, 127 - i - e.y};
    }
    return n;
}

// The framebuffer's bytes, compared whole; the pictures are read only to name
// a difference (400 of them would dominate the run on the target).
std::vector<uint8_t> framebuffer() {
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    return {fb, fb + 8192};
}

TEST_F(Gauge, NeedleEndsEitherSideOfEveryOffsetChange) {
    ASSERT_EQ(sizeof kNeedleEnds / sizeof kNeedleEnds[0], 414u);
    for (const auto &e : kNeedleEnds) {
        clear(SENTINEL);
        PrintWskaznik(e.value);
        const auto got = framebuffer();
        const Needle n = needle_from_offsets(e);
        compose({&n});
        if (got != framebuffer()) {
            ADD_FAILURE() << "value " << ::testing::PrintToString(e.value) << ", offsets " << e.x << ", " << e.y
                          << ": " << first_difference(gauge(e.value), composed({&n}));
        }
    }
}

// Far beyond full scale the needle points right and down off the panel:
// nothing is written outside the picture, neither into the framebuffer nor,
// in direct mode, to the controller.
TEST_F(Gauge, NeedleOffThePanelWritesOnlyThePicture) {
    for (float v : {1.2f, 2.0f, 2.5f, 3.58f}) {
        SCOPED_TRACE(::testing::Message() << "value " << v);
        const auto g = gauge(v);
        // The needle reaches the right edge or the bottom row.
        bool at_edge = false;
        for (int k = 0; k < 128; ++k) {
            at_edge = at_edge || g(127, k) == CYAN || g(k, 127) == CYAN;
        }
        EXPECT_TRUE(at_edge);
        TFT_ILI9163C_dma = 0;
        tb::clear_link();
        PrintWskaznik(v);
        TFT_ILI9163C_dma = 1;
        const auto ws = pic::windows();
        ASSERT_FALSE(ws.empty());
        for (const auto &q : pic::written(ws)) {
            ASSERT_TRUE(q.x >= 0 && q.x < 128 && q.y >= 0 && q.y < 128) << "(" << q.x << ", " << q.y << ")";
        }
    }
}

TEST_F(Gauge, TwoCallsDrawTwoNeedles) {
    clear(SENTINEL);
    PrintWskaznik(0.25f);
    PrintWskaznik(0.75f);
    const auto want = composed({&needle_of(0.25f), &needle_of(0.75f)});
    // The needles end short of the ticks' inner ends, so the second call's
    // scale and band cover nothing of the first needle.
    const auto got = pic::grab();
    EXPECT_EQ(first_difference(got, want), "");
    EXPECT_EQ(got(33, 90), CYAN);
    EXPECT_EQ(got(85, 35), CYAN);
}

// ---- Whole pictures ------------------------------------------------------------------------

TEST_F(Gauge, PicturesMatchTheGoldens) {
    ASSERT_EQ(sizeof kGoldens / sizeof kGoldens[0], 4u);
    for (const auto &gd : kGoldens) {
        SCOPED_TRACE(::testing::Message() << "value " << gd.value);
        clear(BLUE);
        PrintWskaznik(gd.value);
        EXPECT_EQ(pic::first_difference(pic::grab(), gd.rows), "");
    }
}

TEST_F(Gauge, GoldenComparisonNamesAStrayPixel) {
    const Golden &half = kGoldens[1];
    ASSERT_EQ(half.value, 0.5f);
    clear(BLUE);
    PrintWskaznik(0.5f);
    ASSERT_EQ(pic::first_difference(pic::grab(), half.rows), "");
    TFT_ILI9163C_drawPixel(110, 60, 1);
    EXPECT_EQ(pic::first_difference(pic::grab(), half.rows), "first difference at (110, 60): 1, expected 4");
}

} // namespace
