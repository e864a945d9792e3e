// The converters: ADC1, the 12-bit SAR converter of the measured input
// (RM0313: ADC registers), and SDADC1, the sigma-delta converter whose
// continuous conversions pace ADC1 (RM0313: SDADC registers).
#include "chip_internal.h"

// ---- ADC1 -------------------------------------------------------------------
namespace {
// tSTAB: the converter is ready about 1 us after ADON powers it up.
constexpr uint32_t ADC_STAB_US = 1u;
constexpr uint32_t ADC_LAST_CHANNEL = 17u;
} // namespace

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
    using namespace kchip;
    if (hadc == nullptr) {
        return HAL_ERROR;
    }
    if (hadc->State == HAL_ADC_STATE_RESET) {
        hadc->ErrorCode = 0u;
        hadc->Lock = HAL_UNLOCKED;
        HAL_ADC_MspInit(hadc);
    }
    const ADC_InitTypeDef &in = hadc->Init;
    uint32_t cr1 = in.ScanConvMode & ADC_CR1_SCAN;
    if (in.DiscontinuousConvMode == ENABLE && in.NbrOfDiscConversion >= 1u) {
        cr1 |= ADC_CR1_DISCEN | field((in.NbrOfDiscConversion - 1u) & 7u, ADC_CR1_DISCNUM_Pos);
    }
    hadc->Instance->CR1 = (hadc->Instance->CR1 & ~(ADC_CR1_SCAN | ADC_CR1_DISCEN | ADC_CR1_DISCNUM)) | cr1;
    // EXTTRIG must be set for the software start (SWSTART) to be accepted.
    const uint32_t cr2 = (in.DataAlign & ADC_CR2_ALIGN) | (in.ExternalTrigConv & ADC_CR2_EXTSEL) | ADC_CR2_EXTTRIG |
                         (in.ContinuousConvMode == ENABLE ? ADC_CR2_CONT : 0u);
    hadc->Instance->CR2 =
        (hadc->Instance->CR2 & ~(ADC_CR2_ALIGN | ADC_CR2_EXTSEL | ADC_CR2_EXTTRIG | ADC_CR2_CONT)) | cr2;
    const uint32_t length = (in.ScanConvMode == ADC_SCAN_ENABLE && in.NbrOfConversion >= 1u) ? in.NbrOfConversion - 1u : 0u;
    hadc->Instance->SQR1 = (hadc->Instance->SQR1 & ~ADC_SQR1_L) | field(length & 0xFu, ADC_SQR1_L_Pos);
    hadc->State = HAL_ADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
    using namespace kchip;
    if (hadc == nullptr || sConfig == nullptr || sConfig->Channel > ADC_LAST_CHANNEL || sConfig->Rank < 1u ||
        sConfig->Rank > 16u) {
        return HAL_ERROR;
    }
    if (!lock(hadc)) {
        return HAL_BUSY;
    }
    ADC_TypeDef *adc = hadc->Instance;
    const uint32_t ch = sConfig->Channel;
    const uint32_t rank = sConfig->Rank;
    // Regular sequence: 5-bit channel numbers, SQ1..6 in SQR3, SQ7..12 in
    // SQR2, SQ13..16 in SQR1.
    Reg32 &sqr = rank <= 6u ? adc->SQR3 : rank <= 12u ? adc->SQR2 : adc->SQR1;
    const unsigned sq_pos = 5u * ((rank - 1u) % 6u);
    sqr = (sqr & ~mask(5, sq_pos)) | field(ch, sq_pos);
    // Sampling time: 3 bits per channel, 0..9 in SMPR2, 10..17 in SMPR1.
    Reg32 &smpr = ch <= 9u ? adc->SMPR2 : adc->SMPR1;
    const unsigned smp_pos = 3u * (ch % 10u);
    smpr = (smpr & ~mask(3, smp_pos)) | field(sConfig->SamplingTime & 7u, smp_pos);
    unlock(hadc);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc) {
    using namespace kchip;
    if (hadc == nullptr) {
        return HAL_ERROR;
    }
    if (!lock(hadc)) {
        return HAL_BUSY;
    }
    ADC_TypeDef *adc = hadc->Instance;
    if (!(adc->CR2 & ADC_CR2_ADON)) {
        adc->CR2 |= ADC_CR2_ADON;
        spin_us(ADC_STAB_US);
    }
    hadc->State = (hadc->State & ~(HAL_ADC_STATE_READY | HAL_ADC_STATE_EOC)) | HAL_ADC_STATE_BUSY;
    // Drop a finished but unread result: the next poll waits for this
    // conversion. SR's flags clear on a written 0; a written 1 leaves them.
    adc->SR = ~(ADC_SR_EOC | ADC_SR_STRT);
    adc->CR2 |= ADC_CR2_SWSTART | ADC_CR2_EXTTRIG;
    unlock(hadc);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
    using namespace kchip;
    if (hadc == nullptr) {
        return HAL_ERROR;
    }
    ADC_TypeDef *adc = hadc->Instance;
    if (!wait_for([adc] { return (adc->SR & ADC_SR_EOC) != 0u; }, Timeout)) {
        return HAL_TIMEOUT;
    }
    // EOC stays set until the result is read.
    adc->SR = ~ADC_SR_STRT;
    hadc->State = (hadc->State & ~HAL_ADC_STATE_BUSY) | HAL_ADC_STATE_EOC;
    return HAL_OK;
}

uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc) {
    // Reading DR acknowledges the conversion (clears EOC).
    hadc->State = hadc->State & ~HAL_ADC_STATE_EOC;
    return hadc->Instance->DR & 0xFFFFu;
}

// ---- SDADC1 -------------------------------------------------------------------
namespace {
// Entering initialisation mode takes a few SDADC clock cycles and the
// converter's stabilisation after ADON some microseconds; these bounds only
// catch a converter that never answers.
constexpr uint32_t SDADC_TIMEOUT_MS = 200u;
constexpr uint32_t SDADC_LAST_CHANNEL = 8u;
constexpr uint32_t SDADC_LOWPOWER_BITS = kchip::SDADC_CR1_SBI | kchip::SDADC_CR1_PDI;

// Configuration and channel registers are writable only in initialisation
// mode; conversions stop meanwhile.
bool enter_init(SDADC_TypeDef *sd) {
    sd->CR1 |= kchip::SDADC_CR1_INIT;
    if (kchip::wait_for([sd] { return (sd->ISR & kchip::SDADC_ISR_INITRDY) != 0u; }, SDADC_TIMEOUT_MS)) {
        return true;
    }
    sd->CR1 &= ~kchip::SDADC_CR1_INIT; // withdraw the request
    return false;
}

void leave_init(SDADC_TypeDef *sd) { sd->CR1 &= ~kchip::SDADC_CR1_INIT; }

bool configurable(const SDADC_HandleTypeDef *h) {
    return h != nullptr && h->State != HAL_SDADC_STATE_RESET && h->State != HAL_SDADC_STATE_REG;
}
} // namespace

