// Inside the simulated board: state shared by its parts (core, HAL, SPI,
// converters). Not for the firmware, tests or the simulator program, which
// reach it only through the platform library: the calls of the meter's
// wake-up are given in line at the end of this file (korvel_board_hal.h
// brings them to every user of the platform library's header).
#pragma once

#include <stdint.h>

#include <vector>

#include "../hosted/hosted_hal.h"
#include "ksim.h"
#include "stm32f3xx_hal.h"
#include "stm32f3xx_it.h"

namespace ksim {

// The event sources of the board, in the order they are served when due at
// the same moment (SysTick has a lower exception number than SDADC1).
// The watchdog's expiry is kept with them.
enum Slot : int { SLOT_TICK, SLOT_SDADC, SLOT_IWDG, SLOT_COUNT };

// One byte on the SPI1 wire: the instants its first bit starts and its last
// bit ends (start is NEVER once chip select has cut it), and its value.
struct SpiByte {
    ps_t start, end;
    uint32_t b;
};

// SPI1's transmit path: the bytes written and not yet fully shifted out,
// oldest first, in a ring. The oldest is the one shifting; the others wait
// in the transmit FIFO, each starting when the one before it ends. One
// shifting and four waiting at most (a fifth write is lost), so the ring
// never wraps onto itself.
struct SpiTx {
    static constexpr unsigned CAP = SPI_RING;
    SpiByte q[CAP] = {};
    uint32_t head = 0, n = 0;
    ps_t free = 0; // when the shifter finishes its last queued byte
    // The last status read, for spotting a poll loop.
    bool sr_last_valid = false;
    uint32_t sr_last = 0;
    // SCK period (ps) for the CR1 and PCLK2 it was computed from.
    uint32_t period_cr1 = 0, period_pclk2 = 0;
    ps_t period_ps = 0;
};

// Data bytes that have reached the panel and wait for the panel model to
// decode them. Unless an observer takes every byte the panel receives,
// finished data bytes are handed over in runs (at the link's next edge,
// before anyone looks at the panel or an observer is called, or when the run
// is full) rather than one at a time; the panel sees the same bytes with the
// same times and levels, in the same order.
struct PanelFeed {
    static constexpr unsigned CAP = 4096;
    // Bytes that started at or after this instant join the run: the time chip
    // select last fell, while it is low with the command/data line high; NEVER
    // otherwise, and while an observer takes each byte.
    ps_t take_from = NEVER;
    uint32_t n = 0;
    ps_t t[CAP];       // when each byte's last bit arrived
    uint16_t b[CAP + 1]; // one more: the burst's cycle writes a byte here before it ends
    // The bytes the burst's cycle added come evenly spaced: their times stay
    // runs (t0 + k * bt for places from .. from + n - 1) until the panel
    // may look at them.
    struct Even {
        uint32_t from, n;
        ps_t t0, bt;
    };
    static constexpr unsigned EVEN_CAP = 64;
    Even even[EVEN_CAP];
    uint32_t n_even = 0;
    void fill_even_times() {
        for (uint32_t r = 0; r < n_even; ++r) {
            const Even &e = even[r];
            ps_t at = e.t0;
            for (uint32_t j = 0; j < e.n; ++j, at += e.bt) {
                t[e.from + j] = at;
            }
        }
        n_even = 0;
    }
};

// The burst's cycle (korvel_board.h) as the model entered it: the byte times
// and where its bytes begin in the panel's run.
struct CycleEntry {
    ps_t e0 = 0;        // end of the cycle's first byte
    ps_t bt = 0;        // a byte's time on the wire
    ps_t now = 0;       // virtual time on entry
    uint32_t f0 = 0;    // place of the first byte in the run
    uint32_t carried = 0; // 1: the first byte was written before the cycle began
};

// The converters (Platform/sim/sim_adc.cpp).
struct AdcChip {
    // ADC1, channel 0
    uint32_t smp_half_cycles = 3;    // sampling time of channel 0, in half ADC clock cycles
    // For the clocks and sampling time configured (adc_times_changed): the
    // sampling window, the whole conversion, HAL_ADC_Start's time under its
    // lock (ps).
    ps_t t_sample = 0, t_total = 0, t_start = 0;
    bool converting = false;         // a conversion is under way
    bool sampled = false;            // its input has been taken (end of the sampling window)
    bool hung = false;               // started while ADC1 was faulted dead: never ends
    bool eoc = false;                // a finished result waits in the data register
    uint64_t index = 0;              // number of this conversion since power-on
    ps_t sample_at = NEVER, end = NEVER;
    uint16_t code = 0;               // the sampled result
    uint16_t dr = 0;                 // the data register
    // The data register's conversion while its sample is still to be taken
    // (it is due: the conversion has ended): its window's end and number.
    bool dr_pending = false;
    ps_t dr_sample_at = NEVER;
    uint64_t dr_index = 0;
    // SDADC1, regular continuous conversions
    bool sd_running = false;
    bool sd_continuous = false;
    bool sd_eocie = false;           // end-of-conversion interrupt enabled in the peripheral
    bool sd_eoc = false;             // REOCF: a result waits to be read
    // Each end of conversion raises the interrupt: running continuously with
    // the interrupt enabled in the peripheral and in the NVIC (kept by
    // sd_wakes_changed whenever one of them changes).
    bool sd_wakes = false;
    ps_t sd_period = 0;              // one conversion
};

// State of the chip: lost at every reset.
struct Chip {
    // Clocks (Hz)
    uint32_t sysclk = 8000000, hclk = 8000000, pclk1 = 8000000, pclk2 = 8000000;
    uint32_t adcclk = 4000000, sdadcclk = 4000000;
    // Core
    bool systick_on = false;
    uint32_t tick = 0; // HAL millisecond count
    bool in_isr = false;
    ps_t isr_entered = 0; // when the handler running (or the last one) was entered
    int isr_irqn = 0;     // and its exception
    uint64_t nvic_enabled[3] = {0, 0, 0};
    uint8_t nvic_prio[96] = {};
    uint32_t prigroup = 0;
    uint32_t dbg_cr = 0, dbg_apb1fz = 0;
    uint32_t cpacr = 0, vtor = 0;
    uint32_t ahbenr = 0x14, apb1enr = 0, apb2enr = 0;
    // Event times per slot (NEVER = none), gated or not; set only through
    // set_event, which keeps the two instants below in step with them (and
    // set_in_fw with the world's run limit).
    ps_t next[SLOT_COUNT] = {NEVER, NEVER, NEVER};
    // The earliest of the tick, the watchdog's expiry and the run limit: the
    // end of an SDADC1 conversion before it is the next thing due, alone.
    ps_t before_sdadc = 0;
    // The earliest of all of them (quiet_here); 0 (nothing is quiet) until
    // the chip's reset has set its first event.
    ps_t quiet = 0;
    ps_t iwdg_period = 0; // as configured
    // The watchdog's counter was last reloaded (set-up or refresh) at this
    // instant: it expires one period later. A refresh only stores the time;
    // next[SLOT_IWDG] keeps an expiry at or before the real one, brought
    // forward to it when time reaches it (board_events.cpp).
    ps_t iwdg_fed = 0;
    // GPIO: per port, the output register, mode and type per pin
    hosted::GpioBook gpio;
    // SPI1
    uint32_t spi_cr1 = 0, spi_cr2 = 0x0700;
    SpiTx spi; // transmit FIFO and shifter
    // TIM12
    uint32_t tim_psc = 0, tim_arr = 0xFFFF, tim_ccr2 = 0;
    bool tim_counting = false, tim_pwm = false, tim_uie = false;
    // IWDG
    bool iwdg_on = false;
    uint32_t iwdg_pr = 0, iwdg_rlr = 0xFFF;
    // ADC1, SDADC1
    AdcChip adc;
};

// State that survives a reset of the chip: the board and what is wired to it.
struct World {
    ps_t now = 0;
    ps_t stop_at = 0;
    // The run limit while the firmware runs, NEVER outside it; 0 on the plain
    // paths (nothing is ever quiet, see quiet_here).
    ps_t stop_fw = NEVER;
    ps_t cs_low_since = 0; // the last fall of chip select
    uint64_t iwdg_refreshes = 0;
    ps_t iwdg_last = 0;
    uint64_t spi_sent = 0, spi_deselected = 0;
    uint64_t irq_total = 0;
    Recent<PinChange> pins{HISTORY_KEEP};
    Recent<Ccr2Write> ccr2s{HISTORY_KEEP};
    Recent<Boot> boots{EVENTS_KEEP};
    // The divider switches pulled low now (bit 0 D10, bit 1 D100, bit 2
    // D1000) and the stretches with more than one of them low.
    uint8_t divider_low = 0;
    Recent<DividerFault> divider_faults{EVENTS_KEEP};
    CycleEntry entry;
    // Converter records (Platform/sim/sim_adc.cpp)
    AdcStats adc;
    Observer obs;
    uint64_t irqs[97] = {};
    Panel panel;
    PanelFeed feed;
    uint32_t csr = 0; // reset flags survive a reset until the firmware clears them
    ResetCause pending_cause = ResetCause::PowerOn;
    bool in_fw = false;             // running on the firmware's stack
    bool plain = false;             // set_plain_paths: survives power cycles
    bool spi_byte_observed = false; // an observer takes every byte written
    bool have_obs = false;          // false only with every call of obs empty
    uint8_t spi_last = 0;           // the last byte written (spi_last_byte)
    bool reset_pending = false;
    bool powered = false;
    Faults faults;
    Level lines[static_cast<int>(Line::Count)] = {};
};

// The board's state. The model reaches it only through chip() and world():
// they end the burst's cycle (korvel_board.h) first, so that the state they
// give is up to date and whatever the caller changes cannot leave the cycle
// running on an older one.
extern Chip g_chip;
extern World g_world;
void cycle_end_slow();
inline void cycle_end() {
    if (cycle.phase != CYCLE_NONE) {
        cycle_end_slow();
        cycle.phase = CYCLE_NONE;
    }
}
inline Chip &chip() {
    cycle_end();
    return g_chip;
}
inline World &world() {
    cycle_end();
    return g_world;
}
// The same for the in-line forms of SDADC1's handler's calls, which leave a
// cycle held for that handler (korvel_board.h) standing: they act only on the
// converters' state and time, which the held cycle keeps current.
inline Chip &chip_held() {
    static_assert(CYCLE_NONE == 0 && CYCLE_HELD == 1, "one compare for both phases");
    if (cycle.phase > CYCLE_HELD) {
        cycle_end_slow();
        cycle.phase = CYCLE_NONE;
    }
    return g_chip;
}

inline void quiet_changed(Chip &c, const World &w) {
    const ps_t a = c.next[SLOT_TICK] < c.next[SLOT_IWDG] ? c.next[SLOT_TICK] : c.next[SLOT_IWDG];
    c.before_sdadc = a < w.stop_fw ? a : w.stop_fw;
    c.quiet = c.before_sdadc < c.next[SLOT_SDADC] ? c.before_sdadc : c.next[SLOT_SDADC];
}
inline void set_event(Chip &c, Slot s, ps_t t) {
    c.next[s] = t;
    quiet_changed(c, g_world);
}
// The same for SDADC1's next end of conversion, the others standing.
inline void set_sdadc_event(Chip &c, ps_t t) {
    c.next[SLOT_SDADC] = t;
    c.quiet = c.before_sdadc < t ? c.before_sdadc : t;
}

// Nothing but the link can need the board before this instant. The forms
// with the state are for code that holds it already.
inline ps_t quiet_here(const Chip &c, const World &w) {
    (void)w; // its run limit is in c.quiet
    return c.quiet;
}
inline ps_t quiet_here() {
    const Chip &c = chip();
    return quiet_here(c, g_world);
}

// Advances virtual time to t, serving every event on the way (interrupts,
// the watchdog, the run limit). Returns at t. In line when nothing is due
// up to and at t.
void advance_to_slow(ps_t t);
inline void advance_to(ps_t t) {
    const Chip &c = chip();
    World &w = g_world; // the cycle has ended with chip()
    if (t > w.now && t < quiet_here(c, w)) {
        w.now = t;
        return;
    }
    advance_to_slow(t);
}

// The same, serving the wake-up the meter spends its time in (the end of an
// SDADC1 conversion, alone and first) in line on the way (board_events.cpp).
// From within a step that has served a wake-up already, served is true.
void advance_serving(ps_t t, bool served = false);

inline bool irq_enabled(const Chip &c, int irqn) { return (c.nvic_enabled[irqn / 32] >> (irqn % 32)) & 1u; }
inline bool irq_enabled(int irqn) { return irq_enabled(chip(), irqn); }
inline void sd_wakes_changed(Chip &c) {
    AdcChip &a = c.adc;
    a.sd_wakes = a.sd_running && a.sd_continuous && a.sd_eocie && irq_enabled(c, SDADC1_IRQn);
}

// Takes ADC1's sample of the conversion under way (Platform/sim/sim_adc.cpp).
void adc_take_sample();
// ADC1's sample of a sampling window that ended before t: the board takes it
// before the host gets control, so that the host finds it as taken on time.
inline void adc_sample_before(ps_t t) {
    const AdcChip &a = chip().adc;
    if (a.converting && !a.sampled && a.sample_at < t) {
        adc_take_sample();
    }
}

// The earliest event that raises an interrupt or resets the chip.
inline ps_t next_wake(const Chip &c) {
    // Gated sources count as NEVER; written without branches.
    const bool sdadc_on = ((c.nvic_enabled[SDADC1_IRQn / 32] >> (SDADC1_IRQn % 32)) & 1u) != 0;
    const ps_t tick = c.systick_on ? c.next[SLOT_TICK] : NEVER;
    const ps_t sdadc = sdadc_on ? c.next[SLOT_SDADC] : NEVER;
    const ps_t iwdg = c.iwdg_on ? c.next[SLOT_IWDG] : NEVER;
    const ps_t a = tick < sdadc ? tick : sdadc;
    return a < iwdg ? a : iwdg;
}
inline ps_t next_wake() { return next_wake(chip()); }
// Asks the board to reset the chip (leaves the firmware's context at once).
[[noreturn]] void request_reset(ResetCause c);
// Drives a named line and records the change.
void set_line(Line l, Level v);
// Hands every SPI byte that has finished shifting by time t to the panel.
void spi_deliver(ps_t t);
// Data bytes may reach the panel model in runs (PanelFeed, korvel_board.h):
// code that calls an observer while chip select may be low calls this first,
// so that the observer finds the panel as the bytes so far left it.
void panel_catch_up();
// Runs an interrupt handler and records it (the caller has checked that its
// line is enabled).
inline void run_irq(int irqn, void (*handler)()) {
    Chip &c = chip();
    World &w = g_world; // the cycle has ended with chip()
    c.in_isr = true;
    c.isr_entered = w.now;
    c.isr_irqn = irqn;
    ++w.irqs[irqn + 1];
    ++w.irq_total;
    handler();
    chip().in_isr = false;
}

// Between the board's parts (board.cpp, board_link.cpp, board_events.cpp,
// board_backdoor.cpp):
// the firmware's context: entered (true) or left for the host; leaving it
// hands the panel what it has been fed first.
void set_in_fw(bool in);
void switch_to_host();
// A line's level as it changes, recorded (chip select and command/data
// through link_edge, which also acts on the byte shifting).
void record_line(Line l, Level v);
void link_edge(Line l, Level v);
// The run of bytes waiting for the panel model goes to it; and whether data
// bytes join runs from now on, as the link and the observers stand.
void feed_panel();
void feed_follow_link();

// A port's output register or pin modes changed; the timer or its compare
// changed (the PWM output's level follows).
void gpio_changed(int port);
void pwm_changed();

// Parts of the chip model kept in their own files.
void adc_reset_chip();
// The core clock, ADC1's clock or its sampling time changed.
void adc_times_changed(Chip &c);
// Converter events due now; true when it ran SDADC1's handler. It acts only
// on the event whose time it keeps in chip.next[SLOT_SDADC]: while that lies
// in the future it must change nothing, since advance_to then skips the
// board's service of its events.
bool adc_service();
// Takes the samples due (of a window that has ended, as the board serves its
// events) before anything they depend on changes: a divider switch, the
// forced codes, the noise, the source.
void adc_take_due_sample();
// The input source's value at time t (volts at the terminals; 0 without a
// source). Platform/sim/input.cpp. The value last asked for holds over a
// stretch the source names (Source::held_until): inside it the source is
// not asked again.
struct HeldInput {
    ps_t from = NEVER, until = 0; // [from, until): empty when from >= until
    double v = 0.0;
};
extern HeldInput g_held;
double source_volts_slow(ps_t t);
inline double source_volts(ps_t t) {
    if (t >= g_held.from && t < g_held.until) {
        return g_held.v;
    }
    return source_volts_slow(t);
}
// ADC1's code over a stretch of held input (Platform/sim/sim_adc.cpp): while
// no forced codes or noise are set and the divider's switches stand, every
// sample whose window ends inside [from, until) gives this code. Emptied
// whenever any of them may change.
struct HeldCode {
    ps_t from = NEVER, until = 0;
    uint16_t code = 0;
};
extern HeldCode g_held_code;
inline void adc_code_may_change() { g_held_code = HeldCode{}; }
// The host has control, or a new source is connected: the stretch is asked
// for afresh.
inline void source_may_change() {
    g_held = HeldInput{};
    adc_code_may_change();
}

// SDADC1's conversion ending at t on the wake-up's in-line paths, with its
// interrupt about to be taken: time moved to t, the conversion counted (an
// overrun while the one before is unread), REOCF set and the next end due.
inline void sdadc_end_in_line(Chip &c, World &w, ps_t t) {
    AdcChip &a = c.adc;
    w.now = t;
    ++w.adc.sd_conversions;
    w.adc.sd_overruns += a.sd_eoc ? 1 : 0;
    a.sd_eoc = true;
    set_sdadc_event(c, t + a.sd_period);
    ++w.adc.sd_interrupts;
}

// The wake-up the meter spends its time in: the next of the board's events is
// the end of one of SDADC1's continuous conversions, with its interrupt on,
// before anything else is due and before the run limit. Served here in line
// as advance_to and the converter's service would serve it: time moves to the
// conversion's end, the conversion is counted, the next one is set and the
// handler runs. False (nothing done) in any other case.
inline bool sdadc_wake_in_line(Chip &c, World &w) {
    const ps_t e = c.next[SLOT_SDADC];
    const AdcChip &a = c.adc;
    // Before the tick, the watchdog's expiry and the run limit: the earliest
    // event, alone.
    if (e >= c.before_sdadc || e <= w.now || !a.sd_wakes || w.faults.sdadc_dead) {
        return false;
    }
    sdadc_end_in_line(c, w, e);
    run_irq(SDADC1_IRQn, SDADC1_IRQHandler);
    // Whatever the handler made due at this instant is served as the board's
    // service would after a handler.
    if (g_world.now >= quiet_here()) {
        advance_to_slow(g_world.now);
    }
    return true;
}

// The core's sleep (board_events.cpp) in every other case.
void wfi_model();
// Sleeps until an interrupt is taken; the meter's wake-up first, in line:
// its handler taken, the sleep ends (unless the core stalls).
inline void wfi() {
    if (sdadc_wake_in_line(chip(), g_world) && !g_world.faults.stall) {
        return;
    }
    wfi_model();
}
} // namespace ksim

