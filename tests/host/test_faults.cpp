// Faults injected into the simulated board and the recovery the firmware
// gets from its own timings, measured in virtual time:
// - a hang of the loop (the SPI transmitter stuck, or the core stalled): the
//   watchdog resets the chip (1.6384 s after the last refresh), the start-up
//   screen reports the watchdog reset for 10 s, then measuring frames return;
// - the panel losing its state (reset, sleep, orientation, pixel format):
//   the next re-initialisation, at most 34 frames (5100 ms) away, makes the
//   picture whole again;
// - a converter that stops (ADC1, SDADC1's interrupts, or both): the loop
//   goes on feeding the watchdog and drawing frames, the value holds while
//   no sample comes and follows the input again once one does;
// - hostile inputs (jumps, noise, values on the thresholds, far above the top
//   range, below zero): the ranges move one step at a time, at least 1000 ms
//   apart, and nothing resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pantric.h"
#include "input.h"
#include "korvel_app.h"
#include "ksim.h"
#include "picture_whole.h"
#include "readout.h"

namespace {

using ksim::ps_t;

// Timings of the firmware that bound the recoveries (ms).
constexpr double IWDG_MS = 4.0 * 4 * 4096 / 40.0; // prescaler 16, reload 4095, LSI 40 kHz: 1638.4
constexpr double SPLASH_MS = 10000;               // the first frame's gate after reset
constexpr double FRAME_MS = 150;
constexpr double REINIT_MS = 34 * FRAME_MS; // every 34th frame re-initialises the panel: 5100
// The hold of the autoranging: 1000 ticks from a reload that falls anywhere
// inside a millisecond.
constexpr double RANGE_HOLD_MS = 999;

// A frame starts once the loop, woken by the next interrupt, finds the frame
// timer run out: the 150th tick after the previous start's reload, plus the
// rest of that pass (at most one ADC poll's time-out when no conversion
// comes).
void expect_frame_period(ps_t gap, double pass_ms, const char *what) {
    EXPECT_GE(ksim::to_ms(gap), FRAME_MS - 1) << what;
    EXPECT_LE(ksim::to_ms(gap), FRAME_MS + pass_ms) << what;
}

// The range the divider switches select (the pattern of Zakres 0..3).
int range_of_pins(uint8_t low_mask) {
    switch (low_mask) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    default:
        return -1; // more than one switch low
    }
}

// What happens on the board, with times. Transfers are taken from the
// wire (a chip-select period of 32768 data bytes), not from the panel, which
// takes no burst in while its pixel format is wrong.
struct Trace {
    struct Frame {
        ps_t start = 0;      // first byte after the previous transfer
        ps_t end = 0;        // chip select rose after its 32768 bytes
        bool reinit = false; // began with the set-up's sleep-out
        bool whole = false;  // the panel shows exactly the framebuffer after it
        size_t boot = 0;     // boots before it (1 = the first boot)
        std::string shown;   // the readout as the panel shows it
        std::string format;  // the firmware's format of the frame's value on its range
    };
    std::vector<Frame> bursts; // every transfer, the start-up screens included
    std::vector<ps_t> refreshes;
    std::vector<ps_t> boot_times;
    std::vector<ksim::ResetCause> boot_causes;
    std::vector<std::vector<ksim::Rgb>> splash; // the picture of each start-up screen
    std::function<void(ksim::ResetCause)> on_boot;
    bool after_burst = true;
    ps_t pending_start = 0;
    bool pending_reinit = false;
    bool dc_high = false;
    size_t data_bytes_in_cs = 0;

    void transfer_ended(ps_t t) {
        Frame f;
        f.start = pending_start;
        f.end = t;
        f.reinit = pending_reinit;
        f.whole = picture_whole();
        f.boot = boot_times.size();
        f.shown = korvel_sim::read_readout(ksim::panel());
        char txt[50] = {};
        FormatOdczyt(txt, Zakres, dzielWej, wartDlaAuto);
        f.format = txt;
        bursts.push_back(f);
        if (bursts.size() == 1 || bursts[bursts.size() - 2].boot != f.boot) {
            std::vector<ksim::Rgb> pic(128 * 128);
            ksim::panel().render_mounted(pic.data());
            splash.push_back(std::move(pic));
        }
        after_burst = true;
    }

