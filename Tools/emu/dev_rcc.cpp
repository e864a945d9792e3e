// The clock tree and its neighbours: RCC (oscillators, PLL, bus prescalers,
// clock gates, peripheral resets, reset flags), the flash interface's access
// control (wait states) and the power controller.
//
// Oscillators: HSI and LSI are ready as soon as they are on; the PLL locks
// at once when switched on. No start-up time is modelled, so a wait for a
// ready flag ends at its first poll. No external crystal is fitted: HSE and
// LSE never become ready. The LSI runs at the board's setting (World::lsi_hz,
// 40 kHz unless --lsi-hz says otherwise). HSICAL reads a factory value of
// mid-range (the chip's own differs from part to part; nothing in it is
// modelled). The PLL's source and factor (PLLSRC, PLLXTPRE, PLLMUL) cannot
// change while the PLL is on: such a write leaves them and is a chip fault.
#include "dev_internal.h"

namespace kemu {

namespace {

constexpr uint32_t HSI_HZ = 8000000;
constexpr uint32_t HSICAL_FACTORY = 0x80; // CR bits 15:8

// CR
constexpr uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_PLLON = 1u << 24,
                   CR_PLLRDY = 1u << 25;
// CFGR
constexpr uint32_t CFGR_SW = 3u << 0, CFGR_SWS = 3u << 2, CFGR_PLLSRC = 1u << 16,
                   CFGR_PLL_SETUP = 0x003F0000u; // PLLSRC, PLLXTPRE, PLLMUL
// CSR
constexpr uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1, CSR_RMVF = 1u << 24,
                   CSR_PINRSTF = 1u << 26, CSR_PORRSTF = 1u << 27, CSR_IWDGRSTF = 1u << 29,
                   CSR_FLAGS = 0xFF800000u;
// CIR ready flags (bits 0..4) and their enables (8..12) and clears (16..20)
constexpr uint32_t CIR_LSIRDY = 1u << 0, CIR_HSIRDY = 1u << 2, CIR_PLLRDY = 1u << 4;

enum RccReg : unsigned {
    R_CR,
    R_CFGR,
    R_CIR,
    R_APB2RSTR,
    R_APB1RSTR,
    R_AHBENR,
    R_APB2ENR,
    R_APB1ENR,
    R_BDCR,
    R_CSR,
    R_AHBRSTR,
    R_CFGR2,
    R_CFGR3,
};

uint32_t flags_for(ksim::ResetCause c) {
    switch (c) {
    case ksim::ResetCause::PowerOn:
        return CSR_PORRSTF | CSR_PINRSTF;
    case ksim::ResetCause::Watchdog:
        return CSR_IWDGRSTF | CSR_PINRSTF;
    case ksim::ResetCause::Pin:
        return CSR_PINRSTF;
    }
    return CSR_PINRSTF;
}

// AHB prescaler: HPRE 0xxx = 1, 1000 .. 1111 = 2, 4, 8, 16, 64, 128, 256, 512.
unsigned ahb_shift(uint32_t hpre) {
    static constexpr uint8_t SHIFT[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    return (hpre & 8u) ? SHIFT[hpre & 7u] : 0u;
}
// APB prescalers: 0xx = 1, 100 .. 111 = 2, 4, 8, 16.
unsigned apb_shift(uint32_t ppre) {
    return (ppre & 4u) ? (ppre & 3u) + 1u : 0u;
}
// SDADC prescaler: 0xxxx = 2; 10000 .. 11111 as tabled.
uint32_t sdadc_div(uint32_t sdpre) {
    static constexpr uint8_t DIV[16] = {2, 4, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48};
    return (sdpre & 0x10u) ? DIV[sdpre & 0xFu] : 2u;
}

class Rcc final : public RegBlock {
  public:
    Rcc(Chip &c, const BlockDef &def);

    void offer(Links &l) override { l.rcc = this; }
    void connect(const Links &l) override {
        iwdg_ = l.iwdg;
        blocks_ = l.blocks;
    }

    void power_on() override {
        flags_ = 0;
        reset();
    }
    void reset() override {
        RegBlock::reset();
        flags_ |= flags_for(chip_.reset_cause());
        cir_flags_ = 0;
        irq_line_ = false;
        chip_.irq(irq, false);
        publish_clocks();
    }

    // ---- Register hooks
    uint32_t cr_peek(unsigned) const {
        return regs_[R_CR] | ((regs_[R_CR] & CR_HSION) ? CR_HSIRDY : 0u) | (pll_ready() ? CR_PLLRDY : 0u);
    }
    uint32_t cr_read(unsigned i, uint32_t) { return cr_peek(i); }
    uint32_t cir_peek(unsigned) const { return regs_[R_CIR] | cir_flags_; }
    uint32_t cir_read(unsigned i, uint32_t) { return cir_peek(i); }
    uint32_t csr_peek(unsigned) const {
        return flags_ | (regs_[R_CSR] & CSR_LSION) | (lsi_ready() ? CSR_LSIRDY : 0u);
    }
    uint32_t csr_read(unsigned i, uint32_t) { return csr_peek(i); }

    void cr_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t before_cr = regs_[R_CR], before_csr = regs_[R_CSR];
        store(i, v, lanes);
        keep_clock_sources();
        ready_edges(before_cr, before_csr);
        switch_clock();
        publish_clocks();
    }
    void cfgr_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t changed = (v ^ regs_[R_CFGR]) & lanes & CFGR_PLL_SETUP;
        if (changed != 0 && (regs_[R_CR] & CR_PLLON)) {
            fault_at(spec(i).offset, v,
                     "RCC CFGR PLLSRC/PLLMUL changed while the PLL is on (PLLON): ignored");
            v = (v & ~CFGR_PLL_SETUP) | (regs_[R_CFGR] & CFGR_PLL_SETUP);
        }
        store(i, v, lanes);
        switch_clock();
        publish_clocks();
    }
    void cir_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        cir_flags_ &= ~((v & lanes) >> 16) & 0x1Fu;
        update_irq();
    }
    void csr_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t before_cr = regs_[R_CR], before_csr = regs_[R_CSR];
        store(i, v, lanes);
        if (v & lanes & CSR_RMVF) {
            flags_ = 0;
        }
        ready_edges(before_cr, before_csr);
    }
    // APB2RSTR, APB1RSTR, AHBRSTR: a block is held in reset while its bit is
    // set (it leaves in its reset state).
    void rstr_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t rising = v & lanes & ~regs_[i];
        store(i, v, lanes);
        hold_in_reset(spec(i).offset, rising);
    }

  private:
    // The PLL locks on HSI / 2; from HSE (not fitted) it has no input.
    bool pll_ready() const {
        return (regs_[R_CR] & CR_PLLON) != 0 && (regs_[R_CFGR] & CFGR_PLLSRC) == 0;
    }

    bool lsi_ready() const {
        if (regs_[R_CSR] & CSR_LSION) {
            return true;
        }
        // Starting the watchdog forces the LSI on.
        return iwdg_ != nullptr && iwdg_->running();
    }

    // HSI cannot be switched off while it clocks the core, directly or
    // through the PLL; the PLL cannot be switched off while it clocks the
    // core.
    void keep_clock_sources() {
        const uint32_t sws = (regs_[R_CFGR] & CFGR_SWS) >> 2;
        const bool pll_from_hsi = (regs_[R_CFGR] & CFGR_PLLSRC) == 0;
        if (sws == 0 || (sws == 2 && pll_from_hsi)) {
            regs_[R_CR] |= CR_HSION;
        }
        if (sws == 2) {
            regs_[R_CR] |= CR_PLLON;
        }
    }

    // SWS follows SW once the selected source is ready.
    void switch_clock() {
        const uint32_t sw = regs_[R_CFGR] & CFGR_SW;
        bool ready = false;
        if (sw == 0) {
            ready = (regs_[R_CR] & CR_HSION) != 0;
        } else if (sw == 2) {
            ready = pll_ready();
        }
        if (ready) {
            regs_[R_CFGR] = (regs_[R_CFGR] & ~CFGR_SWS) | (sw << 2);
        }
    }

    // Ready interrupt flags: set when an oscillator becomes ready while its
    // interrupt is enabled.
    void ready_edges(uint32_t before_cr, uint32_t before_csr) {
        const uint32_t ie = (regs_[R_CIR] >> 8) & 0x1Fu;
        uint32_t up = 0;
        if (!(before_cr & CR_HSION) && (regs_[R_CR] & CR_HSION)) {
            up |= CIR_HSIRDY;
        }
        if (!(before_cr & CR_PLLON) && pll_ready()) {
            up |= CIR_PLLRDY;
        }
        if (!(before_csr & CSR_LSION) && (regs_[R_CSR] & CSR_LSION)) {
            up |= CIR_LSIRDY;
        }
        cir_flags_ |= up & ie;
        update_irq();
    }

    void update_irq() {
        const bool level = (cir_flags_ & (regs_[R_CIR] >> 8) & 0x1Fu) != 0;
        if (level != irq_line_) {
            irq_line_ = level;
            chip_.irq(irq, level);
        }
    }

    void hold_in_reset(uint16_t reg, uint32_t rising) {
        if (rising == 0) {
            return;
        }
        for (Device *d : blocks_) {
            if (d->reset_bit.rcc_offset == reg && (rising >> d->reset_bit.bit) & 1u) {
                d->reset_alone();
            }
        }
    }

    Clocks derive() const {
        const uint32_t cfgr = regs_[R_CFGR];
        Clocks c = chip_.clocks();
        uint32_t sysclk = HSI_HZ;
        if (((cfgr & CFGR_SWS) >> 2) == 2) {
            const uint32_t mul = ((cfgr >> 18) & 0xFu) == 0xFu ? 16u : ((cfgr >> 18) & 0xFu) + 2u;
            // Only reached from HSI / 2 (pll_ready).
            sysclk = HSI_HZ / 2 * mul;
        }
        c.sysclk = sysclk;
        c.hclk = sysclk >> ahb_shift((cfgr >> 4) & 0xFu);
        c.pclk1 = c.hclk >> apb_shift((cfgr >> 8) & 7u);
        c.pclk2 = c.hclk >> apb_shift((cfgr >> 11) & 7u);
        c.adcclk = c.pclk2 / (2u * (((cfgr >> 14) & 3u) + 1u));
        c.sdadcclk = sysclk / sdadc_div(cfgr >> 27);
        c.lsi = chip_.world().lsi_hz;
        return c;
    }

    void publish_clocks() {
        const Clocks c = derive();
        const Clocks &now = chip_.clocks();
        if (c.sysclk != now.sysclk || c.hclk != now.hclk || c.pclk1 != now.pclk1 ||
            c.pclk2 != now.pclk2 || c.adcclk != now.adcclk || c.sdadcclk != now.sdadcclk ||
            c.lsi != now.lsi) {
            chip_.set_clocks(c);
        }
    }

    KEMU_BLOCK_STATE(flags_, cir_flags_, irq_line_)
    uint32_t flags_ = 0;     // CSR reset flags: survive a reset, cleared by RMVF
    uint32_t cir_flags_ = 0; // CIR ready flags
    bool irq_line_ = false;
    const IwdgState *iwdg_ = nullptr;
    std::vector<Device *> blocks_;
};

