// Soak: the whole meter on the simulated board for a long stretch of virtual
// time, its input a seeded random walk over every range (steps and ramps
// between levels from 1 mV to far above the top range, now and then below
// zero). Throughout:
// - no reset;
// - every frame starts 150 ms after the one before (within the tick's
//   millisecond), or right after it when it took longer;
// - every 34th frame re-initialises the panel, and no other;
// - the panel shows exactly each frame as sent, its readout the firmware's
//   format of the frame's value on its range, and records no protocol error;
// - the range moves one step at a time, at least the autoranging's hold
//   apart, never beyond range 2, with never two divider switches low for any
//   length of time.
//
// Soak.Minutes runs a few virtual minutes in every test run. Soak.Hours runs
// KORVEL_SOAK_HOURS hours (make soak: 24, on the optimised build) and is
// skipped when that is not set. With KORVEL_SOAK_FIGURES set to a file name
// it writes its counts there as JSON (make soak: build/soak/figures.json,
// which tools/readme_figures.py writes into README.md).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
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

constexpr double FRAME_MS = 150;
constexpr int REINIT_EVERY = 34;    // frames
constexpr double RANGE_HOLD_MS = 999; // 1000 ticks from a reload inside a millisecond

// The input: piecewise levels joined by steps or ramps, from a seed, as the
// points of the board's ramp source (straight lines between them).
std::vector<ksim::SourcePoint> walk(uint64_t seed, double seconds) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double t = 0;
    double v = 0.5;
    std::vector<ksim::SourcePoint> points{{0, v}};
    while (t < seconds) {
        const double hold = 0.3 + 12.0 * u(rng);
        t += hold;
        points.push_back({t, v}); // held until here
        const double pick = u(rng);
        if (pick < 0.05) {
            v = -20.0 * u(rng); // below zero
        } else if (pick < 0.10) {
            v = 400.0 + 4000.0 * u(rng); // far above the top range
        } else {
            v = std::pow(10.0, -3.0 + 5.5 * u(rng)); // 1 mV .. 316 V
        }
        // A step, or a ramp of up to 5 s (never of no time: the points'
        // times rise strictly).
        t += u(rng) < 0.5 ? 1e-6 : 1e-6 + 5.0 * u(rng);
        points.push_back({t, v});
    }
    return points;
}

// Checks the run as it goes, keeping counts and the first few violations.
struct Watch {
    uint64_t frames = 0, reinits = 0, boots = 0, range_steps = 0, not_whole = 0, wrong_readout = 0;
    uint64_t late_frames = 0, violation_count = 0;
    std::vector<std::string> violations;
    double longest_frame_ms = 0;

    void violation(const std::string &what) {
        ++violation_count;
        if (violations.size() < 20) {
            violations.push_back(what);
        }
    }

    // Frames, from the wire: the first byte after a transfer starts one; a
    // chip-select period of 32768 data bytes is its transfer.
    bool dc_high = false, after_transfer = false, started = false, start_reinit = false;
    size_t data_in_cs = 0;
    ps_t start = 0, prev_start = 0, prev_end = 0;
    bool have_prev = false;
    size_t transfers = 0;

    void byte(ps_t t, uint8_t b) {
        if (after_transfer && !started) {
            started = true;
            start = t;
            start_reinit = !dc_high && b == 0x11;
        }
        data_in_cs += dc_high ? 1 : 0;
    }
    void transfer_end(ps_t t) {
        ++transfers;
        if (transfers == 1) {
            after_transfer = true; // the start-up screen
            return;
        }
        const uint64_t k = frames++;
        const char *at = nullptr;
        char buf[160];
        const double t_ms = ksim::to_ms(start);
        if (start_reinit != (k % REINIT_EVERY == 0)) {
            snprintf(buf, sizeof buf, "frame %llu at %.3f ms: re-initialisation %s", static_cast<unsigned long long>(k),
                     t_ms, start_reinit ? "out of turn" : "missing");
            violation(buf);
        }
        reinits += start_reinit ? 1 : 0;
        if (have_prev) {
            const double gap = ksim::to_ms(start - prev_start);
            const double prev_len = ksim::to_ms(prev_end - prev_start);
            const bool on_time = gap >= FRAME_MS - 1 && gap <= FRAME_MS + 1;
            const bool right_after = prev_len > FRAME_MS && ksim::to_ms(start - prev_end) <= 1;
            if (!on_time && !right_after) {
                snprintf(buf, sizeof buf, "frame %llu at %.3f ms: %.3f ms after the previous one",
                         static_cast<unsigned long long>(k), t_ms, gap);
                ++late_frames;
                violation(buf);
                at = buf;
            }
        }
        (void)at;
        longest_frame_ms = std::max(longest_frame_ms, ksim::to_ms(t - start));
        if (!picture_whole()) {
            ++not_whole;
            snprintf(buf, sizeof buf, "frame %llu at %.3f ms: the panel does not show it", static_cast<unsigned long long>(k),
                     t_ms);
            violation(buf);
        }
        char txt[50] = {};
        FormatOdczyt(txt, Zakres, dzielWej, wartDlaAuto);
        const std::string shown = korvel_sim::read_readout(ksim::panel());
        if (shown != txt) {
            ++wrong_readout;
            snprintf(buf, sizeof buf, "frame %llu at %.3f ms: readout \"%s\", the value formats as \"%s\"",
                     static_cast<unsigned long long>(k), t_ms, shown.c_str(), txt);
            violation(buf);
        }
        prev_start = start;
        prev_end = t;
        have_prev = true;
        started = false;
        after_transfer = true;
    }

