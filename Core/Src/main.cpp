// Korvel main module: start-up, the main loop, the 1 ms tick and the board
// set-up routines.
#include "main.h"

#include <stdio.h>
#include <string.h>

#include "Pantric.h"
#include "ansi.h"
#include "korvel_app.h"
#include "stm32f3xx_it.h"

// ---- Peripheral handles ----------------------------------------------------------
ADC_HandleTypeDef hadc1;
IWDG_HandleTypeDef hiwdg;
SDADC_HandleTypeDef hsdadc1;
SPI_HandleTypeDef hspi1;
DMA_HandleTypeDef hdma_spi1_tx;
TIM_HandleTypeDef htim12;
UART_HandleTypeDef huart2;
DMA_HandleTypeDef hdma_usart2_tx;

// ---- Application state --------------------------------------------------------------
Flagi flagi;

volatile uint8_t init_fine = 0; // start-up complete: the heartbeat may run

// Software timers, milliseconds, counted down by the tick while non-zero and
// reloaded by their user only after reading 0.
volatile uint16_t timPomiar = 10000;  // frame gate (first frame after the start-up screen)
// Runs out during the 10000 ms before the first frame, so that frame already re-initialises the
// panel.
volatile uint16_t timinitLcd = 4000;  // panel re-initialisation gate
// Starts at 0, so the loop's first pass may act at once: wartDlaAuto is still 0.0, below 0.03, and
// range 2 steps down to 1, then to 0 a second later, before the first frame.
volatile uint16_t timAutoZakres = 0;  // autoranging hold

// Brightness curve of the heartbeat: compare value per ramp position.
static const uint8_t gamma256_correction[256] = {
    0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   1,   1,   1,   1,
    1,   1,   1,   1,   1,   1,   2,   2,   2,   2,   2,   3,   3,   3,   3,   4,
    4,   4,   4,   5,   5,   5,   5,   6,   6,   6,   7,   7,   7,   8,   8,   9,
    9,   9,   10,  10,  10,  11,  11,  12,  12,  13,  13,  14,  14,  15,  15,  16,
    16,  17,  17,  18,  18,  19,  19,  20,  20,  21,  21,  22,  23,  23,  24,  25,
    25,  26,  26,  27,  28,  28,  29,  30,  30,  31,  32,  33,  33,  34,  35,  36,
    36,  37,  38,  39,  39,  40,  41,  42,  43,  43,  44,  45,  46,  47,  48,  49,
    49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  81,
    82,  83,  84,  85,  86,  87,  89,  90,  91,  92,  93,  95,  96,  97,  98,  100,
    101, 102, 103, 105, 106, 107, 108, 110, 111, 112, 114, 115, 116, 118, 119, 121,
    122, 123, 125, 126, 127, 129, 130, 132, 133, 135, 136, 138, 139, 141, 142, 144,
    145, 147, 148, 150, 151, 153, 154, 156, 157, 159, 160, 162, 164, 165, 167, 169,
    170, 172, 173, 175, 177, 178, 180, 182, 183, 185, 187, 189, 190, 192, 194, 196,
    197, 199, 201, 203, 204, 206, 208, 210, 212, 213, 215, 217, 219, 221, 223, 225,
    226, 228, 230, 232, 234, 236, 238, 240, 242, 244, 246, 248, 250, 252, 255, 255,
};