const RegSpec RCC_REGS[] = {
    {.offset = 0x00, .name = "CR", .reset = 0x00000081 | HSICAL_FACTORY << 8, .defined = 0x030FFFFB,
     .writable = 0x010D00F9, .read = hook<&Rcc::cr_read>, .peek = hook<&Rcc::cr_peek>,
     .write = hook<&Rcc::cr_write>},
    {.offset = 0x04, .name = "CFGR", .reset = 0x0, .defined = 0xFF7FFFFF, .writable = 0xFF7FFFF3,
     .write = hook<&Rcc::cfgr_write>},
    {.offset = 0x08, .name = "CIR", .reset = 0x0, .defined = 0x009F1F9F, .writable = 0x00001F00,
     .read = hook<&Rcc::cir_read>, .peek = hook<&Rcc::cir_peek>, .write = hook<&Rcc::cir_write>},
    {.offset = APB2RSTR, .name = "APB2RSTR", .reset = 0x0, .defined = 0x070F5201, .writable = 0x070F5201,
     .write = hook<&Rcc::rstr_write>},
    {.offset = APB1RSTR, .name = "APB1RSTR", .reset = 0x0, .defined = 0x76E6CBFF, .writable = 0x76E6CBFF,
     .write = hook<&Rcc::rstr_write>},
    {AHBENR, "AHBENR", 0x14, 0x017E0057, 0x017E0057},
    {APB2ENR, "APB2ENR", 0x0, 0x074F5201, 0x074F5201},
    {APB1ENR, "APB1ENR", 0x0, 0x76E6CBFF, 0x76E6CBFF},
    {0x20, "BDCR", 0x0, 0x0001831F, 0x0001831D},
    {.offset = 0x24, .name = "CSR", .reset = 0x0, .defined = CSR_FLAGS | CSR_LSIRDY | CSR_LSION,
     .writable = CSR_LSION, .read = hook<&Rcc::csr_read>, .peek = hook<&Rcc::csr_peek>,
     .write = hook<&Rcc::csr_write>},
    {.offset = AHBRSTR, .name = "AHBRSTR", .reset = 0x0, .defined = 0x017E0000, .writable = 0x017E0000,
     .write = hook<&Rcc::rstr_write>},
    {0x2C, "CFGR2", 0x0, 0xF, 0xF},
    {0x30, "CFGR3", 0x0, 0x000F0073, 0x000F0073},
};

