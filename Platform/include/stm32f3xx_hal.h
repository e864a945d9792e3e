// Korvel platform contract: the peripheral-library names the firmware calls.
//
// This is our own small library in the place of the chip vendor's. It states
// the types, constants and operations the firmware uses, with the meaning the
// firmware relies on. Three boards implement it:
//   Platform/chip  register-level code for the STM32F373C8
//   Platform/sim   the simulated board on a Linux host
//   Platform/rec   the recording board of the logic suites and the frame-cost
//                  bench on the Cortex-M4F under QEMU
// The board's own header (korvel_board.h, picked by the include path) supplies
// the register block types, the peripheral instances (SPI1, TIM12, ...) and the
// few register-level operations the firmware performs itself (debug freeze,
// reset flags, wait for interrupt, the SPI data store).
//
// Constant values are our own encodings. Where a setting maps to a register
// field, the value is that field's encoding so the chip layer can use it
// directly; where the firmware fixes a numeric value it is that value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32f3xx_hal_conf.h"

// ---------------------------------------------------------------------------
// Common types
// ---------------------------------------------------------------------------
typedef enum { HAL_OK = 0x00, HAL_ERROR = 0x01, HAL_BUSY = 0x02, HAL_TIMEOUT = 0x03 } HAL_StatusTypeDef;
typedef enum { HAL_UNLOCKED = 0x00, HAL_LOCKED = 0x01 } HAL_LockTypeDef;
typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;

#define HAL_MAX_DELAY 0xFFFFFFFFu

// Interrupt and exception numbers of the STM32F373 (exception number - 16).
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel7_IRQn = 17,
    SPI1_IRQn = 35,
    USART2_IRQn = 38,
    TIM12_IRQn = 43,
    SDADC1_IRQn = 61,
} IRQn_Type;

#include "korvel_board.h"

// ---------------------------------------------------------------------------
// Core: tick, delay, interrupt controller
// ---------------------------------------------------------------------------
// 4 bits of pre-emption priority, no sub-priority (AIRCR.PRIGROUP = 3).
#define NVIC_PRIORITYGROUP_4 0x00000003u

HAL_StatusTypeDef HAL_Init(void);     // prefetch on, priority grouping 4, 1 ms SysTick, HAL_MspInit()
void HAL_MspInit(void);               // firmware hook, called by HAL_Init
void HAL_IncTick(void);               // advances the millisecond count; called from SysTick_Handler
uint32_t HAL_GetTick(void);           // milliseconds since HAL_Init
void HAL_Delay(uint32_t Delay);       // waits at least Delay ms (Delay + 1 tick edges)
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);

// ---------------------------------------------------------------------------
// RCC: oscillators, clock tree, peripheral kernel clocks
// ---------------------------------------------------------------------------
#define RCC_OSCILLATORTYPE_NONE 0x00000000u
#define RCC_OSCILLATORTYPE_HSE 0x00000001u
#define RCC_OSCILLATORTYPE_HSI 0x00000002u
#define RCC_OSCILLATORTYPE_LSE 0x00000004u
#define RCC_OSCILLATORTYPE_LSI 0x00000008u

#define RCC_HSE_OFF 0u
#define RCC_HSI_OFF 0u
#define RCC_HSI_ON 1u
#define RCC_LSI_OFF 0u
#define RCC_LSI_ON 1u
#define RCC_HSICALIBRATION_DEFAULT 16u

#define RCC_PLL_NONE 0u
#define RCC_PLL_OFF 1u
#define RCC_PLL_ON 2u
#define RCC_PLLSOURCE_HSI 0x00000000u        // HSI / 2 (CFGR.PLLSRC = 0)
#define RCC_PLLSOURCE_HSE 0x00010000u        // CFGR.PLLSRC = 1
#define RCC_PLL_MUL(n) ((uint32_t)((n) - 2u) << 18) // CFGR.PLLMUL field
#define RCC_PLL_MUL16 RCC_PLL_MUL(16)

typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t LSEState;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

#define RCC_CLOCKTYPE_SYSCLK 0x00000001u
#define RCC_CLOCKTYPE_HCLK 0x00000002u
#define RCC_CLOCKTYPE_PCLK1 0x00000004u
#define RCC_CLOCKTYPE_PCLK2 0x00000008u

#define RCC_SYSCLKSOURCE_HSI 0x00000000u // CFGR.SW codes
#define RCC_SYSCLKSOURCE_HSE 0x00000001u
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002u

