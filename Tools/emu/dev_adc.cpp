// The converters: ADC1 (12-bit successive approximation, the measured input
// behind the divider on channel 0) and SDADC1 (sigma-delta, regular
// continuous conversions whose end-of-conversion interrupt paces the image).
//
// ADC1: ADON powers the converter (it needs tSTAB = 1 us before its first
// conversion); a conversion starts with SWSTART when the regular trigger is
// the software one (EXTTRIG set, EXTSEL = 111), or with ADON written 1 again
// and nothing else in CR2 changed. It samples its channel for the SMPx
// time, then converts for 12.5 ADC clock cycles; EOC rises at the end and
// falls when DR is read. The input is taken at the end of the sampling
// window, behind the divider as its switches stand then: the nearest code to
// V x 4095 / ADC_VREF, clamped to 0..4095, as the simulated board converts.
// A start during a conversion begins a new one. ADC1's clock outside 0.6 to
// 14 MHz is reported as a warning. The fault adc_dead makes a conversion
// started under it never end.
//
// SDADC1: INIT requests initialisation mode, INITRDY answers at once. With
// ADON set and RSWSTART written, regular conversions run: 360 SDADC clock
// cycles each (normal mode; fast mode: 120 after the first), continuously
// with RCONT. Each end sets REOCF (ROVRF if the last result was not read);
// reading RDATAR clears REOCF. Nothing is wired to its input: results read 0.
// The interrupt line (61) is high while an enabled flag is set; the fault
// sdadc_dead keeps it low.
#include <math.h>

#include "dev_internal.h"
#include "ratings.h"