Rcc::Rcc(Chip &c, const BlockDef &def) : RegBlock(c, def, RCC_REGS, std::size(RCC_REGS)) {}

// ---- FLASH ------------------------------------------------------------------------
// The access control register: wait states and the prefetch buffer (whose
// status follows its enable). Programming the flash is not modelled: the
// image must never start it.
constexpr uint32_t ACR_LATENCY = 7u, ACR_PRFTBE = 1u << 4, ACR_PRFTBS = 1u << 5;
constexpr uint32_t FLASH_CR_LOCK = 1u << 7,
                   FLASH_CR_START_BITS = 0x77; // PG, PER, MER, OPTPG, OPTER, STRT
constexpr uint32_t FLASH_KEY1 = 0x45670123, FLASH_KEY2 = 0xCDEF89AB;

class Flash final : public RegBlock {
  public:
    Flash(Chip &c, const BlockDef &def);

    void reset() override {
        RegBlock::reset();
        key_step_ = 0;
        publish();
    }

    // ---- Register hooks
    uint32_t acr_peek(unsigned) const {
        return (regs_[0] & ~ACR_PRFTBS) | ((regs_[0] & ACR_PRFTBE) ? ACR_PRFTBS : 0u);
    }
    uint32_t acr_read(unsigned i, uint32_t) { return acr_peek(i); }
    void acr_write(unsigned i, uint32_t v, uint32_t lanes) {
        if ((lanes & 0xFF) && (v & ACR_LATENCY) > 2) {
            fault_at(0x00, v,
                     "FLASH ACR LATENCY " + std::to_string(v & ACR_LATENCY) +
                         " is no setting of the flash interface (0, 1 or 2)");
            return;
        }
        store(i, v, lanes);
        publish();
    }
    void keyr_write(unsigned, uint32_t v, uint32_t) { unlock_step(v); }
    void cr_write(unsigned i, uint32_t v, uint32_t lanes) {
        if (regs_[i] & FLASH_CR_LOCK) {
            return; // locked: writes are ignored until the key sequence
        }
        if (v & lanes & FLASH_CR_START_BITS) {
            fault_at(0x10, v, "FLASH CR: flash programming or erasing is not modelled");
        }
        store(i, v, lanes);
        regs_[i] |= v & lanes & FLASH_CR_LOCK; // LOCK is set by software, cleared by the keys
    }

