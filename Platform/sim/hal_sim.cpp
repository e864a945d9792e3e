// The platform library on the simulated board: core, clocks, pins, SPI set-up,
// timer, USART, DMA and watchdog. Set-up calls record their settings in the
// chip model; the running calls act on it.
#include "board_internal.h"

namespace ksim {
namespace {

// The watchdog's period as configured: LSI 40 kHz, prescaler 4 << PR,
// RLR + 1 counts. Computed at set-up and kept in the chip model.
ps_t iwdg_period(uint32_t pr, uint32_t rlr) {
    // Multiplying before dividing keeps the fraction of a second: pr 4 and rlr 999 give 1000
    // counts of 64 LSI cycles, 64000 / 40000 = 1.6 s. The largest product, 4096 * 512 * 10^12,
    // still fits 64 bits.
    const uint64_t div = 4ull << (pr & 7u);
    return static_cast<ps_t>((rlr + 1ull) * div * PS_PER_S / LSI_VALUE);
}

} // namespace
} // namespace ksim

using namespace ksim;

// ---- Core --------------------------------------------------------------------

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    (void)TickPriority;
    chip().systick_on = true;
    // The first tick falls a full millisecond after this call, whatever the time was before it.
    set_event(chip(), SLOT_TICK, world().now + PS_PER_MS);
    return HAL_OK;
}

void HAL_IncTick(void) { ++chip().tick; }
uint32_t HAL_GetTick(void) { return chip().tick; }

void HAL_Delay(uint32_t Delay) {
    // At least Delay whole milliseconds: the first tick edge may come at once.
    uint32_t wait = Delay;
    // Delay 1 waits for two tick edges, so between 1 and 2 ms pass. HAL_MAX_DELAY is left alone
    // because adding one would wrap it to 0 and return at once.
    if (wait < HAL_MAX_DELAY) {
        wait += 1;
    }
    const uint32_t start = chip().tick;
    // The unsigned difference stays right when the tick counter wraps. Nothing in the loop changes
    // the counter; it relies on HAL_IncTick running while time advances.
    while (chip().tick - start < wait) {
        const ps_t w = next_wake();
        // Jumps straight to the next wake-up. With none pending, or one not ahead of now, a 1 ms
        // step keeps virtual time moving.
        advance_to(w == NEVER || w <= world().now ? world().now + PS_PER_MS : w);
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) { chip().prigroup = PriorityGroup; }

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    (void)SubPriority;
    if (IRQn >= 0) {
        // The priority sits in the upper four bits of the byte, as the NVIC holds it: 5 is stored
        // as 0x50. Negative numbers are core exceptions and are ignored.
        chip().nvic_prio[IRQn] = static_cast<uint8_t>(PreemptPriority << 4);
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0) {
        chip().nvic_enabled[IRQn / 32] |= 1ull << (IRQn % 32);
        sd_wakes_changed(chip());
    }
}

// ---- Clocks ------------------------------------------------------------------
namespace {
RCC_OscInitTypeDef g_osc;
} // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *osc) {
    // Kept for HAL_RCC_ClockConfig, which takes the PLL source and factor from this copy, so this
    // call has to come first.
    g_osc = *osc;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *clk, uint32_t FLatency) {
    (void)FLatency;
    // HSI reaches the PLL halved, HSE undivided.
    uint32_t pll_in = (g_osc.PLL.PLLSource == RCC_PLLSOURCE_HSI) ? HSI_VALUE / 2 : HSE_VALUE;
    // The factor field starts at bit 18 and counts from 2: code 7 means 9, so an 8 MHz input gives
    // 72 MHz. Code 15 would give 17 and is capped at 16.
    uint32_t mul = ((g_osc.PLL.PLLMUL >> 18) & 0xFu) + 2u;
    if (mul > 16) {
        mul = 16;
    }
    if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
        chip().sysclk = (clk->SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK && g_osc.PLL.PLLState == RCC_PLL_ON)
                          ? pll_in * mul
                          : HSI_VALUE;
    }
    // Bit 7 clear leaves the clock undivided; 0x80 shifts by one (divide by 2), 0x90 by two
    // (divide by 4).
    chip().hclk = chip().sysclk >> ((clk->AHBCLKDivider & 0x80u) ? (((clk->AHBCLKDivider >> 4) & 7u) + 1u) : 0u);
    // Bit 10 clear means undivided; 0x400 gives 2, 0x500 gives 4, 0x700 gives 16.
    auto apb = [](uint32_t code) -> uint32_t { return (code & 0x400u) ? 1u << (((code >> 8) & 3u) + 1u) : 1u; };
    chip().pclk1 = chip().hclk / apb(clk->APB1CLKDivider);
    chip().pclk2 = chip().hclk / apb(clk->APB2CLKDivider);
    adc_times_changed(chip());
    // The tick is re-armed for 1 ms at the new clock.
    if (chip().systick_on) {
        set_event(chip(), SLOT_TICK, world().now + PS_PER_MS);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *p) {
    if (p->PeriphClockSelection & RCC_PERIPHCLK_ADC1) {
        // Uses pclk2 as it stands now, so the bus clocks must be configured before this. Codes 0
        // to 3 divide by 2, 4, 6 and 8.
        chip().adcclk = chip().pclk2 / (2u * (((p->Adc1ClockSelection >> 14) & 3u) + 1u));
        adc_times_changed(chip());
    }
    if (p->PeriphClockSelection & RCC_PERIPHCLK_SDADC) {
        const uint32_t code = (p->SdadcClockSelection >> 27) & 0x1Fu;
        static const uint8_t div[16] = {2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48};
        // With bit 4 set the low four bits index the table, so 0x15 picks entry 5, a divisor of
        // 12; with it clear the divisor is 2.
        chip().sdadcclk = chip().sysclk / ((code & 0x10u) ? div[code & 0xFu] : 2u);
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return chip().hclk; }


// ---- GPIO --------------------------------------------------------------------
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *init) {
    chip().gpio.init(GPIOx->port, init->Pin, init->Mode);
    // A mode change alone can move a line, for example from floating to driven, so the wired lines
    // are compared again here.
    gpio_changed(GPIOx->port);
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    chip().gpio.write(GPIOx->port, GPIO_Pin, PinState);
    gpio_changed(GPIOx->port);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) { return chip().gpio.read(GPIOx->port, GPIO_Pin); }