// ---- The 1 ms tick ---------------------------------------------------------------------
void irq1ms(void) {
    // The test before each decrement holds a finished timer at 0; without it the count would wrap
    // to 65535 ms.
    if (timPomiar != 0) {
        // This read and write back cannot undo a reload by the loop: the loop writes a timer only
        // after reading 0, and at 0 the tick leaves it alone.
        timPomiar = static_cast<uint16_t>(timPomiar - 1);
    }
    if (timinitLcd != 0) {
        timinitLcd = static_cast<uint16_t>(timinitLcd - 1);
    }
    if (timAutoZakres != 0) {
        timAutoZakres = static_cast<uint16_t>(timAutoZakres - 1);
    }
    // The timers count from the first tick, but the ramp has to wait: until MX_TIM12_Init has run,
    // htim12.Instance is null and the CCR2 write would go through it.
    if (init_fine == 0) {
        return;
    }
    // Heartbeat: one ramp step every 4 ms, up through the table and down
    // again; a cycle is 510 steps (2040 ms).
    static uint8_t div = 0;
    static uint8_t dir = 0;
    static uint8_t pwm = 0;
    div = static_cast<uint8_t>(div + 1);
    // div wraps from 255 to 0, and 256 is a multiple of 4, so the 4 ms spacing holds across the
    // wrap.
    if (div & 3) {
        return;
    }
    if (dir == 0) {
        // The way up writes entries 0 to 253 and leaves pwm at 254; the next step only turns
        // round. That is 254 writes and one turn, 255 steps.
        if (pwm <= 253) {
            htim12.Instance->CCR2 = gamma256_correction[pwm];
            pwm = static_cast<uint8_t>(pwm + 1);
        } else {
            dir ^= 1;
        }
    } else {
        // The way down writes entries 254 to 1, and the step that finds pwm at 0 only turns round,
        // again 255 steps. The test also keeps pwm from wrapping below 0.
        if (pwm >= 1) {
            htim12.Instance->CCR2 = gamma256_correction[pwm];
            pwm = static_cast<uint8_t>(pwm - 1);
        } else {
            dir ^= 1;
        }
    }
}

void Error_Handler(void) {}

// ---- A frame's picture --------------------------------------------------------------------
void RysujRamke(void) {
    // Each frame is built from an empty buffer, so nothing of the last one remains. Later steps
    // draw over earlier ones, so their order decides what stays visible.
    TFT_ILI9163C_clearScreen(ANSI_BLUE);
    // Range label.
    TFT_ILI9163C_SetFont(16, 16);
    // AutoZakres runs earlier in the pass and not during the drawing, so the label, the
    // calibration factor and dzielWej of one frame belong to the same range.
    PrintZakres(Zakres);
    // The frame's normalised value (also kept for the autoranging).
    const float wartosc = WartoscRamki();
    // Maker label.
    TFT_ILI9163C_SetFont(5, 7);
    TFT_ILI9163C_PrintString_P(60, 103, _auth, ANSI_YELLOW);
    // The gauge.
    PrintWskaznik(wartosc);
    // The readout, over the gauge. txt keeps its text for a range number
    // outside the table.
    static char txt[50];
    // The 50 bytes cover the longest text, 46 with its terminator. Example: range 1 with wartosc
    // 0.5 gives 11 x 0.5 = 5.5, shown as "5,50 V".
    FormatOdczyt(txt, Zakres, dzielWej, wartosc);
    TFT_ILI9163C_SetFont(16, 16);
    TFT_ILI9163C_PrintString_BP(50, 70, txt, ANSI_WHITE, ANSI_BLACK);
}

