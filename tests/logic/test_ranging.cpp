// The input ranges, the autoranging decision and the scaling of a measurement
// to volts and to the frame's normalised value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel_app.h"
#include "main.h"
#include "testboard.h"

namespace {

struct Row {
    int d10, d100, d1000; // 1 released, 0 low
    uint16_t ratio;
};
// The board's range table: at most one switch low.
constexpr Row ROWS[4] = {{1, 1, 1, 1}, {0, 1, 1, 11}, {1, 0, 1, 101}, {1, 1, 0, 1001}};

void expect_row(int row) {
    SCOPED_TRACE(testing::Message() << "outputs of range " << row);
    EXPECT_EQ(tb::switch_level(tb::D10), ROWS[row].d10);
    EXPECT_EQ(tb::switch_level(tb::D100), ROWS[row].d100);
    EXPECT_EQ(tb::switch_level(tb::D1000), ROWS[row].d1000);
    EXPECT_EQ(dzielWej, ROWS[row].ratio);
}

class Ranging : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        MX_GPIO_Init(); // the switches as open-drain outputs, all released
    }
};

TEST_F(Ranging, PowerUpStateIsRangeTwoWithNothingSelected) {
    EXPECT_EQ(Zakres, 2);
    EXPECT_EQ(dzielWej, 0);
    EXPECT_EQ(AutoOff, 0);
    EXPECT_EQ(timAutoZakres, 0);
    EXPECT_EQ(wartDlaAuto, 0.0f);
    // The pins come up released (range 0's wiring) while Zakres says 2.
    EXPECT_EQ(tb::switch_level(tb::D10), 1);
    EXPECT_EQ(tb::switch_level(tb::D100), 1);
    EXPECT_EQ(tb::switch_level(tb::D1000), 1);
}

TEST_F(Ranging, SelectionDrivesTheOutputsOfItsRow) {
    // A walk that moves every output both ways, ending with out-of-table
    // numbers, which keep their value in Zakres and get range 3's row.
    const struct {
        uint8_t z;
        int row;
    } walk[] = {{1, 1}, {0, 0}, {2, 2}, {3, 3},   {1, 1}, {7, 3},
                {0, 0}, {4, 3}, {2, 2}, {255, 3}, {0, 0}};
    for (const auto &c : walk) {
        SCOPED_TRACE(testing::Message() << "dzielnikWejsciowy(" << int(c.z) << ")");
        dzielnikWejsciowy(c.z);
        EXPECT_EQ(Zakres, c.z);
        expect_row(c.row);
    }
}

TEST_F(Ranging, UpAndDownStopAtTheirLimitsAndAlwaysReselect) {
    // Zakres is set behind the outputs' back, so every case shows that the
    // step drives the outputs of the range it ends on, even when it stays.
    const struct {
        uint8_t from;
        bool up;
        uint8_t to;
        int row;
    } cases[] = {
        {0, true, 1, 1},  {1, true, 2, 2},  {2, true, 2, 2},  {3, true, 3, 3},  {7, true, 7, 3},
        {0, false, 0, 0}, {1, false, 0, 0}, {2, false, 1, 1}, {3, false, 2, 2}, {7, false, 6, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.up ? "ZakresUp" : "ZakresDown") << " from " << int(c.from));
        // Outputs of a range other than the expected one, ratio cleared.
        dzielnikWejsciowy(c.row == 0 ? 1 : 0);
        dzielWej = 0;
        Zakres = c.from;
        if (c.up) {
            ZakresUp();
        } else {
            ZakresDown();
        }
        EXPECT_EQ(Zakres, c.to);
        expect_row(c.row);
    }
}

