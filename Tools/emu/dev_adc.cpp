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
// SDADC1: INIT requests initialisation mode; INITRDY answers after the
// request has crossed into the converter's clock (SD_INIT_CYCLES SDADC
// clock cycles). Only in initialisation mode (INITRDY set) does the chip
// take a change of the configuration: CONF0R..CONF2R, CONFCHR1/2, CR1's
// reference, clock, power and DMA fields (bits 8..17) and CR2's
// calibration, injected and fast fields; outside it such a change is
// ignored, and reported as a chip fault. The interrupt enables, ADON, the
// regular channel, RCONT and the start bits are free. ADON set starts the
// converter's stabilisation (STABIP, SD_STAB_PS); STARTCALIB then runs a
// calibration of 30720 SDADC clock cycles per configuration (CALIBIP, then
// EOCALF). With RSWSTART written (outside initialisation mode), regular
// conversions run once the stabilisation and calibration have ended: 360
// SDADC clock cycles each (normal mode; fast mode: 120 after the first),
// continuously with RCONT. Each end sets REOCF (ROVRF if the last result was
// not read); reading RDATAR clears REOCF. Nothing is wired to its input:
// results read 0. The interrupt line (61) is high while an enabled flag is
// set; the fault sdadc_dead keeps it low. (The facts give neither the
// synchronisation nor the stabilisation time: the two figures below are
// this model's, the calibration's cycle count is the reference manual's as
// recalled, not read; README, "SDADC1's initialisation mode".)
#include <math.h>
#include <stdio.h>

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
constexpr ps_t TSTAB_PS = ksim::PS_PER_US;
constexpr uint64_t CAL_CYCLES = 83;

// Sampling times of the SMPx codes in half ADC clock cycles (1.5 .. 239.5).
constexpr uint32_t SMP_HALF_CYCLES[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr uint32_t CONVERSION_HALF_CYCLES = 25;

enum AdcReg : unsigned { A_SR, A_CR1, A_CR2, A_SMPR1, A_SMPR2, A_SQR3 = 13, A_DR = 19 };

class Adc1 final : public RegBlock {
  public:
    Adc1(Chip &c, const BlockDef &def);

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

    // ---- Register hooks
    void sr_write(unsigned i, uint32_t v, uint32_t lanes) {
        take(i, v, lanes); // flags clear where a 0 is written
        update_irq();
    }
    void cr1_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        update_irq();
    }
    void cr2_hook(unsigned, uint32_t v, uint32_t lanes) { cr2_write(v, lanes); }
    // Any read of the result register, of any of its bytes, acknowledges it.
    uint32_t dr_hook(unsigned, uint32_t) { return dr_read(); }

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
            chip_.irq(irq, level);
        }
    }

    KEMU_BLOCK_STATE(converting_, sampled_, irq_, divider_floating_, sample_at_, end_, cal_end_, powered_at_, code_)
    bool converting_ = false, sampled_ = false, irq_ = false;
    bool divider_floating_ = false; // a switch line floated at the last conversion
    ps_t sample_at_ = NEVER, end_ = NEVER, cal_end_ = NEVER, powered_at_ = NEVER;
    uint16_t code_ = 0;
};

// Modelled: CR1's EOCIE; CR2's ADON, CONT, CAL, RSTCAL, ALIGN, EXTSEL,
// EXTTRIG and SWSTART (no injected group, scan, watchdog, DMA or sensor).
const RegSpec ADC1_REGS[] = {
    {.offset = 0x00, .name = "SR", .reset = 0x0, .defined = 0x1F, .writable = 0x1F, .kind = RegKind::RC_W0,
     .write = hook<&Adc1::sr_write>},
    {.offset = 0x04, .name = "CR1", .reset = 0x0, .defined = 0x00C0FFFF, .writable = 0x00C0FFFF,
     .modelled = CR1_EOCIE, .write = hook<&Adc1::cr1_write>},
    {.offset = 0x08, .name = "CR2", .reset = 0x0, .defined = 0x00FEF90F, .writable = 0x00FEF90F,
     .modelled = 0x005E080F, .write = hook<&Adc1::cr2_hook>},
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
    {.offset = 0x4C, .name = "DR", .reset = 0x0, .defined = 0xFFFF, .writable = 0x0,
     .read = hook<&Adc1::dr_hook>},
};