// ---- main ----------------------------------------------------------------------------------
int main(void) {
    // 1. Debug freeze: the watchdog stops while a debugger halts the core,
    // and the debugger stays connected while the core sleeps.
    __HAL_DBGMCU_FREEZE_IWDG();
    // Or-ed in to keep the register's other bits. The sleep bit matters in normal running, since
    // each pass of the loop executes __WFI.
    DBGMCU->CR |= DBGMCU_CR_DBG_SLEEP | DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY;
    // 2. Reset cause.
    if (__HAL_RCC_GET_FLAG(RCC_FLAG_IWDGRST)) {
        // Copied now because the flags are cleared below. flagi is a zeroed global, so a cause
        // that is not found needs no write, and both bits may be set together.
        flagi.Iwdg = 1;
    }
    if (__HAL_RCC_GET_FLAG(RCC_FLAG_PORRST)) {
        flagi.Por = 1;
    }
    // 3. Clear the chip's reset flags, so the next reset reports only its own.
    __HAL_RCC_CLEAR_RESET_FLAGS();
    // 4. From here the tick runs and the software timers count.
    HAL_Init();
    // 5. Board set-up.
    SystemClock_Config();
    MX_GPIO_Init();
    // Comes before the peripherals so that the DMA clock already runs when their set-up touches a
    // channel; register writes to an unclocked block are lost.
    MX_DMA_Init();
    MX_ADC1_Init();
    // The watchdog runs from here and cannot be stopped. The next refresh in this module is at the
    // top of the loop, so the remaining set-up and the start-up screen must fit in about 1.6 s.
    MX_IWDG_Init();
    MX_SPI1_Init();
    MX_TIM12_Init();
    MX_USART2_UART_Init();
    MX_SDADC1_Init();
    // 6. Panel.
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(3);
    TFT_ILI9163C_clearScreen(0);
    // 7. Start-up screen: each line one font height below the last, the
    // rights notice 4 rows further down.
    {
        uint8_t pozY = 0;
        uint8_t pozX = 0;
        char txt[30];
        TFT_ILI9163C_SetFont(16, 16);
        // The returned x is where the second word begins, which puts both words on one line.
        pozX = static_cast<uint8_t>(TFT_ILI9163C_PrintString_BP(0, pozY, _name1, ANSI_WHITE, ANSI_BLUE));
        TFT_ILI9163C_PrintString_BP(pozX, pozY, _name2, ANSI_BLUE, ANSI_WHITE);
        // The height is read before the next SetFont, so each step down matches the font of the
        // line just drawn.
        pozY = static_cast<uint8_t>(pozY + TFT_ILI9163C_GetFontSizeY());
        TFT_ILI9163C_PrintString_P(0, pozY, _ver, ANSI_YELLOW);
        pozY = static_cast<uint8_t>(pozY + TFT_ILI9163C_GetFontSizeY());
        TFT_ILI9163C_SetFont(5, 7);
        TFT_ILI9163C_PrintString_P(0, pozY, _date_time, ANSI_WHITE);
        pozY = static_cast<uint8_t>(pozY + TFT_ILI9163C_GetFontSizeY());
        TFT_ILI9163C_SetFont(16, 16);
        TFT_ILI9163C_PrintString_P(0, pozY, _auth, ANSI_CYAN);
        pozY = static_cast<uint8_t>(pozY + TFT_ILI9163C_GetFontSizeY());
        TFT_ILI9163C_SetFont(5, 7);
        TFT_ILI9163C_PrintString_BP(0, pozY, _email, ANSI_BLACK, ANSI_WHITE);
        pozY = static_cast<uint8_t>(pozY + TFT_ILI9163C_GetFontSizeY());
        TFT_ILI9163C_SetFont(5, 7);
        pozY = static_cast<uint8_t>(pozY + 4);
        const char *const prawa[] = {_prawa1, _prawa2, _prawa3, _prawa4, _prawa5};
        for (const char *linia : prawa) {
            TFT_ILI9163C_PrintString_P(0, pozY, linia, ANSI_RED);
            pozY = static_cast<uint8_t>(pozY + TFT_ILI9163C_GetFontSizeY());
        }
        if (flagi.Iwdg || flagi.Por) {
            TFT_ILI9163C_SetFont(16, 16);
            // The digits are Iwdg then Por after a literal percent sign: a watchdog reset alone
            // shows "Rst=%10", a power-on alone "Rst=%01". With neither, the line is left out.
            sprintf(txt, "Rst=%%%d%d", flagi.Iwdg, flagi.Por);
            TFT_ILI9163C_PrintString_BP(0, pozY, txt, ANSI_RED, ANSI_BLACK);
        }
        // The drawing so far went to the framebuffer; this sends it. The screen then stays until
        // timPomiar, counting since HAL_Init, reaches 0.
        TFT_ILI9163C_Display();
    }
    // 8. Peripheral starts; results are not examined.
    HAL_TIM_Base_Start_IT(&htim12);
    HAL_TIM_PWM_Start(&htim12, TIM_CHANNEL_2);
    HAL_ADC_Start(&hadc1);
    // Channel 7 converts continuously, so this one start keeps the interrupts coming; irqSDadc
    // answers each by starting ADC1 again.
    HAL_SDADC_Start_IT(&hsdadc1);
    // Brings the switches in line with Zakres, since MX_GPIO_Init left them all released, and
    // fills dzielWej. It must precede the first frame: with dzielWej still 0 the readout would be
    // 0.
    dzielnikWejsciowy(Zakres);
    // 9.
    init_fine = 1;
    // 10. Main loop.
    for (;;) {
        // The only refresh in the loop, so a whole pass, frame and panel transfer included, has to
        // stay below the watchdog's 1.6 s.
        HAL_IWDG_Refresh(&hiwdg);
        // Sleeps until an interrupt. The 1 ms tick bounds the wait, so the timers are still tested
        // in time without a busy loop.
        __WFI();
        // 3. Averaging: blocks of L_POM_ADC samples. A poll that fails costs
        // no sample; the next SDADC1 interrupt restarts the converter.
        static uint8_t cnt = L_POM_ADC;
        // Kept across passes, because a pass adds at most one sample. Eight samples of 4095 make
        // 32760, far from overflow.
        static uint32_t mem = 0;
        static_assert(L_POM_ADC == 8, "the block average is a shift by 3");
        if (HAL_ADC_PollForConversion(&hadc1, 10) == HAL_OK) {
            mem += HAL_ADC_GetValue(&hadc1);
            // ADC1 makes a single conversion per start, so the next sample has to be requested
            // after the value is read.
            HAL_ADC_Start(&hadc1);
            cnt = static_cast<uint8_t>(cnt - 1);
            if (cnt == 0) {
                cnt = L_POM_ADC;
                // The shift drops the remainder: a sum of 16387 gives 2048 (2048.375 truncated),
                // which NapiecieZPomiaru turns into about 1.6496 V.
                const uint16_t pomiar = static_cast<uint16_t>(mem >> 3);
                PomiarAdc1 = pomiar;
                mem = 0;
                NapiecieAdc1 = NapiecieZPomiaru(pomiar);
            }
        }
        // 4. Autoranging.
        AutoZakres();
        // Averaging and autoranging run on every pass; only the drawing is paced. The gate is
        // reloaded before the drawing, so the 150 ms include the time a frame takes.
        if (timPomiar != 0) {
            continue;
        }
        // A frame.
        timPomiar = 150;
        // Tested only when a frame is due, so the panel is never re-initialised without a complete
        // new picture following in the same pass.
        if (timinitLcd == 0) {
            timinitLcd = 5000;
            TFT_ILI9163C_chipInit(1);
            TFT_ILI9163C_setRotation4dma(3);
        }
        // 3.-8. The picture.
        RysujRamke();
        // 9. The frame goes to the panel.
        TFT_ILI9163C_Display();
    }
}

