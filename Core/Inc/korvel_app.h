// Korvel application core: state shared between the main loop, the tick,
// the measurement, the ranging and the picture.
#pragma once

#include <stdint.h>

// Why the chip was last reset; set once by main before HAL_Init.
struct Flagi {
    uint8_t Iwdg : 1; // independent watchdog
    uint8_t Por : 1;  // power-on / power-down
};
static_assert(sizeof(Flagi) == 1, "reset-cause flags fit one byte");
extern Flagi flagi;

extern volatile uint8_t init_fine;

// Software timers (ms), see irq1ms.
extern volatile uint16_t timPomiar;
extern volatile uint16_t timinitLcd;
extern volatile uint16_t timAutoZakres;

int main(void);