    void attach() {
        ksim::Observer o;
        o.pin = [this](ps_t t, ksim::Line l, ksim::Level v) {
            if (l == ksim::Line::LCD_A0) {
                dc_high = ksim::is_high(v);
            } else if (l == ksim::Line::LCD_CS) {
                if (ksim::is_high(v) && data_bytes_in_cs == 32768) {
                    transfer_ended(t);
                }
                data_bytes_in_cs = 0;
            }
        };
        o.spi_byte = [this](ps_t t, ps_t, uint8_t b) {
            if (after_burst) {
                pending_start = t;
                pending_reinit = !dc_high && b == 0x11;
                after_burst = false;
            }
            data_bytes_in_cs += dc_high ? 1 : 0;
        };
        o.iwdg_refresh = [this](ps_t t) { refreshes.push_back(t); };
        o.boot = [this](ps_t t, ksim::ResetCause c) {
            boot_times.push_back(t);
            boot_causes.push_back(c);
            after_burst = true;
            data_bytes_in_cs = 0;
            if (on_boot) {
                on_boot(c);
            }
        };
        ksim::set_observer(o);
    }
    ~Trace() { ksim::clear_observer(); }

    // Measuring frames of one boot: every burst after its start-up screen.
    std::vector<Frame> frames_of(size_t boot) const {
        std::vector<Frame> out;
        bool first = true;
        for (const auto &f : bursts) {
            if (f.boot != boot) {
                continue;
            }
            if (first) {
                first = false; // the start-up screen
                continue;
            }
            out.push_back(f);
        }
        return out;
    }
    double max_refresh_gap_ms(ps_t from, ps_t to) const {
        double gap = 0;
        for (size_t i = 1; i < refreshes.size(); ++i) {
            if (refreshes[i] > from && refreshes[i - 1] < to) {
                gap = std::max(gap, ksim::to_ms(refreshes[i] - refreshes[i - 1]));
            }
        }
        return gap;
    }
};

class Faults : public ::testing::Test {
  protected:
    void TearDown() override {
        ksim::faults() = ksim::Faults{};
        ksim::set_source(nullptr);
    }
};

// ---- The loop hangs ----------------------------------------------------------------
TEST_F(Faults, HangEndsInWatchdogResetAndMeasuringFramesReturn) {
    const struct {
        const char *name;
        bool ksim::Faults::*fault;
    } cases[] = {{"SPI transmitter never reports room", &ksim::Faults::spi_stuck},
                 {"core stalls", &ksim::Faults::stall}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Trace tr;
        tr.attach();
        // A fault that lasts until the chip restarts: the board itself keeps
        // its faults through a watchdog reset (ksim::FAULT_ENDS), so the
        // test ends it at the start.
        tr.on_boot = [&c](ksim::ResetCause) { ksim::faults().*(c.fault) = false; };
        ksim::power_on();
        const ps_t t_fault = ksim::ms(12037);
        ksim::run_until(t_fault);
        ksim::faults().*(c.fault) = true;
        ksim::run_until(t_fault + ksim::ms(IWDG_MS + SPLASH_MS + 3 * FRAME_MS + 2000));

        ASSERT_EQ(tr.boot_times.size(), 2u);
        EXPECT_EQ(tr.boot_causes[1], ksim::ResetCause::Watchdog);
        EXPECT_EQ(flagi.Iwdg, 1);
        EXPECT_EQ(flagi.Por, 0);
        const ps_t t_reset = tr.boot_times[1];
        // The loop's last refresh before the hang: the watchdog fires one
        // period after it.
        ps_t t_hang = 0;
        for (ps_t t : tr.refreshes) {
            if (t < t_reset) {
                t_hang = t;
            }
        }
        EXPECT_GE(t_hang, t_fault - ksim::ms(FRAME_MS)) << "the loop ran until the fault";
        EXPECT_EQ(t_reset - t_hang, ksim::ms(IWDG_MS));

        // The start-up screen of the second boot reports the watchdog.
        ASSERT_EQ(tr.splash.size(), 2u);
        const ksim::Rgb red = ksim::panel_colour(tabKolor[1], false), black = ksim::panel_colour(tabKolor[0], false);
        EXPECT_EQ(korvel_sim::read_text(tr.splash[1].data(), korvel_sim::TextFont::Large16x16, 0, 101, red, black).text,
                  "Rst=%10");

        const auto frames = tr.frames_of(2);
        ASSERT_GE(frames.size(), 10u);
        const double recovery = ksim::to_ms(frames[0].end - t_hang);
        RecordProperty("recovery_ms", std::to_string(recovery));
        printf("[ measured ] %s: hang at %.3f ms, watchdog reset %.3f ms later, first frame done %.3f ms after "
               "the hang (bound %.1f ms)\n",
               c.name, ksim::to_ms(t_hang), ksim::to_ms(t_reset - t_hang), recovery, IWDG_MS + SPLASH_MS + FRAME_MS);
        EXPECT_LE(recovery, IWDG_MS + SPLASH_MS + FRAME_MS);
        EXPECT_TRUE(frames[0].reinit) << "the first frame after a reset re-initialises the panel";
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].whole) << "frame " << i;
            if (i > 0) {
                expect_frame_period(frames[i].start - frames[i - 1].start, 1, "frame after the reset");
            }
        }
    }
}

