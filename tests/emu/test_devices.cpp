// The emulated chip's register-level block models against a small stand-in
// for the core: a bus that routes accesses by address (with the clock gates),
// a clock that moves only when the test says, and records of what the blocks
// report (faults, warnings, interrupt lines, board lines, resets).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "chip.h"

namespace {

using kemu::ps_t;
using ksim::Level;
using ksim::Line;
// Virtual time is counted in whole picoseconds, so 1 US is 1000000 ticks. The exact-edge checks
// below rely on this: they look one tick before an event and then at the event itself.
constexpr ps_t US = ksim::PS_PER_US, MS = ksim::PS_PER_MS, S = ksim::PS_PER_S;

// v, plus `slope` volts per microsecond of virtual time.
struct Volts : ksim::Source {
    // The ramp is measured from virtual time 0, not from the moment the slope is set. With v = 0
    // and slope = 0.1, the input at t = 10 us is 1.0 V, however late the test assigned the slope.
    double v = 0.0, slope = 0.0;
    double volts(ps_t t) const override {
        return v + slope * static_cast<double>(t) / static_cast<double>(ksim::PS_PER_US);
    }
};

class FakeChip : public kemu::Chip {
  public:
    FakeChip() : Chip(world_, now_) {
        world_.source = source;
        kemu::Soc soc = kemu::make_soc(*this);
        devices = std::move(soc.blocks);
        tim12 = soc.tim12;
        power_on();
    }

    // The cause is stored before the loop because a block may ask reset_cause() while it is being
    // powered on. The clock and the recorded faults, warnings and resets are kept, so a second
    // power-on continues on the same time line.
    void power_on(ksim::ResetCause c = ksim::ResetCause::PowerOn) {
        cause_ = c;
        for (auto &d : devices) {
            d->power_on();
        }
    }
    // Calls the devices' reset() instead of power_on(), and the difference matters: the RCC keeps
    // its earlier reset flags here, while a power-on replaces them.
    void reset(ksim::ResetCause c) {
        cause_ = c;
        for (auto &d : devices) {
            d->reset();
        }
    }

    // The core's duty before an access: every event due up to t is served.
    void run_to(ps_t t) {
        // Each round asks all devices again for their next event, because serving one can move
        // another's. The loop ends when no event is due by t, so a device's advance() has to move
        // its own event on or the loop would not finish.
        for (;;) {
            kemu::Device *first = nullptr;
            ps_t at = kemu::NEVER;
            for (auto &d : devices) {
                const ps_t e = d->next_event();
                // The strict comparison gives a tie to the device that comes first in the list. It
                // also leaves out NEVER, which is the starting value of the search.
                if (e <= t && e < at) {
                    at = e;
                    first = d.get();
                }
            }
            if (first == nullptr) {
                break;
            }
            // An event dated before the present is served without turning the clock back; the
            // device still receives the event's own time.
            now_ = at > now_ ? at : now_;
            first->advance(at);
            // The reset is carried out after advance() has returned, so a block such as the
            // watchdog is not reset in the middle of its own call. The clock still shows the
            // event's time at this point.
            if (pending_reset_) {
                pending_reset_ = false;
                reset(reset_cause_pending_);
            }
        }
        // A target in the past leaves the clock where it is. That makes run_to(now_) a way to
        // serve what is already due without moving time.
        now_ = t > now_ ? t : now_;
    }
    void run_for(ps_t d) { run_to(now_ + d); }

    kemu::Device *at_addr(uint32_t addr) {
        for (auto &d : devices) {
            // The range is half open, so a block of size 0x400 at base B answers B to B + 0x3FF.
            if (addr >= d->base && addr < d->base + d->size) {
                return d.get();
            }
        }
        return nullptr;
    }
    // Offset 0 marks a block without a gate, which covers the RCC itself. The enable register is
    // read straight from the RCC device on each access, so a gate opened by one write counts for
    // the next one. For SPI1 that is bit 12 of the register at offset 0x18.
    bool gate_open(const kemu::Device &d) {
        if (d.gate.rcc_offset == 0) {
            return true;
        }
        return (device("RCC")->read(d.gate.rcc_offset, 4) >> d.gate.bit) & 1u;
    }
    // A shut gate gives 0 and records no fault, so a test that forgets to open a gate sees wrong
    // values instead of an error. Reads have the device's side effects, such as clearing a flag.
    uint32_t rd(uint32_t addr, unsigned size = 4) {
        run_to(now_);
        kemu::Device *d = at_addr(addr);
        EXPECT_NE(d, nullptr) << std::hex << addr;
        return d != nullptr && gate_open(*d) ? d->read(addr - d->base, size) : 0;
    }
    void wr(uint32_t addr, uint32_t v, unsigned size = 4) {
        run_to(now_);
        kemu::Device *d = at_addr(addr);
        // A fatal assertion leaves only this function; the calling test carries on, already marked
        // as failed.
        ASSERT_NE(d, nullptr) << std::hex << addr;
        if (gate_open(*d)) {
            d->write(addr - d->base, v, size);
        }
    }
    // A read-modify-write through the bus, like the program's own: the read can have side effects,
    // and read-only bits that are set get written back as ones.
    void set_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) | bits); }
    void clear_bits(uint32_t addr, uint32_t bits) { wr(addr, rd(addr) & ~bits); }

    // kemu::Chip
    const kemu::Clocks &clocks() const override { return clocks_; }
    void set_clocks(const kemu::Clocks &c) override { clocks_ = c; }
    void irq(int irqn, bool level) override { irq_level[irqn] = level; }
    void chip_fault(uint32_t addr, uint32_t value, const std::string &what) override {
        faults.push_back({now_, 0, addr, value, what});
    }
    void warning(const std::string &what) override { warnings.push_back(what); }
    void system_reset(ksim::ResetCause c) override {
        resets.push_back(c);
        pending_reset_ = true;
        reset_cause_pending_ = c;
    }
    void line_changed(Line l, Level v) override {
        world_.lines[static_cast<int>(l)] = v;
        world_.pin_history.push_back({now_, l, v});
        for (auto &d : devices) {
            d->line_changed(l, v);
        }
    }
    void events_changed() override {}
    void live_read() override { ++live_reads; }
    // A block by its name in the SoC table (the test's own lookup).
    kemu::Device *device(const char *name) {
        for (auto &d : devices) {
            if (std::string(d->name) == name) {
                return d.get();
            }
        }
        return nullptr;
    }
    ksim::ResetCause reset_cause() const override { return cause_; }

    Level line(Line l) const { return world_.lines[static_cast<int>(l)]; }

    std::shared_ptr<Volts> source = std::make_shared<Volts>();
    std::vector<std::unique_ptr<kemu::Device>> devices;
    std::vector<kemu::ChipFault> faults;
    std::vector<std::string> warnings;
    std::vector<ksim::ResetCause> resets;
    std::map<int, bool> irq_level;
    const kemu::Tim12View *tim12 = nullptr;
    uint64_t live_reads = 0;

  private:
    ps_t now_ = 0;
    kemu::World world_;
    kemu::Clocks clocks_;
    ksim::ResetCause cause_ = ksim::ResetCause::PowerOn;
    bool pending_reset_ = false;
    ksim::ResetCause reset_cause_pending_ = ksim::ResetCause::PowerOn;
};

// Addresses.
constexpr uint32_t RCC = 0x40021000, FLASH = 0x40022000, PWR = 0x40007000, GPIOA = 0x48000000,
                   GPIOB = 0x48000400, GPIOC = 0x48000800, GPIOE = 0x48001000, GPIOF = 0x48001400, SPI1 = 0x40013000,
                   ADC1 = 0x40012400, SDADC1 = 0x40016000, TIM12 = 0x40001800, IWDG = 0x40003000,
                   USART2 = 0x40004400, DMA1 = 0x40020000, SYSCFG = 0x40010000, DBGMCU = 0xE0042000;

// The clock tree of the board: HSI / 2 x 16 = 64 MHz, APB1 / 2, ADC PCLK2 / 2,
// SDADC SYSCLK / 12, two wait states; every gate the image opens.
// A pin's mode field as the image's pin set-up writes it (cleared, then set).
void pin_mode(FakeChip &c, uint32_t port, unsigned pin, uint32_t mode) {
    // The field has to be cleared first, because some pins do not start at 0. PB3 starts with mode
    // 2 in a register of 0x280; setting mode 1 gives 0x240, while a plain OR would leave mode 3.
    c.wr(port, (c.rd(port) & ~(3u << (2 * pin))) | mode << (2 * pin));
}

void clock_plan(FakeChip &c, uint32_t adcpre = 0) {
    // The wait states come first, while the core still runs at 8 MHz, because the flash needs them
    // at 64 MHz.
    c.wr(FLASH + 0x00, 0x12);
    c.wr(RCC + 0x04, 0x00380000);
    // The multiplier is already written when the PLL is switched on. No wait follows, since the
    // model reports the PLL ready at once.
    c.set_bits(RCC + 0x00, 1u << 24);
    // The dividers are set before the switch to the PLL, so APB1 does not run at the full 64 MHz.
    // The two adcpre bits land at bits 14 and 15: a value of 2 turns 0xA8380400 into 0xA8388400,
    // which is PCLK2 / 6.
    c.wr(RCC + 0x04, 0xA8380400 | adcpre << 14);
    c.wr(RCC + 0x04, c.rd(RCC + 0x04) | 2u);
    // Bits 0, 17, 18, 21 and 22 open DMA1 and GPIO ports A, B, E and F. Port C stays shut, so a
    // test that touches it has to open its gate.
    c.set_bits(RCC + 0x14, 0x00660001);
    c.set_bits(RCC + 0x1C, 0x10020040);
    c.set_bits(RCC + 0x18, 0x01001201);
}

// ---- Reset values ---------------------------------------------------------------------

TEST(EmuDevices, RegistersReadTheirResetValues) {
    FakeChip c;
    c.set_bits(RCC + 0x14, 0x007E0001); // GPIO and DMA1 gates
    c.set_bits(RCC + 0x18, 0x01001201);
    c.set_bits(RCC + 0x1C, 0x10020040);
    struct Case {
        uint32_t addr, value;
    };
    const Case cases[] = {
        {RCC + 0x00, 0x8083},          {RCC + 0x04, 0x0},          {RCC + 0x24, 0x0C000000},
        {FLASH + 0x00, 0x30},        {FLASH + 0x10, 0x80},       {GPIOA + 0x00, 0xA8000000},
        {GPIOA + 0x08, 0x0C000000},  {GPIOA + 0x0C, 0x64000000}, {GPIOB + 0x00, 0x280},
        {GPIOB + 0x08, 0xC0},        {GPIOB + 0x0C, 0x100},      {GPIOE + 0x00, 0x0},
        {SPI1 + 0x04, 0x0700},       {SPI1 + 0x08, 0x2},         {SPI1 + 0x10, 0x7},
        {SPI1 + 0x20, 0x10},         {ADC1 + 0x24, 0xFFF},       {SDADC1 + 0x14, 0x1},
        {TIM12 + 0x2C, 0xFFFF},      {IWDG + 0x08, 0xFFF},       {IWDG + 0x10, 0xFFF},
        {USART2 + 0x1C, 0xC0},       {DMA1 + 0x30, 0x0},         {SYSCFG + 0x00, 0x0},
        {DBGMCU + 0x00, 0x10000432}, {PWR + 0x00, 0x0},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(c.rd(k.addr), k.value) << std::hex << k.addr;
    }
    EXPECT_TRUE(c.faults.empty());
}