namespace kemu {

namespace {

using ksim::Level;
using ksim::Line;

// ---- ADC1 --------------------------------------------------------------------------

constexpr uint32_t SR_EOC = 1u << 1, SR_STRT = 1u << 4;
constexpr uint32_t CR1_EOCIE = 1u << 5;
constexpr uint32_t CR2_ADON = 1u << 0, CR2_CONT = 1u << 1, CR2_CAL = 1u << 2, CR2_RSTCAL = 1u << 3,
                   CR2_ALIGN = 1u << 11, CR2_EXTSEL = 7u << 17, CR2_EXTTRIG = 1u << 20,
                   CR2_SWSTART = 1u << 22;
constexpr int ADC1_IRQN = 18;
constexpr ps_t TSTAB_PS = ksim::PS_PER_US;
constexpr uint64_t CAL_CYCLES = 83;

// Sampling times of the SMPx codes in half ADC clock cycles (1.5 .. 239.5).
constexpr uint32_t SMP_HALF_CYCLES[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr uint32_t CONVERSION_HALF_CYCLES = 25;

enum AdcReg : unsigned { A_SR, A_CR1, A_CR2, A_SMPR1, A_SMPR2, A_SQR3 = 13, A_DR = 19 };

constexpr RegSpec ADC1_REGS[] = {
    {0x00, "SR", 0x0, 0x1F, 0x1F, RegKind::ClearBy0},
    {0x04, "CR1", 0x0, 0x00C0FFFF, 0x00C0FFFF},
    {0x08, "CR2", 0x0, 0x00FEF90F, 0x00FEF90F},
    {0x0C, "SMPR1", 0x0, 0x00FFFFFF, 0x00FFFFFF},
    {0x10, "SMPR2", 0x0, 0x3FFFFFFF, 0x3FFFFFFF},
    {0x14, "JOFR1", 0x0, 0xFFF, 0xFFF},
    {0x18, "JOFR2", 0x0, 0xFFF, 0xFFF},
    {0x1C, "JOFR3", 0x0, 0xFFF, 0xFFF},
    {0x20, "JOFR4", 0x0, 0xFFF, 0xFFF},
    {0x24, "HTR", 0xFFF, 0xFFF, 0xFFF},
    {0x28, "LTR", 0x0, 0xFFF, 0xFFF},
    {0x2C, "SQR1", 0x0, 0x00FFFFFF, 0x00FFFFFF},
    {0x30, "SQR2", 0x0, 0x3FFFFFFF, 0x3FFFFFFF},
    {0x34, "SQR3", 0x0, 0x3FFFFFFF, 0x3FFFFFFF},
    {0x38, "JSQR", 0x0, 0x003FFFFF, 0x003FFFFF},
    {0x3C, "JDR1", 0x0, 0xFFFF, 0x0},
    {0x40, "JDR2", 0x0, 0xFFFF, 0x0},
    {0x44, "JDR3", 0x0, 0xFFFF, 0x0},
    {0x48, "JDR4", 0x0, 0xFFFF, 0x0},
    {0x4C, "DR", 0x0, 0xFFFF, 0x0},
};
static_assert(ADC1_REGS[A_SQR3].offset == 0x34 && ADC1_REGS[A_DR].offset == 0x4C);

class Adc1 final : public RegBlock {
  public:
    explicit Adc1(Chip &c)
        : RegBlock(c, "ADC1", 0x40012400, 0x400, {APB2ENR, 9}, ADC1_REGS, std::size(ADC1_REGS)) {}

    void reset() override {
        RegBlock::reset();
        converting_ = sampled_ = false;
        sample_at_ = end_ = cal_end_ = NEVER;
        powered_at_ = NEVER;
        code_ = 0;
        set_irq(false);
    }

    ps_t next_event() const override {
        const ps_t conv = !converting_ ? NEVER : !sampled_ ? sample_at_ : end_;
        return conv < cal_end_ ? conv : cal_end_;
    }

    void advance(ps_t t) override {
        if (cal_end_ <= t) {
            cal_end_ = NEVER;
            regs_[A_CR2] &= ~CR2_CAL;
        }
        while (converting_) {
            if (!sampled_) {
                if (sample_at_ > t) {
                    return;
                }
                take_sample();
            }
            if (end_ > t) {
                return;
            }
            finish(end_);
        }
    }

    uint32_t read(uint32_t offset, unsigned size) override {
        if (offset == 0x4C) {
            return dr_read() & (size >= 2 ? 0xFFFFu : 0xFFu);
        }
        return RegBlock::read(offset, size);
    }

  protected:
    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        switch (i) {
        case A_SR:
            // Flags clear where a 0 is written.
            regs_[A_SR] &= v | ~bytes;
            update_irq();
            return;
        case A_CR1:
            store(i, v, bytes);
            update_irq();
            return;
        case A_CR2:
            cr2_write(v, bytes);
            return;
        default:
            store(i, v, bytes);
            return;
        }
    }

  private:
    void cr2_write(uint32_t v, uint32_t bytes) {
        const uint32_t before = regs_[A_CR2];
        store(A_CR2, v, bytes);
        const uint32_t cr2 = regs_[A_CR2];
        const ps_t now = chip_.now();
        if (!(cr2 & CR2_ADON)) {
            // Powered down: a conversion under way stops, the result is lost.
            converting_ = false;
            powered_at_ = NEVER;
            regs_[A_CR2] &= ~(CR2_SWSTART | CR2_CAL | CR2_RSTCAL);
            cal_end_ = NEVER;
            return;
        }
        if (!(before & CR2_ADON)) {
            powered_at_ = now;
            check_clock();
            return; // this write only powers it up
        }
        if (cr2 & CR2_RSTCAL) {
            regs_[A_CR2] &= ~CR2_RSTCAL; // the calibration registers clear at once
        }
        if ((cr2 & CR2_CAL) && !(before & CR2_CAL)) {
            cal_end_ = now + cycles_ps(CAL_CYCLES, chip_.clocks().adcclk);
            chip_.events_changed();
        }
        const bool adon_again = (v & bytes & CR2_ADON) && ((cr2 ^ before) & ~CR2_SWSTART) == 0 &&
                                !(v & bytes & CR2_SWSTART);
        const bool sw_trigger =
            (cr2 & CR2_SWSTART) && (cr2 & CR2_EXTTRIG) && (cr2 & CR2_EXTSEL) == CR2_EXTSEL;
        if (adon_again || sw_trigger) {
            start(now);
        }
    }

    void check_clock() { check_rating(chip_, Rating::Adc1Clock, chip_.clocks().adcclk); }

    unsigned channel() const { return regs_[A_SQR3] & 0x1Fu; }

    uint32_t sample_half_cycles() const {
        const unsigned ch = channel();
        const uint32_t smp =
            ch <= 9 ? (regs_[A_SMPR2] >> (3 * ch)) & 7u : (regs_[A_SMPR1] >> (3 * (ch - 10))) & 7u;
        return SMP_HALF_CYCLES[smp];
    }

    void start(ps_t now) {
        regs_[A_CR2] &= ~CR2_SWSTART;
        regs_[A_SR] |= SR_STRT;
        check_clock();
        if (powered_at_ != NEVER && now < powered_at_ + TSTAB_PS) {
            chip_.warning("ADC1 conversion started before the converter's 1 us stabilisation");
        }
        converting_ = true;
        sampled_ = false;
        if (chip_.world().faults.adc_dead) {
            sample_at_ = end_ = NEVER; // never ends
            return;
        }
        const uint64_t adcclk = chip_.clocks().adcclk;
        const uint32_t smp = sample_half_cycles();
        // Half cycles of ADCCLK: whole cycles of twice its rate.
        sample_at_ = now + cycles_ps(smp, 2 * adcclk);
        end_ = now + cycles_ps(smp + CONVERSION_HALF_CYCLES, 2 * adcclk);
        chip_.events_changed();
    }

    void take_sample() {
        sampled_ = true;
        if (channel() != 0) {
            code_ = 0; // only channel 0 is wired
            return;
        }
        const World &w = chip_.world();
        // A switch line that floats leaves the divider's ratio unknown: a
        // fault of the board, recorded at the first conversion that finds it.
        bool floating = false;
        static constexpr struct {
            Line line;
            const char *name;
        } SWITCHES[] = {{Line::D10, "D10"}, {Line::D100, "D100"}, {Line::D1000, "D1000"}};
        for (const auto &sw : SWITCHES) {
            if (w.lines[static_cast<int>(sw.line)] == Level::Floating) {
                floating = true;
                if (!divider_floating_) {
                    chip_.chip_fault(0, 0, std::string("divider fault: switch ") + sw.name + " floating at a conversion");
                }
            }
        }
        divider_floating_ = floating;
        unsigned low = 0;
        low |= w.lines[static_cast<int>(Line::D10)] == Level::Low ? 1u : 0u;
        low |= w.lines[static_cast<int>(Line::D100)] == Level::Low ? 2u : 0u;
        low |= w.lines[static_cast<int>(Line::D1000)] == Level::Low ? 4u : 0u;
        const double volts = w.volts(sample_at_);
        code_ = ksim::converter_code(volts / ksim::divider_ratio_of(low) * 4095.0 / ksim::ADC_VREF);
    }

    void finish(ps_t at) {
        const uint32_t dr = (regs_[A_CR2] & CR2_ALIGN) ? static_cast<uint32_t>(code_) << 4 : code_;
        regs_[A_DR] = dr & 0xFFFFu;
        regs_[A_SR] |= SR_EOC;
        update_irq();
        if (regs_[A_CR2] & CR2_CONT) {
            start(at);
            return;
        }
        converting_ = false;
    }

    uint32_t dr_read() {
        regs_[A_SR] &= ~SR_EOC;
        update_irq();
        const World &w = chip_.world();
        if (w.observer.adc_read) {
            w.observer.adc_read(chip_.now(), static_cast<uint16_t>(regs_[A_DR]));
        }
        return regs_[A_DR];
    }

    void update_irq() { set_irq((regs_[A_SR] & SR_EOC) && (regs_[A_CR1] & CR1_EOCIE)); }
    void set_irq(bool level) {
        if (level != irq_) {
            irq_ = level;
            chip_.irq(ADC1_IRQN, level);
        }
    }

    bool converting_ = false, sampled_ = false, irq_ = false;
    bool divider_floating_ = false; // a switch line floated at the last conversion
    ps_t sample_at_ = NEVER, end_ = NEVER, cal_end_ = NEVER, powered_at_ = NEVER;
    uint16_t code_ = 0;
};

// ---- SDADC1 --------------------------------------------------------------------------

constexpr uint32_t SD_CR1_REOCIE = 1u << 3, SD_CR1_ROVRIE = 1u << 4, SD_CR1_INIT = 1u << 31;
constexpr uint32_t SD_CR2_ADON = 1u << 0, SD_CR2_RCONT = 1u << 22, SD_CR2_RSWSTART = 1u << 23,
                   SD_CR2_FAST = 1u << 24;
constexpr uint32_t SD_ISR_REOCF = 1u << 3, SD_ISR_ROVRF = 1u << 4, SD_ISR_RCIP = 1u << 14,
                   SD_ISR_INITRDY = 1u << 31;
constexpr uint32_t PWR_CR_ENSD1 = 1u << 9;
constexpr uint64_t SD_CYCLES = 360, SD_FAST_CYCLES = 120;
constexpr int SDADC1_IRQN = 61;

enum SdReg : unsigned { D_CR1, D_CR2, D_ISR, D_CLRISR, D_RDATAR = 10 };

constexpr RegSpec SDADC1_REGS[] = {
    {0x00, "CR1", 0x0, 0x8003DF1F, 0x8003DF1F},
    {0x04, "CR2", 0x0, 0x01CFEF77, 0x01CFEF77},
    {0x08, "ISR", 0x0, 0x8000F01F, 0x0},
    {0x0C, "CLRISR", 0x0, 0x15, 0x0, RegKind::WriteOnly},
    {0x14, "JCHGR", 0x1, 0x1FF, 0x1FF},
    {0x20, "CONF0R", 0x0, 0xCC700FFF, 0xCC700FFF},
    {0x24, "CONF1R", 0x0, 0xCC700FFF, 0xCC700FFF},
    {0x28, "CONF2R", 0x0, 0xCC700FFF, 0xCC700FFF},
    {0x40, "CONFCHR1", 0x0, 0x33333333, 0x33333333},
    {0x44, "CONFCHR2", 0x0, 0x3, 0x3},
    {0x64, "RDATAR", 0x0, 0xFFFF, 0x0},
    {0x60, "JDATAR", 0x0, 0x1E00FFFF, 0x0},
    {0x70, "JDATA12R", 0x0, 0xFFFFFFFF, 0x0},
    {0x74, "RDATA12R", 0x0, 0xFFFFFFFF, 0x0},
    {0x78, "JDATA13R", 0x0, 0xFFFFFFFF, 0x0},
    {0x7C, "RDATA13R", 0x0, 0xFFFFFFFF, 0x0},
};
static_assert(SDADC1_REGS[D_RDATAR].offset == 0x64);

class Sdadc1 final : public RegBlock {
  public:
    explicit Sdadc1(Chip &c)
        : RegBlock(c, "SDADC1", 0x40016000, 0x400, {APB2ENR, 24}, SDADC1_REGS,
                   std::size(SDADC1_REGS)) {}

