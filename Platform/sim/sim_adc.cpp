// The converters on the simulated board: ADC1 (the measured input behind the
// divider) and SDADC1 (its continuous conversions pace ADC1).
#include "board_internal.h"

namespace ksim {

void adc_reset_chip() {}

void adc_service() {}

} // namespace ksim

using namespace ksim;

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
    if (hadc == nullptr) {
        return HAL_ERROR;
    }
    if (hadc->State == HAL_ADC_STATE_RESET) {
        hadc->Lock = HAL_UNLOCKED;
        HAL_ADC_MspInit(hadc);
    }
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
    (void)hadc;
    (void)sConfig;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_Init(SDADC_HandleTypeDef *hsdadc) {
    if (hsdadc == nullptr) {
        return HAL_ERROR;
    }
    if (hsdadc->State == HAL_SDADC_STATE_RESET) {
        hsdadc->Lock = HAL_UNLOCKED;
        HAL_SDADC_MspInit(hsdadc);
    }
    hsdadc->State = HAL_SDADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_SelectRegularTrigger(SDADC_HandleTypeDef *hsdadc, uint32_t Trigger) {
    hsdadc->RegularTrigger = Trigger;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_PrepareChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t ConfIndex,
                                                 SDADC_ConfParamTypeDef *ConfParamStruct) {
    (void)hsdadc;
    (void)ConfIndex;
    (void)ConfParamStruct;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_AssociateChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                                   uint32_t ConfIndex) {
    (void)hsdadc;
    (void)Channel;
    (void)ConfIndex;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_ConfigChannel(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                          uint32_t ContinuousMode) {
    hsdadc->RegularChannel = Channel;
    hsdadc->RegularContMode = ContinuousMode;
    return HAL_OK;
}