// ---- Board set-up -------------------------------------------------------------------------
void SystemClock_Config(void) {
    RCC_OscInitTypeDef osc = {};
    RCC_ClkInitTypeDef clk = {};
    RCC_PeriphCLKInitTypeDef periph = {};

    // 64 MHz from the internal oscillator: HSI / 2 x 16.
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSI;
    osc.HSIState = RCC_HSI_ON;
    osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    // The watchdog counts this 40 kHz clock, independently of the PLL.
    osc.LSIState = RCC_LSI_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
    osc.PLL.PLLMUL = RCC_PLL_MUL16;
    // Must succeed before the next call, since the PLL has to be running before it can become the
    // system clock.
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        Error_Handler();
    }
    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    // PCLK1 becomes 32 MHz, under this bus's 36 MHz limit. Timers on a divided bus get twice its
    // clock, so TIM12 still counts from 64 MHz.
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    // Two wait states are what the flash needs above 48 MHz; with fewer, instruction fetches at 64
    // MHz would be unreliable.
    if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2) != HAL_OK) {
        Error_Handler();
    }
    periph.PeriphClockSelection = RCC_PERIPHCLK_USART2 | RCC_PERIPHCLK_ADC1 | RCC_PERIPHCLK_SDADC;
    periph.Usart2ClockSelection = RCC_USART2CLKSOURCE_PCLK1;
    periph.Adc1ClockSelection = KORVEL_ADC1_CLOCK;
    // 64 MHz / 12 gives SDADC1 about 5.33 MHz.
    periph.SdadcClockSelection = RCC_SDADCSYSCLK_DIV12;
    if (HAL_RCCEx_PeriphCLKConfig(&periph) != HAL_OK) {
        Error_Handler();
    }
    // The converter's analogue part needs its supply switched on before MX_SDADC1_Init can use it.
    HAL_PWREx_EnableSDADC(PWR_SDADC_ANALOG1);
}

