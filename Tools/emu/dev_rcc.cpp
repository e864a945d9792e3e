// The clock tree and its neighbours: RCC (oscillators, PLL, bus prescalers,
// clock gates, peripheral resets, reset flags), the flash interface's access
// control (wait states) and the power controller.
//
// Oscillators: HSI and LSI are ready as soon as they are on; the PLL locks
// at once when switched on. No start-up time is modelled, so a wait for a
// ready flag ends at its first poll. No external crystal is fitted: HSE and
// LSE never become ready.
#include "dev_internal.h"

namespace kemu {

namespace {

constexpr uint32_t HSI_HZ = 8000000, LSI_HZ = 40000;

// CR
constexpr uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_PLLON = 1u << 24,
                   CR_PLLRDY = 1u << 25;
// CFGR
constexpr uint32_t CFGR_SW = 3u << 0, CFGR_SWS = 3u << 2, CFGR_PLLSRC = 1u << 16;
// CSR
constexpr uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1, CSR_RMVF = 1u << 24,
                   CSR_PINRSTF = 1u << 26, CSR_PORRSTF = 1u << 27, CSR_IWDGRSTF = 1u << 29,
                   CSR_FLAGS = 0xFF800000u;
// CIR ready flags (bits 0..4) and their enables (8..12) and clears (16..20)
constexpr uint32_t CIR_LSIRDY = 1u << 0, CIR_HSIRDY = 1u << 2, CIR_PLLRDY = 1u << 4;
constexpr int RCC_IRQN = 5;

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

constexpr RegSpec RCC_REGS[] = {
    {0x00, "CR", 0x00000081, 0x030FFFFB, 0x010D00F9},
    {0x04, "CFGR", 0x0, 0xFF7FFFFF, 0xFF7FFFF3},
    {0x08, "CIR", 0x0, 0x009F1F9F, 0x00001F00},
    {0x0C, "APB2RSTR", 0x0, 0x070F5201, 0x070F5201},
    {0x10, "APB1RSTR", 0x0, 0x76E6CBFF, 0x76E6CBFF},
    {0x14, "AHBENR", 0x14, 0x017E0057, 0x017E0057},
    {0x18, "APB2ENR", 0x0, 0x074F5201, 0x074F5201},
    {0x1C, "APB1ENR", 0x0, 0x76E6CBFF, 0x76E6CBFF},
    {0x20, "BDCR", 0x0, 0x0001831F, 0x0001831D},
    {0x24, "CSR", 0x0, CSR_FLAGS | CSR_LSIRDY | CSR_LSION, CSR_LSION},
    {0x28, "AHBRSTR", 0x0, 0x017E0000, 0x017E0000},
    {0x2C, "CFGR2", 0x0, 0xF, 0xF},
    {0x30, "CFGR3", 0x0, 0x000F0073, 0x000F0073},
};

// Blocks held in reset by a bit of a reset register.
struct ResetLine {
    unsigned reg;
    uint8_t bit;
    const char *device;
};
constexpr ResetLine RESET_LINES[] = {
    {R_APB2RSTR, 0, "SYSCFG"},  {R_APB2RSTR, 9, "ADC1"},  {R_APB2RSTR, 12, "SPI1"},
    {R_APB2RSTR, 24, "SDADC1"}, {R_APB1RSTR, 6, "TIM12"}, {R_APB1RSTR, 17, "USART2"},
    {R_APB1RSTR, 28, "PWR"},    {R_AHBRSTR, 17, "GPIOA"}, {R_AHBRSTR, 18, "GPIOB"},
    {R_AHBRSTR, 19, "GPIOC"},   {R_AHBRSTR, 20, "GPIOD"}, {R_AHBRSTR, 21, "GPIOE"},
    {R_AHBRSTR, 22, "GPIOF"},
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
    explicit Rcc(Chip &c)
        : RegBlock(c, "RCC", 0x40021000, 0x400, {}, RCC_REGS, std::size(RCC_REGS)) {}

    void power_on() override {
        flags_ = 0;
        reset();
    }
    void reset() override {
        RegBlock::reset();
        flags_ |= flags_for(chip_.reset_cause());
        cir_flags_ = 0;
        irq_line_ = false;
        chip_.irq(RCC_IRQN, false);
        publish_clocks();
    }

  protected:
    uint32_t read_reg(unsigned i) override {
        switch (i) {
        case R_CR:
            return regs_[R_CR] | ((regs_[R_CR] & CR_HSION) ? CR_HSIRDY : 0u) |
                   (pll_ready() ? CR_PLLRDY : 0u);
        case R_CIR:
            return regs_[R_CIR] | cir_flags_;
        case R_CSR:
            return flags_ | (regs_[R_CSR] & CSR_LSION) | (lsi_ready() ? CSR_LSIRDY : 0u);
        default:
            return regs_[i];
        }
    }

    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        const uint32_t before_cr = regs_[R_CR], before_csr = regs_[R_CSR];
        switch (i) {
        case R_CR:
            store(i, v, bytes);
            keep_clock_sources();
            ready_edges(before_cr, before_csr);
            switch_clock();
            break;
        case R_CFGR:
            store(i, v, bytes);
            switch_clock();
            break;
        case R_CIR:
            store(i, v, bytes);
            cir_flags_ &= ~((v & bytes) >> 16) & 0x1Fu;
            update_irq();
            break;
        case R_CSR:
            store(i, v, bytes);
            if (v & bytes & CSR_RMVF) {
                flags_ = 0;
            }
            ready_edges(before_cr, before_csr);
            break;
        case R_APB2RSTR:
        case R_APB1RSTR:
        case R_AHBRSTR: {
            const uint32_t rising = v & bytes & ~regs_[i];
            store(i, v, bytes);
            hold_in_reset(i, rising);
            break;
        }
        default:
            store(i, v, bytes);
            break;
        }
        publish_clocks();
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
        const auto *w = dynamic_cast<const IwdgState *>(chip_.device("IWDG"));
        return w != nullptr && w->running();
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
            chip_.irq(RCC_IRQN, level);
        }
    }

