// Clock tree, flash latency, tick and interrupt controller as the chip
// layer leaves them.
#include "chip_test.h"

using chiptest::Field;

namespace {

// Runs the start-up and clock code against the register model, then checks both the final register
// fields and the order of the stores that led there. The fixture adds nothing to its base, so each
// test calls HAL_Init itself where it needs it, after any change to the model that has to be in
// force by then. Order is judged by indices into the store log: a smaller index is an earlier
// store. Failure paths are covered by silencing oscillators and bounding the ticks spent.
class Clock : public chiptest::Chip {};

TEST_F(Clock, ClockTreeIs64MHzFromTheInternalOscillator) {
    HAL_Init();
    SystemClock_Config();
    // The core clock is 8 MHz / 2 * 16 = 64 MHz, so the SysTick reload is 64000000 / 1000 - 1 =
    // 63999. In RCC_CFGR, 0xA comes from SW = 2 and SWS = 2 << 2, 0x400 halves APB1, and 0x380000
    // is the multiplier code 14 << 18.
    chiptest::expect_all({
        {"FLASH_ACR two wait states, prefetch on", 0x40022000, 0x00000037, 0x00000032},
        {"RCC_CR HSI and PLL on and ready, HSE off", 0x40021000, 0x030F0003, 0x03000003},
        {"RCC_CR HSITRIM default 16", 0x40021000, 0x000000F8, 16u << 3},
        // SW = SWS = PLL, AHB /1, APB1 /2, APB2 /1, ADC PCLK2/2, PLL HSI/2 x16, SDADC SYSCLK/12
        {"RCC_CFGR", 0x40021004, 0xFFFFFFFF, 0xA838040A},
        {"RCC_CFGR3 USART2 on PCLK1", 0x40021030, 0x00030000, 0x00000000},
        {"RCC_CSR LSI on and ready", 0x40021024, 0x00000003, 0x00000003},
        {"PWR_CR SDADC1 analog supply", 0x40007000, 0x00000E00, 0x00000200},
        {"RCC_APB1ENR PWR gate (HAL_MspInit)", 0x4002101C, 0x10000000, 0x10000000},
        {"RCC_APB2ENR SYSCFG gate (HAL_MspInit)", 0x40021018, 0x00000001, 0x00000001},
        {"SysTick reload: 1 ms at 64 MHz", 0xE000E014, 0x00FFFFFF, 63999},
        {"SysTick on, interrupt, core clock", 0xE000E010, 0x00000007, 0x00000007},
        {"AIRCR PRIGROUP 4 bits pre-emption", 0xE000ED0C, 0x00000700, 0x00000300},
    });
    EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 64000000u);
}

TEST_F(Clock, WaitStatesComeBeforeTheSwitchAndTheBusDividersWithIt) {
    HAL_Init();
    // HAL_Init makes stores of its own; dropping them leaves the log to the clock switch alone.
    regfile::clear_stores();
    SystemClock_Config();
    const long latency = regfile::find_store(0x40022000, 0x7, 0x2);
    const long apb1 = regfile::find_store(0x40021004, 0x700, 0x400);
    // find_store returns the first match, so this is the moment the PLL is first selected.
    const long to_pll = regfile::find_store(0x40021004, 0x3, 0x2);
    ASSERT_GE(latency, 0);
    ASSERT_GE(to_pll, 0);
    EXPECT_LT(latency, to_pll) << "64 MHz from flash needs two wait states first";
    EXPECT_LT(apb1, to_pll) << "APB1 would run at 64 MHz, above its 36 MHz";
    // The tick was re-armed after the switch.
    EXPECT_GT(regfile::find_store(0xE000E014, 0x00FFFFFF, 63999), to_pll);
}

TEST_F(Clock, APllThatNeverLocksLeavesTheCoreOnTheInternalOscillator) {
    regfile::hardware().pll_locks = false;
    HAL_Init();
    SystemClock_Config();
    // Without the PLL the core stays at 8 MHz, and the reload follows it: 8000000 / 1000 - 1 =
    // 7999.
    chiptest::expect_all({
        {"RCC_CFGR SW and SWS stay HSI", 0x40021004, 0x0000000F, 0x00000000},
        {"SysTick reload: 1 ms at 8 MHz", 0xE000E014, 0x00FFFFFF, 7999},
        {"set-up goes on: SDADC1 clock /12", 0x40021004, 0xF8000000, 0xA8000000},
        {"set-up goes on: SDADC1 supply", 0x40007000, 0x00000200, 0x00000200},
    });
    EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 8000000u);
    EXPECT_LT(HAL_GetTick(), 10u) << "each wait gives up after its short time-out";
}