void MX_GPIO_Init(void) {
    GPIO_InitTypeDef gpio = {};

    // Port clocks come first, since writes to an unclocked port have no effect.
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();
    __HAL_RCC_GPIOE_CLK_ENABLE();
    __HAL_RCC_GPIOF_CLK_ENABLE();

    // Levels first, so the outputs come up without a glitch: panel
    // deselected, divider switches released, command/data low.
    HAL_GPIO_WritePin(GPIOA, LCD_CS_Pin | D1000_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOB, D100_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOE, D10_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOB, LCD_A0_Pin, GPIO_PIN_RESET);

    // Pull and speed are shared by all five pins; only pin and mode change between the calls
    // below.
    gpio.Pull = GPIO_NOPULL;
    gpio.Speed = GPIO_SPEED_FREQ_LOW;
    gpio.Pin = LCD_CS_Pin;
    gpio.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(LCD_CS_GPIO_Port, &gpio);
    gpio.Pin = D1000_Pin;
    // Open drain: low engages the switch, while high merely releases the line and leaves its level
    // to the external circuit.
    gpio.Mode = GPIO_MODE_OUTPUT_OD;
    HAL_GPIO_Init(D1000_GPIO_Port, &gpio);
    gpio.Pin = D100_Pin;
    gpio.Mode = GPIO_MODE_OUTPUT_OD;
    HAL_GPIO_Init(D100_GPIO_Port, &gpio);
    gpio.Pin = D10_Pin;
    gpio.Mode = GPIO_MODE_OUTPUT_OD;
    HAL_GPIO_Init(D10_GPIO_Port, &gpio);
    gpio.Pin = LCD_A0_Pin;
    gpio.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(LCD_A0_GPIO_Port, &gpio);
}

void MX_DMA_Init(void) {
    __HAL_RCC_DMA1_CLK_ENABLE();
    // Channel 3 serves SPI1 transmit and channel 7 USART2 transmit. Priority 0 equals the tick's,
    // so these handlers and SysTick cannot preempt one another.
    HAL_NVIC_SetPriority(DMA1_Channel3_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel3_IRQn);
    HAL_NVIC_SetPriority(DMA1_Channel7_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel7_IRQn);
}

void MX_ADC1_Init(void) {
    ADC_ChannelConfTypeDef ch = {};
    hadc1.Instance = ADC1;
    hadc1.Init.ScanConvMode = ADC_SCAN_DISABLE;
    // Single, software-started conversions are what the loop and irqSDadc rely on: each of them
    // starts one sample at a time.
    hadc1.Init.ContinuousConvMode = DISABLE;
    hadc1.Init.DiscontinuousConvMode = DISABLE;
    hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.NbrOfConversion = 1;
    if (HAL_ADC_Init(&hadc1) != HAL_OK) {
        Error_Handler();
    }
    ch.Channel = ADC_CHANNEL_0;
    ch.Rank = ADC_REGULAR_RANK_1;
    // 239.5 cycles of sampling plus 12.5 of conversion make 252: 7.9 us at 32 MHz or 23.6 us at
    // 10.67 MHz, far inside the loop's 10 ms poll.
    ch.SamplingTime = ADC_SAMPLETIME_239CYCLES_5;
    if (HAL_ADC_ConfigChannel(&hadc1, &ch) != HAL_OK) {
        Error_Handler();
    }
}

void MX_IWDG_Init(void) {
    hiwdg.Instance = IWDG;
    // 40 kHz / 16 is 2500 Hz, and 4096 counts (reload 4095) last about 1.64 s; the internal
    // oscillator's tolerance shifts this.
    hiwdg.Init.Prescaler = IWDG_PRESCALER_16;
    // With no window, an early refresh is allowed, as the loop needs when it refreshes about every
    // millisecond.
    hiwdg.Init.Window = IWDG_WINDOW_DISABLE;
    hiwdg.Init.Reload = 4095;
    if (HAL_IWDG_Init(&hiwdg) != HAL_OK) {
        Error_Handler();
    }
}