    void reset() override {
        RegBlock::reset();
        isr_ = 0;
        running_ = false;
        next_ = NEVER;
        first_ = true;
        set_irq(false);
    }

    ps_t next_event() const override { return next_; }

    void advance(ps_t t) override {
        while (next_ <= t) {
            conversion_end();
        }
    }

    uint32_t read(uint32_t offset, unsigned size) override {
        if (offset == 0x64 || offset == 0x74 || offset == 0x7C) {
            isr_ &= ~SD_ISR_REOCF; // reading the regular result acknowledges it
            update_irq();
            return 0;
        }
        return RegBlock::read(offset, size);
    }

  protected:
    uint32_t read_reg(unsigned i) override {
        if (i == D_ISR) {
            return isr_ | ((regs_[D_CR1] & SD_CR1_INIT) ? SD_ISR_INITRDY : 0u) |
                   (running_ ? SD_ISR_RCIP : 0u);
        }
        return regs_[i];
    }

    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        switch (i) {
        case D_CR1:
            store(i, v, bytes);
            update_irq();
            return;
        case D_CR2:
            cr2_write(v, bytes);
            return;
        case D_CLRISR:
            isr_ &= ~(v & bytes & 0x15u);
            update_irq();
            return;
        default:
            store(i, v, bytes);
            return;
        }
    }

