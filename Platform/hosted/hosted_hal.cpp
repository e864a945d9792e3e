// The platform library's calls that only take or check settings and do the
// same on both hosted boards. Each board compiles this file against its own
// register types (its korvel_board.h): a write of CCR2 here is the board's.
#include "hosted_hal.h"
#include "stm32f3xx_hal.h"

HAL_StatusTypeDef HAL_Init(void) {
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return HAL_OK;
}

void HAL_PWREx_EnableSDADC(uint32_t Analogx) { (void)Analogx; }

void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma) { (void)hdma; }

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
    return hosted::init_handle(hadc, &ADC_HandleTypeDef::State, HAL_ADC_STATE_RESET, HAL_ADC_STATE_READY,
                               HAL_ADC_MspInit, [](ADC_HandleTypeDef &) {});
}

HAL_StatusTypeDef HAL_SDADC_Init(SDADC_HandleTypeDef *hsdadc) {
    return hosted::init_handle(hsdadc, &SDADC_HandleTypeDef::State, HAL_SDADC_STATE_RESET, HAL_SDADC_STATE_READY,
                               HAL_SDADC_MspInit, [](SDADC_HandleTypeDef &) {});
}

HAL_StatusTypeDef HAL_SDADC_SelectRegularTrigger(SDADC_HandleTypeDef *hsdadc, uint32_t Trigger) {
    hsdadc->RegularTrigger = Trigger;
    return HAL_OK;
}

void HAL_SPI_IRQHandler(SPI_HandleTypeDef *hspi) { (void)hspi; }

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *cfg) {
    (void)htim;
    return cfg->ClockSource == TIM_CLOCKSOURCE_INTERNAL ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) { return htim ? HAL_OK : HAL_ERROR; }

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *cfg, uint32_t Channel) {
    if (Channel != TIM_CHANNEL_2 || cfg->OCMode != TIM_OCMODE_PWM1) {
        return HAL_ERROR;
    }
    htim->Instance->CCR2 = cfg->Pulse;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    return hosted::init_handle(huart, &UART_HandleTypeDef::gState, HAL_UART_STATE_RESET, HAL_UART_STATE_READY,
                               HAL_UART_MspInit, [](UART_HandleTypeDef &) {});
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) { (void)huart; }