#define RCC_SYSCLK_DIV1 0x00000000u // CFGR.HPRE
#define RCC_SYSCLK_DIV2 0x00000080u
#define RCC_HCLK_DIV1 0x00000000u // CFGR.PPRE1 encoding (bits 10:8)
#define RCC_HCLK_DIV2 0x00000400u
#define RCC_HCLK_DIV4 0x00000500u

#define FLASH_LATENCY_0 0u
#define FLASH_LATENCY_1 1u
#define FLASH_LATENCY_2 2u

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
    uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_PERIPHCLK_USART2 0x00000002u
#define RCC_PERIPHCLK_ADC1 0x00000080u
#define RCC_PERIPHCLK_SDADC 0x00000800u
#define RCC_USART2CLKSOURCE_PCLK1 0x00000000u // CFGR3.USART2SW
#define RCC_ADC1PCLK2_DIV2 0x00000000u        // CFGR.ADCPRE
#define RCC_ADC1PCLK2_DIV4 0x00004000u
#define RCC_ADC1PCLK2_DIV6 0x00008000u
#define RCC_ADC1PCLK2_DIV8 0x0000C000u
#define RCC_SDADCSYSCLK_DIV12 0xA8000000u // CFGR.SDPRE = 10101

typedef struct {
    uint32_t PeriphClockSelection;
    uint32_t Usart2ClockSelection;
    uint32_t Adc1ClockSelection;
    uint32_t SdadcClockSelection;
} RCC_PeriphCLKInitTypeDef;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCC_GetHCLKFreq(void);

// Reset flags, as bit numbers of RCC_CSR.
#define RCC_FLAG_PINRST 26u
#define RCC_FLAG_PORRST 27u
#define RCC_FLAG_SFTRST 28u
#define RCC_FLAG_IWDGRST 29u

// ---------------------------------------------------------------------------
// PWR
// ---------------------------------------------------------------------------
#define PWR_SDADC_ANALOG1 0x00000200u // PWR_CR.ENSD1
#define PWR_SDADC_ANALOG2 0x00000400u
#define PWR_SDADC_ANALOG3 0x00000800u
void HAL_PWREx_EnableSDADC(uint32_t Analogx);

// ---------------------------------------------------------------------------
// GPIO
// ---------------------------------------------------------------------------
#define GPIO_PIN_0 0x0001u
#define GPIO_PIN_1 0x0002u
#define GPIO_PIN_2 0x0004u
#define GPIO_PIN_3 0x0008u
#define GPIO_PIN_4 0x0010u
#define GPIO_PIN_5 0x0020u
#define GPIO_PIN_6 0x0040u
#define GPIO_PIN_7 0x0080u
#define GPIO_PIN_8 0x0100u
#define GPIO_PIN_9 0x0200u
#define GPIO_PIN_10 0x0400u
#define GPIO_PIN_11 0x0800u
#define GPIO_PIN_12 0x1000u
#define GPIO_PIN_13 0x2000u
#define GPIO_PIN_14 0x4000u
#define GPIO_PIN_15 0x8000u

typedef enum { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 } GPIO_PinState;

// Mode: bits 1:0 are the MODER code, bit 4 selects the open-drain output type.
#define GPIO_MODE_INPUT 0x00u
#define GPIO_MODE_OUTPUT_PP 0x01u
#define GPIO_MODE_AF_PP 0x02u
#define GPIO_MODE_ANALOG 0x03u // converter input: digital stages off
#define GPIO_MODE_OUTPUT_OD 0x11u
#define GPIO_MODE_AF_OD 0x12u

#define GPIO_NOPULL 0x00u
#define GPIO_PULLUP 0x01u
#define GPIO_PULLDOWN 0x02u

#define GPIO_SPEED_FREQ_LOW 0x00u // OSPEEDR codes
#define GPIO_SPEED_FREQ_MEDIUM 0x01u
#define GPIO_SPEED_FREQ_HIGH 0x03u

#define GPIO_AF5_SPI1 5u
#define GPIO_AF7_USART2 7u
#define GPIO_AF9_TIM12 9u

