// The simulated board's back door: what tests and the simulator program use
// to run the firmware, change the world around it and observe it.
//
// Virtual time is kept in picoseconds and advances only through the
// firmware's own waits (wait for interrupt, the millisecond delay, polls of
// the SPI status and of the ADC) and through the cost of moving bits on the
// SPI bus. Interrupts are delivered at those points, in priority order, never
// nested. The same inputs therefore give the same run, byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstddef>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel.h"

namespace ksim {

using ps_t = uint64_t; // picoseconds of virtual time
constexpr ps_t PS_PER_NS = 1000;
constexpr ps_t PS_PER_US = 1000 * PS_PER_NS;
constexpr ps_t PS_PER_MS = 1000 * PS_PER_US;
constexpr ps_t PS_PER_S = 1000 * PS_PER_MS;
constexpr ps_t NEVER = ~ps_t{0};

// Virtual time is never negative, so adding a half before the truncation rounds.
// NOLINTNEXTLINE(bugprone-incorrect-roundings)
constexpr ps_t ms(double v) { return static_cast<ps_t>(v * static_cast<double>(PS_PER_MS) + 0.5); }
constexpr double to_ms(ps_t t) { return static_cast<double>(t) / static_cast<double>(PS_PER_MS); }

enum class ResetCause { PowerOn, Pin, Watchdog };
const char *reset_cause_name(ResetCause c); // power, pin, watchdog

// The board's named lines (pins the firmware drives, plus the PWM output).
enum class Line : uint8_t { LCD_CS, LCD_A0, D10, D100, D1000, PWM, Count };
const char *line_name(Line l);

// Level seen on a line: a push-pull output drives low or high; an open-drain
// output is either pulled low or released; before set-up a pin floats.
enum class Level : uint8_t { Low = 0, High = 1, Released = 2, Floating = 3 };
inline bool is_high(Level l) { return l == Level::High || l == Level::Released; }

struct PinChange {
    ps_t t;
    Line line;
    Level level;
};
struct Ccr2Write {
    ps_t t;
    uint32_t value;
};
struct Boot {
    ps_t t;
    ResetCause cause;
    uint32_t csr; // RCC_CSR as the firmware found it
};

// A record of a run that keeps its most recent entries, so that its memory
// does not grow with the length of the run: at least the last `keep`, at
// most the last 2 * keep (the oldest half goes when it is full, so adding
// stays constant time on average). total() counts every entry ever added.
template <class T> class Recent {
  public:
    explicit Recent(size_t keep) : keep_(keep) {}
    void push_back(const T &v) {
        if (v_.size() == 2 * keep_) {
            v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(keep_));
        }
        v_.push_back(v);
        ++total_;
    }
    void clear() {
        v_.clear();
        total_ = 0;
    }
    const std::vector<T> &items() const { return v_; }
    size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    const T &operator[](size_t i) const { return v_[i]; }
    T &back() { return v_.back(); }
    const T &back() const { return v_.back(); }
    const T &front() const { return v_.front(); }
    typename std::vector<T>::const_iterator begin() const { return v_.begin(); }
    typename std::vector<T>::const_iterator end() const { return v_.end(); }
    uint64_t total() const { return total_; }
    size_t keep() const { return keep_; }
    // Back to the record as it was when it had seen `total` entries (of
    // those it still keeps): the emulated chip's checkpoints.
    void truncate(uint64_t total) {
        if (total >= total_) {
            return;
        }
        const uint64_t drop = total_ - total;
        v_.resize(drop < v_.size() ? v_.size() - static_cast<size_t>(drop) : 0);
        total_ = total;
    }

  private:
    size_t keep_;
    std::vector<T> v_;
    uint64_t total_ = 0;
};
// How much of each record the board keeps: the pin history and TIM12's
// compare history hold the last 32,768 to 65,536 changes (the compare's
// 250 writes a second: more than two virtual minutes), the boots and the
// divider's faults the last 256 to 512.
constexpr size_t HISTORY_KEEP = size_t{1} << 15;
constexpr size_t EVENTS_KEEP = 256;

// Everything that happens on the board, for traces and recordings. Every
// callback is optional; callbacks run inside the firmware's context and must
// be quick (copy what you need).
struct Observer {
    std::function<void(ps_t, Line, Level)> pin;
    // One byte on the SPI wire: the time its first clock edge starts and the
    // SCK period (both in ps).
    std::function<void(ps_t start, ps_t period, uint8_t byte)> spi_byte;
    std::function<void(ps_t, uint32_t)> ccr2;
    std::function<void(ps_t)> iwdg_refresh;
    std::function<void(ps_t, ResetCause)> boot;
    // The panel finished receiving a memory write burst (chip select rose).
    std::function<void(ps_t, size_t pixels)> frame;
    // The firmware read an ADC1 result (HAL_ADC_GetValue).
    std::function<void(ps_t, uint16_t code)> adc_read;
    // A whole byte the panel took in (selected, not cut): when its last bit
    // arrived and the command/data level latched with it (true = data).
    std::function<void(ps_t, uint8_t byte, bool data)> panel_byte;
    // The panel link's clock (mosi false) or data line changed level at its
    // pin, where a byte-level spi_byte cannot say it (the emulated chip's
    // pins: floating before set-up, other clock modes). The simulated board
    // reports none.
    std::function<void(ps_t, bool mosi, Level)> link_pin;
};