Adc1::Adc1(Chip &c, const BlockDef &def) : RegBlock(c, def, ADC1_REGS, std::size(ADC1_REGS)) {}

// ---- SDADC1 --------------------------------------------------------------------------

constexpr uint32_t SD_CR1_REOCIE = 1u << 3, SD_CR1_ROVRIE = 1u << 4, SD_CR1_INIT = 1u << 31,
                   SD_CR1_GUARDED = 0x0003DF00u; // REFV, SLOWCK, SBI, PDI, JSYNC, RSYNC, JDMAEN, RDMAEN
constexpr uint32_t SD_CR2_ADON = 1u << 0, SD_CR2_STARTCALIB = 1u << 4, SD_CR2_RCONT = 1u << 22,
                   SD_CR2_RSWSTART = 1u << 23, SD_CR2_FAST = 1u << 24,
                   SD_CR2_GUARDED = 0x01006F66u; // CALIBCNT, JCONT, JDS, JEXTSEL, JEXTEN, FAST
constexpr uint32_t SD_ISR_EOCALF = 1u << 0, SD_ISR_REOCF = 1u << 3, SD_ISR_ROVRF = 1u << 4,
                   SD_ISR_CALIBIP = 1u << 12, SD_ISR_RCIP = 1u << 14, SD_ISR_STABIP = 1u << 15,
                   SD_ISR_INITRDY = 1u << 31;
constexpr uint64_t SD_CYCLES = 360, SD_FAST_CYCLES = 120;
constexpr uint64_t SD_INIT_CYCLES = 4;       // INIT to INITRDY (this model's figure)
constexpr ps_t SD_STAB_PS = 100 * ksim::PS_PER_US; // ADON to the end of STABIP (this model's figure)
constexpr uint64_t SD_CALIB_CYCLES = 30720;  // per configuration calibrated

enum SdReg : unsigned { D_CR1, D_CR2, D_ISR, D_CLRISR, D_RDATAR = 10 };

class Sdadc1 final : public RegBlock {
  public:
    Sdadc1(Chip &c, const BlockDef &def);

    void connect(const Links &l) override { pwr_ = l.pwr; }

    void reset() override {
        RegBlock::reset();
        isr_ = 0;
        running_ = false;
        next_ = NEVER;
        first_ = true;
        init_at_ = stab_end_ = cal_end_ = NEVER;
        init_ready_ = false;
        start_pending_ = false;
        set_irq(false);
    }

    ps_t next_event() const override {
        ps_t t = next_;
        for (const ps_t e : {init_at_, stab_end_, cal_end_}) {
            t = e < t ? e : t;
        }
        return t;
    }

    void advance(ps_t t) override {
        for (;;) {
            const ps_t e = next_event();
            if (e > t) {
                return;
            }
            if (e == init_at_) {
                init_at_ = NEVER;
                init_ready_ = true;
            } else if (e == stab_end_) {
                stab_end_ = NEVER;
                begin_pending(e);
            } else if (e == cal_end_) {
                cal_end_ = NEVER;
                isr_ |= SD_ISR_EOCALF;
                update_irq();
                begin_pending(e);
            } else {
                conversion_end();
            }
        }
    }

