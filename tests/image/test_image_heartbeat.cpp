// The heartbeat on the flashed image: the compare the set-up writes (128) is
// in force from the first PWM period, as the host build shows it, although
// TIM12's compare register is preloaded.
#include <gtest/gtest.h>

#include <algorithm>

#include "kemu.h"

namespace {

TEST(ImageHeartbeat, CompareInForceFromTheFirstPeriod) {
    std::string err;
    std::unique_ptr<kemu::Emulator> e = kemu::Emulator::open(KORVEL_IMAGE, err);
    ASSERT_NE(e, nullptr) << err;
    e->power_on();
    e->run_until(ksim::ms(200));
    ASSERT_TRUE(e->pwm_running());
    ASSERT_FALSE(e->ccr2_history().empty());
    EXPECT_EQ(e->ccr2_history().front().value, 128u);
    // The output is high from the instant it is first driven (the pin's
    // function and the timer's start may land at the same instant): the
    // compare 128 in force, never a first period at 0.
    ksim::ps_t first_driven = ksim::NEVER, first_high = ksim::NEVER;
    for (const ksim::PinChange &c : e->pin_history()) {
        if (c.line != ksim::Line::PWM || c.level == ksim::Level::Floating) {
            continue;
        }
        first_driven = std::min(first_driven, c.t);
        if (c.level == ksim::Level::High) {
            first_high = c.t;
            break;
        }
    }
    const bool driven = first_driven != ksim::NEVER;
    EXPECT_EQ(first_high, first_driven);
    EXPECT_TRUE(driven);
}

} // namespace
