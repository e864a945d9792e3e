// The whole firmware on the simulated board: start-up, timing of frames and
// panel re-initialisations, the set-up waits, watchdog resets, determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "korvel_app.h"
#include "ksim.h"

namespace {

using ksim::ps_t;

// Records the link at byte level with times, and the bursts.
struct Recorder {
    struct Byte {
        ps_t start;
        uint8_t b;
        bool cmd;
    };
    std::vector<Byte> bytes;
    std::vector<ps_t> bursts;
    std::vector<ps_t> first_byte_after_burst; // the start of each frame
    bool dc_high = false;
    bool after_burst = false;

    void attach() {
        ksim::Observer o;
        o.pin = [this](ps_t, ksim::Line l, ksim::Level v) {
            if (l == ksim::Line::LCD_A0) {
                dc_high = ksim::is_high(v);
            }
        };
        o.spi_byte = [this](ps_t t, ps_t, uint8_t b) {
            if (after_burst) {
                first_byte_after_burst.push_back(t);
                after_burst = false;
            }
            bytes.push_back({t, b, !dc_high});
        };
        o.frame = [this](ps_t t, size_t) {
            bursts.push_back(t);
            after_burst = true;
        };
        o.boot = [this](ps_t, ksim::ResetCause) { after_burst = false; };
        ksim::set_observer(o);
    }
    ~Recorder() { ksim::clear_observer(); }
    // Commands at or after the index.
    std::vector<size_t> commands(uint8_t code) const {
        std::vector<size_t> out;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i].cmd && bytes[i].b == code) {
                out.push_back(i);
            }
        }
        return out;
    }
};

TEST(System, PinsComeUpInactiveWithoutGlitch) {
    ksim::power_on();
    ksim::run_until(ksim::ms(5));
    EXPECT_EQ(ksim::line_level(ksim::Line::LCD_A0), ksim::Level::Low);
    EXPECT_EQ(ksim::line_level(ksim::Line::D1000), ksim::Level::Released);
    EXPECT_EQ(ksim::line_level(ksim::Line::D10), ksim::Level::Released);
    // Chip select first goes from floating straight to high, never low
    // before the first command of the cold start.
    for (const auto &c : ksim::pin_history()) {
        if (c.line == ksim::Line::LCD_CS && c.level != ksim::Level::Floating) {
            EXPECT_EQ(c.level, ksim::Level::High);
            break;
        }
    }
    EXPECT_EQ(ksim::dbgmcu_cr() & 7u, 7u);
    EXPECT_TRUE(ksim::dbgmcu_apb1fz() & (1u << 12));
    EXPECT_EQ(ksim::spi_clock_hz(), 16000000u);
}

TEST(System, ColdStartWaitsInVirtualTime) {
    Recorder rec;
    rec.attach();
    ksim::power_on();
    ksim::run_until(ksim::ms(100));
    // Gap from the end of the byte before a wait to the start of the next
    // item, for each wait of the cold start: the delay waits at least its
    // count, at most one tick more.
    const struct {
        uint8_t after_cmd;
        int params; // bytes after the command before the wait
        double ms;
    } waits[] = {{0x01, 0, 10}, {0x11, 0, 5}, {0x3A, 1, 5}, {0x26, 1, 1}, {0xF2, 1, 1}, {0xB1, 2, 1},
                 {0xB4, 1, 1},  {0xC0, 2, 1}, {0xC1, 1, 1}, {0xC5, 2, 1}, {0xC7, 1, 1}, {0x29, 0, 1},
                 {0x2C, 0, 1}};
    for (const auto &w : waits) {
        const auto at = rec.commands(w.after_cmd);
        ASSERT_FALSE(at.empty()) << std::hex << int(w.after_cmd);
        const size_t i = at.front() + static_cast<size_t>(w.params);
        const ps_t end = rec.bytes[i].start + ksim::ms(0.0005);
        const ps_t next = rec.bytes[i + 1].start;
        const double gap = ksim::to_ms(next - end);
        EXPECT_GE(gap, w.ms) << "after command " << std::hex << int(w.after_cmd);
        EXPECT_LE(gap, w.ms + 1.01) << "after command " << std::hex << int(w.after_cmd);
    }
    EXPECT_EQ(ksim::panel().error_count(), 0u);
    EXPECT_TRUE(ksim::panel().display_on());
    EXPECT_FALSE(ksim::panel().asleep());
    EXPECT_EQ(ksim::panel().colmod(), 0x05);
}

