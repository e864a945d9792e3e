// Fingerprints of the simulated board's behaviour over a few fixed runs: the
// fast-path guard (tests/host/test_fast_paths.cpp) and korvel-sim-digest
// (bench/sim_digest.cpp) share them.
//
// Each run folds into two 64-bit FNV-1a digests everything the back door
// shows: every observer event with its time, the histories, the counters,
// the panel's registers and protocol records, the firmware's measurement and
// range at every frame and the readout the frame shows, and the panel memory
// at every burst and at every stop.
//   full    everything;
//   stable  everything except panel memory and bytes on the link that may
//           hold the start-up screen (its build-time line changes with every
//           commit), so it can be stored and compared across builds.
// The same run on the fast paths and on the plain ones (set_plain_paths)
// must give the same two digests.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <bit>
#include <memory>
#include <string>

#include "input.h"
#include "ksim.h"
#include "readout.h"

// The firmware's measurement and range (Core/Inc/korvel_app.h, which a
// program with a main of its own cannot include).
extern volatile uint16_t PomiarAdc1;
extern float NapiecieAdc1;
extern float wartDlaAuto;
extern uint8_t Zakres;
extern uint16_t dzielWej;

namespace board_digest {

struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *p, size_t n) {
        const auto *c = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ c[i]) * 0x100000001b3ull;
        }
    }
    void u64(uint64_t v) { bytes(&v, sizeof v); }
    void str(const std::string &s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
};

struct Result {
    uint64_t full = 0, stable = 0;
    bool operator==(const Result &o) const { return full == o.full && stable == o.stable; }
};

// Which observers a run attaches: none; all but the two that take every byte
// (as korvel-sim attaches them without a trace); those and the one that takes
// every byte written (as korvel-sim attaches them with a trace); every one.
enum class Watch { None, Frames, Bytes, Everything };

// Digest of a run in progress, fed by the observer and the stops.
struct Run {
    Digest full, stable;
    uint64_t events = 0;
    uint64_t bursts_since_boot = 0;
    FILE *dump = nullptr;       // every event printed, to find where two builds part

    void both(uint64_t v) {
        full.u64(v);
        stable.u64(v);
    }
    void panel_memory() {
        Digest d;
        const ksim::Panel &p = ksim::panel();
        for (int r = 0; r < ksim::Panel::H; ++r) {
            for (int c = 0; c < ksim::Panel::W; ++c) {
                d.u64(p.pixel(c, r));
            }
        }
        full.u64(d.h);
        if (!startup_in_memory()) {
            stable.u64(d.h);
        }
    }
    // A byte on the link, which may carry the start-up screen.
    void byte_value(uint8_t b) {
        full.u64(b);
        if (!startup_in_memory()) {
            stable.u64(b);
        }
    }
    // The firmware shows its start-up screen for 10 s after a boot; the
    // first frame's burst has replaced it 10.05 s after.
    static bool startup_in_memory() {
        const auto &b = ksim::boots();
        return !b.empty() && ksim::now() < b.back().t + ksim::ms(10050);
    }
};

inline Run *g_run = nullptr;

inline void observe(Watch watch) {
    if (watch == Watch::None) {
        ksim::clear_observer();
        return;
    }
    ksim::Observer o;
    o.pin = [](ksim::ps_t t, ksim::Line l, ksim::Level v) {
        Run &r = *g_run;
        if (r.dump != nullptr) {
            fprintf(r.dump, "pin %llu %d %d\n", (unsigned long long)t, (int)l, (int)v);
        }
        r.both(1);
        r.both(t);
        r.both(static_cast<uint64_t>(l) << 8 | static_cast<uint64_t>(v));
        ++r.events;
    };
    o.ccr2 = [](ksim::ps_t t, uint32_t v) {
        Run &r = *g_run;
        r.both(3);
        r.both(t);
        r.both(v);
        // What the panel holds in the middle of a burst.
        r.both(ksim::panel().pixels_written());
        ++r.events;
    };
    o.iwdg_refresh = [](ksim::ps_t t) {
        Run &r = *g_run;
        r.both(4);
        r.both(t);
        ++r.events;
    };
    o.boot = [](ksim::ps_t t, ksim::ResetCause c) {
        Run &r = *g_run;
        r.both(5);
        r.both(t);
        r.both(static_cast<uint64_t>(c));
        r.bursts_since_boot = 0;
        ++r.events;
    };
    o.frame = [](ksim::ps_t t, size_t px) {
        Run &r = *g_run;
        if (r.dump != nullptr) {
            fprintf(r.dump, "frame %llu %zu %llu\n", (unsigned long long)t, px,
                    (unsigned long long)ksim::panel().pixels_written());
        }
        const bool startup = r.bursts_since_boot++ == 0;
        r.both(6);
        r.both(t);
        r.both(px);
        r.both(ksim::panel().pixels_written());
        r.panel_memory();
        // What the frame log records of a frame.
        if (!startup) {
            r.both(Zakres);
            r.both(dzielWej);
            r.both(std::bit_cast<uint32_t>(wartDlaAuto));
            r.both(std::bit_cast<uint32_t>(NapiecieAdc1));
            r.both(PomiarAdc1);
            const std::string readout = korvel_sim::read_readout(ksim::panel());
            r.full.str(readout);
            r.stable.str(readout);
        }
        ++r.events;
    };
    o.adc_read = [](ksim::ps_t t, uint16_t v) {
        Run &r = *g_run;
        r.both(8);
        r.both(t);
        r.both(v);
        ++r.events;
    };
    if (watch == Watch::Everything || watch == Watch::Bytes) {
        o.spi_byte = [](ksim::ps_t start, ksim::ps_t period, uint8_t b) {
            Run &r = *g_run;
            if (r.dump != nullptr) {
                fprintf(r.dump, "spi %llu %llu %02x\n", (unsigned long long)start,
                        (unsigned long long)period, b);
            }
            r.both(2);
            r.both(start);
            r.both(period);
            r.byte_value(b);
            ++r.events;
        };
    }
    if (watch == Watch::Bytes) {
        // Also the virtual time each byte is told at: a trace writes what
        // lies before it once it has passed.
        o.spi_byte = [spi = o.spi_byte](ksim::ps_t start, ksim::ps_t period, uint8_t b) {
            spi(start, period, b);
            g_run->both(ksim::now());
        };
    }
    if (watch == Watch::Everything) {
        o.panel_byte = [](ksim::ps_t t, uint8_t b, bool data) {
            Run &r = *g_run;
            r.both(7);
            r.both(t);
            r.both(data);
            r.byte_value(b);
            ++r.events;
        };
    }
    ksim::set_observer(o);
}