typedef struct {
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
    uint32_t Alternate;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

// ---------------------------------------------------------------------------
// DMA (channels are configured but never started)
// ---------------------------------------------------------------------------
#define DMA_PERIPH_TO_MEMORY 0x00000000u
#define DMA_MEMORY_TO_PERIPH 0x00000010u // CCR.DIR
#define DMA_PINC_DISABLE 0x00000000u
#define DMA_PINC_ENABLE 0x00000040u
#define DMA_MINC_DISABLE 0x00000000u
#define DMA_MINC_ENABLE 0x00000080u
#define DMA_PDATAALIGN_BYTE 0x00000000u
#define DMA_MDATAALIGN_BYTE 0x00000000u
#define DMA_NORMAL 0x00000000u
#define DMA_CIRCULAR 0x00000020u
#define DMA_PRIORITY_LOW 0x00000000u

typedef enum { HAL_DMA_STATE_RESET = 0, HAL_DMA_STATE_READY = 1, HAL_DMA_STATE_BUSY = 2 } HAL_DMA_StateTypeDef;

typedef struct {
    uint32_t Direction;
    uint32_t PeriphInc;
    uint32_t MemInc;
    uint32_t PeriphDataAlignment;
    uint32_t MemDataAlignment;
    uint32_t Mode;
    uint32_t Priority;
} DMA_InitTypeDef;

typedef struct __DMA_HandleTypeDef {
    DMA_Channel_TypeDef *Instance;
    DMA_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_DMA_StateTypeDef State;
    void *Parent;
} DMA_HandleTypeDef;

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma);

// Links a DMA handle to a peripheral handle, both ways.
#define __HAL_LINKDMA(HANDLE, FIELD, DMA_HANDLE)                                                   \
    do {                                                                                           \
        (HANDLE)->FIELD = &(DMA_HANDLE);                                                           \
        (DMA_HANDLE).Parent = (HANDLE);                                                            \
    } while (0)

// ---------------------------------------------------------------------------
// ADC1 (12-bit successive approximation)
// ---------------------------------------------------------------------------
#define ADC_SCAN_DISABLE 0x00000000u
#define ADC_SCAN_ENABLE 0x00000100u
#define ADC_SOFTWARE_START 0x000E0000u // CR2.EXTSEL = 111 (SWSTART)
#define ADC_DATAALIGN_RIGHT 0x00000000u
#define ADC_DATAALIGN_LEFT 0x00000800u
#define ADC_CHANNEL_0 0u
#define ADC_REGULAR_RANK_1 1u
#define ADC_SAMPLETIME_1CYCLE_5 0u // SMPRx codes
#define ADC_SAMPLETIME_7CYCLES_5 1u
#define ADC_SAMPLETIME_13CYCLES_5 2u
#define ADC_SAMPLETIME_28CYCLES_5 3u
#define ADC_SAMPLETIME_41CYCLES_5 4u
#define ADC_SAMPLETIME_55CYCLES_5 5u
#define ADC_SAMPLETIME_71CYCLES_5 6u
#define ADC_SAMPLETIME_239CYCLES_5 7u

// Handle state bits.
#define HAL_ADC_STATE_RESET 0x00000000u
#define HAL_ADC_STATE_READY 0x00000001u
#define HAL_ADC_STATE_BUSY 0x00000002u  // a conversion is under way
#define HAL_ADC_STATE_EOC 0x00000004u   // a finished conversion waits to be read
#define HAL_ADC_STATE_ERROR 0x00000010u

typedef struct {
    uint32_t DataAlign;
    uint32_t ScanConvMode;
    FunctionalState ContinuousConvMode;
    uint32_t NbrOfConversion;
    FunctionalState DiscontinuousConvMode;
    uint32_t NbrOfDiscConversion;
    uint32_t ExternalTrigConv;
} ADC_InitTypeDef;

typedef struct {
    uint32_t Channel;
    uint32_t Rank;
    uint32_t SamplingTime;
} ADC_ChannelConfTypeDef;

typedef struct {
    ADC_TypeDef *Instance;
    ADC_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile uint32_t State;
    volatile uint32_t ErrorCode;
} ADC_HandleTypeDef;

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig);
// Starts one software-triggered conversion; a finished but unread result is
// dropped. Returns HAL_BUSY without effect while another start holds the lock.
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc);
// Waits for the end of the conversion; HAL_TIMEOUT after Timeout ms on the tick.
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout);
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc); // right-aligned result, 0..4095
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);      // firmware hook

// ---------------------------------------------------------------------------
// SDADC1 (16-bit sigma-delta)
// ---------------------------------------------------------------------------
#define SDADC_LOWPOWER_NONE 0x00000000u
#define SDADC_FAST_CONV_DISABLE 0x00000000u
#define SDADC_SLOW_CLOCK_DISABLE 0x00000000u
#define SDADC_VREF_EXT 0x00000000u
#define SDADC_VREF_VREFINT1 0x00000100u // CR1.REFV = 01, internal 1.2 V
#define SDADC_VREF_VREFINT2 0x00000200u
#define SDADC_SOFTWARE_TRIGGER 0u
#define SDADC_CONF_INDEX_0 0u
#define SDADC_INPUT_MODE_SE_ZERO_REFERENCE 0x0C000000u // CONFxR.SE = 11
#define SDADC_GAIN_1 0x00000000u
#define SDADC_COMMON_MODE_VSSA 0x00000000u
#define SDADC_CHANNEL_7 7u
#define SDADC_CONTINUOUS_CONV_OFF 0u
#define SDADC_CONTINUOUS_CONV_ON 1u

