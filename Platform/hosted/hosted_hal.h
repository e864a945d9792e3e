// The platform library's parts that the two hosted boards (Platform/sim,
// Platform/rec) share: the frame of a set-up call, the handle lock and the
// bookkeeping of the GPIO ports. The time model and what each board records
// stay with the board.
#pragma once

#include <stdint.h>

// (A board's in-line calls, korvel_board_hal.h, are made of these parts:
// they wait until this file is complete.)
#define KORVEL_HOSTED_HAL_PARTIAL
#include "stm32f3xx_hal.h"

namespace hosted {

// A set-up call: an absent handle is an error; a handle still in its reset
// state is unlocked and the firmware's MSP hook runs for it (so only at its
// first set-up); `configure` takes the settings; the handle is then ready.
template <class H, class S, class R, class F>
HAL_StatusTypeDef init_handle(H *h, S H::*state, R reset, R ready, void (*msp)(H *), F &&configure) {
    if (h == nullptr) {
        return HAL_ERROR;
    }
    if (h->*state == reset) {
        h->Lock = HAL_UNLOCKED;
        msp(h);
    }
    configure(*h);
    h->*state = ready;
    return HAL_OK;
}

// The handle lock: an operation that finds it taken returns HAL_BUSY.
template <class H> bool locked(const H *h) { return h->Lock == HAL_LOCKED; }
template <class H> bool try_lock(H *h) {
    if (locked(h)) {
        return false;
    }
    h->Lock = HAL_LOCKED;
    return true;
}
template <class H> void unlock(H *h) { h->Lock = HAL_UNLOCKED; }

// The GPIO ports as the platform library keeps them: each pin's mode as
// configured (GPIO_MODE_*, 0 = input) and each port's output register.
struct GpioBook {
    static constexpr int PORTS = 6;
    uint16_t odr[PORTS] = {};
    uint8_t mode[PORTS][16] = {};

    void init(int port, uint32_t pins, uint32_t m) {
        for (int pin = 0; pin < 16; ++pin) {
            if (pins & (1u << pin)) {
                mode[port][pin] = static_cast<uint8_t>(m);
            }
        }
    }
    void write(int port, uint16_t pins, GPIO_PinState s) {
        odr[port] = s == GPIO_PIN_SET ? static_cast<uint16_t>(odr[port] | pins)
                                      : static_cast<uint16_t>(odr[port] & ~pins);
    }
    GPIO_PinState read(int port, uint16_t pins) const { return (odr[port] & pins) ? GPIO_PIN_SET : GPIO_PIN_RESET; }
    bool output_high(int port, int pin) const { return ((odr[port] >> pin) & 1u) != 0u; }
};

} // namespace hosted

#undef KORVEL_HOSTED_HAL_PARTIAL