  private:
    void cr2_write(uint32_t v, uint32_t bytes) {
        const uint32_t before = regs_[D_CR2];
        store(D_CR2, v, bytes);
        const uint32_t cr2 = regs_[D_CR2];
        if (!(cr2 & SD_CR2_ADON)) {
            stop();
            return;
        }
        if (!(before & SD_CR2_ADON) && !supplied()) {
            fault_at(0x04, v, "SDADC1 switched on with its analog supply off (PWR CR ENSD1 clear)");
        }
        if (!(before & SD_CR2_ADON)) {
            check_rating(chip_, Rating::SdadcClock, chip_.clocks().sdadcclk);
        }
        if ((cr2 & SD_CR2_RSWSTART) && !(regs_[D_CR1] & SD_CR1_INIT)) {
            regs_[D_CR2] &= ~SD_CR2_RSWSTART;
            start();
        }
    }

    bool supplied() const {
        Device *pwr = chip_.device("PWR");
        return pwr != nullptr && (pwr->read(0x00, 4) & PWR_CR_ENSD1) != 0;
    }

    // One conversion in SYSCLK cycles so that the period is exact (the SDADC
    // clock is SYSCLK over an integer prescaler).
    ps_t period(uint64_t cycles) const {
        const Clocks &c = chip_.clocks();
        if (c.sdadcclk == 0 || c.sysclk == 0) {
            return NEVER;
        }
        const uint64_t div = (c.sysclk + c.sdadcclk / 2) / c.sdadcclk;
        return cycles_ps(cycles * div, c.sysclk);
    }