// ---- The platform library's calls of the wake-up, in line --------------------
// The meter wakes some 14,800 times a virtual second (SDADC1's end of
// conversion): its handler acknowledges the conversion and starts ADC1, the
// loop polls, reads and restarts ADC1 and refreshes the watchdog. These calls
// are given here, in line in the firmware's code, for the state they find
// on the wake-up; in any other state they leave it to the model's own forms
// (Platform/sim/sim_adc.cpp, hal_sim.cpp), which check everything afresh and
// do the same as before when given the same state.
namespace ksim {
HAL_StatusTypeDef adc_start_model(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef adc_poll_model(ADC_HandleTypeDef *hadc, uint32_t Timeout);
uint32_t adc_get_value_model(ADC_HandleTypeDef *hadc);
void iwdg_refresh_observed();
} // namespace ksim

namespace ksim {
// A start of ADC1 (the handle ready and free) made at once, as the model's
// start would make it, when it can be: from a handler or with nothing due
// during the time under the lock, the conversion before (if any) ended with
// its sample not taken, and ADC1 not faulted dead. False, with nothing
// changed, when it cannot. On a chip and world brought up to date.
inline bool adc_start_quick(Chip &c, World &w, ADC_HandleTypeDef *hadc) {
    AdcChip &a = c.adc;
    const bool isr = c.in_isr;
    const ps_t t = w.now + (isr ? 0 : a.t_start);
    if (!(isr || (t > w.now && t < quiet_here(c, w))) || (a.converting && (t < a.end || a.sampled)) ||
        w.faults.adc_dead) {
        return false;
    }
    w.now = t;
    if (a.converting) {
        // Ended, its result unread: the data register holds it and the
        // start drops it.
        a.dr_pending = true;
        a.dr_sample_at = a.sample_at;
        a.dr_index = a.index;
        ++w.adc.dropped;
    } else if (a.eoc) {
        ++w.adc.dropped;
    }
    a.converting = true;
    a.sampled = false;
    a.hung = false;
    a.eoc = false;
    a.index = w.adc.started++;
    w.adc.started_in_isr += isr ? 1 : 0;
    a.sample_at = t + a.t_sample;
    a.end = t + a.t_total;
    hadc->State = (hadc->State & ~HAL_ADC_STATE_EOC) | HAL_ADC_STATE_BUSY;
    return true;
}
} // namespace ksim

// A start with the handle ready and free, made at once where
// adc_start_quick can make it. After the wake-up's read (CYCLE_ADC_READ) the
// poll has found its conditions met: the foreground's start, nothing due
// under the lock, ADC1 idle with its result read.
inline HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc) {
    using namespace ksim;
    if (hadc != nullptr && hadc->Instance == ADC1 && hadc->State != HAL_ADC_STATE_RESET &&
        !hosted::locked(hadc)) {
        if (cycle.phase == CYCLE_ADC_READ) {
            cycle.phase = CYCLE_NONE;
            World &w = g_world;
            AdcChip &a = g_chip.adc;
            const ps_t t = w.now + a.t_start;
            w.now = t;
            a.converting = true;
            a.sampled = false;
            a.hung = false;
            a.eoc = false;
            a.index = w.adc.started++;
            a.sample_at = t + a.t_sample;
            a.end = t + a.t_total;
            hadc->State = (hadc->State & ~HAL_ADC_STATE_EOC) | HAL_ADC_STATE_BUSY;
            return HAL_OK;
        }
        if (adc_start_quick(chip_held(), g_world, hadc)) { // the cycle ended, or held with time current
            return HAL_OK;
        }
    }
    return adc_start_model(hadc);
}

