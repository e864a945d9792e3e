/*
 * Boots the simulated board and checks for an error-free blue frame.
 */
#include <gtest/gtest.h>

#include "ksim.h"

TEST(Smoke, BootsAndDrawsBlueFrame) {
    ksim::power_on();
    ksim::run_until(ksim::ms(11000));
    EXPECT_EQ(ksim::panel().error_count(), 0u);
    EXPECT_EQ(ksim::panel().pixel(5, 5), 0xF800);
}
