// Pins, peripherals, DMA channels and interrupt lines after the board set-up,
// as register encodings.
#include <string.h>

#include "chip_test.h"

using chiptest::Field;

namespace {

// Runs the board set-up and compares the resulting registers with the encodings the hardware
// needs, pin by pin and block by block. Tests that care about the end state read the register file
// after board_setup; tests that care about sequence clear the store log, run one step and compare
// the indices of the stores found. One test goes on to start the timer, the PWM and the converters
// on top of the finished set-up. The last test calls the HAL's set-up hooks with a foreign
// instance and expects registers, store log and the global DMA handles to stay as they were.
class Setup : public chiptest::Chip {};

// GPIO ports lie 0x400 apart in alphabetical order, so port E is the fifth: 0x48000000 + 4 *
// 0x400.
constexpr uint32_t PORT_A = 0x48000000, PORT_B = 0x48000400, PORT_E = 0x48001000, PORT_F = 0x48001400;

// The optional fields are signed so that -1 can mean "do not check"; they are cast to unsigned
// only after that test. The mode is compared for every entry.
struct PinWant {
    const char *name;
    uint32_t port;
    unsigned pin;
    uint32_t mode;  // MODER: 0 input, 1 output, 2 alternate, 3 analog
    int otype;      // OTYPER: 0 push-pull, 1 open-drain; -1 not relevant
    int speed;      // OSPEEDR: 0 low, 3 high; -1 not relevant
    int af;         // AFR; -1 not relevant
};

TEST_F(Setup, EveryPinHasItsModeTypeSpeedPullAndFunction) {
    chiptest::board_setup();
    const PinWant pins[] = {
        {"PA0 ADC1 IN0", PORT_A, 0, 3, -1, -1, -1},  {"PA2 USART2 TX", PORT_A, 2, 2, 0, 3, 7},
        {"PA3 USART2 RX", PORT_A, 3, 2, 0, 3, 7},   {"PA4 LCD_CS", PORT_A, 4, 1, 0, 0, -1},
        {"PA5 SPI1 SCK", PORT_A, 5, 2, 0, 3, 5},    {"PA6 D1000", PORT_A, 6, 1, 1, 0, -1},
        {"PB0 SDADC1", PORT_B, 0, 3, -1, -1, -1},   {"PB1 SDADC1", PORT_B, 1, 3, -1, -1, -1},
        {"PB2 D100", PORT_B, 2, 1, 1, 0, -1},       {"PB3 LCD_A0", PORT_B, 3, 1, 0, 0, -1},
        {"PB15 TIM12 CH2", PORT_B, 15, 2, 0, 0, 9}, {"PE8 D10", PORT_E, 8, 1, 1, 0, -1},
        {"PE9 SDADC1", PORT_E, 9, 3, -1, -1, -1},   {"PF6 SPI1 MOSI", PORT_F, 6, 2, 0, 3, 5},
        // The debug port keeps its reset configuration.
        {"PA13 SWDIO", PORT_A, 13, 2, -1, -1, 0},   {"PA14 SWCLK", PORT_A, 14, 2, -1, -1, 0},
    };
    for (const PinWant &p : pins) {
        SCOPED_TRACE(p.name);
        // MODER, OSPEEDR and PUPDR hold two bits per pin, OTYPER holds one. For PB15 the two-bit
        // fields start at bit 30.
        const unsigned two = 2 * p.pin;
        EXPECT_EQ((regfile::word(p.port + 0x00) >> two) & 3u, p.mode) << "MODER";
        EXPECT_EQ((regfile::word(p.port + 0x0C) >> two) & 3u, 0u) << "PUPDR: no pull";
        if (p.otype >= 0) {
            EXPECT_EQ((regfile::word(p.port + 0x04) >> p.pin) & 1u, static_cast<uint32_t>(p.otype)) << "OTYPER";
        }
        // Speed and output type belong to the output driver, which an analog pin does not use, so
        // those entries skip both checks.
        if (p.speed >= 0) {
            EXPECT_EQ((regfile::word(p.port + 0x08) >> two) & 3u, static_cast<uint32_t>(p.speed)) << "OSPEEDR";
        }
        if (p.af >= 0) {
            // The alternate function takes four bits per pin, spread over two registers of eight
            // pins. PB15 is in the second one, at 0x20 + 4 * (15 / 8) = 0x24, at bit 4 * (15 % 8)
            // = 28.
            const uint32_t afr = regfile::word(p.port + 0x20 + 4 * (p.pin / 8));
            EXPECT_EQ((afr >> (4 * (p.pin % 8))) & 0xFu, static_cast<uint32_t>(p.af)) << "AFR";
        }
    }
}

TEST_F(Setup, OutputsComeUpAtTheirStartLevelsWithoutAGlitch) {
    HAL_Init();
    SystemClock_Config();
    // Only the stores of MX_GPIO_Init may count, because the searches below take the first match
    // in the log.
    regfile::clear_stores();
    MX_GPIO_Init();
    struct Out {
        const char *name;
        uint32_t port;
        unsigned pin;
        uint32_t level;
    };
    for (const Out o : {Out{"PA4 LCD_CS", PORT_A, 4, 1}, Out{"PA6 D1000", PORT_A, 6, 1}, Out{"PB2 D100", PORT_B, 2, 1},
                        Out{"PE8 D10", PORT_E, 8, 1}, Out{"PB3 LCD_A0", PORT_B, 3, 0}}) {
        SCOPED_TRACE(o.name);
        // The set-up writes levels through BSRR, so a correct value here relies on the model
        // carrying those stores over into ODR.
        EXPECT_EQ((regfile::word(o.port + 0x14) >> o.pin) & 1u, o.level) << "ODR";
        // The lower half of BSRR sets a pin and the upper half resets it: PA4 high is 1 << 4 =
        // 0x10, PB3 low is 1 << 19 = 0x80000.
        const uint32_t bsrr_bit = o.level ? 1u << o.pin : 1u << (o.pin + 16);
        const long level_at = regfile::find_store(o.port + 0x18, bsrr_bit, bsrr_bit);
        // Looks for the first MODER store whose field for this pin is exactly 1. For PA4 the mask
        // is 0x300 and the wanted value 0x100, so alternate (0x200) and analog (0x300) do not
        // match.
        const long output_at = regfile::find_store(o.port + 0x00, 3u << (2 * o.pin), 1u << (2 * o.pin));
        ASSERT_GE(level_at, 0) << "level written through BSRR";
        ASSERT_GE(output_at, 0) << "pin made an output";
        EXPECT_LT(level_at, output_at) << "the level is set before the pin drives it";
    }
    // A read-modify-write of ODR would undo a change that an interrupt made to another pin of the
    // port between the read and the write. One BSRR store touches just the pins named in it.
    for (uint32_t port : {PORT_A, PORT_B, PORT_E}) {
        EXPECT_EQ(regfile::find_store(port + 0x14), -1) << "pin writes never read-modify-write ODR";
    }
}

TEST_F(Setup, PeripheralsHoldTheirConfiguration) {
    // One priority byte per interrupt line, at 0xE000E400 plus the line number. The wanted
    // priority 0 is also the reset value, so without the seed a set-up that never wrote it would
    // pass.
    for (uint32_t irq : {13u, 17u, 35u, 38u, 61u}) {
        regfile::byte(0xE000E400 + irq) = 0xF0; // so that the set-up has to write them
    }
    chiptest::board_setup();
    chiptest::expect_all({
        // ADC1: one right-aligned conversion of channel 0 per software start, 239.5 cycles
        {"ADC1_CR1 no scan, no discontinuous", 0x40012404, 0x0000E900, 0x00000000},
        {"ADC1_CR2 SWSTART trigger, right, single, off", 0x40012408, 0x005E0803, 0x001E0000},
        {"ADC1_SMPR2 channel 0: 239.5 cycles", 0x40012410, 0x00000007, 0x00000007},
        {"ADC1_SQR1 one conversion", 0x4001242C, 0x00F00000, 0x00000000},
        {"ADC1_SQR3 first: channel 0", 0x40012434, 0x0000001F, 0x00000000},
        // SPI1: master, mode 0, PCLK2/4, MSB first, software NSS, not enabled; 8-bit, RXNE at a byte
        {"SPI1_CR1", 0x40013000, 0x0000FFFF, 0x0000030C},
        {"SPI1_CR2", 0x40013004, 0x0000FFFF, 0x00001708},
        // TIM12: 64 MHz / 250 / 256, PWM mode 1 with preload on channel 2, compare 128
        {"TIM12_PSC", 0x40001828, 0x0000FFFF, 249},
        {"TIM12_ARR", 0x4000182C, 0x0000FFFF, 255},
        {"TIM12_CR1 auto-reload preload, up, /1, stopped", 0x40001800, 0x000003FF, 0x00000080},
        {"TIM12_SMCR internal clock", 0x40001808, 0x00004077, 0x00000000},
        {"TIM12_CCMR1 channel 2 output, PWM1, preload", 0x40001818, 0x0000FF00, 0x00006800},
        {"TIM12_CCER channel 2 active high, off until started", 0x40001820, 0x000000F0, 0x00000000},
        {"TIM12_CCR2", 0x40001838, 0x0000FFFF, 128},
        // IWDG: LSI / 16, reload 4095
        {"IWDG_PR", 0x40003004, 0x00000007, 0x00000002},
        {"IWDG_RLR", 0x40003008, 0x00000FFF, 0x00000FFF},
        // USART2: 38400 baud from 32 MHz, 8N1, x16, transmitter and receiver on
        {"USART2_BRR", 0x4000440C, 0x0000FFFF, 0x00000341},
        {"USART2_CR1", 0x40004400, 0x0000FFFF, 0x0000000D},
        {"USART2_CR2 one stop bit", 0x40004404, 0x00007800, 0x00000000},
        {"USART2_CR3 no flow control, 3-sample", 0x40004408, 0x00000B2A, 0x00000000},
        // SDADC1: internal 1.2 V reference; configuration 0 single-ended zero reference, x1, VSSA;
        // channel 7 on configuration 0, continuous, converter on
        {"SDADC1_CR1", 0x40016000, 0x80001F18, 0x00000100},
        {"SDADC1_CONF0R", 0x40016020, 0xFFFFFFFF, 0x0C000000},
        {"SDADC1_CONFCHR1 channel 7", 0x40016040, 0x30000000, 0x00000000},
        {"SDADC1_CR2", 0x40016004, 0x01CF0001, 0x00470001},
        // DMA1 channels 3 and 7: memory to peripheral, bytes, memory increment, normal, low, off
        {"DMA1_CCR3", 0x40020030, 0x00007FFF, 0x00000090},
        {"DMA1_CCR7", 0x40020080, 0x00007FFF, 0x00000090},
        // Interrupt lines: priority 0, enabled: DMA1 ch3 (13), ch7 (17), SPI1 (35), USART2 (38),
        // SDADC1 (61); TIM12 (43) stays off
        {"NVIC_IPR line 13", 0xE000E40C, 0x0000FF00, 0x00000000},
        {"NVIC_IPR line 17", 0xE000E410, 0x0000FF00, 0x00000000},
        {"NVIC_IPR line 35", 0xE000E420, 0xFF000000, 0x00000000},
        {"NVIC_IPR line 38", 0xE000E424, 0x00FF0000, 0x00000000},
        {"NVIC_IPR line 61", 0xE000E43C, 0x0000FF00, 0x00000000},
        {"NVIC_ISER0", 0xE000E100, 0xFFFFFFFF, 0x00022000},
        {"NVIC_ISER1", 0xE000E104, 0xFFFFFFFF, 0x20000048},
        // Clock gates on top of the reset value (SRAM, FLITF)
        {"RCC_AHBENR DMA1, GPIOA, B, E, F", 0x40021014, 0xFFFFFFFF, 0x00660015},
        {"RCC_APB1ENR TIM12, USART2, PWR", 0x4002101C, 0xFFFFFFFF, 0x10020040},
        {"RCC_APB2ENR SYSCFG, ADC1, SPI1, SDADC1", 0x40021018, 0xFFFFFFFF, 0x01001201},
    });
}

TEST_F(Setup, WatchdogKeysComeInTheirOrder) {
    HAL_Init();
    regfile::clear_stores();
    MX_IWDG_Init();
    // The key register takes three different keys at one address, so the searches tell them apart
    // by value; PR and RLR are found by address alone.
    const long start = regfile::find_store(0x40003000, 0xFFFF, 0xCCCC);
    const long unlock = regfile::find_store(0x40003000, 0xFFFF, 0x5555);
    const long pr = regfile::find_store(0x40003004);
    const long rlr = regfile::find_store(0x40003008);
    const long reload = regfile::find_store(0x40003000, 0xFFFF, 0xAAAA);
    // A missing store is -1 and would pass the less-than checks below, so all five have to be
    // present first.
    ASSERT_TRUE(start >= 0 && unlock >= 0 && pr >= 0 && rlr >= 0 && reload >= 0);
    EXPECT_LT(unlock, pr) << "PR is write-protected until the 0x5555 key";
    EXPECT_LT(unlock, rlr);
    // The search gives the first reload key, so an extra reload ahead of the RLR store would fail
    // here as well.
    EXPECT_GT(reload, rlr) << "the counter reloads with the new value";
    // WINR resets to its maximum, 0xFFF, with which a reload is accepted at any time.
    EXPECT_EQ(regfile::find_store(0x40003010), -1) << "the window stays off: WINR untouched";
}

TEST_F(Setup, StartsRunTheTimerThePwmAndBothConverters) {
    chiptest::board_setup();
    EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim12), HAL_OK);
    // Drops the stores of the set-up and the base start, so that the enable and the update event
    // found below come from the PWM start.
    regfile::clear_stores();
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim12, TIM_CHANNEL_2), HAL_OK);
    // The preloaded compare (128 from the set-up) is put in force by an
    // update event once the channel is on: the heartbeat shows from the first
    // period.
    const long ccer_on = regfile::find_store(0x40001820, 0x10, 0x10);
    const long update = regfile::find_store(0x40001814, 0x1, 0x1);
    ASSERT_TRUE(ccer_on >= 0 && update >= 0);
    EXPECT_LT(ccer_on, update);
    EXPECT_EQ(HAL_ADC_Start(&hadc1), HAL_OK);
    EXPECT_EQ(HAL_SDADC_Start_IT(&hsdadc1), HAL_OK);
    chiptest::expect_all({
        {"TIM12_CR1 counting", 0x40001800, 0x000003FF, 0x00000081},
        {"TIM12_DIER update interrupt", 0x4000180C, 0x0000005F, 0x00000001},
        {"TIM12_CCER channel 2 on", 0x40001820, 0x000000F0, 0x00000010},
        {"NVIC_ISER1 TIM12 line still off", 0xE000E104, 0x00000800, 0x00000000},
        {"ADC1_CR2 on, software start", 0x40012408, 0x00500001, 0x00500001},
        {"SDADC1_CR1 end-of-conversion interrupt", 0x40016000, 0x00000008, 0x00000008},
        {"SDADC1_CR2 regular software start", 0x40016004, 0x00800000, 0x00800000},
    });
}