// ---- Reserved offsets and bits ------------------------------------------------------------

TEST(EmuDevices, ReservedOffsetsAndBitsAreChipFaultsButTheImagesIdiomsAreNot) {
    struct Case {
        const char *what;
        uint32_t addr, value;
        bool write;
        unsigned size;
        bool fault;
    };
    const Case cases[] = {
        {"SPI1 CR2 high half", SPI1 + 0x04, 0xFFFF1700, true, 4, true},
        {"SPI1 CR2 as the image sets it", SPI1 + 0x04, 0x1708, true, 4, false},
        {"TIM12 SR = ~UIF", TIM12 + 0x10, 0xFFFFFFFE, true, 4, false},
        {"ADC1 SR = ~(EOC | STRT)", ADC1 + 0x00, 0xFFFFFFED, true, 4, false},
        {"RCC CR bit 2", RCC + 0x00, 0x87, true, 4, true},
        {"RCC CR bit 23", RCC + 0x00, 0x00800083, true, 4, true},
        {"RCC CFGR bit 23", RCC + 0x04, 0xA8B80402, true, 4, true},
        {"FLASH ACR latency 3", FLASH + 0x00, 0x13, true, 4, true},
        {"FLASH offset 0x18", FLASH + 0x18, 0, false, 4, true},
        {"GPIOC lock register (not in its table)", GPIOC + 0x1C, 0, false, 4, true},
        {"GPIOA lock register", GPIOA + 0x1C, 0, false, 4, false},
        {"GPIOA BSRR half-word", GPIOA + 0x1A, 0x0010, true, 2, false},
        {"SPI1 past its last register", SPI1 + 0x24, 0, false, 4, true},
        {"TIM12 CR2 (TIM12 has none)", TIM12 + 0x04, 0, true, 4, true},
        {"TIM12 CCR2", TIM12 + 0x38, 128, true, 4, false},
        {"IWDG PR bit 3", IWDG + 0x04, 0x8, true, 4, true},
        {"SDADC1 between CONF2R and CONFCHR1", SDADC1 + 0x30, 0, false, 4, true},
        {"DMA1 channel 3 enabled", DMA1 + 0x30, 0x91, true, 4, true},
        {"DMA1 channel 3 set up", DMA1 + 0x30, 0x90, true, 4, false},
        {"USART2 CR1 bit 28", USART2 + 0x00, 0x1000000D, true, 4, true},
        {"DBGMCU APB1_FZ IWDG", DBGMCU + 0x08, 0x1000, true, 4, false},
    };
    for (const Case &k : cases) {
        FakeChip c;
        clock_plan(c);
        c.set_bits(RCC + 0x14, 0x007E0000); // every GPIO port
        c.faults.clear();
        if (k.write) {
            c.wr(k.addr, k.value, k.size);
        } else {
            c.rd(k.addr, k.size);
        }
        ASSERT_EQ(c.faults.size(), k.fault ? 1u : 0u) << k.what;
        if (k.fault) {
            EXPECT_EQ(c.faults[0].addr, k.addr) << k.what;
        }
    }
}

// A program that changes one field writes back the read-only flags it has just read. Those ones
// must be accepted, even though ones in reserved bits are faults.
TEST(EmuDevices, ReadModifyWritesOfRegistersWithReadOnlyBitsAreLegal) {
    FakeChip c;
    clock_plan(c);
    c.faults.clear();
    // CR with HSIRDY and PLLRDY read back; CSR with the reset flags and LSIRDY.
    c.wr(RCC + 0x00, (c.rd(RCC + 0x00) & ~0xF8u) | (16u << 3));
    c.set_bits(RCC + 0x24, 1u);
    c.set_bits(SPI1 + 0x00, 0x40);
    c.wr(SPI1 + 0x08, c.rd(SPI1 + 0x08) & ~0x10u);
    // The message after the macro is evaluated only when the check fails, so indexing the vector
    // does no harm while it is empty.
    EXPECT_TRUE(c.faults.empty()) << c.faults[0].what;
}

// ---- Clock tree ----------------------------------------------------------------------------

TEST(EmuDevices, ClockTreeIsDerivedFromTheFields) {
    struct Case {
        const char *what;
        uint32_t cfgr;
        bool pll_on;
        uint32_t sysclk, hclk, pclk1, pclk2, adcclk, sdadcclk;
        uint32_t sws;
    };
    const Case cases[] = {
        {"reset: HSI", 0x0, false, 8000000, 8000000, 8000000, 8000000, 4000000, 4000000, 0},
        {"the board's plan", 0xA8380402, true, 64000000, 64000000, 32000000, 64000000, 32000000,
         5333333, 2},
        {"ADC at PCLK2 / 6", 0xA8388402, true, 64000000, 64000000, 32000000, 64000000, 10666666,
         5333333, 2},
        {"PLL selected but off: stays on HSI", 0xA8380402, false, 8000000, 8000000, 4000000,
         8000000, 4000000, 666666, 0},
        {"x9, AHB / 2, APB2 / 4", 0x001C2882, true, 36000000, 18000000, 18000000, 4500000, 2250000,
         18000000, 2},
        {"PLLMUL 1111 is x16", 0x003C0002, true, 64000000, 64000000, 64000000, 64000000, 32000000,
         32000000, 2},
    };
    for (const Case &k : cases) {
        FakeChip c;
        c.wr(FLASH, 0x12);
        c.wr(RCC + 0x04, k.cfgr & ~3u); // the PLL's factor and source before it runs
        if (k.pll_on) {
            c.set_bits(RCC + 0x00, 1u << 24);
        }
        c.wr(RCC + 0x04, k.cfgr);
        const kemu::Clocks &cl = c.clocks();
        EXPECT_EQ(cl.sysclk, k.sysclk) << k.what;
        EXPECT_EQ(cl.hclk, k.hclk) << k.what;
        EXPECT_EQ(cl.pclk1, k.pclk1) << k.what;
        EXPECT_EQ(cl.pclk2, k.pclk2) << k.what;
        EXPECT_EQ(cl.adcclk, k.adcclk) << k.what;
        EXPECT_EQ(cl.sdadcclk, k.sdadcclk) << k.what;
        EXPECT_EQ((c.rd(RCC + 0x04) >> 2) & 3u, k.sws) << k.what;
        EXPECT_EQ(cl.flash_latency, 2u) << k.what;
    }
}

TEST(EmuDevices, ReadyFlagsFollowTheOscillatorsAndTheCoreClockKeepsItsSource) {
    FakeChip c;
    EXPECT_EQ(c.rd(RCC + 0x00) & 0x02000002u, 0x2u); // HSIRDY, no PLLRDY
    c.set_bits(RCC + 0x00, 1u << 24);
    EXPECT_NE(c.rd(RCC + 0x00) & (1u << 25), 0u);
    c.wr(RCC + 0x04, 0x2); // PLL x2 = 8 MHz as the core clock
    EXPECT_EQ(c.rd(RCC + 0x04) & 0xCu, 0x8u);
    // The PLL is fed by the HSI, so clearing either bit would stop the core clock. Both requests
    // are ignored, and the ready flags stay set too.
    c.clear_bits(RCC + 0x00, (1u << 24) | 1u); // neither may go while they clock the core
    EXPECT_EQ(c.rd(RCC + 0x00) & 0x03000003u, 0x03000003u);
    c.set_bits(RCC + 0x00, 1u << 16); // no crystal: HSE never ready
    EXPECT_EQ(c.rd(RCC + 0x00) & (1u << 17), 0u);
    EXPECT_EQ(c.rd(RCC + 0x24) & 3u, 0u);
    c.set_bits(RCC + 0x24, 1u);
    EXPECT_EQ(c.rd(RCC + 0x24) & 3u, 3u);
}

// ---- Reset flags ------------------------------------------------------------------------------

TEST(EmuDevices, ResetFlagsByCauseKeptUntilRemoved) {
    struct Case {
        ksim::ResetCause cause;
        uint32_t flags;
    };
    // Bit 26, the pin reset flag, is present in each row because the reset line is pulled low by
    // internal resets as well. Power-on adds bit 27 and the watchdog bit 29.
    const Case cases[] = {
        {ksim::ResetCause::PowerOn, 0x0C000000},
        {ksim::ResetCause::Watchdog, 0x24000000},
        {ksim::ResetCause::Pin, 0x04000000},
    };
    for (const Case &k : cases) {
        FakeChip c;
        // The constructor has already done one power-on. This second one replaces those flags,
        // which is why the watchdog row reads 0x24000000 and not the sum.
        c.power_on(k.cause);
        EXPECT_EQ(c.rd(RCC + 0x24) & 0xFF800000u, k.flags);
        c.set_bits(RCC + 0x24, 1u << 24); // RMVF
        EXPECT_EQ(c.rd(RCC + 0x24) & 0xFF800000u, 0u);
        c.reset(k.cause);
        EXPECT_EQ(c.rd(RCC + 0x24) & 0xFF800000u, k.flags);
    }
    // Without RMVF the flags of successive starts add up.
    FakeChip c;
    // The power-on flags 0x0C000000 and the watchdog's 0x24000000 combine to 0x2C000000.
    c.reset(ksim::ResetCause::Watchdog);
    EXPECT_EQ(c.rd(RCC + 0x24) & 0xFF800000u, 0x2C000000u);
}

// ---- GPIO and the board's lines ---------------------------------------------------------------

