// The independent watchdog (RM0313: IWDG registers). Once started it cannot
// be stopped; it counts the LSI divided by the prescaler down from the
// reload value and resets the chip at zero.
#include "chip_internal.h"

namespace {
// Prescaler and reload updates cross into the LSI domain: up to five LSI
// cycles at the prescaler, far below this bound at any LSI frequency.
constexpr uint32_t IWDG_UPDATE_TIMEOUT_MS = 48u;
} // namespace

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg) {
    using namespace kchip;
    if (hiwdg == nullptr) {
        return HAL_ERROR;
    }
    IWDG_TypeDef *w = hiwdg->Instance;
    // Starting the watchdog forces the LSI on; the key then opens PR, RLR
    // and WINR for writing.
    w->KR = IWDG_KEY_ENABLE;
    w->KR = IWDG_KEY_WRITE_ACCESS;
    w->PR = hiwdg->Init.Prescaler & 7u;
    w->RLR = hiwdg->Init.Reload & 0xFFFu;
    if (!wait_for([w] { return (w->SR & IWDG_SR_BUSY) == 0u; }, IWDG_UPDATE_TIMEOUT_MS)) {
        return HAL_TIMEOUT;
    }
    // Writing a new window reloads the counter; with the window unchanged
    // the refresh key does.
    if ((w->WINR & 0xFFFu) != (hiwdg->Init.Window & 0xFFFu)) {
        w->WINR = hiwdg->Init.Window & 0xFFFu;
    } else {
        w->KR = IWDG_KEY_RELOAD;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg) {
    hiwdg->Instance->KR = kchip::IWDG_KEY_RELOAD;
    return HAL_OK;
}
