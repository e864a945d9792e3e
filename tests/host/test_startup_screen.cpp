// The start-up screen as the panel shows it, the reset-cause line after each
// kind of reset, and the texts of the frames that replace the screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pantric.h"
#include "korvel_app.h"
#include "ksim.h"
#include "readout.h"

namespace {

using korvel_sim::TextFont;

using Picture = std::vector<ksim::Rgb>;

Picture mounted() {
    Picture pic(128 * 128);
    ksim::panel().render_mounted(pic.data());
    return pic;
}

ksim::Rgb colour(uint8_t index) {
    return ksim::panel_colour(tabKolor[index], (ksim::panel().madctl() & 0x08) != 0);
}

std::string read(const Picture &pic, TextFont f, int x, int y, uint8_t ink, uint8_t paper) {
    return korvel_sim::read_text(pic.data(), f, x, y, colour(ink), colour(paper)).text;
}

// Every pixel of rows y0..y1 is black.
bool rows_black(const Picture &pic, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) {
        for (int x = 0; x < 128; ++x) {
            if (!(pic[static_cast<size_t>(y * 128 + x)] == colour(0))) {
                return false;
            }
        }
    }
    return true;
}

// The lines of the screen above the reset-cause line: font, position,
// colours, text.
void expect_screen(const Picture &pic) {
    const auto name1 = korvel_sim::read_text(pic.data(), TextFont::Large16x16, 0, 0, colour(7), colour(4));
    EXPECT_EQ(name1.text, _name1);
    // The second word starts exactly where the first ended, colours swapped.
    EXPECT_EQ(read(pic, TextFont::Large16x16, name1.end_x, 0, 4, 7), _name2);
    const struct {
        TextFont font;
        int y;
        uint8_t ink, paper;
        const char *text;
    } lines[] = {
        {TextFont::Large16x16, 16, 3, 0, _ver},  {TextFont::Small5x7, 32, 7, 0, _date_time},
        {TextFont::Large16x16, 39, 6, 0, _auth}, {TextFont::Small5x7, 55, 0, 7, _email},
        {TextFont::Small5x7, 66, 1, 0, _prawa1}, {TextFont::Small5x7, 73, 1, 0, _prawa2},
        {TextFont::Small5x7, 80, 1, 0, _prawa3}, {TextFont::Small5x7, 87, 1, 0, _prawa4},
        {TextFont::Small5x7, 94, 1, 0, _prawa5},
    };
    for (const auto &l : lines) {
        EXPECT_EQ(read(pic, l.font, 0, l.y, l.ink, l.paper), l.text) << "line at y " << l.y;
    }
    // The contact line's cells are painted white: a band of rows 55..62 from x 0.
    EXPECT_TRUE(pic[55 * 128 + 0] == colour(7));
    EXPECT_TRUE(rows_black(pic, 117, 127));
}

struct Bursts {
    std::vector<ksim::ps_t> t;
    std::vector<Picture> pictures;
    bool keep = false;
    void attach() {
        ksim::Observer o;
        o.frame = [this](ksim::ps_t at, size_t) {
            t.push_back(at);
            if (keep) {
                pictures.push_back(mounted());
            }
        };
        ksim::set_observer(o);
    }
    ~Bursts() { ksim::clear_observer(); }
};

TEST(StartupScreen, AfterPowerOnEndsWithRst01) {
    ksim::power_on();
    ksim::run_until(ksim::ms(2000));
    const Picture pic = mounted();
    expect_screen(pic);
    EXPECT_EQ(read(pic, TextFont::Large16x16, 0, 101, 1, 0), "Rst=%01");
}

TEST(StartupScreen, AfterWatchdogResetReadsRst10) {
    ksim::power_on();
    ksim::run_until(ksim::ms(1000));
    ksim::faults().stall = true;
    ksim::run_until(ksim::ms(1000 + 1700));
    ASSERT_EQ(ksim::boots().size(), 2u);
    EXPECT_EQ(ksim::boots()[1].cause, ksim::ResetCause::Watchdog);
    ksim::faults().stall = false;
    ksim::run_until(ksim::boots()[1].t + ksim::ms(2000));
    EXPECT_EQ(ksim::boots().size(), 2u);
    const Picture pic = mounted();
    expect_screen(pic);
    EXPECT_EQ(read(pic, TextFont::Large16x16, 0, 101, 1, 0), "Rst=%10");
}

// The panel keeps the earlier screen through a pin reset; the new one is
// drawn on black and has no reset-cause line.
TEST(StartupScreen, AfterPinResetHasNoCauseLine) {
    ksim::power_on();
    ksim::run_until(ksim::ms(1000));
    ASSERT_EQ(read(mounted(), TextFont::Large16x16, 0, 101, 1, 0), "Rst=%01");
    ksim::reset_pin();
    ksim::run_until(ksim::ms(1000 + 2000));
    ASSERT_EQ(ksim::boots().size(), 2u);
    EXPECT_EQ(ksim::boots()[1].cause, ksim::ResetCause::Pin);
    const Picture pic = mounted();
    expect_screen(pic);
    EXPECT_TRUE(rows_black(pic, 101, 127));
}

// One transfer at start-up, then nothing until the first frame about 10 s
// after reset; every frame after that carries the range label, the maker
// label and the readout.
TEST(StartupScreen, StaysUntilTheFirstFrameThenEveryFrameHasItsTexts) {
    Bursts bursts;
    bursts.attach();
    ksim::power_on();
    for (int s = 1; s <= 9; ++s) {
        ksim::run_until(ksim::ms(1000.0 * s + 900));
        ASSERT_EQ(bursts.t.size(), 1u) << "at " << s << ".9 s";
        const Picture pic = mounted();
        EXPECT_EQ(read(pic, TextFont::Large16x16, 0, 0, 7, 4), _name1) << "at " << s << ".9 s";
        EXPECT_EQ(read(pic, TextFont::Large16x16, 0, 101, 1, 0), "Rst=%01") << "at " << s << ".9 s";
    }
    EXPECT_LT(ksim::to_ms(bursts.t[0]), 1000.0);
    bursts.keep = true;
    ksim::run_until(ksim::ms(10000 + 150 * 12));
    ASSERT_GE(bursts.pictures.size(), 10u);
    EXPECT_GE(ksim::to_ms(bursts.t[1]), 10000.0);
    EXPECT_LT(ksim::to_ms(bursts.t[1]), 10200.0);
    for (size_t i = 0; i < bursts.pictures.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i + 1);
        const Picture &pic = bursts.pictures[i];
        // 0 V at the input: the autoranging has stepped down to range 0.
        EXPECT_EQ(read(pic, TextFont::Large16x16, 0, 0, 3, 4), "1000mV");
        EXPECT_EQ(read(pic, TextFont::Small5x7, 60, 103, 3, 4), _auth);
        EXPECT_EQ(korvel_sim::read_readout(pic.data()), "0 mV");
    }
}

} // namespace