// ---- The panel loses its state ------------------------------------------------------
TEST_F(Faults, PanelGlitchHealsAtTheNextReinitialisation) {
    const struct {
        const char *name;
        std::function<void(ps_t)> glitch;
    } glitches[] = {
        {"reset to its power-on registers", [](ps_t t) { ksim::panel().glitch_reset(t); }},
        {"falls asleep", [](ps_t t) { ksim::panel().glitch_sleep(t); }},
        {"orientation turned 180 degrees", [](ps_t) { ksim::panel().glitch_madctl(0xC0); }},
        {"rows and columns exchanged", [](ps_t) { ksim::panel().glitch_madctl(0x20); }},
        {"colour order flipped", [](ps_t) { ksim::panel().glitch_madctl(0x08); }},
        {"18-bit pixel format", [](ps_t) { ksim::panel().glitch_colmod(0x06); }},
        {"12-bit pixel format", [](ps_t) { ksim::panel().glitch_colmod(0x03); }},
    };
    // Right after a re-initialisation (the longest wait, a whole period)
    // and half a period later.
    const double offsets_ms[] = {1, 2500};
    for (const auto &g : glitches) {
        for (const double off : offsets_ms) {
            SCOPED_TRACE(std::string(g.name) + ", " + std::to_string(off) + " ms after a re-initialisation");
            Trace tr;
            tr.attach();
            ksim::power_on();
            // The first frame re-initialises; the glitch comes after the end of
            // that frame's burst.
            while (tr.frames_of(1).empty()) {
                ksim::run_for(ksim::ms(0.5));
            }
            const auto early = tr.frames_of(1);
            ASSERT_FALSE(early.empty());
            ASSERT_TRUE(early[0].reinit);
            const ps_t t_glitch = early[0].end + ksim::ms(off);
            ASSERT_GT(t_glitch, ksim::now());
            ksim::run_until(t_glitch);
            g.glitch(t_glitch);
            ksim::run_until(t_glitch + ksim::ms(REINIT_MS + 3 * FRAME_MS));

            ASSERT_EQ(tr.boot_times.size(), 1u) << "no reset";
            const auto frames = tr.frames_of(1);
            const auto first_after = std::find_if(frames.begin(), frames.end(),
                                                  [&](const Trace::Frame &f) { return f.start > t_glitch; });
            ASSERT_NE(first_after, frames.end());
            EXPECT_FALSE(first_after->whole) << "the glitch spoils the picture";
            const auto healed = std::find_if(first_after, frames.end(), [](const Trace::Frame &f) { return f.whole; });
            ASSERT_NE(healed, frames.end());
            EXPECT_TRUE(healed->reinit) << "the re-initialisation heals it";
            const double recovery = ksim::to_ms(healed->end - t_glitch);
            printf("[ measured ] panel %s %.0f ms after a re-initialisation: whole again after %.3f ms (bound %.0f "
                   "ms)\n",
                   g.name, off, recovery, REINIT_MS + FRAME_MS);
            EXPECT_LE(recovery, REINIT_MS + FRAME_MS);
            const uint64_t errors_at_heal = ksim::panel().error_count();
            for (auto f = healed; f != frames.end(); ++f) {
                EXPECT_TRUE(f->whole) << "stays whole";
            }
            for (auto f = frames.begin() + 1; f != frames.end(); ++f) {
                expect_frame_period(f->start - (f - 1)->start, 1, "frames go on");
            }
            ksim::run_until(ksim::now() + ksim::ms(REINIT_MS));
            EXPECT_EQ(ksim::panel().error_count(), errors_at_heal) << "no protocol error once healed";
        }
    }
}