TEST(System, FramesEvery150MsAndReinitialisationEvery34th) {
    Recorder rec;
    rec.attach();
    ksim::power_on();
    ksim::run_until(ksim::ms(10000 + 150 * 72 + 50));
    ASSERT_GE(rec.bursts.size(), 74u); // the start-up screen and 73 frames
    // The start-up screen is the first burst; frame n is burst n.
    const auto &starts = rec.first_byte_after_burst;
    ASSERT_GE(starts.size(), 73u);
    const double first = ksim::to_ms(starts[0]);
    EXPECT_GE(first, 10000.0);
    EXPECT_LT(first, 10002.0) << "first frame about 10 s after reset";
    // A frame starts at the wake-up that finds the frame timer run out, after
    // that pass's ADC poll: up to one conversion (7.875 us) plus a start
    // (1 us) later than the tick itself.
    const ps_t jitter = ksim::ms(0.008875);
    for (size_t n = 1; n < 73; ++n) {
        const ps_t d = starts[n] - starts[n - 1];
        EXPECT_GE(d, ksim::ms(150) - jitter) << "frame " << n + 1;
        EXPECT_LE(d, ksim::ms(150) + jitter) << "frame " << n + 1;
    }
    // A frame starts with sleep out exactly when it re-initialises the panel.
    std::vector<size_t> reinit_frames;
    for (size_t n = 0; n < 73; ++n) {
        const auto it = std::find_if(rec.bytes.begin(), rec.bytes.end(),
                                     [&](const Recorder::Byte &b) { return b.start == starts[n]; });
        ASSERT_NE(it, rec.bytes.end());
        if (it->cmd && it->b == 0x11) {
            reinit_frames.push_back(n + 1);
        }
    }
    EXPECT_EQ(reinit_frames, (std::vector<size_t>{1, 35, 69}));
    EXPECT_EQ(ksim::panel().error_count(), 0u);
    EXPECT_EQ(ksim::boots().size(), 1u);
}

TEST(System, StalledLoopEndsInWatchdogReset) {
    ksim::power_on();
    ksim::run_until(ksim::ms(11000));
    ASSERT_EQ(flagi.Por, 1);
    ASSERT_EQ(flagi.Iwdg, 0);
    ksim::faults().stall = true;
    ksim::run_until(ksim::ms(11001));
    const ps_t last = ksim::iwdg_last_refresh();
    ksim::run_until(ksim::ms(13000));
    ksim::faults().stall = false;
    ASSERT_EQ(ksim::boots().size(), 2u);
    const auto &b = ksim::boots()[1];
    EXPECT_EQ(b.cause, ksim::ResetCause::Watchdog);
    EXPECT_EQ(b.t - last, ksim::ms(1638.4)) << "the watchdog fires one period after the last refresh";
    ksim::run_until(ksim::ms(13100));
    EXPECT_EQ(flagi.Iwdg, 1) << "the fresh boot reports the watchdog";
    EXPECT_EQ(flagi.Por, 0) << "the power-on flag was cleared by the first boot";
    EXPECT_EQ(timPomiar > 0 && timPomiar <= 10000, true) << "timers start again from their initial values";
}