// ---- DMA (never started) -----------------------------------------------------
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma) {
    if (hdma == nullptr) {
        return HAL_ERROR;
    }
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

// ---- SPI ---------------------------------------------------------------------
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    return hosted::init_handle(hspi, &SPI_HandleTypeDef::State, HAL_SPI_STATE_RESET, HAL_SPI_STATE_READY,
                               HAL_SPI_MspInit, [](SPI_HandleTypeDef &h) {
        // The settings go straight into the model; spi_period notices the changed spi_cr1 and
        // works out the bit time again at its next use.
        const SPI_InitTypeDef &in = h.Init;
        // The peripheral stays disabled: the display driver enables it.
        chip().spi_cr1 = in.Mode | in.Direction | in.CLKPolarity | in.CLKPhase | in.NSS |
                       in.BaudRatePrescaler | in.FirstBit | in.CRCCalculation;
        chip().spi_cr2 = in.DataSize | in.NSSPMode | in.TIMode | SPI_CR2_FRXTH;
    });
}

// ---- TIM12 -------------------------------------------------------------------
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
    return hosted::init_handle(htim, &TIM_HandleTypeDef::State, HAL_TIM_STATE_RESET, HAL_TIM_STATE_READY,
                               HAL_TIM_Base_MspInit, [](TIM_HandleTypeDef &h) {
        chip().tim_psc = h.Init.Prescaler;
        chip().tim_arr = h.Init.Period;
    });
}




HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
    (void)htim;
    chip().tim_counting = true;
    chip().tim_uie = true; // the update interrupt line stays disabled in the NVIC
    // Records a level only once both counting and PWM output are on, so the two start calls may
    // come in either order.
    pwm_changed();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
    (void)htim;
    if (Channel != TIM_CHANNEL_2) {
        return HAL_ERROR;
    }
    chip().tim_pwm = true;
    pwm_changed();
    return HAL_OK;
}

// ---- USART2 (idle) -------------------------------------------------------------

// ---- IWDG --------------------------------------------------------------------
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg) {
    if (hiwdg == nullptr) {
        return HAL_ERROR;
    }
    Chip &c = chip();
    c.iwdg_on = true;
    // Prescaler and reload are cut to 3 and 12 bits, which bounds the product in iwdg_period.
    c.iwdg_pr = hiwdg->Init.Prescaler & 7u;
    c.iwdg_rlr = hiwdg->Init.Reload & 0xFFFu;
    c.iwdg_period = iwdg_period(c.iwdg_pr, c.iwdg_rlr);
    c.iwdg_fed = world().now;
    // The deadline counts from the feed time just stored, so the period must be set before this.
    set_event(c, SLOT_IWDG, c.iwdg_fed + c.iwdg_period);
    return HAL_OK;
}

// (HAL_IWDG_Refresh: in line, board_internal.h.)
void ksim::iwdg_refresh_observed() {
    World &w = world();
    // The observer is called without a test, so the caller must know that one is set.
    w.obs.iwdg_refresh(w.now);
}