// ---- The converters stop -------------------------------------------------------------
TEST_F(Faults, DeadConverterKeepsTheLoopAndFramesGoingAndTheValueHolds) {
    const struct {
        const char *name;
        bool adc, sdadc;
        bool samples_during; // whether the loop still gets samples while it lasts
    } cases[] = {
        {"ADC1 stops converting", true, false, false},
        // The loop restarts ADC1 itself after every sample it reads, so
        // without SDADC1 it still measures, woken by the tick.
        {"SDADC1 stops interrupting", false, true, true},
        {"both stop", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Trace tr;
        tr.attach();
        const ps_t t_dead = ksim::ms(12000);
        // Range 0 (1000 mV full scale): half scale, then 0.8 from 500 ms
        // after the converter went out (12.5 s).
        ksim::set_source(ksim::make_steps({{0.0, 0.5}, {12.5, 0.8}}));
        ksim::power_on();
        ksim::run_until(t_dead);
        ASSERT_EQ(Zakres, 0);
        const float held = NapiecieAdc1;
        EXPECT_NEAR(wartDlaAuto, 0.5, 0.002);
        ksim::faults().adc_dead = c.adc;
        ksim::faults().sdadc_dead = c.sdadc;
        // The input moves while the converter is out.
        ksim::run_until(t_dead + ksim::ms(500));
        const ps_t t_back = t_dead + ksim::ms(3000);
        ksim::run_until(t_back);

        const double gap = tr.max_refresh_gap_ms(t_dead, t_back);
        printf("[ measured ] %s: longest watchdog refresh gap %.3f ms (period %.1f ms)\n", c.name, gap, IWDG_MS);
        EXPECT_LT(gap, 100.0) << "the loop keeps feeding the watchdog";
        // Frames keep coming; a pass may wait out one poll's 10 ms time-out.
        const auto frames = tr.frames_of(1);
        size_t frames_during = 0;
        std::string held_text;
        for (size_t i = 1; i < frames.size(); ++i) {
            if (frames[i].start >= t_dead && frames[i].start < t_back) {
                ++frames_during;
                EXPECT_TRUE(frames[i].whole);
                expect_frame_period(frames[i].start - frames[i - 1].start, 10 + 1, "frame while a converter is out");
                if (held_text.empty()) {
                    held_text = frames[i].shown;
                }
                if (!c.samples_during) {
                    EXPECT_EQ(frames[i].shown, held_text) << "the readout holds";
                }
            }
        }
        EXPECT_GE(frames_during, static_cast<size_t>(3000 / (FRAME_MS + 11)));
        if (c.samples_during) {
            EXPECT_NEAR(wartDlaAuto, 0.8, 0.002) << "the loop still measures";
        } else {
            EXPECT_EQ(NapiecieAdc1, held) << "the value holds";
        }

        ksim::faults().adc_dead = false;
        ksim::faults().sdadc_dead = false;
        // Two blocks of 8 samples (the first may mix old and new ones), at
        // least one pass a millisecond, then the next frame: within 16 ms +
        // 150 ms + the frame's own drawing.
        const ps_t t_follow = t_back + ksim::ms(2 * 8 + FRAME_MS + 50);
        ksim::run_until(t_follow);
        EXPECT_NEAR(wartDlaAuto, 0.8, 0.002) << "readings follow the input again";
        EXPECT_EQ(tr.boot_times.size(), 1u) << "no reset";
    }
}

// ---- Hostile inputs ---------------------------------------------------------------------
// Range changes seen on the divider switches after the start-up selection,
// with their times.
struct RangeStep {
    ps_t t;
    int from, to;
};
std::vector<RangeStep> range_steps() {
    std::vector<RangeStep> out;
    uint8_t low = 0;
    int range = 0;
    bool selected = false; // the start-up selection of range 2 has happened
    const auto &h = ksim::pin_history();
    for (size_t i = 0; i < h.size(); ++i) {
        const auto &c = h[i];
        const int bit = c.line == ksim::Line::D10 ? 1 : c.line == ksim::Line::D100 ? 2 : c.line == ksim::Line::D1000 ? 4 : 0;
        if (bit == 0) {
            continue;
        }
        low = c.level == ksim::Level::Low ? static_cast<uint8_t>(low | bit) : static_cast<uint8_t>(low & ~bit);
        // A selection writes the three switches at one instant: judge the
        // pattern once all writes of that instant are in.
        const bool last_of_instant = i + 1 == h.size() || h[i + 1].t != c.t;
        if (!last_of_instant) {
            continue;
        }
        const int now = range_of_pins(low);
        if (now != range) {
            if (selected) {
                out.push_back({c.t, range, now});
            }
            selected = selected || now == 2;
            range = now;
        }
    }
    return out;
}

TEST_F(Faults, HostileInputsMoveTheRangeOneStepASecondAtMost) {
    const struct {
        const char *name;
        const char *source; // as the simulator's --input takes it
        int final_range;    // -1: any
        const char *last_readout; // nullptr: any
    } inputs[] = {
        {"jumps across all ranges", "step:0.01@0,500@12,0.2@17,90@22,0.004@27,50@30", -1, nullptr},
        {"noise over every range", "noise:20,40,7", -1, nullptr},
        {"slow sine through the ranges", "sine:50,50,0.2", -1, nullptr},
        {"on the full scale of range 0", "1.0", -1, nullptr},
        {"on the full scale of range 1", "10.0", -1, nullptr},
        {"on the down threshold of range 1", "0.3", -1, nullptr},
        {"on the down threshold of range 2", "3.0", -1, nullptr},
        // The converter's top code on range 2.
        {"far above the top range", "5000", 2, "333,1 V"},
        {"below zero", "-50", 0, "0 mV"},
    };
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.name);
        const auto src = ksim::parse_source(in.source);
        ASSERT_TRUE(src) << src.error;
        ksim::set_source(src.source);
        Trace tr;
        tr.attach();
        ksim::power_on();
        ksim::run_until(ksim::ms(40000));

        EXPECT_EQ(ksim::boots().size(), 1u) << "no reset";
        // Never more than one switch low for any time: a selection writes D10,
        // D100 and D1000 one after the other at one instant, so a step from
        // range 2 down to 1 shows an overlap of no duration.
        for (const auto &f : ksim::divider_faults()) {
            EXPECT_EQ(f.to, f.from) << "switches 0x" << std::hex << int(f.mask) << " low together from "
                                    << std::dec << ksim::to_ms(f.from) << " ms";
        }
        const auto steps = range_steps();
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(std::abs(steps[i].to - steps[i].from), 1) << "step " << i << " at " << ksim::to_ms(steps[i].t);
            EXPECT_LE(steps[i].to, 2) << "the autoranging stops at range 2";
            if (i > 0) {
                EXPECT_GE(steps[i].t - steps[i - 1].t, ksim::ms(RANGE_HOLD_MS)) << "step " << i;
            }
        }
        if (in.final_range >= 0) {
            EXPECT_EQ(Zakres, in.final_range);
        }
        // Every frame's readout is the firmware's format of its value.
        const auto frames = tr.frames_of(1);
        ASSERT_GE(frames.size(), 190u);
        size_t differ = 0;
        for (const auto &f : frames) {
            differ += f.shown != f.format;
        }
        EXPECT_EQ(differ, 0u) << "first frame shows \"" << frames[0].shown << "\", formats \"" << frames[0].format << "\"";
        if (in.last_readout != nullptr) {
            EXPECT_EQ(frames.back().shown, in.last_readout);
        }
        EXPECT_EQ(ksim::panel().error_count(), 0u);
    }
}

} // namespace