// A hook called with the handle of another peripheral changes nothing.
TEST_F(Setup, HooksIgnoreHandlesOfOtherPeripherals) {
    HAL_Init();
    // Ordinary memory that stands in for a peripheral's registers. Its address matches none of the
    // real instances, and it is aligned for the register structures it is cast to.
    alignas(8) static unsigned char elsewhere[256];
    struct Hook {
        const char *name;
        // The hooks take different handle types, so each entry is a lambda without captures that
        // builds its own zeroed handle around the untyped instance. Having no captures is what
        // lets it convert to this plain function pointer.
        void (*call)(void *instance);
    };
    const Hook hooks[] = {
        {"HAL_ADC_MspInit",
         [](void *i) {
             ADC_HandleTypeDef h = {};
             h.Instance = static_cast<ADC_TypeDef *>(i);
             HAL_ADC_MspInit(&h);
         }},
        {"HAL_SDADC_MspInit",
         [](void *i) {
             SDADC_HandleTypeDef h = {};
             h.Instance = static_cast<SDADC_TypeDef *>(i);
             HAL_SDADC_MspInit(&h);
         }},
        {"HAL_SPI_MspInit",
         [](void *i) {
             SPI_HandleTypeDef h = {};
             h.Instance = static_cast<SPI_TypeDef *>(i);
             HAL_SPI_MspInit(&h);
             // The handle starts zeroed, so a null pointer here shows that the hook did not link a
             // DMA channel to it.
             EXPECT_EQ(h.hdmatx, nullptr);
         }},
        {"HAL_TIM_Base_MspInit",
         [](void *i) {
             TIM_HandleTypeDef h = {};
             h.Instance = static_cast<TIM_TypeDef *>(i);
             HAL_TIM_Base_MspInit(&h);
         }},
        {"HAL_TIM_MspPostInit",
         [](void *i) {
             TIM_HandleTypeDef h = {};
             h.Instance = static_cast<TIM_TypeDef *>(i);
             HAL_TIM_MspPostInit(&h);
         }},
        {"HAL_UART_MspInit",
         [](void *i) {
             UART_HandleTypeDef h = {};
             h.Instance = static_cast<USART_TypeDef *>(i);
             HAL_UART_MspInit(&h);
             EXPECT_EQ(h.hdmatx, nullptr);
         }},
    };
    for (const Hook &hook : hooks) {
        SCOPED_TRACE(hook.name);
        // Taken anew for every hook, so that a change is reported under the name of the hook that
        // made it.
        const auto regs = regfile::snapshot();
        DMA_HandleTypeDef spi_dma, uart_dma;
        // Copied as raw bytes rather than by assignment, because memcmp below also compares
        // padding, which an assignment need not copy.
        memcpy(&spi_dma, &hdma_spi1_tx, sizeof spi_dma);
        memcpy(&uart_dma, &hdma_usart2_tx, sizeof uart_dma);
        regfile::clear_stores();
        hook.call(elsewhere);
        // Both checks are needed: a store that writes the value already present leaves the
        // snapshot equal and shows only in the log, while a change that bypasses the log shows
        // only in the snapshot.
        EXPECT_TRUE(regfile::stores().empty());
        EXPECT_TRUE(regfile::snapshot() == regs);
        EXPECT_EQ(memcmp(&spi_dma, &hdma_spi1_tx, sizeof spi_dma), 0);
        EXPECT_EQ(memcmp(&uart_dma, &hdma_usart2_tx, sizeof uart_dma), 0);
    }
}

} // namespace
