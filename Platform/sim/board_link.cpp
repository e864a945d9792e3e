// The simulated board's pins and its link to the panel: the named lines and
// their history, the divider's faults, the SPI1 transmitter with its FIFO,
// the burst's cycle (korvel_board.h), the runs of bytes fed to the panel
// model, and TIM12's compare.
#include <algorithm>
#include <bit>

#include "board_internal.h"
#include "korvel_pins.h"

namespace ksim {

// ---- Lines -------------------------------------------------------------------
static_assert(korvel_pins::LINE_COUNT == static_cast<unsigned>(Line::Count), "the wiring names every line");

// More than one divider switch low is a board fault: its stretch opens at
// the change that makes it and closes at the change that ends it.
namespace {
void divider_changed(World &w, Line l, Level v) {
    const uint8_t bit = l == Line::D10 ? 1 : l == Line::D100 ? 2 : 4;
    const uint8_t low = v == Level::Low ? static_cast<uint8_t>(w.divider_low | bit)
                                        : static_cast<uint8_t>(w.divider_low & ~bit);
    const bool was = std::popcount(w.divider_low) > 1;
    const bool is = std::popcount(low) > 1;
    if (is && !was) {
        w.divider_faults.push_back({w.now, NEVER, low});
    } else if (is) {
        w.divider_faults.back().mask |= low;
    } else if (was) {
        w.divider_faults.back().to = w.now;
    }
    w.divider_low = low;
}
} // namespace

void record_line(Line l, Level v) {
    Level &cur = world().lines[static_cast<int>(l)];
    if (cur == v) {
        return;
    }
    if (l == Line::D10 || l == Line::D100 || l == Line::D1000) {
        adc_take_due_sample(); // the divider as the sampling window ended
        adc_code_may_change();
    }
    cur = v;
    World &w = world();
    w.pins.push_back({w.now, l, v});
    if (l == Line::D10 || l == Line::D100 || l == Line::D1000) {
        divider_changed(w, l, v);
    }
    if (world().have_obs && world().obs.pin) {
        feed_panel();
        world().obs.pin(world().now, l, v);
    }
}

namespace {
bool cs_low() { return world().lines[static_cast<int>(Line::LCD_CS)] == Level::Low; }
} // namespace
namespace {
// The run of bytes waiting in the feed goes to the panel. Every byte in it
// arrived since the link's last edge, so with the command/data level as it
// stands now. On a world already brought up to date (the cycle's end hands
// its bytes over through this).
void feed_panel_of(World &w) {
    PanelFeed &f = w.feed;
    if (f.n != 0) {
        const uint32_t n = f.n;
        const bool data = is_high(w.lines[static_cast<int>(Line::LCD_A0)]);
        f.n = 0;
        if (data && w.panel.takes_pixels()) {
            f.n_even = 0; // pixels: their times are not looked at
        } else {
            f.fill_even_times();
        }
        w.panel.bytes(f.t, f.b, n, data);
    }
}
} // namespace

void feed_panel() { feed_panel_of(world()); }

// Data bytes join a run while chip select is low, unless an observer takes
// every byte the panel receives; commands go to the panel one by one (a
// command can end a memory write, which observers see at once).
void feed_follow_link() {
    World &w = world();
    const bool takes = !w.plain && cs_low() && is_high(w.lines[static_cast<int>(Line::LCD_A0)]) &&
                       !(w.have_obs && w.obs.panel_byte);
    w.feed.take_from = takes ? w.cs_low_since : NEVER;
}

namespace {
// The cycle of a burst runs in line only for bytes that join a run (so not
// while an observer takes every byte the panel receives). An observer of
// every byte written is told of the cycle's bytes when it ends.
bool cycle_allowed() {
    const World &w = world();
    return w.feed.take_from != NEVER;
}

// ---- SPI -----------------------------------------------------------------------
ps_t spi_period() {
    // Kept from the last byte while the prescaler and the bus clock stand.
    Chip &c = chip();
    SpiTx &s = c.spi;
    if (s.period_cr1 != c.spi_cr1 || s.period_pclk2 != c.pclk2) {
        const uint32_t div = 2u << ((c.spi_cr1 & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
        s.period_ps = static_cast<ps_t>(1000000000000ull * div / c.pclk2);
        s.period_cr1 = c.spi_cr1;
        s.period_pclk2 = c.pclk2;
    }
    return s.period_ps;
}

} // namespace

// Bytes whose last bit has left by time t go to the panel with the
// command/data level latched at that bit.
void spi_deliver(ps_t t) {
    SpiTx &s = chip().spi;
    while (s.n != 0 && s.q[s.head].end <= t) {
        const SpiByte sb = s.q[s.head];
        s.head = (s.head + 1) % SpiTx::CAP;
        --s.n;
        if (sb.start == NEVER) {
            continue; // cut by chip select; already reported
        }
        if (sb.start >= world().feed.take_from) {
            if (world().feed.n == PanelFeed::CAP) {
                feed_panel();
            }
            world().feed.t[world().feed.n] = sb.end;
            world().feed.b[world().feed.n] = static_cast<uint16_t>(sb.b);
            ++world().feed.n;
            continue;
        }
        if (cs_low() && world().cs_low_since <= sb.start) {
            feed_panel();
            const bool data = is_high(world().lines[static_cast<int>(Line::LCD_A0)]);
            world().panel.byte(sb.end, static_cast<uint8_t>(sb.b), data);
            if (world().have_obs && world().obs.panel_byte) {
                world().obs.panel_byte(sb.end, static_cast<uint8_t>(sb.b), data);
            }
        } else {
            ++world().spi_deselected;
        }
    }
}

void panel_catch_up() { feed_panel(); }

// A chip-select or command/data edge at the current time.
void link_edge(Line l, Level v) {
    spi_deliver(world().now);
    feed_panel();
    for (unsigned i = 0; i < chip().spi.n; ++i) {
        SpiByte &sb = chip().spi.q[(chip().spi.head + i) % SpiTx::CAP];
        if (sb.start <= world().now && sb.end > world().now && sb.start != NEVER) {
            if (l == Line::LCD_CS) {
                if (cs_low() || v == Level::Low) {
                    world().panel.cut_byte(world().now);
                }
                sb.start = NEVER;
            } else if (cs_low()) {
                world().panel.dc_changed_in_byte(world().now);
            }
        }
    }
    const bool was_low = cs_low();
    record_line(l, v);
    if (l == Line::LCD_CS) {
        if (!was_low && cs_low()) {
            world().cs_low_since = world().now;
            world().panel.cs_fall(world().now);
        } else if (was_low && !cs_low()) {
            world().panel.cs_rise(world().now);
        }
    }
    feed_follow_link();
}

namespace {

Level pin_level(int port, int pin) {
    const hosted::GpioBook &g = chip().gpio;
    const uint8_t m = g.mode[port][pin];
    const bool odr = g.output_high(port, pin);
    switch (m) {
    case GPIO_MODE_OUTPUT_PP:
        return odr ? Level::High : Level::Low;
    case GPIO_MODE_OUTPUT_OD:
        return odr ? Level::Released : Level::Low;
    default:
        return Level::Floating;
    }
}

} // namespace

void pwm_changed() {
    if (!(chip().tim_counting && chip().tim_pwm)) {
        return;
    }
    // The output's level at this instant: high while the counter is below
    // the compare value. Traces rebuild the waveform from the compare history.
    record_line(Line::PWM, chip().tim_ccr2 > 0 ? Level::High : Level::Low);
}

void set_line(Line l, Level v) {
    if (l == Line::LCD_CS || l == Line::LCD_A0) {
        link_edge(l, v);
    } else {
        record_line(l, v);
    }
}

// ---- Register hooks used by the firmware -------------------------------------
void spi1_cr1_write(uint32_t v) {
    chip().spi.sr_last_valid = false;
    chip().spi_cr1 = v;
}
uint32_t spi1_cr1_read() { return chip().spi_cr1; }

namespace {

// A second identical status read in a row is a poll loop: nothing changes
// until the link's next event (or, without one, the next interrupt), so time
// moves there at once. False when there is nothing to wait for.
bool sr_poll_wait(ps_t change, ps_t t) {
    const ps_t w = change != NEVER ? change : next_wake();
    if (w != NEVER && w > t) {
        advance_serving(w);
        chip().spi.sr_last_valid = false;
        return true;
    }
    if (w == NEVER) {
        advance_to(std::max(world().stop_at, world().now + PS_PER_MS));
        chip().spi.sr_last_valid = false;
        return true;
    }
    return false;
}

// The byte at the head of the FIFO goes to the panel's run when it ends.
bool joins_run(const SpiByte &sb) { return sb.start != NEVER && sb.start >= world().feed.take_from; }

// The bytes a cycle may take with their polls in line, from the byte ending
// at e0 that takes place k of the panel's run on: those that end before
// horizon (the board's next event) and fit the run.
uint32_t bytes_before(ps_t horizon, ps_t e0, ps_t bt, uint32_t k) {
    // (The stretch is short of 2^32 ps while the meter runs: a 32-bit
    // division then.)
    const ps_t span = horizon > e0 ? horizon - 1 - e0 : 0;
    const ps_t ends = horizon <= e0 ? 0
                      : (span >> 32) == 0 && (bt >> 32) == 0
                          ? static_cast<uint32_t>(span) / static_cast<uint32_t>(bt) + 1
                          : span / bt + 1;
    const uint32_t room = PanelFeed::CAP - k;
    return ends < room ? static_cast<uint32_t>(ends) : room;
}

// The cycle of a burst from phase c on (korvel_board.h), for a link that
// stands as the in-line paths take it: the transmitter enabled and not
// stuck, the SCK period current. In CYCLE_SENT and CYCLE_POLLED the byte
// shifting becomes the cycle's first. Its byte limit: the bytes that end
// before the board's next event (nothing else can need the board until
// then) and fit the panel's run.
void enter_cycle(uint32_t c) {
    Chip &ch = chip();
    World &w = world();
    SpiTx &s = ch.spi;
    if (!(ch.spi_cr1 & SPI_CR1_SPE) || w.faults.spi_stuck || spi_period() == 0) {
        return;
    }
    const ps_t horizon = quiet_here(ch, w);
    CycleEntry &e = w.entry;
    PanelFeed &f = w.feed;
    e.bt = 8 * s.period_ps;
    e.now = w.now;
    e.f0 = f.n;
    if (c == CYCLE_EMPTY) {
        // Every byte has left by now: the next one starts at once.
        s.free = std::max(s.free, w.now);
        e.e0 = s.free + e.bt;
        e.carried = 0;
        cycle.at = f.b + f.n;
    } else {
        const SpiByte &sb = s.q[s.head];
        e.e0 = sb.end;
        e.carried = 1;
        f.b[f.n] = static_cast<uint16_t>(sb.b);
        cycle.at = f.b + f.n + 1;
        s.n = 0;
    }
    const uint32_t left = bytes_before(horizon, e.e0, e.bt, f.n);
    // The byte ending at the n-th poll of the cycle (from 1) was written to
    // place f.n + n - 1 (a byte carried in sits at f.n), so the poll is the
    // cycle's while n <= left: while the byte's successor's place, at, is
    // short of f.n + 1 + left.
    cycle.limit = f.b + f.n + 1 + left;
    // The byte shifting is the last whose poll the cycle may take when its
    // successor's place is the limit.
    const uint32_t last = c == CYCLE_SENT ? CYCLE_SENT_LAST : CYCLE_POLLED_LAST;
    cycle.phase = c != CYCLE_EMPTY && left == 0 ? last : c; // the last word: any access to the state from here on ends it
}

} // namespace

// What the cycle did, as the model keeps it: the bytes that ended went to the
// panel's run with their times, virtual time stands at the last end, the byte
// still shifting (in CYCLE_SENT and CYCLE_POLLED) goes back to the queue, and
// the last status read is what the phase says.
//
// A cycle held for SDADC1's handler ends as its poll at the limit has left
// it: the last byte shifting and the status read said so, with time where
// the wake-up has moved it.
void cycle_end_slow() {
    if (cycle.phase >= CYCLE_ADC_POLLED) {
        cycle.phase = CYCLE_NONE; // the wake-up's mark: the state is up to date
        return;
    }
    // The last byte's phases are its byte's.
    const bool held = cycle.phase == CYCLE_HELD;
    const uint32_t phase = cycle.phase == CYCLE_SENT_LAST                    ? CYCLE_SENT
                           : cycle.phase == CYCLE_POLLED_LAST || held ? CYCLE_POLLED
                                                                             : cycle.phase;
    cycle.phase = CYCLE_NONE;
    World &w = g_world;
    SpiTx &s = g_chip.spi;
    PanelFeed &f = w.feed;
    const CycleEntry &e = w.entry;
    const uint32_t k = static_cast<uint32_t>(cycle.at - f.b); // the place after the last byte written
    const uint32_t written = k - e.f0;
    const uint32_t flying = phase == CYCLE_EMPTY ? 0 : 1;
    const uint32_t done = written - flying;
    if (done != 0) {
        if (f.n_even == PanelFeed::EVEN_CAP) {
            f.fill_even_times();
        }
        f.even[f.n_even++] = {e.f0, done, e.e0, e.bt};
    }
    f.n = e.f0 + done;
    if (done != 0) {
        s.free = e.e0 + (done - 1) * e.bt;
        if (!held) {
            w.now = s.free;
        }
    }
    w.spi_sent += written - e.carried;
    if (written > e.carried) {
        w.spi_last = static_cast<uint8_t>(f.b[k - 1]);
    }
    if (flying != 0) {
        const ps_t end = e.e0 + done * e.bt;
        s.q[s.head] = {end - e.bt, end, f.b[k - 1]};
        s.n = 1;
        s.free = end;
    }
    s.sr_last_valid = phase != CYCLE_SENT;
    s.sr_last = SR_FOR_QUEUED[phase == CYCLE_EMPTY ? 0 : 1];
    if (w.spi_byte_observed && written > e.carried) {
        // The bytes written in the cycle, in order, each started as the one
        // before it ended, each told at the time it was written (its start,
        // as on the plain paths); the observer finds the panel with them in
        // it.
        uint8_t bytes[PanelFeed::CAP + 1];
        for (uint32_t j = e.carried; j < written; ++j) {
            bytes[j] = static_cast<uint8_t>(f.b[e.f0 + j]);
        }
        feed_panel_of(w);
        const ps_t end_now = w.now;
        const ps_t period = e.bt / 8;
        for (uint32_t j = e.carried; j < written; ++j) {
            const ps_t start = e.e0 + j * e.bt - e.bt;
            w.now = start > e.now ? start : e.now;
            w.obs.spi_byte(start, period, bytes[j]);
        }
        w.now = end_now;
    }
}

namespace {
// The cycle's poll at its byte limit (korvel_board.h): the byte shifting ends
// at or after the board's next event, or the panel's run is full. As the
// model's loop below takes it, in one pass: the cycle ends (the byte is
// still shifting and the last status read said so, so this read is a poll),
// time moves to the byte's end serving what falls due on the way, the byte
// joins the panel's run, the read finds the transmitter empty and the cycle
// starts again. False, with the model brought up to date, when the link or
// the world does not stand so; the loop then takes the read from there.
bool after_limit_poll(const SpiByte &sb, uint32_t &v);
int wake_in_cycle(uint32_t &v);

bool poll_at_limit(uint32_t &v) {
    if (const int r = wake_in_cycle(v); r >= 0) {
        return r != 0;
    }
    cycle_end();
    const SpiTx &s = g_chip.spi;
    const World &w = g_world;
    if (w.faults.spi_stuck || s.n != 1 || !s.sr_last_valid || s.sr_last != SR_FOR_QUEUED[1]) {
        return false;
    }
    const SpiByte sb = s.q[s.head];
    if (sb.end <= w.now || sb.start == NEVER || sb.start < w.feed.take_from) {
        return false;
    }
    advance_serving(sb.end);
    return after_limit_poll(sb, v);
}

// The poll at the limit when the limit is the end of one of SDADC1's
// conversions, the earliest event and alone, that falls within the byte
// shifting: served with the cycle held, as advance_serving would serve it
// after the cycle's end (sdadc_wake_in_line: time moves to the conversion's
// end, the conversion is counted, the next one set, the handler run), and
// when the handler leaves the cycle held and nothing falls due before the
// byte's end, the cycle goes on: the byte ends in its place in the cycle's
// evenly spaced run, the read finds the transmitter empty and the next byte
// written follows it, with the byte limit counted afresh as enter_cycle
// counts it. The records, times and the panel's run are what the cycle's
// end, the wake-up and a new cycle give (the byte joins the run with the
// same time, in one run of even times rather than two). Observers are
// called from the model's own forms only, which end the held cycle first, so
// they find the board as on the cycle's end. Not while an observer takes
// every byte written (it is told of the cycle's bytes when the cycle ends).
// -1, with nothing done, in any other case; 0 or 1 as poll_at_limit when the
// handler ended the cycle (the path from there is the model's).
int wake_in_cycle(uint32_t &v) {
    Chip &c = g_chip;
    World &w = g_world;
    const CycleEntry &e = w.entry;
    PanelFeed &f = w.feed;
    const uint32_t k = static_cast<uint32_t>(cycle.at - f.b); // the place after the byte shifting
    const uint32_t done = k - e.f0 - 1;                          // the bytes that have ended before it
    const ps_t sb_end = e.e0 + done * e.bt;
    const ps_t last_end = done != 0 ? sb_end - e.bt : w.now; // time as the cycle's end would leave it
    const ps_t at = c.next[SLOT_SDADC];
    const AdcChip &a = c.adc;
    if (w.spi_byte_observed || c.in_isr || at >= c.before_sdadc || at <= last_end || at > sb_end ||
        !a.sd_wakes || w.faults.sdadc_dead || w.faults.spi_stuck || k >= PanelFeed::CAP ||
        w.feed.take_from == NEVER || sb_end - e.bt < w.feed.take_from) {
        return -1;
    }
    cycle.phase = CYCLE_HELD;
    sdadc_end_in_line(c, w, at);
    // The handler as run_irq runs it.
    c.in_isr = true;
    c.isr_entered = at;
    c.isr_irqn = SDADC1_IRQn;
    ++w.irqs[SDADC1_IRQn + 1];
    ++w.irq_total;
    SDADC1_IRQHandler();
    g_chip.in_isr = false;
    if (cycle.phase != CYCLE_HELD || sb_end >= g_chip.quiet) {
        // The rest as sdadc_wake_in_line and poll_at_limit take it.
        const SpiByte sb{sb_end - e.bt, sb_end, f.b[k - 1]};
        cycle_end();
        if (g_world.now >= quiet_here()) {
            advance_to_slow(g_world.now);
        }
        advance_serving(sb.end, true);
        return after_limit_poll(sb, v) ? 1 : 0;
    }
    // The byte leaves the transmitter's ring as after_limit_poll takes it
    // out; time moves to its end when the cycle ends.
    SpiTx &tx = g_chip.spi;
    tx.q[tx.head] = {sb_end - e.bt, sb_end, f.b[k - 1]};
    tx.head = (tx.head + 1) % SpiTx::CAP;
    cycle.limit = f.b + k + 1 + bytes_before(g_chip.quiet, sb_end + e.bt, e.bt, k);
    cycle.phase = CYCLE_EMPTY;
    v = SR_FOR_QUEUED[0];
    return 1;
}

bool after_limit_poll(const SpiByte &sb, uint32_t &v) {
    Chip &c = chip(); // handlers may have run
    World &w2 = g_world;
    SpiTx &s2 = c.spi;
    s2.sr_last_valid = false;
    if (w2.now != sb.end || w2.faults.spi_stuck || s2.n != 1 || s2.q[s2.head].start != sb.start ||
        s2.q[s2.head].end != sb.end || w2.feed.take_from == NEVER || sb.start < w2.feed.take_from) {
        return false;
    }
    s2.head = (s2.head + 1) % SpiTx::CAP;
    s2.n = 0;
    if (w2.feed.n == PanelFeed::CAP) {
        feed_panel_of(w2);
    }
    PanelFeed &f = w2.feed;
    f.t[f.n] = sb.end;
    f.b[f.n] = static_cast<uint16_t>(sb.b);
    ++f.n;
    v = SR_FOR_QUEUED[0];
    s2.sr_last_valid = true;
    s2.sr_last = v;
    enter_cycle(CYCLE_EMPTY);
    return true;
}
} // namespace

uint32_t spi1_sr_read_model() {
    if (cycle.phase == CYCLE_POLLED_LAST) {
        // The in-line read leaves the cycle's poll here only at its limit.
        if (uint32_t v; poll_at_limit(v)) {
            return v;
        }
    }
    SpiTx &s = chip().spi;
    for (;;) {
        const ps_t t = world().now;
        const bool stuck = world().faults.spi_stuck;
        uint32_t v;
        ps_t change = NEVER;
        if (stuck) {
            v = SPI_SR_BSY | SPI_SR_FTLVL;
        } else {
            spi_deliver(t);
            // Every byte left ends after t: the oldest is shifting (or was
            // cut), the others wait in the FIFO and the first of them starts
            // as the oldest ends. So the link next changes when the oldest
            // ends.
            v = SR_FOR_QUEUED[s.n];
            if (s.n != 0) {
                change = s.q[s.head].end;
            }
        }
        if (s.sr_last_valid && s.sr_last == v && sr_poll_wait(change, t)) {
            continue;
        }
        s.sr_last_valid = true;
        s.sr_last = v;
        if (!stuck && cycle_allowed()) {
            if (s.n == 0) {
                enter_cycle(CYCLE_EMPTY);
            } else if (s.n == 1 && joins_run(s.q[s.head])) {
                enter_cycle(CYCLE_POLLED);
            }
        }
        return v;
    }
}

void spi1_dr_write8_model(uint8_t b) {
    SpiTx &s = chip().spi;
    s.sr_last_valid = false;
    if (world().faults.spi_stuck) {
        return;
    }
    if (!(chip().spi_cr1 & SPI_CR1_SPE)) {
        return; // disabled: nothing moves on the wire
    }
    spi_deliver(world().now);
    // Bytes that have not started shifting; a byte cut by chip select holds
    // its FIFO place until its time is up.
    const unsigned n = s.n;
    const unsigned level = n == 0 ? 0 : n - 1 + (s.q[s.head].start == NEVER ? 1 : 0);
    if (level >= 4) {
        return; // transmit FIFO full: the byte is lost
    }
    const ps_t period = spi_period();
    const ps_t start = std::max(world().now, s.free);
    const ps_t end = start + 8 * period;
    s.free = end;
    s.q[(s.head + n) % SpiTx::CAP] = {start, end, b};
    s.n = n + 1;
    ++world().spi_sent;
    world().spi_last = b;
    if (world().have_obs && world().obs.spi_byte) {
        feed_panel();
        world().obs.spi_byte(start, period, b);
    }
    if (n == 0 && end > world().now && joins_run(s.q[s.head]) && cycle_allowed()) {
        enter_cycle(CYCLE_SENT);
    }
}

void spi1_dr_write16(uint16_t v) {
    // With 8-bit frames a half-word store queues two frames, low byte first.
    spi1_dr_write8(static_cast<uint8_t>(v));
    spi1_dr_write8(static_cast<uint8_t>(v >> 8));
}

void tim12_ccr2_write(uint32_t v) {
    chip().tim_ccr2 = v & 0xFFFFu;
    world().ccr2s.push_back({world().now, chip().tim_ccr2});
    if (world().have_obs && world().obs.ccr2) {
        feed_panel();
        world().obs.ccr2(world().now, chip().tim_ccr2);
    }
    pwm_changed();
}
uint32_t tim12_ccr2_read() { return chip().tim_ccr2; }

// GPIO writes and configuration come here from the HAL.
void gpio_changed(int port) {
    chip().spi.sr_last_valid = false;
    for (int i = 0; i < static_cast<int>(Line::Count); ++i) {
        const korvel_pins::Wire &lp = korvel_pins::LINES[i];
        if (lp.port != port || i == static_cast<int>(Line::PWM)) {
            continue;
        }
        const Level v = pin_level(lp.port, lp.pin);
        if (v != world().lines[i]) {
            set_line(static_cast<Line>(i), v);
        }
    }
}

} // namespace ksim