TEST(EmuDevices, PinLevelsFollowModeTypeAndOutputData) {
    FakeChip c;
    // Power-on: the panel lines float, the divider switches are pulled up;
    // reported once each, in the board's line order.
    ASSERT_EQ(c.world().pin_history.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(c.world().pin_history[static_cast<size_t>(k)].line, static_cast<Line>(k));
    }
    EXPECT_EQ(c.line(Line::LCD_CS), Level::Floating);
    EXPECT_EQ(c.line(Line::LCD_A0), Level::Floating);
    EXPECT_EQ(c.line(Line::D10), Level::Released);
    EXPECT_EQ(c.line(Line::D100), Level::Released);
    EXPECT_EQ(c.line(Line::D1000), Level::Released);
    EXPECT_EQ(c.line(Line::PWM), Level::Floating);
    c.set_bits(RCC + 0x14, 0x00660000);
    const size_t before = c.world().pin_history.size();
    // The image's order: levels first, then the modes.
    c.wr(GPIOA + 0x18, (1u << 4) | (1u << 6));
    c.wr(GPIOB + 0x18, 1u << 2);
    c.wr(GPIOE + 0x18, 1u << 8);
    c.wr(GPIOB + 0x18, 1u << (16 + 3));
    EXPECT_EQ(c.world().pin_history.size(), before) << "levels written to inputs change nothing";
    pin_mode(c, GPIOA, 4, 1); // PA4 push-pull output
    c.set_bits(GPIOA + 0x04, 1u << 6);
    pin_mode(c, GPIOA, 6, 1); // PA6 open-drain output
    c.set_bits(GPIOB + 0x04, 1u << 2);
    pin_mode(c, GPIOB, 2, 1);
    c.set_bits(GPIOE + 0x04, 1u << 8);
    pin_mode(c, GPIOE, 8, 1);
    pin_mode(c, GPIOB, 3, 1); // PB3 push-pull (a debug pin in AF mode at reset)
    EXPECT_EQ(c.line(Line::LCD_CS), Level::High);
    EXPECT_EQ(c.line(Line::LCD_A0), Level::Low);
    EXPECT_EQ(c.line(Line::D1000), Level::Released);
    EXPECT_EQ(c.world().pin_history.size(), before + 2) << "only CS and A0 changed";

    struct Step {
        uint32_t addr, value;
        Line line;
        Level level;
    };
    const Step steps[] = {
        {GPIOB + 0x18, 1u << (16 + 2), Line::D100, Level::Low},    // BSRR reset
        {GPIOB + 0x18, 1u << 2, Line::D100, Level::Released},      // BSRR set
        {GPIOA + 0x28, 1u << 4, Line::LCD_CS, Level::Low},         // BRR
        {GPIOA + 0x18, 0x00100010, Line::LCD_CS, Level::High},     // set wins over reset
        {GPIOB + 0x14, 1u << 3, Line::LCD_A0, Level::High},        // ODR
        {GPIOE + 0x14, 0, Line::D10, Level::Low},                  // ODR, open drain
        {GPIOE + 0x04, 0, Line::D10, Level::Low},                  // push-pull low
        {GPIOE + 0x14, 1u << 8, Line::D10, Level::High},           // push-pull high
        {GPIOE + 0x00, 0, Line::D10, Level::Released},             // input: the pull-up
        {GPIOA + 0x00, 0xA8000000, Line::LCD_CS, Level::Floating}, // input: floats
        {GPIOA + 0x0C, 0x64000000 | 2u << 8, Line::LCD_CS, Level::Low},      // input, pull-down
        {GPIOA + 0x0C, 0x64000000 | 1u << 8, Line::LCD_CS, Level::Released}, // input, pull-up
        {GPIOA + 0x04, 1u << 4, Line::LCD_CS, Level::Released},             // (open drain: no output yet)
        {GPIOA + 0x00, 0xA8000000 | 1u << 8, Line::LCD_CS, Level::Released}, // open drain at 1: the pull-up
        {GPIOA + 0x0C, 0x64000000, Line::LCD_CS, Level::Floating},          // open drain at 1, no pull: floats
        {GPIOA + 0x28, 1u << 4, Line::LCD_CS, Level::Low},                  // open drain at 0
        {GPIOE + 0x0C, 2u << 16, Line::D10, Level::Floating}, // pull-down against the board's pull-up
        {GPIOE + 0x00, 3u << 16, Line::D10, Level::Released}, // analog: only the board's pull-up
    };
    for (const Step &s : steps) {
        c.wr(s.addr, s.value);
        EXPECT_EQ(c.line(s.line), s.level) << std::hex << s.addr << " " << s.value;
    }
}

TEST(EmuDevices, ResetRegistersOfRccResetOneBlock) {
    FakeChip c;
    clock_plan(c);
    c.wr(SPI1 + 0x00, 0x034C);
    pin_mode(c, GPIOB, 3, 1);
    c.wr(GPIOB + 0x18, 1u << 3);
    ASSERT_EQ(c.line(Line::LCD_A0), Level::High);
    // The reset bit is set and then cleared, since software has to release the block again itself.
    c.set_bits(RCC + 0x0C, 1u << 12); // SPI1RST
    c.clear_bits(RCC + 0x0C, 1u << 12);
    EXPECT_EQ(c.rd(SPI1 + 0x00), 0u);
    c.set_bits(RCC + 0x28, 1u << 18); // IOPBRST
    c.clear_bits(RCC + 0x28, 1u << 18);
    EXPECT_EQ(c.rd(GPIOB + 0x00), 0x280u);
    // PB3 falls back to its debug function at reset, so it no longer drives the panel line that
    // was High before.
    EXPECT_EQ(c.line(Line::LCD_A0), Level::Floating);
    EXPECT_EQ(c.rd(RCC + 0x04) & 0xCu, 0x8u) << "the rest of the chip runs on";
}

// ---- SPI1 and the panel
// ---------------------------------------------------------------------------

struct Link : ::testing::Test {
    FakeChip c;
    std::vector<std::pair<ps_t, uint8_t>> got; // panel bytes: when, value
    std::vector<bool> got_data;
    void SetUp() override {
        clock_plan(c);
        c.world().observer.panel_byte = [this](ps_t t, uint8_t b, bool data) {
            got.push_back({t, b});
            got_data.push_back(data);
        };
        c.wr(GPIOA + 0x18, 1u << 4);
        pin_mode(c, GPIOA, 4, 1);
        pin_mode(c, GPIOB, 3, 1);
        // SCK on PA5 and MOSI on PF6, both alternate function 5.
        c.wr(GPIOA + 0x20, 5u << 20);
        pin_mode(c, GPIOA, 5, 2);
        c.wr(GPIOF + 0x20, 5u << 24);
        pin_mode(c, GPIOF, 6, 2);
        c.wr(SPI1 + 0x00, 0x030C);
        c.wr(SPI1 + 0x04, 0x1708);
        c.set_bits(SPI1 + 0x00, 0x40);
        c.world().panel.power_on(0);
    }
    void select(bool data) {
        c.wr(GPIOB + 0x18, data ? 1u << 3 : 1u << 19);
        c.wr(GPIOA + 0x18, 1u << 20);
    }
    void deselect() { c.wr(GPIOA + 0x18, 1u << 4); }
    uint32_t sr() { return c.rd(SPI1 + 0x08) & 0x1882u; }
};

constexpr ps_t BYTE_PS = 8 * 62500; // 8 SCK periods at 16 MHz

TEST_F(Link, BytesLeaveAtTheSckRateAndReachThePanelWhenTheirLastBitLeaves) {
    select(true);
    const ps_t t0 = c.now();
    const uint32_t txe = 0x2, bsy = 0x80;
    EXPECT_EQ(sr(), txe);
    // One byte shifting, up to four waiting in the FIFO.
    const uint32_t after_write[] = {txe | bsy, txe | bsy | 0x800, txe | bsy | 0x1000, bsy | 0x1800,
                                    bsy | 0x1800};
    // The first byte goes straight to the shifter, so the FIFO level still reads 0 after it. The
    // next writes give levels 1 and 2 with TXE set. The level field has no value above 3, so three
    // and four waiting bytes both read 0x1800, and TXE is off for both.
    for (unsigned k = 0; k < 5; ++k) {
        c.wr(SPI1 + 0x0C, 0xA0 + k, 1);
        EXPECT_EQ(sr(), after_write[k]) << k;
    }
    c.wr(SPI1 + 0x0C, 0xEE, 1); // the FIFO is full: lost
    c.run_to(t0 + BYTE_PS);
    EXPECT_EQ(sr(), bsy | 0x1800) << "three waiting read as full";
    c.run_to(t0 + 5 * BYTE_PS);
    EXPECT_EQ(sr(), txe);
    ASSERT_EQ(got.size(), 5u);
    for (unsigned k = 0; k < 5; ++k) {
        // No time passes between the writes and the bytes leave back to back, so byte k arrives (k
        // + 1) x 0.5 us after t0.
        EXPECT_EQ(got[k].first, t0 + (k + 1) * BYTE_PS);
        EXPECT_EQ(got[k].second, 0xA0 + k);
        EXPECT_TRUE(got_data[k]);
    }
    // A half-word access moves two frames, low byte first.
    c.wr(SPI1 + 0x0C, 0x3412, 2);
    c.run_for(2 * BYTE_PS);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[5].second, 0x12);
    EXPECT_EQ(got[6].second, 0x34);
    // 16-bit frames: one frame per access, most significant byte first on the wire.
    c.wr(SPI1 + 0x04, 0x1F08);
    c.wr(SPI1 + 0x0C, 0xBEEF, 2);
    c.run_for(2 * BYTE_PS);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[7].second, 0xBE);
    EXPECT_EQ(got[8].second, 0xEF);
    EXPECT_TRUE(c.faults.empty());
}

TEST_F(Link, ChipSelectEdgesInsideAByteCutIt) {
    select(false);
    c.wr(SPI1 + 0x0C, 0x2C, 1);
    c.run_for(BYTE_PS / 2);
    deselect();
    c.run_for(BYTE_PS);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(c.world().panel.error_count(), 1u);
    // A byte that started before chip select fell gives the panel its last
    // six bits only: the next byte arrives out of step, two bits of it
    // still to come.
    c.wr(SPI1 + 0x0C, 0x2A, 1);
    c.run_for(BYTE_PS / 4);
    select(false);
    c.run_for(BYTE_PS);
    EXPECT_TRUE(got.empty());
    c.run_for(BYTE_PS);
    c.wr(SPI1 + 0x0C, 0x2B, 1);
    c.run_for(BYTE_PS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, ((0x2A << 2) | (0x2B >> 6)) & 0xFF);
    // A chip-select edge starts the panel afresh: a whole byte under chip
    // select arrives, with the command level latched.
    deselect();
    select(false);
    c.wr(SPI1 + 0x0C, 0x2B, 1);
    c.run_for(BYTE_PS);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].second, 0x2B);
    EXPECT_FALSE(got_data[1]);
}

