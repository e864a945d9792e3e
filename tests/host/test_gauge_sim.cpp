// The gauge on the panel: with a constant input the mounted picture shows
// the scale, the band and the needle of the frame's value.
#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <vector>

#include "Pantric.h"
#include "golden_picture.h"
#include "input.h"
#include "korvel_app.h"
#include "ksim.h"
#include "main.h"

namespace {

// The readout's cell row: the 16x16 text with its painted background at
// (50, 70) covers the gauge there.
bool under_readout(int x, int y) { return x >= 50 && y >= 70 && y < 86; }

class GaugeOnPanel : public ::testing::Test {
  protected:
    void TearDown() override {
        ksim::clear_observer();
        ksim::set_source(nullptr);
    }
};

TEST_F(GaugeOnPanel, NeedleStandsWhereTheFramesValuePutsIt) {
    // Inputs on the lowest range (full scale 1 V), so the frame's value is
    // about the input in volts.
    for (double volts : {0.2, 0.5, 0.9}) {
        SCOPED_TRACE(::testing::Message() << volts << " V");
        std::vector<ksim::ps_t> bursts;
        ksim::ps_t last_byte = 0;
        ksim::Observer o;
        o.frame = [&](ksim::ps_t t, size_t) { bursts.push_back(t); };
        o.spi_byte = [&](ksim::ps_t t, ksim::ps_t, uint8_t) { last_byte = t; };
        ksim::set_observer(o);
        ksim::power_on();
        ksim::set_source(ksim::make_const(volts));
        // The start-up screen and frames from 10 s on, 150 ms apart; stop
        // between two frames.
        ksim::run_until(ksim::ms(11000));
        ASSERT_GE(bursts.size(), 5u);
        ASSERT_LT(last_byte, bursts.back()) << "a frame is still being sent";
        ASSERT_EQ(Zakres, 0);
        const float w = wartDlaAuto;
        ASSERT_NEAR(w, volts, 0.01 * volts + 0.002);

        std::vector<ksim::Rgb> mounted(128 * 128);
        ksim::panel().render_mounted(mounted.data());
        const bool bgr = (ksim::panel().madctl() & 0x08) != 0;

        // The gauge of the same value, drawn alone on the frame's background.
        ksim::clear_observer();
        ksim::reset_for_test();
        MX_GPIO_Init();
        MX_SPI1_Init();
        TFT_ILI9163C_SpiEnable();
        TFT_ILI9163C_width = 128;
        TFT_ILI9163C_height = 128;
        TFT_ILI9163C_setRotation4dma(3);
        TFT_ILI9163C_clearScreen(4);
        PrintWskaznik(w);
        const auto alone = pic::grab();

        int gauge_pixels = 0, needle_pixels = 0;
        double far = 0, far_angle = 0;
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                const uint8_t idx = alone(x, y);
                const ksim::Rgb shown = mounted[y * 128 + x];
                const ksim::Rgb cyan = ksim::panel_colour(tabKolor[6], bgr);
                if (under_readout(x, y)) {
                    continue;
                }
                if (idx != 4) {
                    ++gauge_pixels;
                    ASSERT_TRUE(shown == ksim::panel_colour(tabKolor[idx], bgr))
                        << "(" << x << ", " << y << ") should show palette index " << int(idx);
                } else {
                    ASSERT_FALSE(shown == cyan) << "needle pixel at (" << x << ", " << y << ") of another value";
                }
                if (shown == cyan) {
                    ++needle_pixels;
                    const double dx = 123 - x, dy = 127 - y, d = sqrt(dx * dx + dy * dy);
                    if (d > far) {
                        far = d;
                        far_angle = atan2(dy, dx);
                    }
                }
            }
        }
        EXPECT_GT(gauge_pixels, 1000);
        EXPECT_GT(needle_pixels, 150);
        // The needle points 0.97 x 90 degrees per full scale from the left
        // horizontal; its far ends lie three to five columns right of the
        // radial point, which turns it by up to about three degrees.
        EXPECT_NEAR(far_angle * 180 / M_PI, w * 0.97 * 90, 3.5);
        EXPECT_GT(far, 95);
    }
}

} // namespace
