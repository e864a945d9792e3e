// The core's SysTick timer (ARMv7-M): a 24-bit down-counter clocked by the
// processor clock (CLKSOURCE 1) or by HCLK / 8 (CLKSOURCE 0, the STM32's
// external reference). Counting from 1 to 0 sets COUNTFLAG and, with
// TICKINT, pends the SysTick exception; the next count reloads RELOAD. The
// count is kept as a value at an anchor time and worked out when read.
#pragma once

#include <stdint.h>

#include "ksim.h"

namespace kemu {

class SysTick {
  public:
    static constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2,
                              COUNTFLAG = 1u << 16;
    void reset(ksim::ps_t now);
    // Register offsets from 0xE000E010: 0 CTRL, 4 LOAD, 8 VAL, 0xC CALIB.
    // Reads of CTRL clear COUNTFLAG. ok false for a reserved bit written.
    uint32_t read(uint32_t off, ksim::ps_t now);
    uint32_t peek(uint32_t off, ksim::ps_t now) const; // as read, COUNTFLAG kept
    bool write(uint32_t off, uint32_t v, ksim::ps_t now);
    // The processor clock's period changed (ps per cycle, at time now).
    void set_cycle(ksim::ps_t cycle_ps, ksim::ps_t now);
    // The next time the counter reaches 0, NEVER when stopped.
    ksim::ps_t next_event() const { return next_zero_; }
    // Handles the zero reached at next_event() (<= now); true when it pends
    // the exception.
    bool advance();
    uint32_t ctrl() const { return ctrl_; }

  private:
    uint32_t value_at(ksim::ps_t now) const;
    void anchor(uint32_t v, ksim::ps_t now);
    ksim::ps_t tick_ps() const { return (ctrl_ & CLKSOURCE) ? cycle_ps_ : 8 * cycle_ps_; }

    uint32_t ctrl_ = 0, load_ = 0, v0_ = 0;
    ksim::ps_t t0_ = 0, cycle_ps_ = 125000, next_zero_ = ksim::NEVER;
};

} // namespace kemu
