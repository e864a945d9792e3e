// Korvel main module: pin names of the board and the shared handles.
#pragma once

#include "stm32f3xx_hal.h"

// Pins (port and pin macros).
#define LCD_CS_Pin GPIO_PIN_4       // PA4: panel chip select, active low
#define LCD_CS_GPIO_Port GPIOA
#define D1000_Pin GPIO_PIN_6        // PA6: divider switch of range 3, open drain, active low
#define D1000_GPIO_Port GPIOA
#define D100_Pin GPIO_PIN_2         // PB2: divider switch of range 2, open drain, active low
#define D100_GPIO_Port GPIOB
#define D10_Pin GPIO_PIN_8          // PE8: divider switch of range 1, open drain, active low
#define D10_GPIO_Port GPIOE
#define LCD_A0_Pin GPIO_PIN_3       // PB3: panel command (low) / data (high)
#define LCD_A0_GPIO_Port GPIOB

// Peripheral handles, defined with the board set-up.
extern ADC_HandleTypeDef hadc1;
extern IWDG_HandleTypeDef hiwdg;
extern SDADC_HandleTypeDef hsdadc1;
extern SPI_HandleTypeDef hspi1;
extern DMA_HandleTypeDef hdma_spi1_tx;
extern TIM_HandleTypeDef htim12;
extern UART_HandleTypeDef huart2;
extern DMA_HandleTypeDef hdma_usart2_tx;

void Error_Handler(void);

// Board set-up routines (main module), in the order main calls them.
void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DMA_Init(void);
void MX_ADC1_Init(void);
void MX_IWDG_Init(void);
void MX_SPI1_Init(void);
void MX_TIM12_Init(void);
void MX_USART2_UART_Init(void);
void MX_SDADC1_Init(void);

// The 1 ms work of the SysTick interrupt.
void irq1ms(void);