// Everything the back door shows at a stop.
inline void board_state(Run &r) {
    const ksim::Panel &p = ksim::panel();
    r.panel_memory();
    r.both(p.asleep() | p.display_on() << 1 | p.inverted() << 2 | p.idle() << 3 |
           p.selected() << 4);
    r.both(p.madctl() | p.colmod() << 8);
    r.both(p.col_start() | uint64_t{p.col_end()} << 16 | uint64_t{p.row_start()} << 32 |
           uint64_t{p.row_end()} << 48);
    r.both(p.scroll_tfa() | uint64_t{p.scroll_vsa()} << 16 | uint64_t{p.scroll_bfa()} << 32 |
           uint64_t{p.scroll_start()} << 48);
    for (int c = 0; c < 256; ++c) {
        r.both(p.commands_seen(static_cast<uint8_t>(c)));
    }
    r.both(p.pixels_written());
    r.both(p.bursts());
    r.both(p.error_count());
    r.both(p.note_count());
    for (const auto &e : p.errors()) {
        r.both(e.t_ps);
        r.full.str(e.what);
        r.stable.str(e.what);
    }
    for (const auto &e : p.notes()) {
        r.both(e.t_ps);
        r.full.str(e.what);
        r.stable.str(e.what);
    }
    r.both(ksim::now());
    for (const auto &c : ksim::pin_history()) {
        r.both(c.t);
        r.both(static_cast<uint64_t>(c.line) << 8 | static_cast<uint64_t>(c.level));
    }
    for (const auto &c : ksim::ccr2_history()) {
        r.both(c.t);
        r.both(c.value);
    }
    for (const auto &b : ksim::boots()) {
        r.both(b.t);
        r.both(static_cast<uint64_t>(b.cause));
        r.both(b.csr);
    }
    for (int l = 0; l < static_cast<int>(ksim::Line::Count); ++l) {
        r.both(static_cast<uint64_t>(ksim::line_level(static_cast<ksim::Line>(l))));
    }
    r.both(ksim::ccr2());
    r.both(ksim::pwm_running());
    r.both(ksim::iwdg_refresh_count());
    r.both(ksim::iwdg_last_refresh());
    r.both(ksim::spi_bytes_sent());
    r.both(ksim::spi_bytes_deselected());
    r.both(ksim::spi_clock_hz());
    r.both(ksim::hal_tick());
    r.both(ksim::rcc_csr());
    r.both(ksim::dbgmcu_cr());
    r.both(ksim::dbgmcu_apb1fz());
    for (int irq = -1; irq < 96; ++irq) {
        r.both(ksim::irq_count(irq));
    }
    const ksim::AdcStats a = ksim::adc_stats();
    for (uint64_t v : {a.started, a.started_in_isr, a.refused, a.aborted, a.dropped, a.reads,
                       a.polls_ok, a.timeouts, a.sd_conversions, a.sd_interrupts, a.sd_overruns}) {
        r.both(v);
    }
}

