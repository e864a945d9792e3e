// Inside the simulated board: state shared by its parts (core, HAL, SPI,
// converters). Not for the firmware, tests or the simulator program.
#pragma once

#include <stdint.h>

#include <vector>

#include "ksim.h"
#include "stm32f3xx_hal.h"

namespace ksim {

// The event sources of the board, in the order they are served when due at
// the same moment (SysTick has a lower exception number than SDADC1).
enum Slot : int { SLOT_TICK, SLOT_SDADC, SLOT_COUNT };

// The converters (Platform/sim/sim_adc.cpp).
struct AdcChip {
    // ADC1, channel 0
    uint32_t smp_half_cycles = 3;    // sampling time of channel 0, in half ADC clock cycles
    bool converting = false;         // a conversion is under way
    bool sampled = false;            // its input has been taken (end of the sampling window)
    bool hung = false;               // started while ADC1 was faulted dead: never ends
    uint64_t index = 0;              // number of this conversion since power-on
    ps_t sample_at = NEVER, end = NEVER;
    uint16_t code = 0;               // the sampled result
    bool eoc = false;                // a finished result waits in the data register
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
    // Event times per slot (NEVER = none)
    ps_t next[SLOT_COUNT] = {NEVER, NEVER};
    // GPIO: per port, the output register, mode and type per pin
    uint16_t odr[6] = {};
    uint8_t mode[6][16] = {}; // GPIO_MODE_* as configured, 0 = input
    // SPI1
    uint32_t spi_cr1 = 0, spi_cr2 = 0x0700;
    SpiTx spi; // transmit FIFO and shifter (korvel_board.h)
    // TIM12
    uint32_t tim_psc = 0, tim_arr = 0xFFFF, tim_ccr2 = 0;
    bool tim_counting = false, tim_pwm = false, tim_uie = false;
    // IWDG
    bool iwdg_on = false;
    uint32_t iwdg_pr = 0, iwdg_rlr = 0xFFF;
    ps_t iwdg_expiry = NEVER;
    // ADC1, SDADC1
    AdcChip adc;
};

// State that survives a reset of the chip: the board and what is wired to it.
struct World {
    ps_t now = 0;
    ps_t stop_at = 0;
    Panel panel;
    Level lines[static_cast<int>(Line::Count)] = {};
    uint32_t csr = 0; // reset flags survive a reset until the firmware clears them
    Faults faults;
    Observer obs;
    bool have_obs = false;
    std::vector<PinChange> pins;
    std::vector<Ccr2Write> ccr2s;
    std::vector<Boot> boots;
    uint64_t iwdg_refreshes = 0;
    ps_t iwdg_last = 0;
    uint64_t spi_sent = 0, spi_deselected = 0;
    uint64_t irqs[97] = {};
    uint64_t irq_total = 0;
    bool reset_pending = false;
    ResetCause pending_cause = ResetCause::PowerOn;
    bool powered = false;
    // Converter records (Platform/sim/sim_adc.cpp)
    AdcStats adc;
};

extern Chip chip;
extern World world;

// Nothing but the link can need the board before this instant.
inline ps_t quiet_here() {
    const ps_t a = chip.next[SLOT_TICK] < chip.next[SLOT_SDADC] ? chip.next[SLOT_TICK] : chip.next[SLOT_SDADC];
    const ps_t b = a < chip.iwdg_expiry ? a : chip.iwdg_expiry;
    return b < hot.stop_fw ? b : hot.stop_fw;
}

// Advances virtual time to t, serving every event on the way (interrupts,
// the watchdog, the run limit). Returns at t. In line when nothing is due
// up to and at t.
void advance_to_slow(ps_t t);
inline void advance_to(ps_t t) {
    chip.spi.cycle = CYCLE_NONE;
    if (t > world.now && t < quiet_here()) {
        world.now = t;
        return;
    }
    advance_to_slow(t);
}

inline bool irq_enabled(int irqn) { return (chip.nvic_enabled[irqn / 32] >> (irqn % 32)) & 1u; }

// Takes ADC1's sample of the conversion under way (Platform/sim/sim_adc.cpp).
void adc_take_sample();
// ADC1's sample of a sampling window that ended before t: the board takes it
// before the host gets control, so that the host finds it as taken on time.
inline void adc_sample_before(ps_t t) {
    const AdcChip &a = chip.adc;
    if (a.converting && !a.sampled && a.sample_at < t) {
        adc_take_sample();
    }
}

// Serves what is due now.
void service();
// The earliest event that raises an interrupt or resets the chip.
ps_t next_wake();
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
// Enters an interrupt handler if its line is enabled (records it).
void run_irq(int irqn, void (*handler)());

// A port's output register or pin modes changed.
void gpio_changed(int port);
void pwm_changed();

// Parts of the chip model kept in their own files.
void adc_reset_chip();
// Converter events due now. It acts only on the event whose time it keeps in
// chip.next[SLOT_SDADC]: while that lies in the future it must change
// nothing, since advance_to then skips service().
void adc_service();
// Takes the samples due (of a window that has ended, as the board serves its
// events) before anything they depend on changes: a divider switch, the
// forced codes, the noise, the source.
void adc_take_due_sample();
// The input source's value at time t (volts at the terminals; 0 without a
// source). Platform/sim/input.cpp.
double source_volts(ps_t t);

} // namespace ksim