typedef struct {
    uint32_t IdleLowPowerMode;
    uint32_t FastConversionMode;
    uint32_t SlowClockMode;
    uint32_t ReferenceVoltage;
} SDADC_InitTypeDef;

typedef struct {
    uint32_t InputMode;
    uint32_t Gain;
    uint32_t CommonMode;
    uint32_t Offset;
} SDADC_ConfParamTypeDef;

typedef enum {
    HAL_SDADC_STATE_RESET = 0,
    HAL_SDADC_STATE_READY = 1,
    HAL_SDADC_STATE_REG = 2,
    HAL_SDADC_STATE_ERROR = 3,
} HAL_SDADC_StateTypeDef;

typedef struct {
    SDADC_TypeDef *Instance;
    SDADC_InitTypeDef Init;
    uint32_t RegularContMode;
    uint32_t RegularTrigger;
    uint32_t RegularChannel;
    HAL_LockTypeDef Lock;
    volatile HAL_SDADC_StateTypeDef State;
    volatile uint32_t ErrorCode;
} SDADC_HandleTypeDef;

HAL_StatusTypeDef HAL_SDADC_Init(SDADC_HandleTypeDef *hsdadc);
HAL_StatusTypeDef HAL_SDADC_SelectRegularTrigger(SDADC_HandleTypeDef *hsdadc, uint32_t Trigger);
HAL_StatusTypeDef HAL_SDADC_PrepareChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t ConfIndex,
                                                 SDADC_ConfParamTypeDef *ConfParamStruct);
HAL_StatusTypeDef HAL_SDADC_AssociateChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                                   uint32_t ConfIndex);
HAL_StatusTypeDef HAL_SDADC_ConfigChannel(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                          uint32_t ContinuousMode);
HAL_StatusTypeDef HAL_SDADC_Start_IT(SDADC_HandleTypeDef *hsdadc);
// Reads the regular result; the read acknowledges the end of conversion.
uint32_t HAL_SDADC_GetValue(SDADC_HandleTypeDef *hsdadc);
void HAL_SDADC_IRQHandler(SDADC_HandleTypeDef *hsdadc);
void HAL_SDADC_MspInit(SDADC_HandleTypeDef *hsdadc); // firmware hook

// ---------------------------------------------------------------------------
// SPI1 (panel link; the driver drives the data register itself)
// ---------------------------------------------------------------------------
#define SPI_MODE_SLAVE 0x00000000u
#define SPI_MODE_MASTER 0x00000104u // CR1.MSTR | CR1.SSI
#define SPI_DIRECTION_2LINES 0x00000000u
#define SPI_DATASIZE_8BIT 0x00000700u // CR2.DS = 0111
#define SPI_POLARITY_LOW 0x00000000u
#define SPI_PHASE_1EDGE 0x00000000u
#define SPI_NSS_SOFT 0x00000200u // CR1.SSM
#define SPI_BAUDRATEPRESCALER_2 0x00000000u
#define SPI_BAUDRATEPRESCALER_4 0x00000008u // CR1.BR = 001
#define SPI_BAUDRATEPRESCALER_8 0x00000010u
#define SPI_FIRSTBIT_MSB 0x00000000u
#define SPI_TIMODE_DISABLE 0x00000000u
#define SPI_CRCCALCULATION_DISABLE 0x00000000u
#define SPI_CRC_LENGTH_DATASIZE 0x00000000u
#define SPI_NSS_PULSE_ENABLE 0x00000008u  // CR2.NSSP
#define SPI_NSS_PULSE_DISABLE 0x00000000u

typedef enum { HAL_SPI_STATE_RESET = 0, HAL_SPI_STATE_READY = 1, HAL_SPI_STATE_BUSY = 2 } HAL_SPI_StateTypeDef;