// ---- Which resets end a fault ------------------------------------------------------
// Each fault against each kind of reset: a power cycle ends every one, a pin
// or watchdog reset none (the firmware restarts into the same condition).
// Seen twice: the fault as the board holds it at the start, and what it
// stops in the second after the start (bytes on the link, the loop's
// refreshes, ADC1's results, SDADC1's interrupts). The panel's glitch is
// seen in its orientation at the start: a power cycle gives the panel its
// power-on state, a reset leaves it until the firmware's set-up.
TEST_F(Faults, EachFaultAgainstEachKindOfReset) {
    using Kind = ksim::ResetCause;
    struct Fault {
        const char *name;
        bool ksim::Faults::*flag; // nullptr: the panel's glitch
        uint64_t (*activity)();   // what the fault stops
        uint64_t before_it_acts;  // of that, what a start does before the fault can stop it
    };
    const Fault faults[] = {
        {"spi_stuck", &ksim::Faults::spi_stuck, [] { return ksim::spi_bytes_sent(); }, 0},
        // The start refreshes the watchdog once before the loop's first wait.
        {"stall", &ksim::Faults::stall, [] { return ksim::iwdg_refresh_count(); }, 1},
        {"adc_dead", &ksim::Faults::adc_dead, [] { return ksim::adc_stats().reads; }, 0},
        {"sdadc_dead", &ksim::Faults::sdadc_dead, [] { return ksim::adc_stats().sd_interrupts; }, 0},
        {"panel orientation glitch", nullptr, nullptr, 0},
    };
    const struct {
        const char *fault;
        Kind kind;
        bool ends;
    } cases[] = {
        {"spi_stuck", Kind::PowerOn, true},  {"spi_stuck", Kind::Pin, false},  {"spi_stuck", Kind::Watchdog, false},
        {"stall", Kind::PowerOn, true},      {"stall", Kind::Pin, false},      {"stall", Kind::Watchdog, false},
        {"adc_dead", Kind::PowerOn, true},   {"adc_dead", Kind::Pin, false},   {"adc_dead", Kind::Watchdog, false},
        {"sdadc_dead", Kind::PowerOn, true}, {"sdadc_dead", Kind::Pin, false}, {"sdadc_dead", Kind::Watchdog, false},
        {"panel orientation glitch", Kind::PowerOn, true},
        {"panel orientation glitch", Kind::Pin, false},
        {"panel orientation glitch", Kind::Watchdog, false},
    };
    for (const auto &c : cases) {
        const Fault &f = *std::find_if(std::begin(faults), std::end(faults),
                                       [&c](const Fault &x) { return std::string(x.name) == c.fault; });
        SCOPED_TRACE(testing::Message() << f.name << ", " << ksim::reset_cause_name(c.kind));
        ksim::faults() = ksim::Faults{};
        ksim::set_source(ksim::make_const(0.5));
        // At the second start: the fault as the board holds it, the panel's
        // orientation, the activity so far.
        struct AtStart {
            int boots = 0;
            ps_t t = 0;
            bool held = false;
            uint8_t madctl = 0;
            uint64_t activity = 0;
        } at;
        ksim::Observer o;
        o.boot = [&](ps_t t, ksim::ResetCause) {
            if (++at.boots != 2) {
                return;
            }
            at.t = t;
            at.held = f.flag != nullptr && ksim::faults().*f.flag;
            at.madctl = ksim::panel().madctl();
            at.activity = f.activity ? f.activity() : 0;
            if (c.kind == Kind::Watchdog && f.flag != &ksim::Faults::stall) {
                ksim::faults().stall = false; // the stall that brought the watchdog reset
            }
        };
        ksim::set_observer(o);
        ksim::power_on();
        ksim::run_until(ksim::ms(12000));
        if (f.flag != nullptr) {
            ksim::faults().*f.flag = true;
        } else {
            ksim::panel().glitch_madctl(0xC0);
        }
        if (c.kind == Kind::Watchdog) {
            ksim::faults().stall = true; // the loop stops feeding the watchdog
            ksim::run_until(ksim::ms(12000 + IWDG_MS + 10));
        } else if (c.kind == Kind::Pin) {
            ksim::run_until(ksim::ms(12500));
            ksim::reset_pin();
        } else {
            ksim::run_until(ksim::ms(12500));
            ksim::power_cycle();
        }
        ASSERT_EQ(at.boots, 2);
        ASSERT_EQ(ksim::boots().back().cause, c.kind);
        ksim::run_until(at.t + ksim::ms(1000));
        ksim::clear_observer();
        if (f.flag != nullptr) {
            EXPECT_EQ(at.held, !c.ends) << "the fault as the board holds it at the start";
            const uint64_t moved = f.activity() - at.activity;
            if (c.ends) {
                EXPECT_GT(moved, f.before_it_acts + 10) << "the firmware's start runs without the fault";
            } else {
                EXPECT_LE(moved, f.before_it_acts) << "the fault still acts after the start";
            }
        } else {
            EXPECT_EQ(at.madctl, c.ends ? 0x00 : 0xC0) << "the panel's orientation at the start";
            EXPECT_EQ(ksim::panel().madctl(), 0x00) << "the firmware's set-up restores it";
        }
    }
}