TEST_F(Ranging, DecisionThresholdsFromRangeOne) {
    const float inf = std::numeric_limits<float>::infinity();
    // The float nearest 0.03 lies below 0.03 once widened.
    ASSERT_LT(static_cast<double>(0.03f), 0.03);
    const struct {
        float v;
        uint8_t to;
    } cases[] = {
        {1.0f, 2},
        {std::nextafter(1.0f, 0.0f), 1},
        {0.03f, 0},
        {std::nextafter(0.03f, 1.0f), 1},
        {0.0f, 0},
        {-0.5f, 0},
        {3.578146f, 2}, // top code on range 1
        {inf, 2},
        {-inf, 0},
        {std::numeric_limits<float>::quiet_NaN(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "wartDlaAuto " << c.v);
        dzielnikWejsciowy(1);
        wartDlaAuto = c.v;
        timAutoZakres = 0;
        AutoZakres();
        EXPECT_EQ(Zakres, c.to);
        expect_row(c.to);
        EXPECT_EQ(timAutoZakres, 1000);
    }
}

TEST_F(Ranging, EndsOfTheAutorangingHoldTheirRange) {
    // Range 2 at or above full scale stays, and re-drives D100 low even when
    // something had released it.
    dzielnikWejsciowy(2);
    HAL_GPIO_WritePin(D100_GPIO_Port, D100_Pin, GPIO_PIN_SET);
    ASSERT_EQ(tb::switch_level(tb::D100), 1);
    wartDlaAuto = 3.2984f;
    AutoZakres();
    EXPECT_EQ(Zakres, 2);
    expect_row(2);
    // Range 0 below 0.03 stays; D10 is driven high again.
    dzielnikWejsciowy(0);
    HAL_GPIO_WritePin(D10_GPIO_Port, D10_Pin, GPIO_PIN_RESET);
    wartDlaAuto = 0.001f;
    timAutoZakres = 0;
    AutoZakres();
    EXPECT_EQ(Zakres, 0);
    expect_row(0);
}

TEST_F(Ranging, EvaluatesOnlyOnceTheHoldTimerHasRunOut) {
    dzielnikWejsciowy(2);
    wartDlaAuto = 0.0f;
    AutoZakres();
    ASSERT_EQ(Zakres, 1);
    // 999 ticks later the hold is still on; the 1000th tick ends it.
    for (int t = 1; t < 1000; ++t) {
        irq1ms();
        AutoZakres();
        ASSERT_EQ(Zakres, 1) << "after " << t << " ticks";
    }
    irq1ms();
    AutoZakres();
    EXPECT_EQ(Zakres, 0);
    EXPECT_EQ(timAutoZakres, 1000);
}

TEST_F(Ranging, AutoOffNeitherDecidesNorReloadsTheTimer) {
    dzielnikWejsciowy(1);
    wartDlaAuto = 2.0f;
    AutoOff = 1;
    AutoZakres();
    EXPECT_EQ(Zakres, 1);
    expect_row(1);
    EXPECT_EQ(timAutoZakres, 0);
    AutoOff = 0;
    AutoZakres();
    EXPECT_EQ(Zakres, 2) << "the first pass after AutoOff clears decides at once";
    EXPECT_EQ(timAutoZakres, 1000);
}

// ---- Scaling ---------------------------------------------------------------------------
TEST(Scaling, BlockAverageToVolts) {
    // Expected floats worked out independently (double product, one rounding);
    // code 7 and 1 also tell the double path from a single-precision one
    // (which gives 0.0056382902f and 0.00080547004f).
    const struct {
        uint16_t code;
        float volts;
    } cases[] = {
        {4095, 3.2984f},
        {0, 0.0f},
        {2048, 1.6496027708053589f},
        {7, 0.005638290662318468f},
        {1, 0.0008054701029323041f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        EXPECT_EQ(NapiecieZPomiaru(c.code), c.volts);
    }
    EXPECT_NE(NapiecieZPomiaru(7), 0.0056382902f);
}

TEST(Scaling, FrameValueAppliesTheRangeCalibration) {
    tb::reset();
    const struct {
        float volts;
        uint8_t zakres;
        float wartosc;
    } cases[] = {
        {0.5f, 0, 0.5269320607185364f},
        {0.5f, 1, 0.5424063f},
        {0.5f, 2, 0.5f},
        {0.5f, 3, 0.5f},
        {0.5f, 9, 0.5f},                                   // no factor for an out-of-table range
        {3.2984f, 0, 3.4760653972625732f},                 // top code on range 0
        {3.2984f, 1, 3.578145980834961f},                  // and on range 1
        {3.2984f, 2, 3.2984f},                             // not clamped
        {0.005638290662318468f, 0, 0.005941992625594139f}, // single precision: ...2159932852
        {0.020136751234531403f, 1, 0.02184460125863552f},  // single precision: ...312128067
        {0.0f, 0, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V on range " << int(c.zakres));
        NapiecieAdc1 = c.volts;
        Zakres = c.zakres;
        wartDlaAuto = -1.0f;
        EXPECT_EQ(WartoscRamki(), c.wartosc);
        EXPECT_EQ(wartDlaAuto, c.wartosc);
        EXPECT_EQ(NapiecieAdc1, c.volts);
    }
}

} // namespace
