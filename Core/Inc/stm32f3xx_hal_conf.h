// Configuration of the platform library for the Korvel board.
#pragma once

#define HSE_VALUE 8000000u  // Hz, external oscillator (not fitted; kept off)
#define HSI_VALUE 8000000u  // Hz, internal high-speed oscillator
#define LSI_VALUE 40000u    // Hz, internal low-speed oscillator (watchdog clock)
#define TICK_INT_PRIORITY 0u
#define PREFETCH_ENABLE 1u

// ADC1's clock from PCLK2 (64 MHz): divided by 2 (32 MHz) as designed, or by
// 6 (10.67 MHz, within the converter's 14 MHz limit) when the build asks for
// it. The ranges' calibration factors were taken with the first.
#if defined(KORVEL_ADC1_PCLK2_DIV6) && KORVEL_ADC1_PCLK2_DIV6
#define KORVEL_ADC1_CLOCK RCC_ADC1PCLK2_DIV6
#else
#define KORVEL_ADC1_CLOCK RCC_ADC1PCLK2_DIV2
#endif