  private:
    void unlock_step(uint32_t key) {
        if (key_step_ == 0 && key == FLASH_KEY1) {
            key_step_ = 1;
            return;
        }
        if (key_step_ == 1 && key == FLASH_KEY2) {
            regs_[4] &= ~FLASH_CR_LOCK;
        }
        key_step_ = 0;
    }

    void publish() {
        const uint32_t lat = regs_[0] & ACR_LATENCY;
        if (lat != chip_.clocks().flash_latency) {
            Clocks c = chip_.clocks();
            c.flash_latency = lat;
            chip_.set_clocks(c);
        }
    }

    KEMU_BLOCK_STATE(key_step_)
    unsigned key_step_ = 0;
};

const RegSpec FLASH_REGS[] = {
    {.offset = 0x00, .name = "ACR", .reset = 0x30, .defined = 0x37, .writable = 0x17,
     .read = hook<&Flash::acr_read>, .peek = hook<&Flash::acr_peek>, .write = hook<&Flash::acr_write>},
    {.offset = 0x04, .name = "KEYR", .reset = 0x0, .defined = 0xFFFFFFFF, .writable = 0x0, .kind = RegKind::W,
     .write = hook<&Flash::keyr_write>},
    {0x08, "OPTKEYR", 0x0, 0xFFFFFFFF, 0x0, RegKind::W},
    {0x0C, "SR", 0x0, 0x35, 0x0},
    {.offset = 0x10, .name = "CR", .reset = 0x80, .defined = 0x36F7, .writable = 0x3677,
     .write = hook<&Flash::cr_write>},
    {0x14, "AR", 0x0, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x1C, "OBR", 0xFFFF, 0xFFFFFFFF, 0x0},
    {0x20, "WRPR", 0xFFFF, 0xFFFFFFFF, 0x0},
};