    // ---- Register hooks
    uint32_t isr_peek(unsigned) const {
        return isr_ | (init_ready_ ? SD_ISR_INITRDY : 0u) | (running_ ? SD_ISR_RCIP : 0u) |
               (stab_end_ != NEVER ? SD_ISR_STABIP : 0u) | (cal_end_ != NEVER ? SD_ISR_CALIBIP : 0u);
    }
    uint32_t isr_read(unsigned i, uint32_t) { return isr_peek(i); }
    // RDATAR (and its copies in RDATA12R, RDATA13R): reading the regular
    // result acknowledges it.
    uint32_t rdata_read(unsigned, uint32_t) {
        isr_ &= ~SD_ISR_REOCF;
        update_irq();
        return 0;
    }
    uint32_t rdata_peek(unsigned) const { return 0; }
    void clrisr_write(unsigned, uint32_t v, uint32_t lanes) {
        isr_ &= ~(v & lanes & 0x15u);
        update_irq();
    }
    void cr1_write(unsigned i, uint32_t v, uint32_t lanes) {
        v = guard(i, v, lanes, SD_CR1_GUARDED);
        const bool was = (regs_[D_CR1] & SD_CR1_INIT) != 0;
        store(i, v, lanes);
        const bool now_init = (regs_[D_CR1] & SD_CR1_INIT) != 0;
        if (now_init && !was) {
            init_at_ = chip_.now() + period(SD_INIT_CYCLES);
            chip_.events_changed();
        } else if (!now_init && was) {
            init_at_ = NEVER;
            init_ready_ = false;
        }
        update_irq();
    }
    void cr2_write(unsigned i, uint32_t v, uint32_t lanes) {
        v = guard(i, v, lanes, SD_CR2_GUARDED);
        const uint32_t before = regs_[D_CR2];
        store(i, v, lanes);
        const uint32_t cr2 = regs_[D_CR2];
        const ps_t now = chip_.now();
        if (!(cr2 & SD_CR2_ADON)) {
            stop();
            stab_end_ = cal_end_ = NEVER;
            start_pending_ = false;
            regs_[D_CR2] &= ~(SD_CR2_RSWSTART | SD_CR2_STARTCALIB);
            return;
        }
        if (!(before & SD_CR2_ADON)) {
            if (pwr_ == nullptr || !pwr_->sdadc1_supplied()) {
                fault_at(0x04, v, "SDADC1 switched on with its analog supply off (PWR CR ENSD1 clear)");
            }
            stab_end_ = now + SD_STAB_PS;
            chip_.events_changed();
        }
        if (!(before & SD_CR2_ADON)) {
            check_rating(chip_, Rating::SdadcClock, chip_.clocks().sdadcclk);
        }
        const bool init = (regs_[D_CR1] & SD_CR1_INIT) != 0;
        if ((cr2 & SD_CR2_STARTCALIB) && !init) {
            regs_[D_CR2] &= ~SD_CR2_STARTCALIB; // cleared as the calibration starts
            const ps_t from = stab_end_ != NEVER ? stab_end_ : now;
            cal_end_ = from + period(SD_CALIB_CYCLES * (((cr2 >> 1) & 3u) + 1u));
            chip_.events_changed();
        }
        if ((cr2 & SD_CR2_RSWSTART) && !init) {
            regs_[D_CR2] &= ~SD_CR2_RSWSTART;
            start_pending_ = true;
            begin_pending(now);
        }
    }
    // Configuration registers: changed only in initialisation mode.
    void conf_write(unsigned i, uint32_t v, uint32_t lanes) { store(i, guard(i, v, lanes, ALL_BITS), lanes); }

  private:
    // v with the guarded bits it would change put back, when the chip is
    // not in initialisation mode (and that reported).
    uint32_t guard(unsigned i, uint32_t v, uint32_t lanes, uint32_t guarded) {
        const uint32_t changed = (v ^ regs_[i]) & lanes & guarded & spec(i).writable;
        if (changed == 0 || init_ready_) {
            return v;
        }
        char bits[16];
        snprintf(bits, sizeof bits, "0x%08X", changed);
        fault_at(spec(i).offset, v,
                 std::string("SDADC1 ") + spec(i).name + " bits " + bits +
                     " changed outside initialisation mode (INITRDY clear): ignored");
        return (v & ~changed) | (regs_[i] & changed);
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

    // A start asked for begins once the converter is stable and calibrated.
    void begin_pending(ps_t at) {
        if (!start_pending_ || stab_end_ != NEVER || cal_end_ != NEVER) {
            return;
        }
        start_pending_ = false;
        running_ = true;
        first_ = true;
        next_ = at + period(SD_CYCLES);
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
                                                 ((isr_ & SD_ISR_ROVRF) && (cr1 & SD_CR1_ROVRIE)) ||
                                                 ((isr_ & SD_ISR_EOCALF) && (cr1 & 1u)));
        set_irq(level);
    }
    void set_irq(bool level) {
        if (level != irq_) {
            irq_ = level;
            chip_.irq(irq, level);
        }
    }