    void hold_in_reset(unsigned reg, uint32_t rising) {
        if (rising == 0) {
            return;
        }
        for (const ResetLine &r : RESET_LINES) {
            if (r.reg == reg && (rising >> r.bit) & 1u) {
                Device *d = chip_.device(r.device);
                if (auto *port = dynamic_cast<GpioPort *>(d)) {
                    port->reset_port();
                } else if (d != nullptr) {
                    d->reset();
                }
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
        c.lsi = LSI_HZ;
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

    uint32_t flags_ = 0;     // CSR reset flags: survive a reset, cleared by RMVF
    uint32_t cir_flags_ = 0; // CIR ready flags
    bool irq_line_ = false;
};

// ---- FLASH ------------------------------------------------------------------------
// The access control register: wait states and the prefetch buffer (whose
// status follows its enable). Programming the flash is not modelled: the
// image must never start it.
constexpr uint32_t ACR_LATENCY = 7u, ACR_PRFTBE = 1u << 4, ACR_PRFTBS = 1u << 5;
constexpr uint32_t FLASH_CR_LOCK = 1u << 7,
                   FLASH_CR_START_BITS = 0x77; // PG, PER, MER, OPTPG, OPTER, STRT
constexpr uint32_t FLASH_KEY1 = 0x45670123, FLASH_KEY2 = 0xCDEF89AB;

constexpr RegSpec FLASH_REGS[] = {
    {0x00, "ACR", 0x30, 0x37, 0x17},
    {0x04, "KEYR", 0x0, 0xFFFFFFFF, 0x0, RegKind::WriteOnly},
    {0x08, "OPTKEYR", 0x0, 0xFFFFFFFF, 0x0, RegKind::WriteOnly},
    {0x0C, "SR", 0x0, 0x35, 0x0},
    {0x10, "CR", 0x80, 0x36F7, 0x3677},
    {0x14, "AR", 0x0, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x1C, "OBR", 0xFFFF, 0xFFFFFFFF, 0x0},
    {0x20, "WRPR", 0xFFFF, 0xFFFFFFFF, 0x0},
};

class Flash final : public RegBlock {
  public:
    explicit Flash(Chip &c)
        : RegBlock(c, "FLASH", 0x40022000, 0x400, {}, FLASH_REGS, std::size(FLASH_REGS)) {}

    void reset() override {
        RegBlock::reset();
        key_step_ = 0;
        publish();
    }

  protected:
    uint32_t read_reg(unsigned i) override {
        if (i == 0) {
            return (regs_[0] & ~ACR_PRFTBS) | ((regs_[0] & ACR_PRFTBE) ? ACR_PRFTBS : 0u);
        }
        return regs_[i];
    }

    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        switch (spec(i).offset) {
        case 0x00:
            if ((bytes & 0xFF) && (v & ACR_LATENCY) > 2) {
                fault_at(0x00, v,
                         "FLASH ACR LATENCY " + std::to_string(v & ACR_LATENCY) +
                             " is no setting of the flash interface (0, 1 or 2)");
                return;
            }
            store(i, v, bytes);
            publish();
            return;
        case 0x04:
            unlock_step(v);
            return;
        case 0x10:
            if (regs_[i] & FLASH_CR_LOCK) {
                return; // locked: writes are ignored until the key sequence
            }
            if (v & bytes & FLASH_CR_START_BITS) {
                fault_at(0x10, v, "FLASH CR: flash programming or erasing is not modelled");
            }
            store(i, v, bytes);
            regs_[i] |= v & bytes & FLASH_CR_LOCK; // LOCK is set by software, cleared by the keys
            return;
        default:
            store(i, v, bytes);
            return;
        }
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

    unsigned key_step_ = 0;
};

// ---- PWR --------------------------------------------------------------------------
// Configuration only. ENSD1 (CR bit 9) powers SDADC1's analog part, which the
// SDADC1 model checks when the converter is switched on.
constexpr RegSpec PWR_REGS[] = {
    {0x00, "CR", 0x0, 0xFFF, 0xFF3},
    {0x04, "CSR", 0x0, 0x707, 0x700},
};

class Pwr final : public RegBlock {
  public:
    explicit Pwr(Chip &c)
        : RegBlock(c, "PWR", 0x40007000, 0x400, {APB1ENR, 28}, PWR_REGS, std::size(PWR_REGS)) {}
};

} // namespace

std::unique_ptr<Device> make_rcc(Chip &chip) {
    return std::make_unique<Rcc>(chip);
}
std::unique_ptr<Device> make_flash(Chip &chip) {
    return std::make_unique<Flash>(chip);
}
std::unique_ptr<Device> make_pwr(Chip &chip) {
    return std::make_unique<Pwr>(chip);
}

} // namespace kemu