// A level the host turns between runs, as the live window's knob does: it
// holds for ever as far as the board can tell.
struct Knob final : ksim::Source {
    double volts(ksim::ps_t) const override { return level; }
    ksim::ps_t held_until(ksim::ps_t) const override { return ksim::NEVER; }
    double level = 0.7;
};

// A run from power-on with every board setting back at its default.
class Scenario {
  public:
    Scenario(Watch watch, FILE *dump) {
        run_.dump = dump;
        g_run = &run_;
        ksim::set_adc_codes({}, false);
        ksim::set_adc_noise(0, 0);
        ksim::faults() = ksim::Faults{};
        observe(watch);
    }
    ~Scenario() {
        ksim::clear_observer();
        ksim::faults() = ksim::Faults{};
        ksim::set_adc_noise(0, 0);
        g_run = nullptr;
    }
    Scenario(const Scenario &) = delete;
    Scenario &operator=(const Scenario &) = delete;

    Run &run() { return run_; }
    // Runs to t (ms) and folds the board's state in.
    void stop_at(double t_ms) {
        ksim::run_until(ksim::ms(t_ms));
        board_state(run_);
    }
    Result finish() {
        board_state(run_);
        run_.both(run_.events);
        return {run_.full.h, run_.stable.h};
    }

  private:
    Run run_;
};

// A constant input from power-on: the start-up screen, frames, the panel's
// set-up sent again every 34th frame.
inline Result steady(Watch watch, double seconds, FILE *dump = nullptr) {
    Scenario s(watch, dump);
    ksim::set_source(ksim::make_const(0.7));
    ksim::power_on();
    s.stop_at(seconds * 1000);
    return s.finish();
}

// A swinging input with converter noise, stopped at instants that fall inside
// bursts and bytes (0.78 ms apart, prime to the byte time).
inline Result stepped(Watch watch, FILE *dump = nullptr) {
    Scenario s(watch, dump);
    ksim::set_source(ksim::make_sine(1.6, 1.5, 2.5, 30));
    ksim::set_adc_noise(3.0, 42);
    ksim::power_on();
    const ksim::ps_t step = 777777777;
    for (ksim::ps_t t = ksim::ms(9990); t < ksim::ms(10400); t += step) {
        ksim::run_until(t);
        Run &r = s.run();
        r.both(ksim::panel().pixels_written());
        r.both(ksim::spi_bytes_sent());
        r.both(ksim::panel().selected());
        r.full.u64(ksim::panel().pixel(static_cast<int>(t % 128), static_cast<int>((t / 128) % 128)));
    }
    s.stop_at(12000);
    return s.finish();
}

// The input swept through every range, with a reset in a burst, a stall the
// watchdog ends, the link stuck in a burst, each converter dead for a while,
// the forced codes and a power cycle.
inline Result faults(Watch watch, FILE *dump = nullptr) {
    Scenario s(watch, dump);
    // Sweeps all four ranges in a minute, on to the run's end at 63 s.
    ksim::set_source(ksim::make_ramp({{0.0, 0.02}, {63.0, 0.02 + 300.0 * 63.0 / 60.0}}));
    ksim::power_on();
    s.stop_at(10007.1234); // inside the first frame's burst
    ksim::reset_pin();
    s.stop_at(21000);
    ksim::faults().stall = true;
    s.stop_at(23500);
    ksim::faults().stall = false;
    s.stop_at(34005.0011); // inside a burst
    ksim::faults().spi_stuck = true;
    s.stop_at(37000);
    ksim::faults().spi_stuck = false;
    s.stop_at(48000);
    ksim::faults().adc_dead = true;
    s.stop_at(50000);
    ksim::faults().adc_dead = false;
    ksim::faults().sdadc_dead = true;
    s.stop_at(52000);
    ksim::faults().sdadc_dead = false;
    ksim::set_adc_codes({4095, 0, 17}, true);
    s.stop_at(54000);
    ksim::set_adc_codes({}, false);
    ksim::power_cycle();
    s.stop_at(63000);
    return s.finish();
}

// Inputs that hold over stretches: a knob turned between runs (into another
// range and back), then steps and a ramp whose points fall between the
// converter's samples.
inline Result held(Watch watch, FILE *dump = nullptr) {
    Scenario s(watch, dump);
    const auto knob = std::make_shared<Knob>();
    ksim::set_source(knob);
    ksim::power_on();
    const double levels[] = {12.0, 0.3, 150.0, 0.7};
    double t_ms = 10500.3;
    for (double v : levels) {
        s.stop_at(t_ms);
        knob->level = v;
        t_ms += 1700.71;
    }
    s.stop_at(t_ms);
    ksim::set_source(
        ksim::make_steps({{0, 0.7}, {20.1234567, 3.0}, {21.0000001, 45.0}, {22.5, 0.05}}));
    s.stop_at(24000);
    ksim::set_source(ksim::make_ramp({{25.0, 0.2}, {26.0, 20.0}}));
    s.stop_at(28000);
    return s.finish();
}

} // namespace board_digest