    KEMU_BLOCK_STATE(isr_, running_, first_, irq_, init_ready_, start_pending_, next_, init_at_, stab_end_, cal_end_)
    uint32_t isr_ = 0; // EOCALF, REOCF, ROVRF
    bool running_ = false, first_ = true, irq_ = false, init_ready_ = false, start_pending_ = false;
    ps_t next_ = NEVER, init_at_ = NEVER, stab_end_ = NEVER, cal_end_ = NEVER;
    const PowerState *pwr_ = nullptr;
};

RegSpec sd_conf(uint16_t off, const char *name, uint32_t bits) {
    return {.offset = off, .name = name, .reset = 0x0, .defined = bits, .writable = bits,
            .write = hook<&Sdadc1::conf_write>};
}
RegSpec sd_data(uint16_t off, const char *name, uint32_t bits) {
    return {.offset = off, .name = name, .reset = 0x0, .defined = bits, .writable = 0x0,
            .read = hook<&Sdadc1::rdata_read>, .peek = hook<&Sdadc1::rdata_peek>};
}

// Modelled: the regular group on one channel, continuous or single, fast or
// not; calibration's time. Not the injected group, DMA, low-power modes,
// synchronisation with the other SDADCs or the analog settings' effects.
const RegSpec SDADC1_REGS[] = {
    {.offset = 0x00, .name = "CR1", .reset = 0x0, .defined = 0x8003DF1F, .writable = 0x8003DF1F,
     .modelled = 0x8000031F, .write = hook<&Sdadc1::cr1_write>},
    {.offset = 0x04, .name = "CR2", .reset = 0x0, .defined = 0x01CFEF77, .writable = 0x01CFEF77,
     .modelled = 0x01CF0017, .write = hook<&Sdadc1::cr2_write>},
    {.offset = 0x08, .name = "ISR", .reset = 0x0, .defined = 0x8000F01F, .writable = 0x0,
     .read = hook<&Sdadc1::isr_read>, .peek = hook<&Sdadc1::isr_peek>},
    {.offset = 0x0C, .name = "CLRISR", .reset = 0x0, .defined = 0x15, .writable = 0x0, .kind = RegKind::W,
     .write = hook<&Sdadc1::clrisr_write>},
    {0x14, "JCHGR", 0x1, 0x1FF, 0x1FF},
    sd_conf(0x20, "CONF0R", 0xCC700FFF),
    sd_conf(0x24, "CONF1R", 0xCC700FFF),
    sd_conf(0x28, "CONF2R", 0xCC700FFF),
    sd_conf(0x40, "CONFCHR1", 0x33333333),
    sd_conf(0x44, "CONFCHR2", 0x3),
    sd_data(0x64, "RDATAR", 0xFFFF),
    {0x60, "JDATAR", 0x0, 0x1E00FFFF, 0x0},
    {0x70, "JDATA12R", 0x0, 0xFFFFFFFF, 0x0},
    sd_data(0x74, "RDATA12R", 0xFFFFFFFF),
    {0x78, "JDATA13R", 0x0, 0xFFFFFFFF, 0x0},
    sd_data(0x7C, "RDATA13R", 0xFFFFFFFF),
};

Sdadc1::Sdadc1(Chip &c, const BlockDef &def) : RegBlock(c, def, SDADC1_REGS, std::size(SDADC1_REGS)) {}

} // namespace

std::unique_ptr<Device> make_adc1(Chip &chip, const BlockDef &def) {
    return std::make_unique<Adc1>(chip, def);
}
std::unique_ptr<Device> make_sdadc1(Chip &chip, const BlockDef &def) {
    return std::make_unique<Sdadc1>(chip, def);
}

} // namespace kemu
