// Running behaviour of the chip layer: the ADC handle lock and result
// hand-over, bounded waits, and the register accesses the firmware makes
// itself at fixed addresses.
#include "Pantric.h"
#include "chip_test.h"

namespace {

// Drives the chip layer through its public calls and judges it by return values, elapsed ticks and
// the stores it leaves in the register file. SetUp runs the base fixture first and HAL_Init
// second, so a test body starts with the HAL running and adds the peripheral set-up it needs.
// Tests then play the hardware, either by writing a register directly or by silencing a part of
// the model. Where a test counts or searches stores, the log is cleared just before the call, so
// that set-up traffic cannot match.
class Behaviour : public chiptest::Chip {
  protected:
    void SetUp() override {
        chiptest::Chip::SetUp();
        HAL_Init();
    }
};

constexpr uint32_t ADC1_SR = 0x40012400, ADC1_CR2 = 0x40012408, ADC1_DR = 0x4001244C;
constexpr uint32_t EOC = 1u << 1, SWSTART = 1u << 22;

TEST_F(Behaviour, AdcStartIsRefusedWithoutEffectWhileTheHandleIsLocked) {
    MX_ADC1_Init();
    hadc1.Lock = HAL_LOCKED; // the foreground inside HAL_ADC_Start
    // A finished conversion is left pending, so that a start which touched the status register
    // before looking at the lock would show up as a changed snapshot.
    regfile::word(ADC1_SR) = EOC;
    const auto regs = regfile::snapshot();
    regfile::clear_stores();
    EXPECT_EQ(HAL_ADC_Start(&hadc1), HAL_BUSY);
    EXPECT_TRUE(regfile::stores().empty());
    EXPECT_TRUE(regfile::snapshot() == regs);
    EXPECT_EQ(hadc1.Lock, HAL_LOCKED) << "the holder's lock stays";

    hadc1.Lock = HAL_UNLOCKED;
    EXPECT_EQ(HAL_ADC_Start(&hadc1), HAL_OK);
    EXPECT_EQ(hadc1.Lock, HAL_UNLOCKED);
    EXPECT_GE(regfile::find_store(ADC1_CR2, SWSTART, SWSTART), 0);
    EXPECT_EQ(regfile::word(ADC1_SR) & EOC, 0u) << "a finished but unread result is dropped";
}

TEST_F(Behaviour, APollReturnsTheFinishedConversionOrTimesOut) {
    MX_ADC1_Init();
    ASSERT_EQ(HAL_ADC_Start(&hadc1), HAL_OK);
    // No end of conversion: HAL_TIMEOUT once more than 10 ms have passed.
    const uint32_t t0 = HAL_GetTick();
    EXPECT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_TIMEOUT);
    // The wait ends on the first tick where the elapsed time exceeds 10, which is 11; an elapsed
    // time of exactly 10 still counts as waiting.
    EXPECT_EQ(HAL_GetTick() - t0, 11u);
    // The converter finishes: the poll succeeds at once and the value is the
    // right-aligned data register; reading it acknowledges the conversion.
    regfile::word(ADC1_DR) = 4095;
    regfile::word(ADC1_SR) = EOC;
    const uint32_t t1 = HAL_GetTick();
    EXPECT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(HAL_GetTick(), t1);
    // 4095 is the 12-bit full scale; a left-aligned result would read 4095 << 4 = 65520.
    EXPECT_EQ(HAL_ADC_GetValue(&hadc1), 4095u);
}

