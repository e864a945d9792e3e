#include "systick.h"

namespace kemu {

using ksim::NEVER;
using ksim::ps_t;

void SysTick::reset(ps_t now) {
    ctrl_ = 0;
    load_ = 0;
    v0_ = 0;
    t0_ = now;
    next_zero_ = NEVER;
}

uint32_t SysTick::value_at(ps_t now) const {
    if (!(ctrl_ & ENABLE)) {
        return v0_;
    }
    const uint64_t n = (now - t0_) / tick_ps();
    if (n <= v0_) {
        return static_cast<uint32_t>(v0_ - n);
    }
    return load_ - static_cast<uint32_t>((n - v0_ - 1) % (uint64_t{load_} + 1));
}

void SysTick::anchor(uint32_t v, ps_t now) {
    v0_ = v;
    t0_ = now;
    next_zero_ = NEVER;
    if (!(ctrl_ & ENABLE)) {
        return;
    }
    if (v0_ > 0) {
        next_zero_ = t0_ + uint64_t{v0_} * tick_ps();
    } else if (load_ > 0) {
        next_zero_ = t0_ + (uint64_t{load_} + 1) * tick_ps();
    }
}

bool SysTick::advance() {
    const ps_t t = next_zero_;
    ctrl_ |= COUNTFLAG;
    anchor(0, t);
    return ctrl_ & TICKINT;
}

uint32_t SysTick::read(uint32_t off, ps_t now) {
    const uint32_t v = peek(off, now);
    if (off == 0) {
        ctrl_ &= ~COUNTFLAG;
    }
    return v;
}

uint32_t SysTick::peek(uint32_t off, ps_t now) const {
    switch (off) {
    case 0:
        return ctrl_;
    case 4:
        return load_;
    case 8:
        return value_at(now);
    default:
        // No exact 10 ms figure: the reference clock is HCLK / 8, which the
        // clock configuration sets; TENMS gives 1 ms at 9 MHz.
        return 9000;
    }
}

bool SysTick::write(uint32_t off, uint32_t v, ps_t now) {
    switch (off) {
    case 0: {
        const uint32_t cur = value_at(now);
        ctrl_ = (ctrl_ & COUNTFLAG) | (v & (ENABLE | TICKINT | CLKSOURCE));
        anchor(cur, now);
        return (v & ~(ENABLE | TICKINT | CLKSOURCE | COUNTFLAG)) == 0;
    }
    case 4: {
        // The new reload applies from the next reload on.
        const uint32_t cur = value_at(now);
        load_ = v & 0x00FFFFFF;
        anchor(cur, now);
        return (v & 0xFF000000) == 0;
    }
    case 8:
        ctrl_ &= ~COUNTFLAG;
        anchor(0, now);
        return true;
    default:
        return false;
    }
}

void SysTick::set_cycle(ps_t cycle_ps, ps_t now) {
    const uint32_t cur = value_at(now);
    cycle_ps_ = cycle_ps;
    anchor(cur, now);
}

} // namespace kemu