// SPI1 set up with `cr1` (before SPE) and `cr2`, chip select low, the
// command/data line high, the bytes written one at a time: what the panel
// took, and its protocol errors.
struct WireRun {
    std::vector<uint8_t> got;
    uint64_t errors = 0;
    std::string first_error;
    size_t faults = 0;
};
WireRun wire_run(uint32_t cr1, uint32_t cr2, const std::vector<uint16_t> &writes,
                 const std::function<void(FakeChip &)> &pins = {}) {
    FakeChip c;
    clock_plan(c);
    WireRun out;
    c.world().observer.panel_byte = [&out](ps_t, uint8_t b, bool) { out.got.push_back(b); };
    c.wr(GPIOA + 0x18, 1u << 4);
    pin_mode(c, GPIOA, 4, 1);
    c.wr(GPIOB + 0x18, 1u << 3);
    pin_mode(c, GPIOB, 3, 1);
    c.wr(GPIOA + 0x20, 5u << 20);
    pin_mode(c, GPIOA, 5, 2);
    c.wr(GPIOF + 0x20, 5u << 24);
    pin_mode(c, GPIOF, 6, 2);
    if (pins) {
        pins(c);
    }
    c.world().panel.power_on(0);
    c.wr(SPI1 + 0x04, cr2);
    c.wr(SPI1 + 0x00, cr1);
    c.set_bits(SPI1 + 0x00, 0x40);
    c.wr(GPIOA + 0x18, 1u << 20);
    for (uint16_t w : writes) {
        c.wr(SPI1 + 0x0C, w, ((cr2 >> 8) & 0xF) > 7 ? 2 : 1);
        c.run_for(2 * BYTE_PS);
    }
    c.wr(GPIOA + 0x18, 1u << 4);
    // Errors of the link itself (the bytes here are not a command stream the
    // controller would take: what it makes of them is not the point).
    for (const ksim::ProtocolEvent &e : c.world().panel.errors()) {
        if (e.what.find("floating") != std::string::npos || e.what.find("unknown") != std::string::npos ||
            e.what.find("cut by chip select") != std::string::npos) {
            out.first_error = out.errors++ == 0 ? e.what : out.first_error;
        }
    }
    out.faults = c.faults.size();
    return out;
}

