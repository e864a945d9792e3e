// Shared internals of the chip layer: bounded waits on the tick, clock
// frequencies as the registers set them, the handle lock.
#pragma once

#include "stm32f3xx_hal.h"

namespace kchip {

// Waits until done() holds, giving up after timeout_ms on the HAL tick
// (HAL_MAX_DELAY waits for ever). Returns whether done() held. The condition
// is looked at once more after the time-out, so a flag that came up while
// the waiter was interrupted still counts.
template <class Done> bool wait_for(Done done, uint32_t timeout_ms) {
    const uint32_t start = HAL_GetTick();
    while (!done()) {
        if (timeout_ms != HAL_MAX_DELAY && HAL_GetTick() - start > timeout_ms) {
            return done();
        }
        KORVEL_POLL_POINT();
    }
    return true;
}

// Busy-waits at least us microseconds at the current core clock.
void spin_us(uint32_t us);

// Clock frequencies (Hz) as RCC's registers set them now.
uint32_t sysclk_hz();
uint32_t hclk_hz();
uint32_t pclk1_hz();
uint32_t pclk2_hz();

// The handle lock: refuses a second holder. An interrupt handler that finds
// the handle locked by the foreground gets HAL_BUSY. The lock word is
// accessed as volatile so its stores stay in order with the register
// accesses they guard.
template <class H> bool lock(H *h) {
    volatile HAL_LockTypeDef &l = h->Lock;
    if (l == HAL_LOCKED) {
        return false;
    }
    l = HAL_LOCKED;
    return true;
}
template <class H> void unlock(H *h) {
    volatile HAL_LockTypeDef &l = h->Lock;
    l = HAL_UNLOCKED;
}

} // namespace kchip
