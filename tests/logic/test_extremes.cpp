// Arguments at the ends of their types, where the drawing, the gauge and the
// readout must still give what the chip gives: the 16-bit coordinate rules
// for any int, nothing drawn for a length of -32768, a needle for an angle
// that is not a number, and saturated integer readouts.
#include <gtest/gtest.h>

#include <float.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include "Pantric.h"
#include "ansi.h"
#include "golden_picture.h"
#include "korvel_app.h"
#include "main.h"
#include "testboard.h"

using pic::Pt;

namespace {

constexpr uint8_t SENTINEL = 9;
constexpr uint16_t INK = 5;

class Extremes : public ::testing::Test {
  protected:
    void SetUp() override { tb::drawing_ready(SENTINEL); }
    static std::vector<Pt> stored() { return pic::differing(pic::grab(), SENTINEL); }
};

TEST_F(Extremes, FastLineOfLengthMinus32768DrawsNothing) {
    const struct {
        bool vertical;
        int16_t x, y;
    } cases[] = {{true, 5, -10}, {true, 5, 100}, {true, 5, -32768}, {false, -10, 5}, {false, 100, 5},
                 {false, -32768, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.vertical ? "vertical" : "horizontal") << " from " << c.x << ", "
                                        << c.y);
        if (c.vertical) {
            TFT_ILI9163C_drawFastVLine(c.x, c.y, -32768, INK);
        } else {
            TFT_ILI9163C_drawFastHLine(c.x, c.y, -32768, INK);
        }
        EXPECT_EQ(pic::str(stored()), "none");
    }
}

TEST_F(Extremes, CircleSectionReducesAnyIntModulo65536) {
    // Sums past the ends of int: INT_MAX - 2 is -3 modulo 65536, so x0 + 5
    // and x0 + 3 land on 2 and 0; INT_MIN + 20 is 20.
    TFT_ILI9163C_draw_circle_section(5, 3, INT_MAX - 2, INT_MIN + 20, DRAW_UPPER_RIGHT, INK);
    EXPECT_TRUE(stored() == pic::sorted({{2, 17}, {0, 15}})) << pic::str(stored());
    TFT_ILI9163C_clearScreen(SENTINEL);
    // x and y are -1 and 0 modulo 65536: the eight points are (+-1, 0) and
    // (0, +-1); two of them lie on the panel.
    TFT_ILI9163C_draw_circle_section(INT_MAX, INT_MIN, 0, 0, DRAW_ALL, INK);
    EXPECT_TRUE(stored() == pic::sorted({{0, 1}, {1, 0}})) << pic::str(stored());
}

TEST_F(Extremes, NeedleWithoutANumberForItsOffsetsLiesAtThePivot) {
    // The scale alone: the value 0's picture without its needle.
    PrintWskaznik(0.0f);
    pic::Picture scale = pic::grab();
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            if (scale(x, y) == ANSI_CYAN) {
                scale(x, y) = SENTINEL;
            }
        }
    }
    // The cosine and sine of an angle that is NaN or infinite are NaN: the
    // offsets are 0, as the chip converts a NaN, and the main line runs from
    // the pivot to (127, 127). An infinite angle compares above 1.0 and
    // takes the first thickening (one and two pixels up and left); a NaN
    // compares false both ways and takes the second (ends moved up, the far
    // one also right, past the panel's edge).
    const struct {
        float value;
        bool first_form;
    } cases[] = {{NAN, false}, {-NAN, false}, {INFINITY, true}, {-INFINITY, true}, {3.4e38f, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value);
        TFT_ILI9163C_clearScreen(SENTINEL);
        PrintWskaznik(c.value);
        const auto p = pic::grab();
        std::vector<Pt> cyan;
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                if (p(x, y) == ANSI_CYAN) {
                    cyan.push_back({x, y});
                } else {
                    EXPECT_EQ(p(x, y), scale(x, y)) << "at (" << x << ", " << y << ")";
                }
            }
        }
        std::vector<Pt> want;
        for (int k = 0; k <= 2; ++k) {
            const int y = 127 - k;
            const int from = c.first_form ? 123 - k : 123;
            const int to = c.first_form ? 127 - k : 127;
            for (int x = from; x <= to; ++x) {
                want.push_back({x, y});
            }
        }
        EXPECT_TRUE(pic::sorted(cyan) == pic::sorted(want)) << pic::str(cyan);
    }
}

TEST(ExtremeReadout, IntegerFormatsSaturateLikeTheChip) {
    const struct {
        uint8_t range;
        uint16_t ratio;
        float value;
        const char *text;
    } cases[] = {
        {0, 1, 3.0e6f, "2147483647 mV"},  {0, 1, -3.0e6f, "-2147483648 mV"}, {0, 1, NAN, "0 mV"},
        {0, 1, INFINITY, "2147483647 mV"}, {3, 1001, 1.0e30f, "2147483647 V"}, {3, 1001, -1.0e30f, "-2147483648 V"},
        {3, 1001, -NAN, "0 V"},
        // The last values inside int's range are still exact.
        {0, 1, 2147483.5f, "2147483520 mV"}, {3, 1, -2147483520.0f, "-2147483520 V"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char txt[50];
        memset(txt, 0x55, sizeof txt);
        FormatOdczyt(txt, c.range, c.ratio, c.value);
        EXPECT_STREQ(txt, c.text);
    }
}

// Ranges 1 and 2 print any float in full: the longest text, from the
// largest float, is 45 characters and its terminator, and nothing past it
// is written.
TEST(ExtremeReadout, LongestTextsOfTheFloatFormats) {
    const struct {
        uint8_t range;
        float value;
        const char *text;
    } cases[] = {
        {1, -FLT_MAX, "-340282346638528859811704183484516925440,00 V"},
        {2, -FLT_MAX, "-340282346638528859811704183484516925440,0 V"},
        {1, FLT_MAX, "340282346638528859811704183484516925440,00 V"},
        // Beyond the largest float the product is infinite.
        {1, -INFINITY, "-inf V"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char txt[50];
        memset(txt, 0x55, sizeof txt);
        FormatOdczyt(txt, c.range, 1, c.value);
        EXPECT_STREQ(txt, c.text);
        const size_t end = strlen(c.text) + 1;
        for (size_t k = end; k < sizeof txt; ++k) {
            EXPECT_EQ(txt[k], 0x55) << "byte " << k;
        }
    }
}

} // namespace