// The panel samples SDA on SCL's rising edges, whatever SPI1 meant: modes 0
// and 3 put those mid-bit, modes 1 and 2 on the bit's change (unknown where
// the level changes); LSBFIRST reverses the wire; a frame size other than 8
// shifts the bytes the panel assembles.
TEST(Wire, ClockModesBitOrderAndFrameSizeAsThePanelReadsThem) {
    constexpr uint32_t MASTER = 0x030C, CPHA = 1, CPOL = 2, LSB = 0x80, DS8 = 0x1700;
    struct Case {
        const char *name;
        uint32_t cr1, cr2;
        std::vector<uint16_t> writes;
        std::vector<uint8_t> got;
        bool errors;
    };
    const Case cases[] = {
        {"mode 0", MASTER, DS8, {0x2C, 0xA5}, {0x2C, 0xA5}, false},
        {"mode 3: idles high, still samples mid-bit", MASTER | CPOL | CPHA, DS8, {0x2C, 0xA5}, {0x2C, 0xA5}, false},
        {"least significant bit first", MASTER | LSB, DS8, {0x2C}, {0x34}, false},
        {"mode 1, a byte with no change of level", MASTER | CPHA, DS8, {0x00}, {0x00}, false},
        {"mode 1, changes at the rising edges", MASTER | CPHA, DS8, {0x2C}, {}, true},
        {"mode 2, changes at the rising edges", MASTER | CPOL, DS8, {0x2C, 0x2C}, {}, true},
        {"7-bit frames: six bits left over, cut by chip select", MASTER, 0x1600, {0x7F, 0x00}, {0xFE}, true},
        {"16-bit frames from byte writes", MASTER, 0x0F00, {0x002C}, {0x00, 0x2C}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const WireRun r = wire_run(k.cr1, k.cr2, k.writes);
        EXPECT_EQ(r.got, k.got);
        EXPECT_EQ(r.errors > 0, k.errors) << r.first_error;
        EXPECT_EQ(r.faults, 0u);
    }
}

// SCK and MOSI reach the panel only through pins in SPI1's alternate
// function; any other set-up gives the panel what the pin itself drives.
TEST(Wire, PinsCarrySpi1OnlyInItsAlternateFunction) {
    struct Case {
        const char *name;
        std::function<void(FakeChip &)> pins;
        std::vector<uint8_t> got;
        const char *error; // the first protocol error, nullptr: none
    };
    const Case cases[] = {
        {"SCK in alternate function 6", [](FakeChip &c) { c.wr(GPIOA + 0x20, 6u << 20); }, {},
         "clock line floating"},
        {"SCK's pin an output at 0", [](FakeChip &c) { pin_mode(c, GPIOA, 5, 1); }, {}, nullptr},
        {"SCK open drain without a pull-up", [](FakeChip &c) { c.set_bits(GPIOA + 0x04, 1u << 5); }, {},
         "clock line floating"},
        {"SCK open drain with the pin's pull-up", [](FakeChip &c) {
             c.set_bits(GPIOA + 0x04, 1u << 5);
             c.set_bits(GPIOA + 0x0C, 1u << 10);
         }, {0x2C}, nullptr},
        {"MOSI's pin an input without pull", [](FakeChip &c) { pin_mode(c, GPIOF, 6, 0); }, {},
         "data line unknown"},
        {"MOSI's pin an input with a pull-up", [](FakeChip &c) {
             pin_mode(c, GPIOF, 6, 0);
             c.wr(GPIOF + 0x0C, 1u << 12);
         }, {0xFF}, nullptr},
        {"MOSI on PB5 instead of PF6", [](FakeChip &c) {
             c.wr(GPIOF + 0x20, 0);
             pin_mode(c, GPIOF, 6, 0);
             c.set_bits(GPIOB + 0x20, 5u << 20);
             pin_mode(c, GPIOB, 5, 2);
         }, {}, "data line unknown"},
        {"command/data open drain without a pull-up", [](FakeChip &c) { c.set_bits(GPIOB + 0x04, 1u << 3); },
         {}, "command/data line floating"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const WireRun r = wire_run(0x030C, 0x1700, {0x2C}, k.pins);
        EXPECT_EQ(r.got, k.got);
        if (k.error == nullptr) {
            EXPECT_EQ(r.errors, 0u) << r.first_error;
        } else {
            EXPECT_NE(r.first_error.find(k.error), std::string::npos) << r.first_error;
        }
    }
}

TEST(Wire, ClockModeChangedWhileEnabledIsAChipFaultTheRateIsRated) {
    FakeChip c;
    clock_plan(c);
    c.wr(SPI1 + 0x00, 0x034C);
    c.wr(SPI1 + 0x00, 0x0344); // BR changed while on: not a fault
    EXPECT_TRUE(c.faults.empty());
    c.wr(SPI1 + 0x00, 0x0346); // CPOL set while SPE = 1
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_NE(c.faults[0].what.find("CPOL/CPHA"), std::string::npos) << c.faults[0].what;
    c.wr(SPI1 + 0x00, 0x0306);
    c.wr(SPI1 + 0x00, 0x0307); // while off: fine
    EXPECT_EQ(c.faults.size(), 1u);
    // PCLK2 / 2 = 32 MHz on SCK: past the 18 MHz rating once the first frame
    // goes, and past a panel write-clock limit given (a warning).
    c.world().panel_sck_max_hz = 20000000;
    c.wr(SPI1 + 0x00, 0x0344);
    c.wr(SPI1 + 0x0C, 0x55, 1);
    c.wr(SPI1 + 0x0C, 0x55, 1);
    ASSERT_EQ(c.faults.size(), 2u);
    EXPECT_NE(c.faults[1].what.find("SPI1 SCK 32 MHz above its limit of 18 MHz"), std::string::npos)
        << c.faults[1].what;
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_EQ(c.warnings[0], "panel write clock (SCL) 32 MHz above its limit of 20 MHz (rating)");
}

TEST_F(Link, StuckTransmitterReportsAFullFifoAndDropsWrites) {
    select(true);
    c.wr(SPI1 + 0x0C, 0x01, 1);
    c.world().faults.spi_stuck = true;
    // The stuck state shows as a full FIFO and BSY with TXE clear, so a program waiting for room
    // or for the end of the transfer would wait on.
    EXPECT_EQ(c.rd(SPI1 + 0x08), 0x1880u);
    c.wr(SPI1 + 0x0C, 0x02, 1);
    c.run_for(4 * BYTE_PS);
    EXPECT_EQ(c.rd(SPI1 + 0x08), 0x1880u);
    ASSERT_EQ(got.size(), 1u) << "the byte queued before still leaves";
    c.world().faults.spi_stuck = false;
    // Only TXE is set: the byte written while the transmitter was stuck was not kept in the queue.
    EXPECT_EQ(c.rd(SPI1 + 0x08) & 0x1882u, 0x2u);
}

TEST_F(Link, FramesWrittenWhileDisabledWaitAndADeselectedMasterFaults) {
    select(true);
    c.clear_bits(SPI1 + 0x00, 0x40);
    c.wr(SPI1 + 0x0C, 0x77, 1);
    c.run_for(4 * BYTE_PS);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(c.rd(SPI1 + 0x08) & 0x1880u, 0x800u) << "one byte waiting, nothing shifting";
    const ps_t t_on = c.now();
    c.set_bits(SPI1 + 0x00, 0x40);
    c.run_for(BYTE_PS);
    ASSERT_EQ(got.size(), 1u);
    // The byte's time counts from the enable, not from the write four byte times earlier.
    EXPECT_EQ(got[0].first, t_on + BYTE_PS);
    // SSM with SSI low: the master sees itself deselected (MODF), drops out
    // of master mode and is disabled.
    c.wr(SPI1 + 0x00, 0x024C);
    // The value keeps software slave select, master and enable but leaves out SSI. The mask 0x44
    // covers the enable and master bits, and both read back as 0.
    EXPECT_EQ(c.rd(SPI1 + 0x00) & 0x44u, 0u);
    EXPECT_NE(c.rd(SPI1 + 0x08) & 0x20u, 0u);
}

TEST_F(Link, ReceiveFifoFillsAndOverrunsSinceNothingReadsIt) {
    select(true);
    // SPI receives a byte for each one it sends. The receive FIFO holds four, so the fifth byte
    // causes the overrun.
    for (int k = 0; k < 5; ++k) {
        c.wr(SPI1 + 0x0C, 0x55, 1);
        c.run_for(BYTE_PS);
    }
    const uint32_t s = c.rd(SPI1 + 0x08);
    EXPECT_EQ(s & 0x1u, 0x1u);    // RXNE
    EXPECT_EQ(s & 0x40u, 0x40u);  // OVR
    EXPECT_EQ((s >> 9) & 3u, 3u); // FRLVL full
    c.rd(SPI1 + 0x0C, 4);         // a word (as a half-word) takes two bytes
    // Four bytes less two leaves two, which reads as level 2. This status read is also the second
    // half of the DR-then-SR sequence, so the overrun is gone at the next check.
    EXPECT_EQ((c.rd(SPI1 + 0x08) >> 9) & 3u, 2u);
    EXPECT_EQ(c.rd(SPI1 + 0x08) & 0x40u, 0u) << "DR then SR clears the overrun";
    c.rd(SPI1 + 0x0C, 1);
    EXPECT_EQ((c.rd(SPI1 + 0x08) >> 9) & 3u, 1u);
}

// A run of DR writes handed to SPI1 at once (Device::loop_run, as the core
// takes the transfer loop's iterations in bulk) against the same writes one
// at a time at their times, each before it served what fell due: the panel's
// bytes with their times (and its memory where no observer takes them), the
// wire's bytes as a trace sees them, the status, the next event and the
// block's phase after the run. Paced as the loop paces them, faster than the
// wire (the FIFO full, writes lost), slower (the wire idle between), in both
// bit orders, with and without observers.
TEST(Wire, ARunOfWritesDoesWhatTheWritesOneByOneDo) {
    struct Case {
        const char *name;
        ps_t gap;          // between writes after the first four
        bool lsb, panel_obs, wire_obs;
    };
    const Case cases[] = {
        {"paced by the wire, the panel's bytes observed", BYTE_PS + 15625, false, true, false},
        {"faster than the wire: the FIFO fills, writes lost", BYTE_PS / 5, false, true, false},
        {"faster than the wire, the wire's bytes observed", BYTE_PS / 5, false, true, true},
        {"slower than the wire: idle between, least significant bit first", 3 * BYTE_PS, true, true, false},
        {"least significant bit first, the wire's bytes observed", 3 * BYTE_PS, true, true, true},
        {"paced by the wire, nothing observed (one run to the panel)", BYTE_PS - 15625, false, false, false},
        {"paced by the wire, the wire's bytes observed", BYTE_PS, false, false, true},
    };
    struct Seen {
        std::vector<std::tuple<ps_t, uint8_t, bool>> panel;
        std::vector<std::tuple<ps_t, ps_t, uint8_t>> wire;
    };
    auto set_up = [](FakeChip &c, Seen &seen, const Case &k) {
        clock_plan(c);
        if (k.panel_obs) {
            c.world().observer.panel_byte = [&seen](ps_t t, uint8_t b, bool d) { seen.panel.emplace_back(t, b, d); };
        }
        if (k.wire_obs) {
            c.world().observer.spi_byte = [&seen](ps_t t, ps_t p, uint8_t b) { seen.wire.emplace_back(t, p, b); };
        }
        c.wr(GPIOA + 0x18, 1u << 4);
        pin_mode(c, GPIOA, 4, 1);
        pin_mode(c, GPIOB, 3, 1);
        c.wr(GPIOA + 0x20, 5u << 20);
        pin_mode(c, GPIOA, 5, 2);
        c.wr(GPIOF + 0x20, 5u << 24);
        pin_mode(c, GPIOF, 6, 2);
        c.wr(SPI1 + 0x00, 0x030C | (k.lsb ? 0x80u : 0u));
        c.wr(SPI1 + 0x04, 0x1708);
        c.set_bits(SPI1 + 0x00, 0x40);
        c.world().panel.power_on(0);
        // Selected; COLMOD 16-bit and a memory write as commands, then data.
        c.wr(GPIOA + 0x18, 1u << 20);
        const uint8_t cmds[][2] = {{0x3A, 0}, {0x05, 1}, {0x2C, 0}};
        for (const auto &b : cmds) {
            c.wr(GPIOB + 0x18, b[1] ? 1u << 3 : 1u << 19);
            // With LSBFIRST the panel reads each byte reversed.
            uint8_t w = b[0];
            if (k.lsb) {
                w = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    w = static_cast<uint8_t>(w | ((b[0] >> i) & 1u) << (7 - i));
                }
            }
            c.wr(SPI1 + 0x0C, w, 1);
            c.run_for(BYTE_PS);
        }
        c.wr(GPIOB + 0x18, 1u << 3);
        c.run_for(BYTE_PS);
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        FakeChip one, run;
        Seen seen_one, seen_run;
        set_up(one, seen_one, k);
        set_up(run, seen_run, k);
        ASSERT_EQ(one.now(), run.now());
        kemu::Device *a = one.device("SPI1"), *b = run.device("SPI1");
        kemu::Device::LoopPhase pa{}, pb{};
        ASSERT_TRUE(b->loop_phase(run.now(), pb));
        std::vector<uint8_t> bytes;
        std::vector<ps_t> times;
        ps_t t = run.now() + 1000;
        for (unsigned j = 0; j < 300; ++j) {
            bytes.push_back(static_cast<uint8_t>(j * 37 + 11));
            times.push_back(t);
            t += j < 4 ? 15625 : k.gap + (j % 3) * 15625;
        }
        for (size_t j = 0; j < bytes.size(); ++j) {
            one.run_to(times[j]);
            one.wr(SPI1 + 0x0C, bytes[j], 1);
        }
        // The run's last look: the writes' last time, frames ended by it delivered.
        const ps_t end = times.back();
        one.run_to(end);
        ASSERT_TRUE(a->loop_phase(end, pa));
        b->loop_run(bytes.data(), times.data(), 120);
        b->loop_run(bytes.data() + 120, times.data() + 120, bytes.size() - 120);
        b->loop_settle(pa.queued);
        ASSERT_TRUE(b->loop_phase(end, pb));
        EXPECT_EQ(0, memcmp(pa.w, pb.w, sizeof pa.w));
        EXPECT_EQ(pa.queued, pb.queued);
        EXPECT_EQ(seen_one.panel, seen_run.panel);
        EXPECT_EQ(seen_one.wire, seen_run.wire);
        EXPECT_EQ(one.world().spi_last_byte, run.world().spi_last_byte);
        EXPECT_EQ(a->next_event(), b->next_event());
        run.run_to(end);
        EXPECT_EQ(one.rd(SPI1 + 0x08), run.rd(SPI1 + 0x08));
        // Then the same again from here on: the queue left as it was.
        one.run_for(20 * BYTE_PS);
        run.run_for(20 * BYTE_PS);
        EXPECT_EQ(seen_one.panel, seen_run.panel);
        const ksim::Panel &p1 = one.world().panel, &p2 = run.world().panel;
        EXPECT_EQ(p1.pixels_written(), p2.pixels_written());
        EXPECT_GT(p1.pixels_written(), 20u);
        EXPECT_EQ(p1.error_count(), p2.error_count());
        bool same = true;
        for (int y = 0; y < ksim::Panel::H; ++y) {
            for (int x = 0; x < ksim::Panel::W; ++x) {
                same = same && p1.pixel(x, y) == p2.pixel(x, y);
            }
        }
        EXPECT_TRUE(same);
        EXPECT_EQ(one.rd(SPI1 + 0x08), run.rd(SPI1 + 0x08));
        EXPECT_TRUE(one.faults.empty());
        EXPECT_TRUE(run.faults.empty());
    }
}

// ---- ADC1 ---------------------------------------------------------------------------------------

struct Converter : ::testing::Test {
    FakeChip c;
    void SetUp() override { clock_plan(c); }
    void power_up_adc() {
        c.wr(ADC1 + 0x10, 7); // channel 0: 239.5 cycles
        c.wr(ADC1 + 0x08, 0x001E0000);
        c.set_bits(ADC1 + 0x08, 1); // ADON
        // Gives the converter time to power up before the first start.
        c.run_for(2 * US);
    }
    void start_adc() {
        // Writing 0 to EOC and STRT clears them, so an EOC seen later belongs to the conversion
        // started here.
        c.wr(ADC1 + 0x00, 0xFFFFFFED);
        c.set_bits(ADC1 + 0x08, 0x00500000);
    }
};

TEST_F(Converter, ConversionTakesSamplingPlusTwelveAndAHalfCycles) {
    struct Case {
        uint32_t adcpre, smp;
        ps_t expected;
    };
    const Case cases[] = {
        {0, 7, 7875000},  // 252 cycles at 32 MHz
        {2, 7, 23625001}, // 252 cycles at 10666666 Hz (clocks in whole hertz)
        {0, 0, 437500},   // 14 cycles at 32 MHz
    };
    for (const Case &k : cases) {
        FakeChip f;
        clock_plan(f, k.adcpre);
        f.wr(ADC1 + 0x10, k.smp);
        f.wr(ADC1 + 0x08, 0x001E0001);
        f.run_for(2 * US);
        f.set_bits(ADC1 + 0x08, 0x00500000);
        const ps_t t0 = f.now();
        // Checking one picosecond early and then at the exact time pins the length down to one
        // tick. For the first row that is 252 x 31250 ps = 7875000 ps.
        f.run_to(t0 + k.expected - 1);
        EXPECT_EQ(f.rd(ADC1) & 2u, 0u) << k.adcpre << " " << k.smp;
        f.run_to(t0 + k.expected);
        EXPECT_EQ(f.rd(ADC1) & 2u, 2u) << k.adcpre << " " << k.smp;
        f.rd(ADC1 + 0x4C);
        EXPECT_EQ(f.rd(ADC1) & 2u, 0u) << "reading DR clears EOC";
    }
}

TEST_F(Converter, ResultIsTheInputThroughTheDividerAtTheEndOfTheSamplingWindow) {
    c.set_bits(RCC + 0x14, 0x00660000);
    // Divider switches as open-drain outputs, released.
    c.wr(GPIOA + 0x18, 1u << 6);
    c.wr(GPIOB + 0x18, 1u << 2);
    c.wr(GPIOE + 0x18, 1u << 8);
    c.set_bits(GPIOA + 0x04, 1u << 6);
    pin_mode(c, GPIOA, 6, 1);
    c.set_bits(GPIOB + 0x04, 1u << 2);
    pin_mode(c, GPIOB, 2, 1);
    c.set_bits(GPIOE + 0x04, 1u << 8);
    pin_mode(c, GPIOE, 8, 1);
    power_up_adc();
    struct Case {
        double volts;
        uint32_t low_addr, low_bit; // BSRR reset bit of the switch pulled low (0: none)
        uint16_t code;
    };
    // Rounds to the nearest code and limits the result to 0 to 4095: an lsb value of 2047.5
    // becomes 2048, and a negative input becomes 0.
    const auto code_of = [](double v, double ratio) {
        const double lsb = v / ratio * 4095.0 / ksim::ADC_VREF;
        return static_cast<uint16_t>(lsb <= 0 ? 0 : lsb >= 4095 ? 4095 : floor(lsb + 0.5));
    };
    // One switch low: the board's parallel-legs formula with one leg.
    const double *R = ksim::DIVIDER_RATIO;
    // Algebraically these are just R[1] and R[2]. Writing out the sum keeps the floating-point
    // rounding of the formula, so a voltage close to a step cannot give a different code.
    const double r1 = R[0] + (R[1] - R[0]), r2 = R[0] + (R[2] - R[0]);
    const Case cases[] = {
        {1.0, 0, 0, code_of(1.0, ksim::DIVIDER_RATIO[0])},
        {3.6, 0, 0, 4095},
        {-0.2, 0, 0, 0},
        {20.0, GPIOE + 0x18, 1u << 24, code_of(20.0, r1)},
        {150.0, GPIOB + 0x18, 1u << 18, code_of(150.0, r2)},
    };
    for (const Case &k : cases) {
        c.source->v = k.volts;
        if (k.low_addr != 0) {
            c.wr(k.low_addr, k.low_bit);
        }
        start_adc();
        c.run_for(10 * US);
        EXPECT_EQ(c.rd(ADC1 + 0x4C), k.code) << k.volts;
        if (k.low_addr != 0) {
            // In BSRR the set bit lies 16 below the matching reset bit, so the shift releases the
            // switch again: bit 24 becomes bit 8 for PE8.
            c.wr(k.low_addr, k.low_bit >> 16);
        }
    }
    // The sample is taken at the end of the sampling window (7.484 us): a
    // switch moved after it does not change the result, one moved before does.
    c.source->v = 20.0;
    start_adc();
    // The window is 239.5 cycles x 31250 ps = 7484375 ps. One tick later the sample has been
    // taken, so pulling the switch low cannot change it, and 20 V through the undivided input
    // still reads 4095.
    c.run_for(7484375 + 1);
    c.wr(GPIOE + 0x18, 1u << 24);
    c.run_for(1 * US);
    EXPECT_EQ(c.rd(ADC1 + 0x4C), 4095);
    start_adc();
    // The switch is still low from the step above. Releasing it one tick before the window closes
    // is enough for the undivided input to be sampled.
    c.run_for(7484375 - 1);
    c.wr(GPIOE + 0x18, 1u << 8);
    c.run_for(1 * US);
    EXPECT_EQ(c.rd(ADC1 + 0x4C), 4095) << "released again before the window closed";
    c.wr(GPIOE + 0x18, 1u << 24);
    start_adc();
    c.run_for(10 * US);
    // The counterpart of the two cases above: with the switch low throughout, 20 V gives the
    // divided code.
    EXPECT_EQ(c.rd(ADC1 + 0x4C), code_of(20.0, r1));
}

TEST_F(Converter, InputIsTakenAtTheEndOfTheSamplingWindowNotAtTheRead) {
    // A ramp of 0.1 V/us: the window ends 7.484375 us after the start.
    power_up_adc();
    c.source->slope = 0.1;
    c.wr(ADC1 + 0x00, 0);
    const ps_t t0 = c.now();
    c.set_bits(ADC1 + 0x08, 0x00500000);
    c.run_for(20 * US);
    // The ramp runs from time 0, so the expected voltage depends on t0 as well. A sample taken at
    // the read, 20 us after the start, would be about 1.25 V higher.
    const double at = c.source->volts(t0 + 7484375);
    const uint16_t want =
        static_cast<uint16_t>(floor(at / ksim::DIVIDER_RATIO[0] * 4095.0 / ksim::ADC_VREF + 0.5));
    EXPECT_EQ(c.rd(ADC1 + 0x4C), want);
    // ADON written 1 again with nothing else changed starts one too.
    c.wr(ADC1 + 0x08, c.rd(ADC1 + 0x08));
    c.run_for(20 * US);
    EXPECT_EQ(c.rd(ADC1) & 2u, 2u);
}

// A switch line whose level is unknown (PE8's pull-down against the
// board's pull-up) leaves the ratio unknown: a divider fault, once while it lasts.
TEST_F(Converter, AFloatingDividerSwitchIsADividerFault) {
    c.set_bits(RCC + 0x14, 0x00660000);
    power_up_adc();
    const size_t before = c.faults.size();
    c.wr(GPIOE + 0x0C, 2u << 16);
    ASSERT_EQ(c.line(Line::D10), Level::Floating);
    start_adc();
    c.run_for(10 * US);
    start_adc();
    c.run_for(10 * US);
    ASSERT_EQ(c.faults.size(), before + 1);
    EXPECT_NE(c.faults.back().what.find("divider fault: switch D10 floating"), std::string::npos)
        << c.faults.back().what;
    c.wr(GPIOE + 0x0C, 0);
    start_adc();
    c.run_for(10 * US);
    EXPECT_EQ(c.faults.size(), before + 1);
}

TEST_F(Converter, ClockAboveTheLimitIsAWarningAndADeadConverterNeverEnds) {
    power_up_adc();
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_NE(c.warnings[0].find("ADC1 clock 32 MHz above its limit of 14 MHz"), std::string::npos)
        << c.warnings[0];
    EXPECT_TRUE(c.faults.empty());
    FakeChip slow;
    clock_plan(slow, 2);
    slow.wr(ADC1 + 0x08, 0x001E0001);
    EXPECT_TRUE(slow.warnings.empty()) << "PCLK2 / 6 = 10.67 MHz is within the limit";

    c.world().faults.adc_dead = true;
    start_adc();
    c.run_for(1 * MS);
    EXPECT_EQ(c.rd(ADC1) & 2u, 0u);
}

// ---- SDADC1
// ---------------------------------------------------------------------------------------

TEST_F(Converter, SdadcConvertsContinuouslyAndRaisesLine61) {
    c.set_bits(PWR, 1u << 9); // ENSD1
    c.set_bits(SDADC1 + 0x00, 1u << 31);
    c.run_for(1 * US);
    EXPECT_NE(c.rd(SDADC1 + 0x08) & (1u << 31), 0u); // INITRDY
    c.clear_bits(SDADC1 + 0x00, 1u << 31);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & (1u << 31), 0u);
    c.set_bits(SDADC1 + 0x04, 1); // ADON
    c.run_for(100 * US);          // the stabilisation
    c.wr(SDADC1 + 0x04, 0x00470001);
    c.set_bits(SDADC1 + 0x00, 1u << 3);  // REOCIE
    c.set_bits(SDADC1 + 0x04, 1u << 23); // RSWSTART
    const ps_t t0 = c.now(), period = 67500000;
    for (int k = 1; k <= 3; ++k) {
        c.run_to(t0 + k * period - 1);
        EXPECT_FALSE(c.irq_level[61]) << k;
        c.run_to(t0 + k * period);
        EXPECT_TRUE(c.irq_level[61]) << k;
        EXPECT_EQ(c.rd(SDADC1 + 0x64), 0u);
        EXPECT_FALSE(c.irq_level[61]) << "reading RDATAR acknowledges";
    }
    c.world().faults.sdadc_dead = true;
    c.run_for(period);
    EXPECT_FALSE(c.irq_level[61]);
    EXPECT_NE(c.rd(SDADC1 + 0x08) & (1u << 3), 0u) << "it still converts";
    EXPECT_TRUE(c.faults.empty());
}