// The wake-up's poll: the conversion under way, its sample not yet due, ends
// before anything else is due: time moves to its end. The ended conversion
// is brought up to date where it is next looked at (every look does so
// first). When the read that follows would find its sample in the stretch of
// a held code and nobody observing it, and the foreground's restart after it
// nothing due under its lock and ADC1 not faulted dead, the poll marks the
// wake-up CYCLE_ADC_POLLED for them (korvel_board.h).
inline HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
    using namespace ksim;
    if (hadc != nullptr && hadc->Instance == ADC1 && hadc->State != HAL_ADC_STATE_RESET) {
        Chip &c = chip();
        World &w = g_world; // the cycle has ended with chip()
        const AdcChip &a = c.adc;
        // (Its end comes no earlier than its window's end, so after now.)
        if (Timeout != 0 && a.converting && a.sample_at > w.now && a.end < quiet_here(c, w)) {
            w.now = a.end;
            hadc->State = (hadc->State & ~HAL_ADC_STATE_BUSY) | HAL_ADC_STATE_EOC;
            ++w.adc.polls_ok;
            // (Its sample not taken: a sample is taken at or after its
            // window's end, which is still to come.)
            const ps_t s = a.end + a.t_start;
            if (s < c.quiet && s > a.end && !c.in_isr && a.sample_at >= g_held_code.from &&
                a.sample_at < g_held_code.until && !w.obs.adc_read && !w.faults.adc_dead) {
                cycle.phase = CYCLE_ADC_POLLED;
            }
            return HAL_OK;
        }
        // Ended before the poll (the loop woken by a tick finds the
        // conversion it started done): the model's first look finds the
        // result, brought up to date as every look brings it.
        if (a.converting && w.now >= a.end) {
            AdcChip &m = c.adc;
            m.converting = false;
            m.eoc = true;
            if (m.sampled) {
                m.dr_pending = false;
                m.dr = m.code;
            } else {
                m.dr_pending = true;
                m.dr_sample_at = m.sample_at;
                m.dr_index = m.index;
            }
            hadc->State = (hadc->State & ~HAL_ADC_STATE_BUSY) | HAL_ADC_STATE_EOC;
            ++w.adc.polls_ok;
            return HAL_OK;
        }
    }
    return adc_poll_model(hadc, Timeout);
}

