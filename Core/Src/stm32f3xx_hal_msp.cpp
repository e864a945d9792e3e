// Per-peripheral hooks of the platform library: clock gates, pins, DMA
// channels and interrupt lines of each peripheral as it is set up.
#include "main.h"

// Supplies the set-up hooks behind the library's init calls: the general one gates on SYSCFG and
// PWR, the others prepare what one peripheral needs outside its own registers. Each peripheral
// hook returns untouched unless the handle's Instance is the one it serves. Clocks come first,
// because register writes to an unclocked block are lost; then pins, and for SPI1 and USART2 a
// transmit DMA channel tied to the handle, with the interrupt line opened last.
void HAL_MspInit(void) {
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
}

void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc) {
    if (hadc->Instance != ADC1) {
        return;
    }
    GPIO_InitTypeDef gpio = {};
    __HAL_RCC_ADC1_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    gpio.Pin = GPIO_PIN_0; // PA0: ADC1 channel 0, the measured voltage
    // Analog mode disconnects the digital input stage; a pull resistor would load the measured
    // voltage.
    gpio.Mode = GPIO_MODE_ANALOG;
    gpio.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &gpio);
}

void HAL_SDADC_MspInit(SDADC_HandleTypeDef *hsdadc) {
    if (hsdadc->Instance != SDADC1) {
        return;
    }
    GPIO_InitTypeDef gpio = {};
    __HAL_RCC_SDADC1_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    __HAL_RCC_GPIOE_CLK_ENABLE();
    gpio.Pin = GPIO_PIN_0 | GPIO_PIN_1; // PB0, PB1: SDADC1 inputs
    gpio.Mode = GPIO_MODE_ANALOG;
    gpio.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &gpio);
    // Mode and Pull carry over from the port B call, so only the pin mask changes.
    gpio.Pin = GPIO_PIN_9; // PE9: SDADC1 input
    HAL_GPIO_Init(GPIOE, &gpio);
    // Every line enabled in these hooks gets preemption priority 0, so none of their handlers can
    // interrupt another.
    HAL_NVIC_SetPriority(SDADC1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(SDADC1_IRQn);
}

void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) {
    if (hspi->Instance != SPI1) {
        return;
    }
    GPIO_InitTypeDef gpio = {};
    __HAL_RCC_SPI1_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOF_CLK_ENABLE();
    gpio.Pin = GPIO_PIN_5; // PA5: SPI1 SCK
    gpio.Mode = GPIO_MODE_AF_PP;
    gpio.Pull = GPIO_NOPULL;
    gpio.Speed = GPIO_SPEED_FREQ_HIGH;
    gpio.Alternate = GPIO_AF5_SPI1;
    HAL_GPIO_Init(GPIOA, &gpio);
    gpio.Pin = GPIO_PIN_6; // PF6: SPI1 MOSI
    HAL_GPIO_Init(GPIOF, &gpio);

    hdma_spi1_tx.Instance = DMA1_Channel3;
    // The memory address advances byte by byte while the peripheral address stays on the data
    // register. Normal mode stops after one buffer, so each transmission must be started anew.
    hdma_spi1_tx.Init.Direction = DMA_MEMORY_TO_PERIPH;
    hdma_spi1_tx.Init.PeriphInc = DMA_PINC_DISABLE;
    hdma_spi1_tx.Init.MemInc = DMA_MINC_ENABLE;
    hdma_spi1_tx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
    hdma_spi1_tx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
    hdma_spi1_tx.Init.Mode = DMA_NORMAL;
    hdma_spi1_tx.Init.Priority = DMA_PRIORITY_LOW;
    if (HAL_DMA_Init(&hdma_spi1_tx) != HAL_OK) {
        Error_Handler();
    }
    // Links both ways: the SPI handle finds its channel through hdmatx, and the DMA callbacks find
    // the SPI handle through Parent.
    __HAL_LINKDMA(hspi, hdmatx, hdma_spi1_tx);

    HAL_NVIC_SetPriority(SPI1_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(SPI1_IRQn);
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) {
    if (htim->Instance != TIM12) {
        return;
    }
    __HAL_RCC_TIM12_CLK_ENABLE();
}

// The library's timer init does not call this hook; the set-up code has to call it to connect
// PB15.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *htim) {
    if (htim->Instance != TIM12) {
        return;
    }
    GPIO_InitTypeDef gpio = {};
    __HAL_RCC_GPIOB_CLK_ENABLE();
    gpio.Pin = GPIO_PIN_15; // PB15: TIM12 channel 2, the heartbeat
    gpio.Mode = GPIO_MODE_AF_PP;
    gpio.Pull = GPIO_NOPULL;
    gpio.Speed = GPIO_SPEED_FREQ_LOW;
    gpio.Alternate = GPIO_AF9_TIM12;
    HAL_GPIO_Init(GPIOB, &gpio);
}

void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
    if (huart->Instance != USART2) {
        return;
    }
    GPIO_InitTypeDef gpio = {};
    __HAL_RCC_USART2_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    gpio.Pin = GPIO_PIN_2 | GPIO_PIN_3; // PA2 USART2 TX, PA3 USART2 RX
    gpio.Mode = GPIO_MODE_AF_PP;
    gpio.Pull = GPIO_NOPULL;
    gpio.Speed = GPIO_SPEED_FREQ_HIGH;
    gpio.Alternate = GPIO_AF7_USART2;
    HAL_GPIO_Init(GPIOA, &gpio);

    hdma_usart2_tx.Instance = DMA1_Channel7;
    hdma_usart2_tx.Init.Direction = DMA_MEMORY_TO_PERIPH;
    hdma_usart2_tx.Init.PeriphInc = DMA_PINC_DISABLE;
    hdma_usart2_tx.Init.MemInc = DMA_MINC_ENABLE;
    hdma_usart2_tx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
    hdma_usart2_tx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
    hdma_usart2_tx.Init.Mode = DMA_NORMAL;
    hdma_usart2_tx.Init.Priority = DMA_PRIORITY_LOW;
    if (HAL_DMA_Init(&hdma_usart2_tx) != HAL_OK) {
        Error_Handler();
    }
    __HAL_LINKDMA(huart, hdmatx, hdma_usart2_tx);

    // Needed for DMA sends too: the library finishes them in the USART's transmission-complete
    // interrupt, and without it the handle would stay busy.
    HAL_NVIC_SetPriority(USART2_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
}