Flash::Flash(Chip &c, const BlockDef &def) : RegBlock(c, def, FLASH_REGS, std::size(FLASH_REGS)) {}

// ---- PWR --------------------------------------------------------------------------
// Configuration only. ENSD1 (CR bit 9) powers SDADC1's analog part, which the
// SDADC1 model checks when the converter is switched on.
constexpr uint32_t PWR_CR_ENSD1 = 1u << 9;

constexpr RegSpec PWR_REGS[] = {
    {0x00, "CR", 0x0, 0xFFF, 0xFF3},
    {0x04, "CSR", 0x0, 0x707, 0x700},
};

class Pwr final : public RegBlock, public PowerState {
  public:
    KEMU_BLOCK_STATE()
    Pwr(Chip &c, const BlockDef &def) : RegBlock(c, def, PWR_REGS, std::size(PWR_REGS)) {}
    void offer(Links &l) override { l.pwr = this; }
    bool sdadc1_supplied() const override { return (regs_[0] & PWR_CR_ENSD1) != 0; }
};

} // namespace

std::unique_ptr<Device> make_rcc(Chip &chip, const BlockDef &def) {
    return std::make_unique<Rcc>(chip, def);
}
std::unique_ptr<Device> make_flash(Chip &chip, const BlockDef &def) {
    return std::make_unique<Flash>(chip, def);
}
std::unique_ptr<Device> make_pwr(Chip &chip, const BlockDef &def) {
    return std::make_unique<Pwr>(chip, def);
}

} // namespace kemu
