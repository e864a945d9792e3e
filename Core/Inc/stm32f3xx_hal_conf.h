// Configuration of the platform library for the Korvel board.
#pragma once

#define HSE_VALUE 8000000u  // Hz, external oscillator (not fitted; kept off)
#define HSI_VALUE 8000000u  // Hz, internal high-speed oscillator
#define LSI_VALUE 40000u    // Hz, internal low-speed oscillator (watchdog clock)
#define TICK_INT_PRIORITY 0u
#define PREFETCH_ENABLE 1u
