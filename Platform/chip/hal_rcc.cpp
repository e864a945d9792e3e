// Clock tree: oscillators, PLL, system clock switch with flash latency, bus
// dividers and kernel clocks (RM0313: RCC, embedded flash access control),
// and the SDADC analog supply (PWR).
#include "chip_internal.h"

namespace {
// Oscillator start-up and stop limits, ms. The HSI and PLL settle within
// microseconds, the LSI within about 100 us; a clock switch within a few
// cycles of both clocks.
constexpr uint32_t OSC_TIMEOUT_MS = 2u;
constexpr uint32_t SWITCH_TIMEOUT_MS = 5000u;
constexpr uint32_t HSERDY = 1u << 17;
constexpr uint32_t FLASH_LATENCY_MAX = FLASH_LATENCY_2;

uint32_t sws() { return (RCC->CFGR & kchip::RCC_CFGR_SWS) >> kchip::RCC_CFGR_SWS_Pos; }

bool set_and_wait(kchip::Reg32 &reg, uint32_t on_bit, uint32_t ready_bit, bool on) {
    if (on) {
        reg |= on_bit;
    } else {
        reg &= ~on_bit;
    }
    return kchip::wait_for([&] { return ((reg & ready_bit) != 0u) == on; }, OSC_TIMEOUT_MS);
}

uint32_t pll_config() { return RCC->CFGR & (kchip::RCC_CFGR_PLLSRC | kchip::RCC_CFGR_PLLXTPRE | kchip::RCC_CFGR_PLLMUL); }

bool source_ready(uint32_t source) {
    switch (source) {
    case kchip::SW_HSI:
        return (RCC->CR & kchip::RCC_CR_HSIRDY) != 0u;
    case kchip::SW_HSE:
        return (RCC->CR & HSERDY) != 0u;
    case kchip::SW_PLL:
        return (RCC->CR & kchip::RCC_CR_PLLRDY) != 0u;
    default:
        return false;
    }
}

bool set_latency(uint32_t latency) {
    FLASH->ACR = (FLASH->ACR & ~kchip::FLASH_ACR_LATENCY) | latency;
    return (FLASH->ACR & kchip::FLASH_ACR_LATENCY) == latency;
}
} // namespace

namespace kchip {
uint32_t sysclk_hz() {
    switch (sws()) {
    case SW_HSE:
        return HSE_VALUE;
    case SW_PLL: {
        const uint32_t cfgr = RCC->CFGR;
        const uint32_t in = (cfgr & RCC_CFGR_PLLSRC) ? HSE_VALUE / ((RCC->CFGR2 & RCC_CFGR2_PREDIV) + 1u)
                                                     : HSI_VALUE / 2u;
        uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2u;
        if (mul > 16u) {
            mul = 16u; // code 1111 also multiplies by 16
        }
        return in * mul;
    }
    default:
        return HSI_VALUE;
    }
}

uint32_t hclk_hz() {
    const uint32_t hpre = (RCC->CFGR & RCC_CFGR_HPRE) >> 4;
    static constexpr uint8_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9}; // /2 .. /512, no /32
    return (hpre & 8u) ? sysclk_hz() >> shift[hpre & 7u] : sysclk_hz();
}

namespace {
uint32_t apb_div(uint32_t ppre) { return (ppre & 4u) ? 1u << ((ppre & 3u) + 1u) : 1u; }
} // namespace