    // Range steps, from the divider switches: a selection writes them all at
    // one instant, so the pattern is judged once the instant is over.
    uint8_t low = 0;
    ps_t instant = 0;
    bool instant_open = false, selected = false;
    int range = 0;
    ps_t last_step = 0;
    bool have_step = false;
    ps_t overlap_since = 0;
    bool overlapping = false;

    void settle() {
        if (!instant_open) {
            return;
        }
        instant_open = false;
        int now;
        switch (low) {
        case 0:
            now = 0;
            break;
        case 1:
            now = 1;
            break;
        case 2:
            now = 2;
            break;
        case 4:
            now = 3;
            break;
        default:
            now = -1;
            break;
        }
        if (now == range) {
            return;
        }
        if (selected) {
            char buf[160];
            ++range_steps;
            if (std::abs(now - range) != 1 || now > 2 || now < 0) {
                snprintf(buf, sizeof buf, "range %d -> %d at %.3f ms", range, now, ksim::to_ms(instant));
                violation(buf);
            }
            if (have_step && ksim::to_ms(instant - last_step) < RANGE_HOLD_MS) {
                snprintf(buf, sizeof buf, "range step at %.3f ms only %.3f ms after the last", ksim::to_ms(instant),
                         ksim::to_ms(instant - last_step));
                violation(buf);
            }
            last_step = instant;
            have_step = true;
        }
        selected = selected || now == 2; // the start-up selection
        range = now;
    }
    void divider_pin(ps_t t, int bit, bool pulled_low) {
        if (instant_open && t != instant) {
            settle();
        }
        if (overlapping && t != overlap_since) {
            char buf[160];
            snprintf(buf, sizeof buf, "two divider switches low from %.3f ms", ksim::to_ms(overlap_since));
            violation(buf);
            overlapping = false;
        }
        low = pulled_low ? static_cast<uint8_t>(low | bit) : static_cast<uint8_t>(low & ~bit);
        instant = t;
        instant_open = true;
        const bool two = (low & (low - 1)) != 0;
        if (two && !overlapping) {
            overlapping = true;
            overlap_since = t;
        } else if (!two) {
            overlapping = false;
        }
    }

    void attach() {
        ksim::Observer o;
        o.pin = [this](ps_t t, ksim::Line l, ksim::Level v) {
            switch (l) {
            case ksim::Line::LCD_A0:
                dc_high = ksim::is_high(v);
                break;
            case ksim::Line::LCD_CS:
                if (ksim::is_high(v) && data_in_cs == 32768) {
                    transfer_end(t);
                }
                data_in_cs = 0;
                break;
            case ksim::Line::D10:
                divider_pin(t, 1, v == ksim::Level::Low);
                break;
            case ksim::Line::D100:
                divider_pin(t, 2, v == ksim::Level::Low);
                break;
            case ksim::Line::D1000:
                divider_pin(t, 4, v == ksim::Level::Low);
                break;
            default:
                break;
            }
        };
        o.spi_byte = [this](ps_t t, ps_t, uint8_t b) { byte(t, b); };
        o.boot = [this](ps_t, ksim::ResetCause) { ++boots; };
        ksim::set_observer(o);
    }
};

