// The simulated board's back door (ksim.h): observers, the plain paths and
// the observations of the board's state and records.
#include "board_internal.h"

namespace ksim {

// Gives a host program access to the simulated board's state. Each call goes through chip() or
// world(), which first end a burst's running cycle, so counters and time are current. Calls that
// change who watches the link also settle the waiting panel bytes or recompute whether later bytes
// join a run.
Faults &faults() { return world().faults; }
void set_observer(const Observer &o) {
    // Bytes already waiting are decoded before the new observer is in place.
    feed_panel();
    world().obs = o;
    world().have_obs = true;
    world().spi_byte_observed = static_cast<bool>(world().obs.spi_byte);
    feed_follow_link();
}
void set_plain_paths(bool on) {
    feed_panel();
    world().plain = on;
    // Re-enters the current context unchanged, so that the run limit it holds follows the new
    // setting.
    set_in_fw(world().in_fw);
    feed_follow_link();
}
void clear_observer() {
    world().obs = Observer{};
    world().have_obs = false;
    world().spi_byte_observed = false;
    feed_follow_link();
}

Level line_level(Line l) { return world().lines[static_cast<int>(l)]; }
const std::vector<PinChange> &pin_history() { return world().pins.items(); }
const std::vector<Ccr2Write> &ccr2_history() { return world().ccr2s.items(); }
const std::vector<Boot> &boots() { return world().boots.items(); }
uint64_t pin_changes_total() { return world().pins.total(); }
uint64_t ccr2_writes_total() { return world().ccr2s.total(); }
uint64_t boots_total() { return world().boots.total(); }
std::vector<DividerFault> divider_faults() { return world().divider_faults.items(); }
uint32_t ccr2() { return chip().tim_ccr2; }
bool pwm_running() { return chip().tim_counting && chip().tim_pwm; }
PwmTiming pwm_timing() {
    // The APB1 timers run on twice the bus clock whenever the bus is divided.
    const uint32_t timclk = chip().pclk1 == chip().hclk ? chip().pclk1 : 2 * chip().pclk1;
    // Both registers hold one less than their count: 72 MHz with PSC 71 and ARR 999 gives 1 MHz
    // and 1000 ticks.
    return PwmTiming{timclk / (chip().tim_psc + 1), chip().tim_arr + 1};
}
uint64_t iwdg_refresh_count() { return world().iwdg_refreshes; }
ps_t iwdg_last_refresh() { return world().iwdg_last; }
uint64_t spi_bytes_sent() { return world().spi_sent; }
uint64_t spi_bytes_deselected() { return world().spi_deselected; }
uint8_t spi_last_byte() { return world().spi_last; }
Panel &panel() {
    // Bytes may still wait in the run; without this the caller would see an older panel.
    feed_panel();
    return world().panel;
}
uint32_t spi_clock_hz() {
    // BR 0 divides by 2, BR 7 by 256.
    const uint32_t div = 2u << ((chip().spi_cr1 & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
    return chip().pclk2 / div;
}
uint32_t hal_tick() { return chip().tick; }
uint32_t rcc_csr() { return world().csr; }
uint32_t dbgmcu_cr() { return chip().dbg_cr; }
uint32_t dbgmcu_apb1fz() { return chip().dbg_apb1fz; }
// SysTick is -1, hence the shift: it counts in slot 0.
uint64_t irq_count(int irqn) { return world().irqs[irqn + 1]; }

} // namespace ksim
