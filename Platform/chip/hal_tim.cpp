// TIM12, the heartbeat PWM (RM0313: TIM12/13/14 registers).
#include "chip_internal.h"

namespace {
void base_config(TIM_HandleTypeDef *htim) {
    using namespace kchip;
    TIM_TypeDef *tim = htim->Instance;
    const TIM_Base_InitTypeDef &in = htim->Init;
    tim->CR1 = (tim->CR1 & ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD | TIM_CR1_ARPE)) |
               (in.CounterMode & (TIM_CR1_DIR | TIM_CR1_CMS)) | (in.ClockDivision & TIM_CR1_CKD) |
               (in.AutoReloadPreload & TIM_CR1_ARPE);
    tim->ARR = in.Period & 0xFFFFu;
    tim->PSC = in.Prescaler & 0xFFFFu;
    // An update event loads the prescaler now rather than at the first
    // overflow; its flag is cleared so no update is reported for it.
    tim->EGR = TIM_EGR_UG;
    tim->SR = ~TIM_SR_UIF;
}

bool channel_ok(uint32_t channel) { return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2; }
} // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        HAL_TIM_Base_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    base_config(htim);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig) {
    using namespace kchip;
    if (htim == nullptr || sClockSourceConfig == nullptr) {
        return HAL_ERROR;
    }
    if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
        return HAL_ERROR;
    }
    if (!lock(htim)) {
        return HAL_BUSY;
    }
    // Internal clock: slave mode off, external clock mode 2 off.
    htim->Instance->SMCR &= ~(TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ECE);
    unlock(htim);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
    }
    htim->State = HAL_TIM_STATE_BUSY;
    base_config(htim);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig, uint32_t Channel) {
    using namespace kchip;
    if (htim == nullptr || sConfig == nullptr || !channel_ok(Channel)) {
        return HAL_ERROR;
    }
    if (!lock(htim)) {
        return HAL_BUSY;
    }
    TIM_TypeDef *tim = htim->Instance;
    const unsigned ccer_pos = Channel;     // 4 bits per channel
    const unsigned ccmr_pos = 2u * Channel; // 8 bits per channel
    // The channel is off while its mode changes.
    tim->CCER &= ~(TIM_CCER_CCE << ccer_pos);
    const uint32_t ccmr_fields = (TIM_CCMR_CCS | TIM_CCMR_OCFE | TIM_CCMR_OCPE | TIM_CCMR_OCM) << ccmr_pos;
    const uint32_t ccmr = ((sConfig->OCMode & TIM_CCMR_OCM) | (sConfig->OCFastMode & TIM_CCMR_OCFE) | TIM_CCMR_OCPE)
                          << ccmr_pos;
    tim->CCMR1 = (tim->CCMR1 & ~ccmr_fields) | ccmr;
    tim->CCER = (tim->CCER & ~((TIM_CCER_CCP | TIM_CCER_CCNP) << ccer_pos)) |
                ((sConfig->OCPolarity & TIM_CCER_CCP) << ccer_pos);
    if (Channel == TIM_CHANNEL_1) {
        tim->CCR1 = sConfig->Pulse;
    } else {
        tim->CCR2 = sConfig->Pulse;
    }
    unlock(htim);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
    using namespace kchip;
    if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) {
        return HAL_ERROR;
    }
    htim->Instance->DIER |= TIM_DIER_UIE;
    htim->Instance->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
    using namespace kchip;
    if (htim == nullptr || !channel_ok(Channel)) {
        return HAL_ERROR;
    }
    TIM_TypeDef *tim = htim->Instance;
    tim->CCER |= TIM_CCER_CCE << Channel;
    // The compare registers are preloaded: a value written since the last
    // update event is not in force yet. An update event loads it (and starts
    // the period afresh), so the output follows it from the first period; its
    // flag is cleared so no update is reported for it.
    tim->EGR = TIM_EGR_UG;
    tim->SR = ~TIM_SR_UIF;
    tim->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}