// Faults a test or the simulator may inject into the board. Each is a
// condition that holds until it is turned off or a reset that ends it comes
// (FAULT_ENDS).
struct Faults {
    bool spi_stuck = false;    // the SPI transmitter never reports room again
    bool stall = false;        // the firmware hangs (no progress, no refresh)
    bool adc_dead = false;     // ADC1 never finishes a conversion
    bool sdadc_dead = false;   // SDADC1 raises no more interrupts
};

// Which resets end each fault. Every one of them is a part latched in a bad
// state (a transmitter, the core, a converter): taking the supply away
// clears it, while a reset, from the pin or from the watchdog, only restarts
// the firmware into the same condition; the watchdog then restarts it again
// every period for as long as the fault holds. The panel's glitches
// (Panel::glitch_*) are events, not conditions: a power cycle starts the
// panel afresh, a reset leaves the panel as it is until the firmware sends
// its set-up again.
// (The faults' names are in ksim_words.h.)
struct FaultEnd {
    bool Faults::*flag;
    bool power_cycle, pin_reset, watchdog_reset; // true: that reset ends it
};
inline constexpr FaultEnd FAULT_ENDS[] = {
    {&Faults::spi_stuck, true, false, false},
    {&Faults::stall, true, false, false},
    {&Faults::adc_dead, true, false, false},
    {&Faults::sdadc_dead, true, false, false},
};
// Turns off the faults a reset ends: PowerOn for a power cycle (or a power
// on), Pin and Watchdog for those resets. The simulated board and the
// emulated chip call it at every start.
inline void end_faults(Faults &f, ResetCause c) {
    for (const FaultEnd &e : FAULT_ENDS) {
        const bool ends = c == ResetCause::PowerOn ? e.power_cycle
                          : c == ResetCause::Pin   ? e.pin_reset
                                                   : e.watchdog_reset;
        if (ends) {
            f.*e.flag = false;
        }
    }
}

// ---- Running -------------------------------------------------------------
// Removes power: every chip and panel state is lost. The board's records
// (histories, counters) are cleared too.
void power_off();
// A fresh board with virtual time 0: applies power and starts the firmware
// from its reset vector with the power-on flag set.
void power_on();
// Removes and applies power again, virtual time going on (the live window's
// power switch).
void power_cycle();
void power_off_keep_time(ps_t t);
void power_on_at(ps_t t);
// power_on with the reset flags of another cause at the first boot (a pin or
// watchdog reset as the chip would report it).
void power_on_with(ResetCause c);
// Pulls the reset pin: the chip restarts, the panel keeps its state.
void reset_pin();
// Runs the firmware until virtual time t (absolute).
void run_until(ps_t t);
// Runs the firmware for d picoseconds more.
void run_for(ps_t d);
ps_t now();

// ---- The world around the chip --------------------------------------------
Faults &faults();
void set_observer(const Observer &o);
void clear_observer();
// With plain on, every access and every move of time takes the board model's
// plain path: no burst cycle in line, no runs of bytes to the panel, no
// shortcut over quiet stretches, the input asked afresh at every sample. The
// run is the same either way, only slower; the fast-path guard of the host
// tests compares the two. Survives power cycles.
void set_plain_paths(bool on);

// ---- The measured input ------------------------------------------------------
// A voltage at the meter's input terminals, against virtual time. The board
// divides it by the ratio the divider switches select and converts it.
struct Source {
    virtual ~Source() = default;
    virtual double volts(ps_t t) const = 0;
    // The end of the stretch from t on over which the value stays volts(t)
    // (NEVER: for ever): the board may take that value for any instant in
    // [t, held_until(t)) without asking again. Always > t; t + 1 unless the
    // source knows better. A source changes only while the host has control
    // (between runs, never from an observer), and the board asks afresh
    // after every such stretch.
    virtual ps_t held_until(ps_t t) const { return t + 1; }
};
void set_source(std::shared_ptr<const Source> s); // default: 0 V
double input_volts();                              // the source's value now
// The source (with its description, see input.h) stays connected across
// power cycles and resets, as a bench supply would; set_source(nullptr)
// disconnects it (0 V).