// The wake-up's read: the conversion has ended, its sample not yet taken,
// inside the stretch of a held code, and nobody observes the reads; or the
// same for the data register's conversion, which the poll has ended.
inline uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc) {
    using namespace ksim;
    if (cycle.phase == CYCLE_ADC_POLLED) {
        // The poll has checked it all.
        cycle.phase = CYCLE_ADC_READ;
        AdcChip &a = g_chip.adc;
        a.converting = false;
        a.dr_pending = false;
        a.dr = g_held_code.code;
        a.eoc = false; // reading the data register clears EOC
        ++g_world.adc.reads;
        return a.dr;
    }
    Chip &c = chip();
    World &w = g_world; // the cycle has ended with chip()
    AdcChip &a = c.adc;
    if (a.converting ? w.now >= a.end && !a.sampled && a.sample_at >= g_held_code.from &&
                           a.sample_at < g_held_code.until
                     : a.dr_pending && a.dr_sample_at >= g_held_code.from && a.dr_sample_at < g_held_code.until) {
        if (!(w.have_obs && w.obs.adc_read)) {
            a.converting = false;
            a.dr_pending = false;
            a.dr = g_held_code.code;
            a.eoc = false; // reading the data register clears EOC
            ++w.adc.reads;
            return a.dr;
        }
    }
    return adc_get_value_model(hadc);
}

inline uint32_t HAL_SDADC_GetValue(SDADC_HandleTypeDef *hsdadc) {
    (void)hsdadc;
    ksim::chip_held().adc.sd_eoc = false; // reading RDATAR clears REOCF
    return 0;
}

inline void HAL_SDADC_IRQHandler(SDADC_HandleTypeDef *hsdadc) {
    ksim::Chip &c = ksim::chip_held();
    // The end of a single conversion ends the regular run; in continuous
    // mode the handler has nothing left to do once the result was read.
    if (!c.adc.sd_continuous && !c.adc.sd_running) {
        c.adc.sd_eocie = false;
        ksim::sd_wakes_changed(c);
        hsdadc->State = HAL_SDADC_STATE_READY;
    }
}

// The counter reloads: its expiry moves one period past now, which the
// board's events take from there when they reach the one they hold.
inline HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg) {
    using namespace ksim;
    (void)hiwdg;
    Chip &c = chip();
    World &w = g_world; // the cycle has ended with chip()
    c.iwdg_fed = w.now;
    ++w.iwdg_refreshes;
    w.iwdg_last = w.now;
    if (w.obs.iwdg_refresh) { // (have_obs goes without saying)
        iwdg_refresh_observed();
    }
    return HAL_OK;
}
