// korvel-sim-digest: fingerprints of the simulated board's behaviour.
//
// Runs a few fixed scenarios (a plain run, a run stopped at odd instants in
// the middle of bursts, resets and faults) and prints, per scenario, one
// 64-bit FNV-1a digest over everything the back door shows: every observer
// event with its time, the histories, the counters, the panel's registers,
// memory and protocol records. A change to the board model that is meant to
// keep behaviour (a faster SPI path, say) must leave every digest as it was;
// compare the output before and after.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "ksim.h"

namespace {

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

Digest g_events;
uint64_t g_event_count = 0;
// With KORVEL_DIGEST_DUMP set, every event is also printed, to find where two
// builds part.
FILE *g_dump = nullptr;

// Every observer, or (wire false) all but the two that take each byte, as
// the simulator program attaches them when it writes no trace.
void observe(bool wire = true) {
    ksim::Observer o;
    o.pin = [](ksim::ps_t t, ksim::Line l, ksim::Level v) {
        if (g_dump) {
            fprintf(g_dump, "pin %llu %d %d\n", (unsigned long long)t, (int)l, (int)v);
        }
        g_events.u64(1);
        g_events.u64(t);
        g_events.u64(static_cast<uint64_t>(l) << 8 | static_cast<uint64_t>(v));
        ++g_event_count;
    };
    if (wire) {
        o.spi_byte = [](ksim::ps_t start, ksim::ps_t period, uint8_t b) {
        if (g_dump) {
            fprintf(g_dump, "spi %llu %llu %02x\n", (unsigned long long)start, (unsigned long long)period, b);
        }
        g_events.u64(2);
        g_events.u64(start);
        g_events.u64(period << 8 | b);
        ++g_event_count;
        };
    }
    o.ccr2 = [](ksim::ps_t t, uint32_t v) {
        g_events.u64(3);
        g_events.u64(t);
        g_events.u64(v);
        // What the panel holds in the middle of a burst.
        g_events.u64(ksim::panel().pixels_written());
        ++g_event_count;
    };
    o.iwdg_refresh = [](ksim::ps_t t) {
        g_events.u64(4);
        g_events.u64(t);
        ++g_event_count;
    };
    o.boot = [](ksim::ps_t t, ksim::ResetCause c) {
        g_events.u64(5);
        g_events.u64(t);
        g_events.u64(static_cast<uint64_t>(c));
        ++g_event_count;
    };
    o.frame = [](ksim::ps_t t, size_t px) {
        if (g_dump) {
            fprintf(g_dump, "frame %llu %zu %llu\n", (unsigned long long)t, px,
                    (unsigned long long)ksim::panel().pixels_written());
        }
        g_events.u64(6);
        g_events.u64(t);
        g_events.u64(px);
        // What the panel holds when a burst ends.
        g_events.u64(ksim::panel().pixels_written());
        g_events.u64(ksim::panel().pixel(64, 64));
        ++g_event_count;
    };
    if (wire) {
        o.panel_byte = [](ksim::ps_t t, uint8_t b, bool data) {
            g_events.u64(7);
            g_events.u64(t);
            g_events.u64(uint64_t{b} << 1 | data);
            ++g_event_count;
        };
    }
    o.adc_read = [](ksim::ps_t t, uint16_t v) {
        g_events.u64(8);
        g_events.u64(t);
        g_events.u64(v);
        ++g_event_count;
    };
    ksim::set_observer(o);
}

void panel_state(Digest &d) {
    const ksim::Panel &p = ksim::panel();
    for (int r = 0; r < ksim::Panel::H; ++r) {
        for (int c = 0; c < ksim::Panel::W; ++c) {
            d.u64(p.pixel(c, r));
        }
    }
    d.u64(p.asleep() | p.display_on() << 1 | p.inverted() << 2 | p.idle() << 3 | p.selected() << 4);
    d.u64(p.madctl() | p.colmod() << 8);
    d.u64(p.col_start() | uint64_t{p.col_end()} << 16 | uint64_t{p.row_start()} << 32 |
          uint64_t{p.row_end()} << 48);
    d.u64(p.scroll_tfa() | uint64_t{p.scroll_vsa()} << 16 | uint64_t{p.scroll_bfa()} << 32 |
          uint64_t{p.scroll_start()} << 48);
    for (int c = 0; c < 256; ++c) {
        d.u64(p.commands_seen(static_cast<uint8_t>(c)));
    }
    d.u64(p.pixels_written());
    d.u64(p.bursts());
    d.u64(p.error_count());
    d.u64(p.note_count());
    for (const auto &e : p.errors()) {
        d.u64(e.t_ps);
        d.str(e.what);
    }
    for (const auto &e : p.notes()) {
        d.u64(e.t_ps);
        d.str(e.what);
    }
}

void board_state(Digest &d) {
    panel_state(d);
    d.u64(ksim::now());
    for (const auto &c : ksim::pin_history()) {
        d.u64(c.t);
        d.u64(static_cast<uint64_t>(c.line) << 8 | static_cast<uint64_t>(c.level));
    }
    for (const auto &c : ksim::ccr2_history()) {
        d.u64(c.t);
        d.u64(c.value);
    }
    for (const auto &b : ksim::boots()) {
        d.u64(b.t);
        d.u64(static_cast<uint64_t>(b.cause));
        d.u64(b.csr);
    }
    for (int l = 0; l < static_cast<int>(ksim::Line::Count); ++l) {
        d.u64(static_cast<uint64_t>(ksim::line_level(static_cast<ksim::Line>(l))));
    }
    d.u64(ksim::ccr2());
    d.u64(ksim::pwm_running());
    d.u64(ksim::iwdg_refresh_count());
    d.u64(ksim::iwdg_last_refresh());
    d.u64(ksim::spi_bytes_sent());
    d.u64(ksim::spi_bytes_deselected());
    d.u64(ksim::spi_clock_hz());
    d.u64(ksim::hal_tick());
    d.u64(ksim::rcc_csr());
    d.u64(ksim::dbgmcu_cr());
    d.u64(ksim::dbgmcu_apb1fz());
    for (int irq = -1; irq < 96; ++irq) {
        d.u64(ksim::irq_count(irq));
    }
    const ksim::AdcStats a = ksim::adc_stats();
    for (uint64_t v : {a.started, a.started_in_isr, a.refused, a.aborted, a.dropped, a.reads, a.polls_ok,
                       a.timeouts, a.sd_conversions, a.sd_interrupts, a.sd_overruns}) {
        d.u64(v);
    }
}

struct Constant : ksim::Source {
    explicit Constant(double v) : v_(v) {}
    double volts(ksim::ps_t) const override { return v_; }
    double v_;
};

// Sweeps all four ranges in a minute.
struct Ramp : ksim::Source {
    double volts(ksim::ps_t t) const override { return 0.02 + 300.0 * ksim::to_ms(t) / 60000.0; }
};

// Each scenario returns its digest; the observer digest is folded in.
uint64_t finish() {
    Digest d;
    board_state(d);
    d.u64(g_events.h);
    d.u64(g_event_count);
    ksim::clear_observer();
    return d.h;
}

enum class Watch { None, Frames, Everything };

uint64_t scenario_plain(double seconds, Watch watch) {
    g_events = Digest{};
    g_event_count = 0;
    if (watch != Watch::None) {
        observe(watch == Watch::Everything);
    }
    ksim::set_source(std::make_shared<Constant>(0.7));
    ksim::power_on();
    ksim::run_until(static_cast<ksim::ps_t>(seconds * 1e12));
    return finish();
}

// Stops at instants that fall inside bursts and bytes; the panel and the
// counters are fingerprinted at every stop.
uint64_t scenario_stepped() {
    g_events = Digest{};
    g_event_count = 0;
    ksim::set_source(std::make_shared<Constant>(5.0));
    ksim::power_on();
    Digest d;
    ksim::ps_t t = ksim::ms(9990);
    const ksim::ps_t step = 777777777; // 0.78 ms, prime to the byte time
    while (t < ksim::ms(10400)) {
        ksim::run_until(t);
        d.u64(ksim::panel().pixels_written());
        d.u64(ksim::panel().pixel(static_cast<int>(t % 128), static_cast<int>((t / 128) % 128)));
        d.u64(ksim::spi_bytes_sent());
        d.u64(ksim::panel().selected());
        t += step;
    }
    board_state(d);
    return d.h;
}

uint64_t scenario_faults(bool observed) {
    g_events = Digest{};
    g_event_count = 0;
    if (observed) {
        observe();
    }
    ksim::set_source(std::make_shared<Ramp>());
    ksim::power_on();
    ksim::run_until(ksim::ms(10007.1234)); // inside the first frame's burst
    ksim::reset_pin();
    ksim::run_until(ksim::ms(21000));
    ksim::faults().stall = true;
    ksim::run_until(ksim::ms(23500));
    ksim::faults().stall = false;
    ksim::run_until(ksim::ms(34005.0011)); // inside a burst
    ksim::faults().spi_stuck = true;
    ksim::run_until(ksim::ms(37000));
    ksim::faults().spi_stuck = false;
    ksim::run_until(ksim::ms(48000));
    ksim::faults().adc_dead = true;
    ksim::run_until(ksim::ms(50000));
    ksim::faults().adc_dead = false;
    ksim::faults().sdadc_dead = true;
    ksim::run_until(ksim::ms(52000));
    ksim::faults().sdadc_dead = false;
    ksim::power_cycle();
    ksim::run_until(ksim::ms(63000));
    return finish();
}

} // namespace

int main(int argc, char **argv) {
    if (getenv("KORVEL_DIGEST_DUMP") != nullptr) {
        g_dump = stderr;
    }
    double plain = 60;
    if (argc > 1) {
        plain = atof(argv[1]);
    }
    printf("plain %.0f s, observed    %016llx\n", plain,
           static_cast<unsigned long long>(scenario_plain(plain, Watch::Everything)));
    printf("plain %.0f s, frames      %016llx\n", plain,
           static_cast<unsigned long long>(scenario_plain(plain, Watch::Frames)));
    printf("plain %.0f s, unobserved  %016llx\n", plain,
           static_cast<unsigned long long>(scenario_plain(plain, Watch::None)));
    printf("stepped                %016llx\n", static_cast<unsigned long long>(scenario_stepped()));
    printf("faults, observed       %016llx\n", static_cast<unsigned long long>(scenario_faults(true)));
    printf("faults, unobserved     %016llx\n", static_cast<unsigned long long>(scenario_faults(false)));
    return 0;
}