void MX_SPI1_Init(void) {
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.Direction = SPI_DIRECTION_2LINES;
    hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
    hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
    // The chip select is an ordinary output, PA4, so the SPI block must not manage it.
    hspi1.Init.NSS = SPI_NSS_SOFT;
    // PCLK2 of 64 MHz / 4 gives a 16 MHz bit clock.
    hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4;
    hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    hspi1.Init.CRCPolynomial = 7;
    hspi1.Init.CRCLength = SPI_CRC_LENGTH_DATASIZE;
    hspi1.Init.NSSPMode = SPI_NSS_PULSE_ENABLE;
    if (HAL_SPI_Init(&hspi1) != HAL_OK) {
        Error_Handler();
    }
}

void MX_TIM12_Init(void) {
    TIM_ClockConfigTypeDef clock = {};
    TIM_OC_InitTypeDef oc = {};

    htim12.Instance = TIM12;
    // 64 MHz / 250 is 256 kHz, and 256 counts per period give 1 kHz PWM. The period of 255 matches
    // the brightness table's range, so its entries go into CCR2 unscaled.
    htim12.Init.Prescaler = 249;
    htim12.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim12.Init.Period = 255;
    htim12.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim12.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    if (HAL_TIM_Base_Init(&htim12) != HAL_OK) {
        Error_Handler();
    }
    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    if (HAL_TIM_ConfigClockSource(&htim12, &clock) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_TIM_PWM_Init(&htim12) != HAL_OK) {
        Error_Handler();
    }
    oc.OCMode = TIM_OCMODE_PWM1;
    // Half brightness until init_fine lets the tick write the first ramp value.
    oc.Pulse = 128;
    oc.OCPolarity = TIM_OCPOLARITY_HIGH;
    oc.OCFastMode = TIM_OCFAST_DISABLE;
    if (HAL_TIM_PWM_ConfigChannel(&htim12, &oc, TIM_CHANNEL_2) != HAL_OK) {
        Error_Handler();
    }
    HAL_TIM_MspPostInit(&htim12);
}

void MX_USART2_UART_Init(void) {
    huart2.Instance = USART2;
    // From PCLK1 at 32 MHz the divider is 833, an actual rate of about 38415 baud.
    huart2.Init.BaudRate = 38400;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    huart2.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
    huart2.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
    if (HAL_UART_Init(&huart2) != HAL_OK) {
        Error_Handler();
    }
}

void MX_SDADC1_Init(void) {
    SDADC_ConfParamTypeDef conf = {};

    hsdadc1.Instance = SDADC1;
    hsdadc1.Init.IdleLowPowerMode = SDADC_LOWPOWER_NONE;
    hsdadc1.Init.FastConversionMode = SDADC_FAST_CONV_DISABLE;
    hsdadc1.Init.SlowClockMode = SDADC_SLOW_CLOCK_DISABLE;
    hsdadc1.Init.ReferenceVoltage = SDADC_VREF_VREFINT1;
    if (HAL_SDADC_Init(&hsdadc1) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_SDADC_SelectRegularTrigger(&hsdadc1, SDADC_SOFTWARE_TRIGGER) != HAL_OK) {
        Error_Handler();
    }
    conf.InputMode = SDADC_INPUT_MODE_SE_ZERO_REFERENCE;
    conf.Gain = SDADC_GAIN_1;
    conf.CommonMode = SDADC_COMMON_MODE_VSSA;
    conf.Offset = 0;
    // The settings go into configuration 0 first; channel 7 is then tied to that configuration and
    // selected for conversion.
    if (HAL_SDADC_PrepareChannelConfig(&hsdadc1, SDADC_CONF_INDEX_0, &conf) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_SDADC_AssociateChannelConfig(&hsdadc1, SDADC_CHANNEL_7, SDADC_CONF_INDEX_0) != HAL_OK) {
        Error_Handler();
    }
    // Continuous mode paces the measurement: each finished conversion interrupts and leads to
    // another ADC1 start, which also recovers the loop after a failed poll.
    if (HAL_SDADC_ConfigChannel(&hsdadc1, SDADC_CHANNEL_7, SDADC_CONTINUOUS_CONV_ON) != HAL_OK) {
        Error_Handler();
    }
}