typedef struct {
    uint32_t Mode;
    uint32_t Direction;
    uint32_t DataSize;
    uint32_t CLKPolarity;
    uint32_t CLKPhase;
    uint32_t NSS;
    uint32_t BaudRatePrescaler;
    uint32_t FirstBit;
    uint32_t TIMode;
    uint32_t CRCCalculation;
    uint32_t CRCPolynomial;
    uint32_t CRCLength;
    uint32_t NSSPMode;
} SPI_InitTypeDef;

typedef struct __SPI_HandleTypeDef {
    SPI_TypeDef *Instance;
    SPI_InitTypeDef Init;
    DMA_HandleTypeDef *hdmatx;
    DMA_HandleTypeDef *hdmarx;
    HAL_LockTypeDef Lock;
    volatile HAL_SPI_StateTypeDef State;
    volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi); // leaves the peripheral disabled
void HAL_SPI_IRQHandler(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi); // firmware hook

// ---------------------------------------------------------------------------
// TIM12 (heartbeat PWM)
// ---------------------------------------------------------------------------
#define TIM_COUNTERMODE_UP 0x00000000u
#define TIM_CLOCKDIVISION_DIV1 0x00000000u
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000u
#define TIM_AUTORELOAD_PRELOAD_ENABLE 0x00000080u // CR1.ARPE
#define TIM_CLOCKSOURCE_INTERNAL 0x00000001u
#define TIM_OCMODE_PWM1 0x00000060u // OCxM = 110
#define TIM_OCPOLARITY_HIGH 0x00000000u
#define TIM_OCFAST_DISABLE 0x00000000u
#define TIM_CHANNEL_1 0x00000000u
#define TIM_CHANNEL_2 0x00000004u

typedef enum { HAL_TIM_STATE_RESET = 0, HAL_TIM_STATE_READY = 1, HAL_TIM_STATE_BUSY = 2 } HAL_TIM_StateTypeDef;

typedef struct {
    uint32_t Prescaler;
    uint32_t CounterMode;
    uint32_t Period;
    uint32_t ClockDivision;
    uint32_t RepetitionCounter;
    uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
    uint32_t ClockSource;
    uint32_t ClockPolarity;
    uint32_t ClockPrescaler;
    uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
    uint32_t OCMode;
    uint32_t Pulse;
    uint32_t OCPolarity;
    uint32_t OCNPolarity;
    uint32_t OCFastMode;
    uint32_t OCIdleState;
    uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
    TIM_TypeDef *Instance;
    TIM_Base_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim); // firmware hook
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *htim);  // firmware, called by MX_TIM12_Init

// ---------------------------------------------------------------------------
// USART2 (configured, idle)
// ---------------------------------------------------------------------------
#define UART_WORDLENGTH_8B 0x00000000u
#define UART_STOPBITS_1 0x00000000u
#define UART_PARITY_NONE 0x00000000u
#define UART_MODE_TX_RX 0x0000000Cu // CR1.TE | CR1.RE
#define UART_HWCONTROL_NONE 0x00000000u
#define UART_OVERSAMPLING_16 0x00000000u
#define UART_ONE_BIT_SAMPLE_DISABLE 0x00000000u
#define UART_ADVFEATURE_NO_INIT 0x00000000u

typedef enum { HAL_UART_STATE_RESET = 0, HAL_UART_STATE_READY = 1 } HAL_UART_StateTypeDef;

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
    uint32_t OneBitSampling;
} UART_InitTypeDef;

typedef struct {
    uint32_t AdvFeatureInit;
} UART_AdvFeatureInitTypeDef;

typedef struct __UART_HandleTypeDef {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    DMA_HandleTypeDef *hdmatx;
    DMA_HandleTypeDef *hdmarx;
    HAL_LockTypeDef Lock;
    volatile HAL_UART_StateTypeDef gState;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart); // firmware hook

// ---------------------------------------------------------------------------
// IWDG (independent watchdog)
// ---------------------------------------------------------------------------
#define IWDG_PRESCALER_4 0u // PR codes
#define IWDG_PRESCALER_8 1u
#define IWDG_PRESCALER_16 2u
#define IWDG_PRESCALER_32 3u
#define IWDG_WINDOW_DISABLE 0x00000FFFu

typedef struct {
    uint32_t Prescaler;
    uint32_t Reload;
    uint32_t Window;
} IWDG_InitTypeDef;

typedef struct {
    IWDG_TypeDef *Instance;
    IWDG_InitTypeDef Init;
} IWDG_HandleTypeDef;

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg); // starts the watchdog
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg);

// A board may give some of these calls in line: its korvel_board_hal.h,
// found by the include path as korvel_board.h is, defines them.
#if __has_include("korvel_board_hal.h")
#include "korvel_board_hal.h"
#endif