uint32_t pclk1_hz() { return hclk_hz() / apb_div((RCC->CFGR & RCC_CFGR_PPRE1) >> 8); }
uint32_t pclk2_hz() { return hclk_hz() / apb_div((RCC->CFGR & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos); }
} // namespace kchip

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *osc) {
    using namespace kchip;
    if (osc == nullptr) {
        return HAL_ERROR;
    }
    const bool pll_is_sysclk = sws() == SW_PLL;
    const bool hsi_feeds_sysclk = sws() == SW_HSI || (pll_is_sysclk && !(RCC->CFGR & RCC_CFGR_PLLSRC));

    // The board has no crystals: the external oscillators can only stay off.
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) && osc->HSEState != RCC_HSE_OFF) {
        return HAL_ERROR;
    }
    if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) {
        const bool on = osc->HSIState == RCC_HSI_ON;
        if (!on && hsi_feeds_sysclk) {
            return HAL_ERROR;
        }
        if (!set_and_wait(RCC->CR, RCC_CR_HSION, RCC_CR_HSIRDY, on)) {
            return HAL_TIMEOUT;
        }
        if (on) {
            RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM) | field(osc->HSICalibrationValue & 0x1Fu, RCC_CR_HSITRIM_Pos);
        }
    }
    if (osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) {
        if (!set_and_wait(RCC->CSR, RCC_CSR_LSION, RCC_CSR_LSIRDY, osc->LSIState == RCC_LSI_ON)) {
            return HAL_TIMEOUT;
        }
    }
    if (osc->PLL.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    const uint32_t wanted = osc->PLL.PLLSource | osc->PLL.PLLMUL;
    if (pll_is_sysclk) {
        // A running system clock is not pulled from under the core.
        return (osc->PLL.PLLState == RCC_PLL_ON && pll_config() == wanted) ? HAL_OK : HAL_ERROR;
    }
    // PLLSRC and PLLMUL may change only while the PLL is off.
    if (!set_and_wait(RCC->CR, RCC_CR_PLLON, RCC_CR_PLLRDY, false)) {
        return HAL_TIMEOUT;
    }
    if (osc->PLL.PLLState != RCC_PLL_ON) {
        return HAL_OK;
    }
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL)) | wanted;
    if (!set_and_wait(RCC->CR, RCC_CR_PLLON, RCC_CR_PLLRDY, true)) {
        return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *clk, uint32_t FLatency) {
    using namespace kchip;
    if (clk == nullptr || FLatency > FLASH_LATENCY_MAX) {
        return HAL_ERROR;
    }
    // More wait states before the clock rises; fewer only after it fell.
    const uint32_t latency_now = FLASH->ACR & FLASH_ACR_LATENCY;
    if (FLatency > latency_now && !set_latency(FLatency)) {
        return HAL_ERROR;
    }
    // The bus dividers first, so no bus runs above its limit after the
    // switch, not even for a moment.
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | clk->APB1CLKDivider;
    }
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK2) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | (clk->APB2CLKDivider << 3);
    }
    if (clk->ClockType & RCC_CLOCKTYPE_HCLK) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | clk->AHBCLKDivider;
    }
    if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
        const uint32_t source = clk->SYSCLKSource & RCC_CFGR_SW;
        if (!source_ready(source)) {
            return HAL_ERROR;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | source;
        if (!wait_for([&] { return sws() == source; }, SWITCH_TIMEOUT_MS)) {
            return HAL_TIMEOUT;
        }
    }
    if (FLatency < latency_now && !set_latency(FLatency)) {
        return HAL_ERROR;
    }
    // The tick keeps its 1 ms at the new core clock.
    return HAL_InitTick(TICK_INT_PRIORITY);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *p) {
    using namespace kchip;
    if (p == nullptr) {
        return HAL_ERROR;
    }
    if (p->PeriphClockSelection & RCC_PERIPHCLK_USART2) {
        RCC->CFGR3 = (RCC->CFGR3 & ~RCC_CFGR3_USART2SW) | (p->Usart2ClockSelection & RCC_CFGR3_USART2SW);
    }
    if (p->PeriphClockSelection & RCC_PERIPHCLK_ADC1) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_ADCPRE) | (p->Adc1ClockSelection & RCC_CFGR_ADCPRE);
    }
    if (p->PeriphClockSelection & RCC_PERIPHCLK_SDADC) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SDPRE) | (p->SdadcClockSelection & RCC_CFGR_SDPRE);
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return kchip::hclk_hz(); }

void HAL_PWREx_EnableSDADC(uint32_t Analogx) {
    PWR->CR |= Analogx & (PWR_SDADC_ANALOG1 | PWR_SDADC_ANALOG2 | PWR_SDADC_ANALOG3);
}