TEST(EmuDevices, SdadcWithoutItsAnalogSupplyIsAChipFault) {
    FakeChip c;
    clock_plan(c);
    c.set_bits(SDADC1 + 0x04, 1);
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_NE(c.faults[0].what.find("ENSD1"), std::string::npos);
}

// ---- TIM12
// -----------------------------------------------------------------------------------------

struct Pwm : ::testing::Test {
    FakeChip c;
    const kemu::Tim12View *view = nullptr;
    void SetUp() override {
        clock_plan(c);
        view = c.tim12;
        ASSERT_NE(view, nullptr);
        // The image's set-up: base (ARPE, ARR, PSC, UG, clear UIF), PWM mode 1
        // with preload on channel 2, then the compare.
        c.wr(TIM12 + 0x00, 0x80);
        c.wr(TIM12 + 0x2C, 255);
        c.wr(TIM12 + 0x28, 249);
        c.wr(TIM12 + 0x14, 1);
        c.wr(TIM12 + 0x10, 0xFFFFFFFE);
        c.wr(TIM12 + 0x18, 0x6800);
    }
    void pin_af9() {
        c.set_bits(GPIOB + 0x24, 9u << 28);
        pin_mode(c, GPIOB, 15, 2);
    }
    void start() {
        c.set_bits(TIM12 + 0x0C, 1);
        c.set_bits(TIM12 + 0x00, 1);
        c.set_bits(TIM12 + 0x20, 1u << 4);
    }
};

TEST_F(Pwm, PreloadedCompareComesIntoForceAtTheNextUpdate) {
    const ps_t written = c.now();
    c.wr(TIM12 + 0x38, 128);
    pin_af9();
    EXPECT_EQ(view->ccr2_in_force(), 0u);
    const ps_t t0 = c.now();
    start();
    EXPECT_EQ(c.line(Line::PWM), Level::Low) << "compare 0 in force";
    const ksim::PwmTiming pt = view->pwm_timing();
    EXPECT_EQ(pt.counter_hz, 256000u);
    EXPECT_EQ(pt.period_counts, 256u);
    c.run_to(t0 + MS - 1);
    EXPECT_EQ(view->ccr2_in_force(), 0u);
    c.run_to(t0 + MS);
    EXPECT_EQ(view->ccr2_in_force(), 128u);
    // In PWM mode 1 the output is high while the counter is below the compare value, and the
    // counter has just restarted at 0.
    EXPECT_EQ(c.line(Line::PWM), Level::High);
    // The history holds the writes, as the simulated board's does.
    ASSERT_EQ(c.world().ccr2_history.size(), 1u);
    // The history is stamped with the time of the register write, not with the update about 1 ms
    // later that brings the value into force.
    EXPECT_EQ(c.world().ccr2_history[0].t, written);
    EXPECT_EQ(c.world().ccr2_history[0].value, 128u);
    EXPECT_EQ(c.rd(TIM12 + 0x10) & 1u, 1u); // UIF
    EXPECT_TRUE(c.irq_level[43]) << "UIE set: the line is high (the NVIC decides)";
    // Counter: 1/4 period later it reads 64.
    c.run_for(MS / 4);
    // A quarter of 256 counts is 64.
    EXPECT_EQ(c.rd(TIM12 + 0x24), 64u);
    // A write mid-period waits for the next update; two writes: the last one.
    c.wr(TIM12 + 0x38, 10);
    c.wr(TIM12 + 0x38, 0);
    EXPECT_EQ(view->ccr2_in_force(), 128u);
    c.run_to(t0 + 2 * MS);
    EXPECT_EQ(view->ccr2_in_force(), 0u);
    EXPECT_EQ(c.line(Line::PWM), Level::Low);
    // The value 10 is in the history although it never came into force, because 0 replaced it
    // before the update.
    ASSERT_EQ(c.world().ccr2_history.size(), 3u);
    EXPECT_EQ(c.world().ccr2_history[2].value, 0u);
}

