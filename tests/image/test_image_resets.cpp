// The reset-cause line of the start-up screen, drawn by the flashed image on
// the emulated chip: "Rst=%01" after power-on, "Rst=%10" after the watchdog
// restarted a stalled core, no line after a pin reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pantric.h"
#include "machine.h"
#include "readout.h"

using namespace korvel_sim;

namespace {

// One row sets both the disturbance applied after the first boot and the text expected on the
// screen; an empty `line` also turns on the check for black pixels.
struct Case {
    const char *name;
    enum { PowerOn, Stall, Pin } what;
    const char *line;              // the cause line, "" for none
};

class ImageResets : public ::testing::TestWithParam<Case> {};

TEST_P(ImageResets, StartupScreenShowsTheCause) {
    const Case &c = GetParam();
    std::string err;
    std::unique_ptr<Machine> m = emulated_image_machine(KORVEL_IMAGE, err);
    ASSERT_NE(m, nullptr) << err;
    std::vector<std::pair<ksim::ps_t, ksim::ResetCause>> boots;
    ksim::Observer o;
    // Attached before power-on so that the first boot is recorded too. The callback holds a
    // reference to `boots`, which is destroyed before `m`, hence the clear_observer() at the end.
    o.boot = [&boots](ksim::ps_t t, ksim::ResetCause r) { boots.emplace_back(t, r); };
    m->set_observer(o);
    m->power_on_with(ksim::ResetCause::PowerOn);
    m->run_until(ksim::ms(1000));
    switch (c.what) {
    case Case::PowerOn:
        break;
    case Case::Stall:
        m->faults().stall = true;
        // 1700 ms outlasts one watchdog period of 1638.4 ms but not two, so exactly one reset
        // falls inside the stall.
        m->run_until(ksim::ms(1000 + 1700));
        m->faults().stall = false;
        break;
    case Case::Pin:
        m->reset_pin();
        break;
    }
    m->run_until(m->now() + ksim::ms(2000));
    // Fatal on a mismatch, because boots[1] is indexed below.
    ASSERT_EQ(boots.size(), c.what == Case::PowerOn ? 1u : 2u);
    EXPECT_EQ(boots[0].second, ksim::ResetCause::PowerOn);
    if (c.what == Case::Stall) {
        EXPECT_EQ(boots[1].second, ksim::ResetCause::Watchdog);
        // The watchdog's period counts from the last refresh, before the stall.
        EXPECT_GT(boots[1].first, ksim::ms(1000 + 1638.4) - ksim::ms(20));
        // Accepted window is 2618.4 to 2639.4 ms: the last refresh may precede the stall by up to
        // 20 ms.
        EXPECT_LT(boots[1].first, ksim::ms(1000 + 1638.4) + ksim::ms(1));
    } else if (c.what == Case::Pin) {
        EXPECT_EQ(boots[1].second, ksim::ResetCause::Pin);
    }

    std::vector<ksim::Rgb> pic(128 * 128);
    m->panel().render_mounted(pic.data());
    // The reference colours need the panel's current colour order, or no pixel would match them.
    const bool bgr = (m->panel().madctl() & 0x08) != 0;
    const ksim::Rgb ink = ksim::panel_colour(tabKolor[1], bgr);
    const ksim::Rgb black = ksim::panel_colour(tabKolor[0], bgr);
    const std::string read =
        korvel_sim::read_text(pic.data(), korvel_sim::TextFont::Large16x16, 0, 101, ink, black).text;
    EXPECT_EQ(read, c.line);
    // An empty reading alone could miss stray pixels that form no character, so rows 101 to 127
    // are compared one by one.
    if (*c.line == 0) {
        for (int y = 101; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                ASSERT_TRUE(pic[static_cast<size_t>(y * 128 + x)] == black) << x << ", " << y;
            }
        }
    }
    m->clear_observer();
}

// The generator turns `name` into the test's suffix, so names must be unique and without spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Causes, ImageResets,
                         ::testing::Values(Case{"power_on", Case::PowerOn, "Rst=%01"},
                                           Case{"watchdog", Case::Stall, "Rst=%10"},
                                           Case{"pin", Case::Pin, ""}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