TEST_F(Behaviour, PartsThatNeverAnswerEndTheirWaitsWithATimeOut) {
    struct Case {
        const char *what;
        // A pointer to member lets one loop silence a different part of the model in each case.
        bool regfile::Hardware::*part;
        HAL_StatusTypeDef (*call)();
        uint32_t max_ms;
    };
    const Case cases[] = {
        {"SDADC1 initialisation mode", &regfile::Hardware::sdadc_enters_init,
         [] {
             SDADC_ConfParamTypeDef conf = {};
             conf.InputMode = SDADC_INPUT_MODE_SE_ZERO_REFERENCE;
             return HAL_SDADC_PrepareChannelConfig(&hsdadc1, SDADC_CONF_INDEX_0, &conf);
         },
         202},
        {"USART2 enable acknowledge", &regfile::Hardware::usart_acknowledges, [] { return HAL_UART_Init(&huart2); },
         12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        regfile::reset();
        HAL_Init();
        // Both set-ups run while the parts still answer, so the handles are complete and only the
        // call under test meets the silent part.
        MX_SDADC1_Init();
        MX_USART2_UART_Init();
        // The member c.part is looked up first, then applied to the model; reset() at the top of
        // the next pass makes the part answer again.
        regfile::hardware().*c.part = false;
        const uint32_t t0 = HAL_GetTick();
        EXPECT_EQ(c.call(), HAL_TIMEOUT);
        EXPECT_LE(HAL_GetTick() - t0, c.max_ms);
    }
    // The configuration register was not written outside initialisation mode,
    // and the request for it was withdrawn.
    regfile::reset();
    HAL_Init();
    // Here the part is silent before the set-up, so the time-out happens inside MX_SDADC1_Init
    // itself.
    regfile::hardware().sdadc_enters_init = false;
    MX_SDADC1_Init();
    EXPECT_EQ(regfile::word(0x40016020), 0u) << "CONF0R";
    EXPECT_EQ(regfile::word(0x40016000) & 0x80000000u, 0u) << "CR1.INIT";
}

TEST_F(Behaviour, DirectRegisterAccessesHitTheirAddresses) {
    struct Case {
        const char *what;
        void (*act)();
        uint32_t addr;
        uint32_t value;
        unsigned bits;
    };
    // The alias address is 0x42000000 + 0x21024 * 32 + 24 * 4 = 0x424204E0, that is bit 24 of the
    // register at 0x40021024. The width matters for the SPI data: a 16-bit store would queue two
    // bytes in the transmit FIFO.
    const Case cases[] = {
        {"debug freeze of the watchdog", [] { __HAL_DBGMCU_FREEZE_IWDG(); }, 0xE0042008, 0x00001003, 32},
        {"debug in sleep, stop, standby",
         [] { DBGMCU->CR |= DBGMCU_CR_DBG_SLEEP | DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY; }, 0xE0042004,
         0x00000027, 32},
        {"reset flags cleared through the bit-band alias of RMVF", [] { __HAL_RCC_CLEAR_RESET_FLAGS(); }, 0x424204E0,
         1, 32},
        {"SPI1 data, one byte", [] { SPI_DR8(HARD_SPI) = 0xA5; }, 0x4001300C, 0xA5, 8},
        {"SPI1 enable", [] { TFT_ILI9163C_SpiEnable(); }, 0x40013000, 0x00000043, 32},
        {"heartbeat compare", [] { htim12.Instance->CCR2 = 77; }, 0x40001838, 77, 32},
    };
    // Fills htim12.Instance, which the heartbeat case dereferences.
    MX_TIM12_Init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The seeds show that the accesses keep what is already there: 0x3 | 0x1000 = 0x1003, 0x20
        // | 0x7 = 0x27, and for SPI1 0x3 | 0x40 = 0x43.
        regfile::word(0xE0042008) = 0x00000003; // other freeze bits stay
        regfile::word(0xE0042004) = 0x00000020; // and other debug bits
        regfile::word(0x40013000) = 0x00000003;
        regfile::clear_stores();
        c.act();
        ASSERT_EQ(regfile::stores().size(), 1u) << "one store";
        EXPECT_EQ(regfile::stores()[0].addr, c.addr);
        EXPECT_EQ(regfile::stores()[0].value, c.value);
        EXPECT_EQ(regfile::stores()[0].bits, c.bits);
    }
}

TEST_F(Behaviour, ResetCauseFlagsAreReadAtTheirBits) {
    constexpr uint32_t RCC_CSR = 0x40021024;
    // The pin flag is set in both patterns, so a check that merely looked for a non-zero register
    // would fail the EXPECT_FALSE lines.
    regfile::word(RCC_CSR) = (1u << 29) | (1u << 26); // IWDGRSTF, PINRSTF
    EXPECT_TRUE(__HAL_RCC_GET_FLAG(RCC_FLAG_IWDGRST));
    EXPECT_FALSE(__HAL_RCC_GET_FLAG(RCC_FLAG_PORRST));
    regfile::word(RCC_CSR) = (1u << 27) | (1u << 26); // PORRSTF, PINRSTF
    EXPECT_FALSE(__HAL_RCC_GET_FLAG(RCC_FLAG_IWDGRST));
    EXPECT_TRUE(__HAL_RCC_GET_FLAG(RCC_FLAG_PORRST));
}

} // namespace
