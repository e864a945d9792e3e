// GPIO ports A to F (RM0313: GPIO registers). Pins are written through BSRR,
// so a pin write never disturbs the other pins of its port.
#include "chip_internal.h"

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    using kchip::mask;
    const uint32_t mode = GPIO_Init->Mode & 3u;
    const bool open_drain = (GPIO_Init->Mode & 0x10u) != 0u;
    for (unsigned pin = 0; pin < 16u; ++pin) {
        if (!(GPIO_Init->Pin & (1u << pin))) {
            continue;
        }
        const unsigned two = 2u * pin;
        if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
            GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~mask(2, two)) | ((GPIO_Init->Speed & 3u) << two);
            GPIOx->OTYPER = (GPIOx->OTYPER & ~(1u << pin)) | (open_drain ? 1u << pin : 0u);
        }
        GPIOx->PUPDR = (GPIOx->PUPDR & ~mask(2, two)) | ((GPIO_Init->Pull & 3u) << two);
        if (mode == GPIO_MODE_AF_PP) {
            // The function is chosen before the pin is handed to it.
            kchip::Reg32 &afr = GPIOx->AFR[pin >> 3];
            const unsigned four = 4u * (pin & 7u);
            afr = (afr & ~mask(4, four)) | ((GPIO_Init->Alternate & 0xFu) << four);
        }
        GPIOx->MODER = (GPIOx->MODER & ~mask(2, two)) | (mode << two);
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    GPIOx->BSRR = PinState == GPIO_PIN_SET ? static_cast<uint32_t>(GPIO_Pin) : static_cast<uint32_t>(GPIO_Pin) << 16;
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}
