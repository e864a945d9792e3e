// The 1 ms tick: software timers and the heartbeat ramp.
#include <gtest/gtest.h>

#include "korvel_app.h"
#include "main.h"
#include "testboard.h"

namespace {

class Tick : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        MX_TIM12_Init(); // compare 128 at set-up
    }
};

TEST_F(Tick, TimersStopAtZero) {
    EXPECT_EQ(timPomiar, 10000);
    EXPECT_EQ(timinitLcd, 4000);
    EXPECT_EQ(timAutoZakres, 0);
    timPomiar = 3;
    for (int i = 0; i < 10; ++i) {
        irq1ms();
    }
    EXPECT_EQ(timPomiar, 0);
    EXPECT_EQ(timAutoZakres, 0) << "a zero timer never wraps";
    EXPECT_EQ(timinitLcd, 3990);
}

TEST_F(Tick, HeartbeatIdleUntilStartUpCompletes) {
    const size_t before = tb::ccr2_writes().size();
    for (int i = 0; i < 100; ++i) {
        irq1ms();
    }
    EXPECT_EQ(tb::ccr2_writes().size(), before);
    EXPECT_EQ(tb::ccr2_writes().back(), 128u);
}

TEST_F(Tick, HeartbeatCycleIs2040MsThroughTheTable) {
    // The brightness curve, transcribed once: entries 0..255.
    static const uint8_t curve[256] = {
        0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,
        2,   2,   2,   2,   2,   3,   3,   3,   3,   4,   4,   4,   4,   5,   5,   5,   5,   6,   6,   6,   7,   7,
        7,   8,   8,   9,   9,   9,   10,  10,  10,  11,  11,  12,  12,  13,  13,  14,  14,  15,  15,  16,  16,  17,
        17,  18,  18,  19,  19,  20,  20,  21,  21,  22,  23,  23,  24,  25,  25,  26,  26,  27,  28,  28,  29,  30,
        30,  31,  32,  33,  33,  34,  35,  36,  36,  37,  38,  39,  39,  40,  41,  42,  43,  43,  44,  45,  46,  47,
        48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,
        69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  81,  82,  83,  84,  85,  86,  87,  89,  90,  91,  92,
        93,  95,  96,  97,  98,  100, 101, 102, 103, 105, 106, 107, 108, 110, 111, 112, 114, 115, 116, 118, 119, 121,
        122, 123, 125, 126, 127, 129, 130, 132, 133, 135, 136, 138, 139, 141, 142, 144, 145, 147, 148, 150, 151, 153,
        154, 156, 157, 159, 160, 162, 164, 165, 167, 169, 170, 172, 173, 175, 177, 178, 180, 182, 183, 185, 187, 189,
        190, 192, 194, 196, 197, 199, 201, 203, 204, 206, 208, 210, 212, 213, 215, 217, 219, 221, 223, 225, 226, 228,
        230, 232, 234, 236, 238, 240, 242, 244, 246, 248, 250, 252, 255, 255};
    std::vector<uint32_t> want;
    for (int i = 0; i <= 253; ++i) {
        want.push_back(curve[i]);
    }
    for (int i = 254; i >= 1; --i) {
        want.push_back(curve[i]);
    }
    // Two cycles and the first step of a third; one write per 4 ms except
    // at the two turning steps.
    init_fine = 1;
    tb::clear_link();
    const size_t base = tb::ccr2_writes().size();
    std::vector<size_t> write_tick;
    for (int ms = 1; ms <= 2 * 2040 + 4; ++ms) {
        const size_t n = tb::ccr2_writes().size();
        irq1ms();
        if (tb::ccr2_writes().size() != n) {
            write_tick.push_back(static_cast<size_t>(ms));
        }
    }
    std::vector<uint32_t> got(tb::ccr2_writes().begin() + static_cast<long>(base), tb::ccr2_writes().end());
    ASSERT_EQ(got.size(), 2 * want.size() + 1);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i % want.size()]) << "write " << i;
    }
    EXPECT_EQ(write_tick.front(), 4u) << "the first step comes at the 4th tick";
    EXPECT_EQ(write_tick[254] - write_tick[253], 8u) << "turning at the top takes one silent step";
    EXPECT_EQ(write_tick[508] - write_tick[507], 8u) << "turning at the bottom likewise";
    EXPECT_EQ(write_tick[508] - write_tick[0], 2040u) << "a cycle lasts 2040 ms";
}

} // namespace