TEST(System, ResetPinBootReportsNoCause) {
    ksim::power_on();
    ksim::run_until(ksim::ms(50));
    ksim::reset_pin();
    ksim::run_until(ksim::ms(100));
    EXPECT_EQ(flagi.Iwdg, 0);
    EXPECT_EQ(flagi.Por, 0);
    EXPECT_EQ(ksim::boots().back().cause, ksim::ResetCause::Pin);
}

TEST(System, SameRunGivesSamePicture) {
    std::vector<uint16_t> first(128 * 128), second(128 * 128);
    std::vector<ksim::PinChange> pins1;
    for (auto *out : {&first, &second}) {
        ksim::power_on();
        ksim::run_until(ksim::ms(10500));
        for (int r = 0; r < 128; ++r) {
            for (int c = 0; c < 128; ++c) {
                (*out)[r * 128 + c] = ksim::panel().pixel(c, r);
            }
        }
        if (out == &first) {
            pins1 = ksim::pin_history();
        }
    }
    EXPECT_TRUE(first == second);
    ASSERT_EQ(pins1.size(), ksim::pin_history().size());
    for (size_t i = 0; i < pins1.size(); ++i) {
        ASSERT_EQ(pins1[i].t, ksim::pin_history()[i].t) << i;
    }
}

} // namespace

// The board's records keep their latest entries and let the oldest go, so a
// long run does not grow them: a record at most twice its keep, in order,
// ending with the last entry added, with every entry counted.
TEST(Records, RecentKeepsTheLatestEntries) {
    const struct {
        size_t keep, added;
        size_t size;  // kept after `added`
        int first;    // the oldest kept
    } cases[] = {
        {4, 0, 0, -1}, {4, 3, 3, 0}, {4, 8, 8, 0}, {4, 9, 5, 4}, {4, 12, 8, 4}, {4, 13, 5, 8}, {1, 7, 2, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep << ", added " << c.added);
        ksim::Recent<int> r(c.keep);
        for (size_t i = 0; i < c.added; ++i) {
            r.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(r.total(), c.added);
        ASSERT_EQ(r.size(), c.size);
        if (c.size != 0) {
            EXPECT_EQ(r.front(), c.first);
            EXPECT_EQ(r.back(), static_cast<int>(c.added) - 1);
            for (size_t i = 1; i < r.size(); ++i) {
                EXPECT_EQ(r[i], r[i - 1] + 1);
            }
        }
    }
}

TEST(Records, LongRunKeepsTheLatestCompareWritesOnly) {
    // The heartbeat writes TIM12's compare every 4 ms: 280 s is more than
    // twice the record's keep.
    ksim::power_on();
    ksim::run_until(ksim::ms(280000));
    const auto &h = ksim::ccr2_history();
    EXPECT_GT(ksim::ccr2_writes_total(), 2 * ksim::HISTORY_KEEP);
    EXPECT_GE(h.size(), ksim::HISTORY_KEEP);
    EXPECT_LE(h.size(), 2 * ksim::HISTORY_KEEP);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().value, ksim::ccr2()) << "the last write is kept";
    EXPECT_GT(h.back().t, ksim::now() - ksim::ms(8));
    for (size_t i = 1; i < h.size(); ++i) {
        ASSERT_GT(h[i].t, h[i - 1].t) << i;
    }
    // The pin history likewise ends at the lines as they stand.
    const auto &p = ksim::pin_history();
    EXPECT_LE(p.size(), 2 * ksim::HISTORY_KEEP);
    EXPECT_GE(ksim::pin_changes_total(), p.size());
    for (int l = 0; l < static_cast<int>(ksim::Line::Count); ++l) {
        const auto line = static_cast<ksim::Line>(l);
        const auto last = std::find_if(p.rbegin(), p.rend(), [line](const ksim::PinChange &c) { return c.line == line; });
        if (last != p.rend()) {
            EXPECT_EQ(last->level, ksim::line_level(line)) << ksim::line_name(line);
        }
    }
}