TEST_F(Clock, OscillatorTimeOutsAreReportedAndBounded) {
    struct Case {
        const char *what;
        bool regfile::Hardware::*part;
    };
    for (const Case c : {Case{"HSI", &regfile::Hardware::hsi_starts}, Case{"LSI", &regfile::Hardware::lsi_starts},
                         Case{"PLL", &regfile::Hardware::pll_locks}}) {
        SCOPED_TRACE(c.what);
        regfile::reset();
        regfile::word(0x40021000) = 0; // HSI off, so that it has to start
        regfile::hardware().*c.part = false;
        HAL_Init();
        RCC_OscInitTypeDef osc = {};
        // All three oscillators are requested in one call, so the same request has to fail at
        // whichever part is silent in this pass.
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSI;
        osc.HSIState = RCC_HSI_ON;
        osc.HSICalibrationValue = 16;
        osc.LSIState = RCC_LSI_ON;
        osc.PLL.PLLState = RCC_PLL_ON;
        osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
        osc.PLL.PLLMUL = RCC_PLL_MUL16;
        // Taken after HAL_Init, so only the ticks spent in HAL_RCC_OscConfig count against the
        // bound.
        const uint32_t t0 = HAL_GetTick();
        EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
        EXPECT_LE(HAL_GetTick() - t0, 4u);
    }
}

TEST_F(Clock, TickAndDelayCountMilliseconds) {
    HAL_Init();
    const uint32_t t0 = HAL_GetTick();
    HAL_IncTick();
    EXPECT_EQ(HAL_GetTick() - t0, 1u);
    const uint32_t t1 = HAL_GetTick();
    HAL_Delay(5);
    // The first edge may come right after the call, so five edges could mean little more than 4
    // ms.
    EXPECT_EQ(HAL_GetTick() - t1, 6u) << "at least 5 whole ms: 6 tick edges";
}

TEST_F(Clock, InterruptPrioritiesFollowTheGrouping) {
    struct Case {
        uint32_t group;
        IRQn_Type irq;
        uint32_t preempt, sub;
        uint32_t addr;
        uint8_t want;
    };
    // The part implements the upper four priority bits of each byte. In group 5 these split two
    // and two, so pre-emption 2 and sub-priority 1 give (2 << 2 | 1) << 4 = 0x90. Group 7 has no
    // pre-emption bits, so the 3 is dropped and the 6 gives 0x60. Interrupt addresses are
    // 0xE000E400 plus the line number, for example 61 = 0x3D.
    const Case cases[] = {
        {NVIC_PRIORITYGROUP_4, SDADC1_IRQn, 0, 0, 0xE000E43D, 0x00},
        {NVIC_PRIORITYGROUP_4, SDADC1_IRQn, 5, 0, 0xE000E43D, 0x50},
        {NVIC_PRIORITYGROUP_4, SDADC1_IRQn, 15, 3, 0xE000E43D, 0xF0}, // no sub-priority bits
        {5, DMA1_Channel3_IRQn, 2, 1, 0xE000E40D, 0x90},              // 2 + 2 bits
        {7, SPI1_IRQn, 3, 6, 0xE000E423, 0x60},                       // sub-priority only
        {NVIC_PRIORITYGROUP_4, SysTick_IRQn, 2, 0, 0xE000ED23, 0x20}, // SHPR3, exception 15
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " irq " << c.irq);
        // The seed equals none of the wanted values, so even the case that wants 0x00 needs a real
        // store.
        regfile::byte(c.addr) = 0xA5;
        HAL_NVIC_SetPriorityGrouping(c.group);
        HAL_NVIC_SetPriority(c.irq, c.preempt, c.sub);
        EXPECT_EQ(regfile::byte(c.addr), c.want);
    }
    // With mask and want left at 0, the search takes the first store to AIRCR whatever its value.
    const long aircr = regfile::find_store(0xE000ED0C);
    ASSERT_GE(aircr, 0);
    EXPECT_EQ(regfile::stores()[static_cast<size_t>(aircr)].value >> 16, 0x05FAu) << "AIRCR ignores writes without the key";
}

TEST_F(Clock, SystemInitGrantsTheFpuAndPointsTheVectorTableAtFlash) {
    // The two coprocessor fields are bits 20 to 23: 0x00F00000 | 0x3 = 0x00F00003.
    regfile::word(0xE000ED88) = 0x00000003; // other coprocessor bits stay
    SystemInit();
    chiptest::expect_all({
        {"CPACR CP10, CP11 full access", 0xE000ED88, 0xFFFFFFFF, 0x00F00003},
        {"VTOR", 0xE000ED08, 0xFFFFFFFF, 0x08000000},
    });
}

} // namespace