TEST_F(Pwm, UpdateGenerationOrNoPreloadMakesTheCompareVisibleAtOnce) {
    c.wr(TIM12 + 0x38, 128);
    c.wr(TIM12 + 0x14, 1); // UG after the compare
    EXPECT_EQ(view->ccr2_in_force(), 128u);
    pin_af9();
    // The compare is in force and the pin is connected, but the stopped timer with its channel off
    // drives nothing.
    EXPECT_EQ(c.line(Line::PWM), Level::Floating) << "timer stopped";
    start();
    EXPECT_EQ(c.line(Line::PWM), Level::High);
    // The same PWM mode without bit 11, the preload enable, so the next compare write takes effect
    // without waiting for an update.
    c.wr(TIM12 + 0x18, 0x6000); // preload off
    c.wr(TIM12 + 0x38, 200);
    EXPECT_EQ(view->ccr2_in_force(), 200u);
    ASSERT_EQ(c.world().ccr2_history.size(), 2u);
    EXPECT_EQ(c.world().ccr2_history[1].t, c.now());
}

// ---- IWDG
// -------------------------------------------------------------------------------------------

TEST(EmuDevices, WatchdogKeysPeriodAndReset) {
    FakeChip c;
    std::vector<ps_t> refreshes;
    c.world().observer.iwdg_refresh = [&](ps_t t) { refreshes.push_back(t); };
    // Prescaler and reload accept writes only after the key 0x5555, so this one leaves the
    // prescaler at 0.
    c.wr(IWDG + 0x04, 2); // locked: ignored
    EXPECT_EQ(c.rd(IWDG + 0x04), 0u);
    c.wr(IWDG, 0xCCCC);
    EXPECT_EQ(c.rd(RCC + 0x24) & 2u, 2u) << "the watchdog forces the LSI on";
    c.wr(IWDG, 0x5555);
    c.wr(IWDG + 0x04, 2);
    c.wr(IWDG + 0x08, 0xFFF);
    EXPECT_EQ(c.rd(IWDG + 0x0C), 3u); // PVU, RVU
    // The new prescaler and reload take five LSI periods to arrive: 5 x 25 us = 125 us at 40 kHz.
    c.run_for(125 * US - 1);
    EXPECT_EQ(c.rd(IWDG + 0x0C), 3u);
    c.run_for(1);
    EXPECT_EQ(c.rd(IWDG + 0x0C), 0u);
    c.wr(IWDG, 0xAAAA);
    const ps_t t_refresh = c.now();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(c.world().iwdg_refreshes, 1u);
    // Prescaler value 2 divides by 16, so 4096 counts take 16 x 4096 / 40000 = 1.6384 s, counted
    // from the refresh and not from the start.
    c.run_to(t_refresh + 1638400 * US - 1);
    EXPECT_TRUE(c.resets.empty());
    c.run_to(t_refresh + 1638400 * US);
    ASSERT_EQ(c.resets.size(), 1u);
    EXPECT_EQ(c.resets[0], ksim::ResetCause::Watchdog);
    EXPECT_EQ(c.rd(RCC + 0x24) & 0xFF800000u, 0x2C000000u);
    // Ten seconds would cover about six more timeouts, or many more at the reset prescaler, if the
    // watchdog had kept running after the reset.
    c.run_for(10 * S);
    EXPECT_EQ(c.resets.size(), 1u) << "a reset stops the watchdog";
}

TEST(EmuDevices, WatchdogStartedWithoutSetUpRunsFromTheResetReload) {
    FakeChip c;
    c.wr(IWDG, 0xCCCC);
    const ps_t t0 = c.now();
    c.run_to(t0 + 409600 * US - 1); // 4 x 4096 / 40 kHz
    EXPECT_TRUE(c.resets.empty());
    c.run_to(t0 + 409600 * US);
    EXPECT_EQ(c.resets.size(), 1u);
}

// ---- Mended models: each case below failed on the models before them ----------------

TEST(EmuDevices, WatchdogPrescalerCodesDivideAsTabled) {
    // 000 /4 .. 110 /256, and 111 /256 as well.
    const uint32_t divider[8] = {4, 8, 16, 32, 64, 128, 256, 256};
    for (uint32_t code = 0; code < 8; ++code) {
        FakeChip c;
        c.wr(IWDG, 0x5555);
        c.wr(IWDG + 0x04, code);
        c.run_for(200 * US); // the prescaler's update (5 LSI cycles)
        ASSERT_EQ(c.rd(IWDG + 0x0C), 0u);
        c.wr(IWDG, 0xCCCC);
        const ps_t t0 = c.now();
        const ps_t expiry = static_cast<ps_t>(divider[code]) * 4096 * S / 40000;
        c.run_to(t0 + expiry - 1);
        EXPECT_TRUE(c.resets.empty()) << "PR " << code;
        c.run_to(t0 + expiry);
        EXPECT_EQ(c.resets.size(), 1u) << "PR " << code;
    }
}

TEST(EmuDevices, WatchdogTimeoutFollowsTheLsi) {
    // PR 2 (/16), RLR 0xFFF: 16 x 4096 / f_LSI, the facts' 30 to 50 kHz.
    for (const uint32_t hz : {30000u, 40000u, 50000u}) {
        FakeChip c;
        c.world().lsi_hz = hz;
        c.power_on();
        EXPECT_EQ(c.clocks().lsi, hz);
        c.wr(IWDG, 0x5555);
        c.wr(IWDG + 0x04, 2);
        c.run_for(200 * US);
        c.wr(IWDG, 0xCCCC);
        const ps_t t0 = c.now(), expiry = 16ull * 4096 * S / hz;
        c.run_to(t0 + expiry - 1);
        EXPECT_TRUE(c.resets.empty()) << hz;
        c.run_to(t0 + expiry);
        EXPECT_EQ(c.resets.size(), 1u) << hz;
    }
}

TEST_F(Pwm, CounterReadsAreFreeRunningNotPolls) {
    c.set_bits(TIM12 + 0x00, 1);
    const uint64_t before = c.live_reads;
    c.rd(TIM12 + 0x24);
    EXPECT_EQ(c.live_reads, before + 1) << "CNT";
    c.rd(TIM12 + 0x10);
    c.rd(TIM12 + 0x38);
    EXPECT_EQ(c.live_reads, before + 1) << "SR and CCR2 change only at events";
}

TEST(EmuDevices, DefinedBitsTheModelDoesNotCarryOutWarnOnceEach) {
    FakeChip c;
    clock_plan(c);
    c.warnings.clear();
    c.wr(SPI1 + 0x00, 0x030C);           // mode 0, /4, SSM, SSI: modelled
    c.wr(SPI1 + 0x04, 0x1708);           // 8 bits, FRXTH, NSSP: modelled
    EXPECT_TRUE(c.warnings.empty()) << c.warnings[0];
    c.wr(SPI1 + 0x00, 0x230C);           // CRCEN
    c.wr(SPI1 + 0x00, 0x030C);
    c.wr(SPI1 + 0x00, 0x230C);           // again: no second warning
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_NE(c.warnings[0].find("SPI1 CR1 bits 0x00002000"), std::string::npos) << c.warnings[0];
    c.wr(ADC1 + 0x04, 0x100);            // ADC1 CR1 SCAN
    ASSERT_EQ(c.warnings.size(), 2u);
    EXPECT_NE(c.warnings[1].find("ADC1 CR1"), std::string::npos) << c.warnings[1];
    EXPECT_EQ(c.rd(SPI1 + 0x00) & 0x2000u, 0x2000u) << "the bit is taken all the same";
    EXPECT_TRUE(c.faults.empty());
}

TEST(EmuDevices, HsiCalibrationReadsTheFactoryValueAndTakesNoWrite) {
    FakeChip c;
    const uint32_t cr = c.rd(RCC + 0x00);
    EXPECT_EQ((cr >> 8) & 0xFFu, 0x80u) << "HSICAL";
    EXPECT_EQ(cr & 0xFFu, 0x83u) << "HSION, HSIRDY, HSITRIM 16";
    c.wr(RCC + 0x00, (cr & ~0xFF00u) | 0x1200u);
    EXPECT_EQ(c.rd(RCC + 0x00), cr) << "HSICAL is read-only";
    EXPECT_TRUE(c.faults.empty());
}

TEST(EmuDevices, PllFactorAndSourceAreLockedWhileThePllRuns) {
    struct Case {
        const char *what;
        uint32_t cfgr; // written with the PLL on
        bool fault;
    };
    const Case cases[] = {
        {"the same factor again, prescalers changed", 0xA8380400, false},
        {"another factor", 0xA8340400, true},
        {"another source", 0xA8390400, true},
    };
    for (const Case &k : cases) {
        FakeChip c;
        clock_plan(c);
        c.faults.clear();
        c.wr(RCC + 0x04, k.cfgr | 2u);
        EXPECT_EQ(c.rd(RCC + 0x04) & 0x003F0000u, 0x00380000u) << k.what;
        EXPECT_EQ(c.clocks().sysclk, 64000000u) << k.what;
        EXPECT_EQ(c.faults.size(), k.fault ? 1u : 0u) << k.what;
    }
    // With the PLL off (the core back on HSI) the factor is taken.
    FakeChip c;
    clock_plan(c);
    c.wr(RCC + 0x04, c.rd(RCC + 0x04) & ~3u);
    c.clear_bits(RCC + 0x00, 1u << 24);
    c.wr(RCC + 0x04, (c.rd(RCC + 0x04) & ~0x003C0000u) | 0x00340000u);
    EXPECT_EQ(c.rd(RCC + 0x04) & 0x003C0000u, 0x00340000u);
    EXPECT_TRUE(c.faults.empty());
}