// ---- The divider and the converters -------------------------------------------
// The divider as built: the attenuation (input volts / converter volts) with
// all switches released, with D10, D100 or D1000 low. With more than one
// switch low the legs are in parallel: ratio = r0 + sum of (r_k - r0).
constexpr double DIVIDER_RATIO[4] = {1.05386416861827, 11 * 1.08481262327416, 101.0, 1001.0};
constexpr double ADC_VREF = 3.2984; // volts for code 4095
// The divider's attenuation with the switches of `low` pulled low (bit 0 D10,
// bit 1 D100, bit 2 D1000): the legs in parallel.
inline double divider_ratio_of(unsigned low) {
    double r = DIVIDER_RATIO[0];
    for (int k = 0; k < 3; ++k) {
        if (low & (1u << k)) {
            r += DIVIDER_RATIO[k + 1] - DIVIDER_RATIO[0];
        }
    }
    return r;
}
// The converter's code for an input worth `lsb` codes (volts x 4095 /
// ADC_VREF): the nearest, at most 4095; negative inputs and NaN read 0.
inline uint16_t converter_code(double lsb) {
    if (!(lsb > 0.0)) {
        return 0;
    }
    if (lsb >= 4095.0) {
        return 4095;
    }
    return static_cast<uint16_t>(std::floor(lsb + 0.5));
}
double divider_ratio();             // as the switches select it now
double converter_volts();           // the input divided by it, now
// Intervals during which more than one divider switch was low (a board
// fault), recorded as the switches change since power-on (the last
// EVENTS_KEEP to 2 * EVENTS_KEEP of them): [from, to), to = NEVER while it
// lasts; mask bit 0 D10, bit 1 D100, bit 2 D1000.
struct DividerFault {
    ps_t from, to;
    uint8_t mask;
};
std::vector<DividerFault> divider_faults();

// ADC1 results forced instead of the input: conversion n (counted from
// power-on, every start that converts) returns codes[n], or codes[n % size]
// with repeat; past the end of a non-repeating list the input is converted
// again. An empty list restores the input. Like the source, this survives
// power cycles.
void set_adc_codes(std::vector<uint16_t> codes, bool repeat);
// Gaussian noise added to every converted input, sd in LSB, from a seeded
// counter-based generator (conversion n gets the same noise on every run).
// sd 0: none.
void set_adc_noise(double sd_lsb, uint64_t seed);

struct AdcStats {
    uint64_t started = 0;        // conversions started (index of the next one)
    uint64_t started_in_isr = 0; // of those, started from an interrupt handler
    uint64_t refused = 0;        // starts refused because the handle was locked
    uint64_t aborted = 0;        // conversions cut short by a new start
    uint64_t dropped = 0;        // finished results never read, cleared by a start
    uint64_t reads = 0;          // results read (HAL_ADC_GetValue)
    uint64_t polls_ok = 0;
    uint64_t timeouts = 0;       // polls that gave up
    uint64_t sd_conversions = 0; // SDADC1 conversions finished
    uint64_t sd_interrupts = 0;  // SDADC1 end-of-conversion interrupts raised
    uint64_t sd_overruns = 0;    // SDADC1 results overwritten unread
};
AdcStats adc_stats();
// Timing of the converters as configured (ps).
ps_t adc_conversion_time();
ps_t sdadc_conversion_period();

// Direct-call tests (after reset_for_test): lets virtual time run on by d
// outside the firmware's context, serving the board's events and interrupt
// handlers on the way, as the chip would while the caller does nothing.
void idle_for(ps_t d);

// ---- Observations ----------------------------------------------------------
Level line_level(Line l);
// The records since power-on, oldest first; each keeps its most recent
// entries only (Recent: HISTORY_KEEP for the pins and the compare, EVENTS_KEEP
// for the boots). The counts include what has been let go.
const std::vector<PinChange> &pin_history();
const std::vector<Ccr2Write> &ccr2_history();
const std::vector<Boot> &boots();
uint64_t pin_changes_total();
uint64_t ccr2_writes_total();
uint64_t boots_total();
uint32_t ccr2();
bool pwm_running();
// TIM12 as configured: counter rate (Hz) and counts per PWM period. The
// output is high from each period's start while the counter is below the
// compare value in force; a new compare value takes effect at the next
// period (the compare register is preloaded).
struct PwmTiming {
    uint32_t counter_hz;
    uint32_t period_counts;
};
PwmTiming pwm_timing();
uint64_t iwdg_refresh_count();
ps_t iwdg_last_refresh();
uint64_t spi_bytes_sent();
uint64_t spi_bytes_deselected(); // bytes shifted while the panel was not selected
// The last byte written into SPI1's transmit FIFO, whose last bit MOSI keeps
// once it has left; 0 before any. Like the wire, it survives power cycles.
uint8_t spi_last_byte();
Panel &panel();
uint32_t spi_clock_hz();
uint32_t hal_tick(); // the platform's millisecond count
uint32_t rcc_csr();  // reset flags as they stand now
uint32_t dbgmcu_cr();
uint32_t dbgmcu_apb1fz();
uint64_t irq_count(int irqn); // handled interrupts per line (-1 = SysTick)

// Restores every global of the firmware to its initial value, stops every
// simulated peripheral and clears the board's records; a test fixture calls
// this before each test that drives the firmware's routines directly.
void reset_for_test();

} // namespace ksim
