// The platform library on the recording board. Set-up calls run the
// firmware's hooks and keep what the logic can observe (pin modes and
// levels, the PWM compare); time passes only through the tick.
#include "board.h"
#include "stm32f3xx_it.h"

using krec::board;

namespace {
// One millisecond: the SysTick interrupt once it runs, the bare count before.
void one_ms() {
    // HAL_InitTick sets the flag and krec::reset() clears it along with the rest of the board.
    // Once it is set, the count moves only as far as the firmware's own handler moves it, and
    // HAL_Delay loops on that count.
    if (board.tick_running) {
        SysTick_Handler();
    } else {
        HAL_IncTick();
    }
}

} // namespace

// ---- Core --------------------------------------------------------------------

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    (void)TickPriority;
    board.tick_running = true;
    return HAL_OK;
}

void HAL_IncTick(void) { ++board.tick; }
uint32_t HAL_GetTick(void) { return board.tick; }

// HAL_MAX_DELAY is kept as it is because adding one would wrap to 0 and end the wait at once.
void HAL_Delay(uint32_t Delay) {
    // At least Delay whole milliseconds: Delay + 1 tick edges.
    const uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1u : Delay;
    const uint32_t start = board.tick;
    // Unsigned subtraction keeps the elapsed time right when the count wraps. With Delay 2 and
    // start 10, wait is 3 and the loop ends at tick 13.
    while (board.tick - start < wait) {
        one_ms();
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) { board.prigroup = PriorityGroup; }

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    (void)SubPriority;
    // System exceptions have negative numbers and are ignored, as is anything past the 82 entries
    // of nvic_prio.
    if (IRQn >= 0 && IRQn < 82) {
        // The priority sits in the upper four bits of the byte, so 5 is kept as 0x50.
        board.nvic_prio[IRQn] = static_cast<uint8_t>(PreemptPriority << 4);
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn >= 0 && IRQn < 82) {
        // One bit per interrupt, 32 to a word: IRQ 37 sets bit 5 of word 1.
        board.nvic_enabled[IRQn / 32] |= 1u << (IRQn % 32);
    }
}

// ---- Clocks ------------------------------------------------------------------
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *osc) { return osc ? HAL_OK : HAL_ERROR; }
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *clk, uint32_t FLatency) {
    (void)FLatency;
    return clk ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *p) { return p ? HAL_OK : HAL_ERROR; }
// Fixed at 64 MHz, whatever HAL_RCC_ClockConfig was given.
uint32_t HAL_RCC_GetHCLKFreq(void) { return 64000000u; }

// ---- GPIO --------------------------------------------------------------------
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *init) {
    // The mode must be stored before pins_changed() runs, which works out each level from it. A
    // pulled-up line that becomes an output driven low is then reported as a fall.
    board.gpio.init(GPIOx->port, init->Pin, init->Mode);
    krec::pins_changed();
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    board.gpio.write(GPIOx->port, GPIO_Pin, PinState);
    // A write to a pin that is not an output reports nothing, since its level still comes from the
    // pull-up setting. Writing an unchanged level is silent too.
    krec::pins_changed();
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) { return board.gpio.read(GPIOx->port, GPIO_Pin); }

// ---- DMA ---------------------------------------------------------------------
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma) {
    if (hdma == nullptr) {
        return HAL_ERROR;
    }
    hdma->Lock = HAL_UNLOCKED;
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

// ---- ADC1: no converter behind it; a poll runs into its time-out ---------------

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
    return hadc && sConfig ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc) {
    if (!hosted::try_lock(hadc)) {
        return HAL_BUSY;
    }
    board.adc_converting = true;
    // Polling never touches State, so the busy bit stays set after a time-out.
    hadc->State = (hadc->State & ~HAL_ADC_STATE_EOC) | HAL_ADC_STATE_BUSY;
    hosted::unlock(hadc);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
    (void)hadc;
    // With HAL_MAX_DELAY the loop condition would hold for every 32-bit i and never end, so that
    // case returns a time-out without moving time.
    if (Timeout != HAL_MAX_DELAY) {
        // The bound is inclusive: a Timeout of 10 passes 11 milliseconds, and 0 still passes one.
        for (uint32_t i = 0; i <= Timeout; ++i) {
            one_ms();
        }
    }
    return HAL_TIMEOUT;
}

uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc) {
    (void)hadc;
    return 0u;
}

// ---- SDADC1 --------------------------------------------------------------------


HAL_StatusTypeDef HAL_SDADC_PrepareChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t ConfIndex,
                                                 SDADC_ConfParamTypeDef *ConfParamStruct) {
    (void)hsdadc;
    return ConfIndex <= 2u && ConfParamStruct ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_SDADC_AssociateChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                                   uint32_t ConfIndex) {
    (void)hsdadc;
    return Channel <= 8u && ConfIndex <= 2u ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_SDADC_ConfigChannel(SDADC_HandleTypeDef *hsdadc, uint32_t Channel, uint32_t ContinuousMode) {
    hsdadc->RegularChannel = Channel;
    hsdadc->RegularContMode = ContinuousMode;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_Start_IT(SDADC_HandleTypeDef *hsdadc) {
    hsdadc->State = HAL_SDADC_STATE_REG;
    return HAL_OK;
}

uint32_t HAL_SDADC_GetValue(SDADC_HandleTypeDef *hsdadc) {
    (void)hsdadc;
    return 0u;
}

void HAL_SDADC_IRQHandler(SDADC_HandleTypeDef *hsdadc) { (void)hsdadc; }

// ---- SPI1 --------------------------------------------------------------------
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    return hosted::init_handle(hspi, &SPI_HandleTypeDef::State, HAL_SPI_STATE_RESET, HAL_SPI_STATE_READY,
                               HAL_SPI_MspInit, [](SPI_HandleTypeDef &h) {
        const SPI_InitTypeDef &in = h.Init;
        // The Init fields are already register bits, so they are simply combined. Plain assignment
        // drops whatever an earlier set-up left in CR1.
        h.Instance->CR1 = in.Mode | in.Direction | in.CLKPolarity | in.CLKPhase | in.NSS | in.BaudRatePrescaler |
                              in.FirstBit | in.CRCCalculation;
        h.Instance->CR2 = in.DataSize | in.NSSPMode | in.TIMode | SPI_CR2_FRXTH;
    });
}

// ---- TIM12 -------------------------------------------------------------------
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
    return hosted::init_handle(htim, &TIM_HandleTypeDef::State, HAL_TIM_STATE_RESET, HAL_TIM_STATE_READY,
                               HAL_TIM_Base_MspInit, [](TIM_HandleTypeDef &h) {
        h.Instance->PSC = h.Init.Prescaler;
        h.Instance->ARR = h.Init.Period;
    });
}




HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
    // Bit 0 enables the update interrupt here and the counter in CR1. The registers are plain
    // memory, so setting them starts no counting.
    htim->Instance->DIER |= 1u;
    htim->Instance->CR1 |= 1u;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
    if (Channel != TIM_CHANNEL_2) {
        return HAL_ERROR;
    }
    // The channel constant doubles as a shift: TIM_CHANNEL_2 is 4, which selects the channel's
    // output enable bit in CCER.
    htim->Instance->CCER |= 1u << Channel;
    return HAL_OK;
}

// ---- USART2 ------------------------------------------------------------------

// ---- IWDG --------------------------------------------------------------------
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg) { return hiwdg ? HAL_OK : HAL_ERROR; }

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg) {
    (void)hiwdg;
    // Only counted; a missed refresh resets nothing here.
    ++board.iwdg_refreshes;
    return HAL_OK;
}