TEST_F(Converter, AdcResultRegisterReadAsBytesAcknowledgesTheConversion) {
    c.wr(ADC1 + 0x08, 0x001E0800); // left-aligned: the result spans both bytes
    c.set_bits(ADC1 + 0x08, 1);
    c.run_for(2 * US);
    c.source->v = 1.65;
    struct Case {
        uint32_t offset;
        unsigned size;
        unsigned shift;
    };
    const Case cases[] = {{0x4C, 4, 0}, {0x4C, 2, 0}, {0x4C, 1, 0}, {0x4D, 1, 8}, {0x4E, 2, 16}};
    for (const Case &k : cases) {
        start_adc();
        c.run_for(30 * US);
        ASSERT_NE(c.rd(ADC1 + 0x00) & 2u, 0u) << "EOC";
        const uint32_t mask = k.size == 4 ? ~0u : (1u << (8 * k.size)) - 1u;
        const uint32_t v = c.rd(ADC1 + k.offset, k.size);
        EXPECT_EQ(c.rd(ADC1 + 0x00) & 2u, 0u) << "EOC after a read at +" << k.offset << " of " << k.size;
        const uint32_t dr = c.rd(ADC1 + 0x4C);
        EXPECT_EQ(v, (dr >> k.shift) & mask) << "+" << k.offset << " of " << k.size;
    }
}

TEST_F(Converter, SdadcConfigurationIsTakenOnlyInInitialisationMode) {
    // Outside initialisation mode the chip ignores a change of a
    // configuration field (the model reports it); the interrupt enables, the
    // enable, the channel and the start bits are free.
    struct Case {
        const char *what;
        uint32_t offset, value, mask; // written; the bits that must read back
        bool in_init, taken;
    };
    const Case cases[] = {
        {"CR1 REFV", 0x00, 0x100, 0x300, false, false},
        {"CR1 REFV in init", 0x00, 0x80000100, 0x300, true, true},
        {"CR1 REOCIE", 0x00, 0x8, 0x8, false, true},
        {"CONF0R", 0x20, 0x0C000000, ~0u, false, false},
        {"CONF0R in init", 0x20, 0x0C000000, ~0u, true, true},
        {"CONFCHR1", 0x40, 0x10000000, ~0u, false, false},
        {"CONFCHR1 in init", 0x40, 0x10000000, ~0u, true, true},
        {"CR2 FAST", 0x04, 0x01000001, 0x01000000, false, false},
        {"CR2 RCH, RCONT", 0x04, 0x00470001, 0x00470000, false, true},
        {"CR2 FAST in init", 0x04, 0x01000001, 0x01000000, true, true},
    };
    c.set_bits(PWR, 1u << 9);
    for (const Case &k : cases) {
        FakeChip d;
        clock_plan(d);
        d.set_bits(PWR, 1u << 9);
        if (k.in_init) {
            d.wr(SDADC1 + 0x00, 1u << 31);
            d.run_for(10 * US);
            ASSERT_NE(d.rd(SDADC1 + 0x08) & (1u << 31), 0u) << k.what;
        }
        d.faults.clear();
        d.wr(SDADC1 + k.offset, k.value);
        EXPECT_EQ(d.rd(SDADC1 + k.offset) & k.mask, k.taken ? k.value & k.mask : 0u) << k.what;
        EXPECT_EQ(d.faults.size(), k.taken ? 0u : 1u) << k.what;
    }
}

TEST_F(Converter, SdadcInitialisationStabilisationAndCalibrationTakeTime) {
    c.set_bits(PWR, 1u << 9);
    // INITRDY follows INIT after the synchronisation, not at once.
    c.set_bits(SDADC1 + 0x00, 1u << 31);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & (1u << 31), 0u) << "INITRDY at once";
    c.run_for(2 * US);
    EXPECT_NE(c.rd(SDADC1 + 0x08) & (1u << 31), 0u);
    c.wr(SDADC1 + 0x04, 0x2); // CALIBCNT 1: two configurations
    c.clear_bits(SDADC1 + 0x00, 1u << 31);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & (1u << 31), 0u);
    // ADON: STABIP while the converter stabilises.
    c.set_bits(SDADC1 + 0x04, 1);
    const ps_t t_on = c.now();
    EXPECT_NE(c.rd(SDADC1 + 0x08) & (1u << 15), 0u) << "STABIP";
    c.run_to(t_on + 100 * US - 1);
    EXPECT_NE(c.rd(SDADC1 + 0x08) & (1u << 15), 0u) << "STABIP";
    c.run_to(t_on + 100 * US);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & (1u << 15), 0u) << "STABIP";
    // Calibration: 30720 SDADC cycles per configuration, then EOCALF.
    c.set_bits(SDADC1 + 0x04, 1u << 4);
    const ps_t t_cal = c.now(), cal = 2 * 30720 * 12 * S / 64000000;
    EXPECT_NE(c.rd(SDADC1 + 0x08) & (1u << 12), 0u) << "CALIBIP";
    c.run_to(t_cal + cal - 1);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & 0x1001u, 0x1000u);
    c.run_to(t_cal + cal);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & 0x1001u, 0x0001u) << "EOCALF, CALIBIP clear";
    c.wr(SDADC1 + 0x0C, 1);
    EXPECT_EQ(c.rd(SDADC1 + 0x08) & 1u, 0u);
    EXPECT_TRUE(c.faults.empty()) << c.faults[0].what;
}

TEST_F(Link, StatusUpperByteAndDataUpperLaneAsTheReferenceManualDefinesThem) {
    select(true);
    c.wr(SPI1 + 0x0C, 0x11, 1);
    c.wr(SPI1 + 0x0C, 0x22, 1);
    c.wr(SPI1 + 0x0C, 0x33, 1);
    // peek gives what a read gives, without a read's effects, also while
    // frames end between accesses.
    const kemu::Device *spi = c.device("SPI1");
    for (int k = 0; k < 6; ++k) {
        c.run_for(BYTE_PS / 3);
        uint32_t peeked = 0;
        ASSERT_TRUE(spi->peek(0x08, 4, peeked));
        EXPECT_EQ(peeked, c.rd(SPI1 + 0x08)) << k;
    }
    c.wr(SPI1 + 0x0C, 0x11, 1);
    c.wr(SPI1 + 0x0C, 0x22, 1);
    c.wr(SPI1 + 0x0C, 0x33, 1);
    const uint32_t word = c.rd(SPI1 + 0x08);
    ASSERT_NE(word & 0x1800u, 0u) << "FTLVL: bytes waiting";
    EXPECT_EQ(c.rd(SPI1 + 0x09, 1), (word >> 8) & 0xFFu) << "FTLVL/FRLVL read as a byte";
    EXPECT_EQ(c.rd(SPI1 + 0x08, 2), word & 0xFFFFu);
    c.faults.clear();
    c.wr(SPI1 + 0x0D, 0x44, 1); // the data register's upper lane alone
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_EQ(c.faults[0].addr, SPI1 + 0x0D);
}

TEST_F(Pwm, CompareFlagsRiseWhenTheCounterReachesTheirValues) {
    c.wr(TIM12 + 0x34, 64);  // CCR1
    c.wr(TIM12 + 0x38, 192); // CCR2
    c.wr(TIM12 + 0x14, 1);   // UG: both in force
    c.wr(TIM12 + 0x10, 0);   // every flag clear
    c.set_bits(TIM12 + 0x0C, 1u << 2); // CC2IE
    const ps_t tick = S / 256000;
    c.set_bits(TIM12 + 0x00, 1);
    const ps_t t0 = c.now();
    struct Case {
        ps_t at;
        uint32_t flags; // CC1IF, CC2IF
        bool line;
    };
    const Case cases[] = {{t0 + 64 * tick - 1, 0, false}, {t0 + 64 * tick, 2, false},
                          {t0 + 192 * tick - 1, 2, false}, {t0 + 192 * tick, 6, true}};
    for (const Case &k : cases) {
        c.run_to(k.at);
        EXPECT_EQ(c.rd(TIM12 + 0x10) & 6u, k.flags) << "at tick " << (k.at - t0) / tick;
        EXPECT_EQ(c.irq_level[43], k.line) << "at tick " << (k.at - t0) / tick;
    }
    c.wr(TIM12 + 0x10, ~4u); // CC2IF cleared (rc_w0)
    EXPECT_FALSE(c.irq_level[43]);
    c.run_to(t0 + 256 * tick + 192 * tick);
    EXPECT_TRUE(c.irq_level[43]) << "the next period's match";
}

// ---- USART2

TEST(EmuDevices, IdleUsartAcknowledgesItsEnablesAndRaisesItsLineOnEnabledFlags) {
    FakeChip c;
    clock_plan(c);
    c.wr(USART2 + 0x0C, 0x0341);
    // Enables the USART, its transmitter and its receiver in one write; the acknowledge flags are
    // already there at the next read.
    c.wr(USART2 + 0x00, 0x000D);
    EXPECT_EQ(c.rd(USART2 + 0x1C) & 0x006000C0u, 0x006000C0u); // TEACK, REACK, TC, TXE
    EXPECT_FALSE(c.irq_level[38]);
    c.set_bits(USART2 + 0x00, 1u << 7); // TXEIE: the transmitter is empty
    EXPECT_TRUE(c.irq_level[38]);
    // Turning the USART itself off takes back both acknowledge flags, although the transmitter and
    // receiver enable bits are still set.
    c.clear_bits(USART2 + 0x00, 1u << 0);
    EXPECT_EQ(c.rd(USART2 + 0x1C) & 0x00600000u, 0u);
}

// ---- Clock gates
// -------------------------------------------------------------------------------------

TEST(EmuDevices, GatesAreTheRccEnableBitsOfEachBlock) {
    FakeChip c;
    struct Case {
        const char *name;
        uint16_t reg;
        uint8_t bit;
    };
    // A register of 0 means the block has no gate, which is how gate_open() reads it. A wrong
    // entry would make the fake bus drop accesses silently.
    const Case cases[] = {
        {"GPIOA", 0x14, 17},  {"GPIOB", 0x14, 18}, {"GPIOE", 0x14, 21},  {"GPIOF", 0x14, 22},
        {"DMA1", 0x14, 0},    {"SYSCFG", 0x18, 0}, {"ADC1", 0x18, 9},    {"SPI1", 0x18, 12},
        {"SDADC1", 0x18, 24}, {"TIM12", 0x1C, 6},  {"USART2", 0x1C, 17}, {"PWR", 0x1C, 28},
        {"RCC", 0, 0},        {"FLASH", 0, 0},     {"IWDG", 0, 0},       {"DBGMCU", 0, 0},
    };
    for (const Case &k : cases) {
        const kemu::Device *d = c.device(k.name);
        ASSERT_NE(d, nullptr) << k.name;
        EXPECT_EQ(d->gate.rcc_offset, k.reg) << k.name;
        EXPECT_EQ(d->gate.bit, k.bit) << k.name;
    }
    // Counts the whole device list, which is longer than the 16 rows above, so adding or removing
    // a model shows up here.
    EXPECT_EQ(c.devices.size(), 18u);
}

} // namespace