HAL_StatusTypeDef HAL_SDADC_Init(SDADC_HandleTypeDef *hsdadc) {
    using namespace kchip;
    if (hsdadc == nullptr) {
        return HAL_ERROR;
    }
    if (hsdadc->State == HAL_SDADC_STATE_RESET) {
        hsdadc->Lock = HAL_UNLOCKED;
        hsdadc->ErrorCode = 0u;
        HAL_SDADC_MspInit(hsdadc);
    }
    SDADC_TypeDef *sd = hsdadc->Instance;
    const SDADC_InitTypeDef &in = hsdadc->Init;
    // The reference, clock and power fields of CR1 and FAST in CR2 are taken
    // only in initialisation mode (the chip ignores them otherwise); the
    // converter is off meanwhile.
    sd->CR2 &= ~SDADC_CR2_ADON;
    if (!enter_init(sd)) {
        hsdadc->State = HAL_SDADC_STATE_ERROR;
        return HAL_TIMEOUT;
    }
    sd->CR1 = (sd->CR1 & ~(SDADC_CR1_REFV | SDADC_CR1_SLOWCK | SDADC_LOWPOWER_BITS)) |
              (in.ReferenceVoltage & SDADC_CR1_REFV) | (in.SlowClockMode & SDADC_CR1_SLOWCK) |
              (in.IdleLowPowerMode & SDADC_LOWPOWER_BITS);
    sd->CR2 = (sd->CR2 & ~SDADC_CR2_FAST) | (in.FastConversionMode & SDADC_CR2_FAST);
    leave_init(sd);
    sd->CR2 |= SDADC_CR2_ADON;
    if (!wait_for([sd] { return (sd->ISR & SDADC_ISR_STABIP) == 0u; }, SDADC_TIMEOUT_MS)) {
        hsdadc->State = HAL_SDADC_STATE_ERROR;
        return HAL_TIMEOUT;
    }
    hsdadc->RegularTrigger = SDADC_SOFTWARE_TRIGGER;
    hsdadc->State = HAL_SDADC_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_SelectRegularTrigger(SDADC_HandleTypeDef *hsdadc, uint32_t Trigger) {
    // Regular conversions have the software trigger only.
    if (!configurable(hsdadc) || Trigger != SDADC_SOFTWARE_TRIGGER) {
        return HAL_ERROR;
    }
    hsdadc->RegularTrigger = Trigger;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_PrepareChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t ConfIndex,
                                                 SDADC_ConfParamTypeDef *ConfParamStruct) {
    using namespace kchip;
    if (!configurable(hsdadc) || ConfIndex > 2u || ConfParamStruct == nullptr) {
        return HAL_ERROR;
    }
    SDADC_TypeDef *sd = hsdadc->Instance;
    if (!enter_init(sd)) {
        return HAL_TIMEOUT;
    }
    const SDADC_ConfParamTypeDef &c = *ConfParamStruct;
    sd->CONF[ConfIndex] = (c.InputMode & SDADC_CONF_SE) | (c.Gain & SDADC_CONF_GAIN) |
                          (c.CommonMode & SDADC_CONF_COMMON) | (c.Offset & SDADC_CONF_OFFSET);
    leave_init(sd);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_AssociateChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                                   uint32_t ConfIndex) {
    using namespace kchip;
    if (!configurable(hsdadc) || Channel > SDADC_LAST_CHANNEL || ConfIndex > 2u) {
        return HAL_ERROR;
    }
    SDADC_TypeDef *sd = hsdadc->Instance;
    if (!enter_init(sd)) {
        return HAL_TIMEOUT;
    }
    // Two bits per channel, channel n at bit 4n of CONFCHR1; channel 8 in CONFCHR2.
    Reg32 &confchr = Channel < 8u ? sd->CONFCHR1 : sd->CONFCHR2;
    const unsigned pos = 4u * (Channel % 8u);
    confchr = (confchr & ~mask(2, pos)) | field(ConfIndex, pos);
    leave_init(sd);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_ConfigChannel(SDADC_HandleTypeDef *hsdadc, uint32_t Channel, uint32_t ContinuousMode) {
    using namespace kchip;
    if (!configurable(hsdadc) || Channel > SDADC_LAST_CHANNEL) {
        return HAL_ERROR;
    }
    SDADC_TypeDef *sd = hsdadc->Instance;
    if (!enter_init(sd)) {
        return HAL_TIMEOUT;
    }
    sd->CR2 = (sd->CR2 & ~(SDADC_CR2_RCH | SDADC_CR2_RCONT)) | field(Channel, SDADC_CR2_RCH_Pos) |
              (ContinuousMode == SDADC_CONTINUOUS_CONV_ON ? SDADC_CR2_RCONT : 0u);
    leave_init(sd);
    hsdadc->RegularChannel = Channel;
    hsdadc->RegularContMode = ContinuousMode;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_Start_IT(SDADC_HandleTypeDef *hsdadc) {
    using namespace kchip;
    if (hsdadc == nullptr || hsdadc->State != HAL_SDADC_STATE_READY) {
        return HAL_ERROR;
    }
    SDADC_TypeDef *sd = hsdadc->Instance;
    sd->CR1 |= SDADC_CR1_REOCIE;
    sd->CR2 |= SDADC_CR2_RSWSTART;
    hsdadc->State = HAL_SDADC_STATE_REG;
    return HAL_OK;
}

uint32_t HAL_SDADC_GetValue(SDADC_HandleTypeDef *hsdadc) {
    // Reading RDATAR acknowledges the conversion (clears REOCF).
    return hsdadc->Instance->RDATAR & 0xFFFFu;
}

void HAL_SDADC_IRQHandler(SDADC_HandleTypeDef *hsdadc) {
    using namespace kchip;
    SDADC_TypeDef *sd = hsdadc->Instance;
    const uint32_t isr = sd->ISR;
    if ((isr & SDADC_ISR_REOCF) && (sd->CR1 & SDADC_CR1_REOCIE)) {
        // The application's handler reads the result first; should it not
        // have, the read here keeps the line from firing again at once.
        (void)static_cast<uint32_t>(sd->RDATAR);
        if (hsdadc->RegularContMode != SDADC_CONTINUOUS_CONV_ON) {
            sd->CR1 &= ~SDADC_CR1_REOCIE;
            hsdadc->State = HAL_SDADC_STATE_READY;
        }
    }
    if (isr & SDADC_ISR_ROVRF) {
        sd->CLRISR = SDADC_CLRISR_CLRROVRF;
    }
}