// The run's counts as JSON, for the README's figures: written beside and
// renamed into place, so a run cut short leaves the last whole file.
void write_figures(const char *path, double seconds, uint64_t seed, const Watch &w, double peak_rss_mb) {
    const std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr) << "cannot write " << tmp;
    const uint64_t other = w.violation_count - w.late_frames - w.wrong_readout;
    fprintf(f,
            "{\"virtual_seconds\": %.17g, \"seed\": %" PRIu64 ", \"frames\": %" PRIu64 ", \"reinits\": %" PRIu64
            ", \"range_steps\": %" PRIu64 ", \"resets\": %" PRIu64 ", \"late_frames\": %" PRIu64
            ", \"panel_errors\": %" PRIu64 ", \"wrong_readouts\": %" PRIu64 ", \"other_violations\": %" PRIu64
            ", \"longest_frame_ms\": %.3f, \"peak_rss_mb\": %.1f}\n",
            seconds, seed, w.frames, w.reinits, w.range_steps, w.boots > 0 ? w.boots - 1 : 0, w.late_frames,
            static_cast<uint64_t>(ksim::panel().error_count()), w.wrong_readout, other, w.longest_frame_ms, peak_rss_mb);
    const bool written = fclose(f) == 0;
    ASSERT_TRUE(written && rename(tmp.c_str(), path) == 0) << "cannot write " << path;
}

void soak(double seconds, uint64_t seed, const char *figures = nullptr) {
    ksim::set_source(ksim::make_ramp(walk(seed, seconds)));
    Watch w;
    w.attach();
    const auto wall0 = std::chrono::steady_clock::now();
    ksim::power_on();
    // In slices, so that a long run reports as it goes.
    const ps_t end = ksim::ms(seconds * 1000);
    const ps_t slice = ksim::ms(3600.0 * 1000);
    for (ps_t t = slice; t < end + slice; t += slice) {
        ksim::run_until(std::min(t, end));
        if (seconds > 3600) {
            printf("[ soak ] %.1f h virtual, %llu frames, %.0f s wall\n", ksim::to_ms(ksim::now()) / 3.6e6,
                   static_cast<unsigned long long>(w.frames),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
            fflush(stdout);
        }
    }
    w.settle();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ksim::clear_observer();
    ksim::set_source(nullptr);

    printf("[ soak ] %.3f h of virtual time in %.1f s wall (%.0fx real time): %llu frames, %llu "
           "re-initialisations, %llu range steps, longest frame %.3f ms, %llu boot(s), %llu panel errors\n",
           seconds / 3600, wall, seconds / wall, static_cast<unsigned long long>(w.frames),
           static_cast<unsigned long long>(w.reinits), static_cast<unsigned long long>(w.range_steps),
           w.longest_frame_ms, static_cast<unsigned long long>(w.boots),
           static_cast<unsigned long long>(ksim::panel().error_count()));
    // The peak resident memory of the whole process so far: the board's
    // records keep only their latest entries, so it does not grow with the
    // run's length.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    printf("[ soak ] peak resident memory %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    ::testing::Test::RecordProperty("peak_rss_kb", std::to_string(ru.ru_maxrss));
    ::testing::Test::RecordProperty("virtual_hours", std::to_string(seconds / 3600));
    ::testing::Test::RecordProperty("wall_seconds", std::to_string(wall));
    ::testing::Test::RecordProperty("frames", std::to_string(w.frames));
    if (figures != nullptr) {
        write_figures(figures, seconds, seed, w, static_cast<double>(ru.ru_maxrss) / 1024.0);
    }

    EXPECT_EQ(w.boots, 1u) << "no reset";
    EXPECT_EQ(ksim::panel().error_count(), 0u) << "no panel protocol error";
    EXPECT_TRUE(w.violations.empty());
    for (const auto &v : w.violations) {
        ADD_FAILURE() << v;
    }
    // Frames come every 150 ms after the start-up screen's 10 s, every 34th
    // re-initialising the panel.
    const double expected = (seconds - 10.0) * 1000 / FRAME_MS;
    EXPECT_NEAR(static_cast<double>(w.frames), expected, expected * 0.001 + 2);
    EXPECT_EQ(w.reinits, (w.frames + REINIT_EVERY - 1) / REINIT_EVERY);
    EXPECT_GT(w.range_steps, static_cast<uint64_t>(seconds / 60)) << "the walk moves the range";
}

TEST(Soak, Minutes) { soak(180, 20240101); }

TEST(Soak, Hours) {
    const char *h = getenv("KORVEL_SOAK_HOURS");
    if (h == nullptr) {
        GTEST_SKIP() << "set KORVEL_SOAK_HOURS (make soak) for the long run";
    }
    soak(atof(h) * 3600, 86400, getenv("KORVEL_SOAK_FIGURES"));
}

} // namespace
