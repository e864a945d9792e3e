// Internals of the recording board, shared by its source files.
#pragma once

#include <stddef.h>

#include "../hosted/hosted_hal.h"
#include "krec.h"
#include "stm32f3xx_hal.h"

namespace krec {

struct Board {
    hosted::GpioBook gpio;
    bool level[5] = {};          // last reported level of each observed line
    uint32_t ccr2 = 0;
    uint32_t tick = 0;           // HAL millisecond count
    bool tick_running = false;   // SysTick started by HAL_InitTick
    bool adc_converting = false; // a conversion was started
    uint32_t iwdg_refreshes = 0;
    uint32_t wfis = 0;
    uint32_t prigroup = 0;
    uint8_t nvic_prio[82] = {};
    uint32_t nvic_enabled[3] = {};
};
extern Board board;

// Reports the observed lines whose level changed.
void pins_changed();

} // namespace krec