    void start() {
        running_ = true;
        first_ = true;
        next_ = chip_.now() + period(SD_CYCLES);
        chip_.events_changed();
    }

    void stop() {
        running_ = false;
        next_ = NEVER;
    }

    void conversion_end() {
        if (isr_ & SD_ISR_REOCF) {
            isr_ |= SD_ISR_ROVRF;
        }
        isr_ |= SD_ISR_REOCF;
        first_ = false;
        if (regs_[D_CR2] & SD_CR2_RCONT) {
            next_ += period((regs_[D_CR2] & SD_CR2_FAST) ? SD_FAST_CYCLES : SD_CYCLES);
        } else {
            stop();
        }
        update_irq();
    }

    void update_irq() {
        const uint32_t cr1 = regs_[D_CR1];
        const bool level =
            !chip_.world().faults.sdadc_dead && (((isr_ & SD_ISR_REOCF) && (cr1 & SD_CR1_REOCIE)) ||
                                                 ((isr_ & SD_ISR_ROVRF) && (cr1 & SD_CR1_ROVRIE)));
        set_irq(level);
    }
    void set_irq(bool level) {
        if (level != irq_) {
            irq_ = level;
            chip_.irq(SDADC1_IRQN, level);
        }
    }

    uint32_t isr_ = 0; // REOCF, ROVRF and the other hardware flags
    bool running_ = false, first_ = true, irq_ = false;
    ps_t next_ = NEVER;
};

} // namespace

std::unique_ptr<Device> make_adc1(Chip &chip) {
    return std::make_unique<Adc1>(chip);
}
std::unique_ptr<Device> make_sdadc1(Chip &chip) {
    return std::make_unique<Sdadc1>(chip);
}

} // namespace kemu
