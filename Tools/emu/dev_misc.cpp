// The register file every block model builds on, the blocks that hold
// configuration only (SYSCFG, DMA1, USART2, DBGMCU) and the list of blocks.
#include <stdio.h>

#include "dev_internal.h"

namespace kemu {

namespace {

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string hex_offset(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%03X", v);
    return b;
}

uint32_t size_mask(unsigned size) {
    return size >= 4 ? ~0u : (1u << (8 * size)) - 1u;
}

} // namespace

// ---- RegBlock ------------------------------------------------------------------

RegBlock::RegBlock(Chip &chip, const char *name, uint32_t base, uint32_t size, Gate gate,
                   const RegSpec *specs, unsigned count)
    : Device(chip, name, base, size, gate), regs_(count, 0), specs_(specs), count_(count),
      index_(size / 4, -1) {
    for (unsigned i = 0; i < count; ++i) {
        index_[specs[i].offset / 4] = static_cast<int16_t>(i);
    }
    RegBlock::reset();
}

void RegBlock::reset() {
    for (unsigned i = 0; i < count_; ++i) {
        regs_[i] = specs_[i].reset;
    }
}

uint32_t RegBlock::read(uint32_t offset, unsigned size) {
    const int idx = offset < this->size ? index_[offset / 4] : -1;
    if (idx < 0) {
        fault_at(offset, 0,
                 std::string("read of reserved offset ") + hex_offset(offset) + " of " + name);
        return 0;
    }
    const unsigned i = static_cast<unsigned>(idx);
    if (specs_[i].kind == RegKind::WriteOnly) {
        return 0;
    }
    return (read_reg(i) >> (8 * (offset & 3))) & size_mask(size);
}

bool RegBlock::peek(uint32_t offset, unsigned size, uint32_t &out) const {
    const int idx = offset < this->size ? index_[offset / 4] : -1;
    if (idx < 0 || specs_[idx].kind == RegKind::WriteOnly) {
        return false;
    }
    out = (peek_reg(static_cast<unsigned>(idx)) >> (8 * (offset & 3))) & size_mask(size);
    return true;
}

const char *RegBlock::reg_name(uint32_t offset) const {
    const int idx = offset < this->size ? index_[offset / 4] : -1;
    return idx < 0 ? nullptr : specs_[idx].name;
}

void RegBlock::write(uint32_t offset, uint32_t value, unsigned size) {
    const int idx = offset < this->size ? index_[offset / 4] : -1;
    if (idx < 0) {
        fault_at(offset, value,
                 std::string("write to reserved offset ") + hex_offset(offset) + " of " + name);
        return;
    }
    const unsigned i = static_cast<unsigned>(idx);
    const RegSpec &s = specs_[i];
    const unsigned shift = 8 * (offset & 3);
    const uint32_t bytes = size_mask(size) << shift;
    const uint32_t v = (regs_[i] & ~bytes) | ((value << shift) & bytes);
    const uint32_t stray = v & bytes & ~s.defined;
    if (stray != 0 && s.kind != RegKind::ClearBy0) {
        fault_at(offset, value,
                 "write of reserved bits " + hex(stray) + " to " + name + " " + s.name);
    }
    write_reg(i, v & (s.defined | ~bytes), bytes);
}

namespace {

// ---- SYSCFG ----------------------------------------------------------------------
// Configuration only: nothing the image does with it has an effect here.
constexpr RegSpec SYSCFG_REGS[] = {
    {0x00, "CFGR1", 0x0, 0xFD3FF803, 0xFD3FF803}, {0x08, "EXTICR1", 0x0, 0xFFFF, 0xFFFF},
    {0x0C, "EXTICR2", 0x0, 0xFFFF, 0xFFFF},       {0x10, "EXTICR3", 0x0, 0xFFFF, 0xFFFF},
    {0x14, "EXTICR4", 0x0, 0xFFFF, 0xFFFF},       {0x18, "CFGR2", 0x0, 0x107, 0x107},
};

class Syscfg final : public RegBlock {
  public:
    explicit Syscfg(Chip &c)
        : RegBlock(c, "SYSCFG", 0x40010000, 0x400, {APB2ENR, 0}, SYSCFG_REGS,
                   std::size(SYSCFG_REGS)) {}

  protected:
    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        if (spec(i).offset == 0x18) {
            // SRAM_PEF is cleared by writing 1; the lock bits, once set, stay.
            const uint32_t cleared = v & bytes & 0x100;
            regs_[i] = (regs_[i] | (v & bytes & 0x7)) & ~cleared;
            return;
        }
        store(i, v, bytes);
    }
};

// ---- DMA1 ----------------------------------------------------------------------------
// Channels 1 to 7 as registers. No transfer has a model: enabling a channel is
// reported, since the chip would move data the emulator does not move.
constexpr RegSpec make_dma_reg(uint16_t off, const char *name, uint32_t defined) {
    return {off, name, 0x0, defined, defined};
}
#define KEMU_DMA_CH(n)                                                                             \
    make_dma_reg(0x08 + 0x14 * (n - 1), "CCR" #n, 0x7FFF),                                         \
        make_dma_reg(0x0C + 0x14 * (n - 1), "CNDTR" #n, 0xFFFF),                                   \
        make_dma_reg(0x10 + 0x14 * (n - 1), "CPAR" #n, 0xFFFFFFFF),                                \
        make_dma_reg(0x14 + 0x14 * (n - 1), "CMAR" #n, 0xFFFFFFFF)
constexpr RegSpec DMA1_REGS[] = {
    {0x00, "ISR", 0x0, 0x0FFFFFFF, 0x0},
    {0x04, "IFCR", 0x0, 0x0FFFFFFF, 0x0, RegKind::WriteOnly},
    KEMU_DMA_CH(1),
    KEMU_DMA_CH(2),
    KEMU_DMA_CH(3),
    KEMU_DMA_CH(4),
    KEMU_DMA_CH(5),
    KEMU_DMA_CH(6),
    KEMU_DMA_CH(7),
};
#undef KEMU_DMA_CH

class Dma1 final : public RegBlock {
  public:
    explicit Dma1(Chip &c)
        : RegBlock(c, "DMA1", 0x40020000, 0x400, {AHBENR, 0}, DMA1_REGS, std::size(DMA1_REGS)) {}

  protected:
    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        const RegSpec &s = spec(i);
        if (s.offset >= 0x08 && (s.offset - 0x08) % 0x14 == 0 && (v & bytes & 1u) != 0 &&
            (regs_[i] & 1u) == 0) {
            fault_at(s.offset, v,
                     std::string("DMA1 ") + s.name + " enabled: no DMA transfer is modelled");
        }
        store(i, v, bytes);
    }
};

// ---- USART2 ----------------------------------------------------------------------------
// Configured and idle: the transmitter is always empty, the receiver never
// gets a byte. TEACK and REACK follow TE and RE while UE is set. The
// interrupt line follows the enabled transmit flags.
constexpr uint32_t USART_CR1_UE = 1u << 0, USART_CR1_RE = 1u << 2, USART_CR1_TE = 1u << 3,
                   USART_CR1_TCIE = 1u << 6, USART_CR1_TXEIE = 1u << 7;
constexpr uint32_t USART_ISR_TC = 1u << 6, USART_ISR_TXE = 1u << 7, USART_ISR_TEACK = 1u << 21,
                   USART_ISR_REACK = 1u << 22;
constexpr int USART2_IRQN = 38;

constexpr RegSpec USART2_REGS[] = {
    {0x00, "CR1", 0x0, 0x0FFFFFFF, 0x0FFFFFFF},
    {0x04, "CR2", 0x0, 0xFFFFFF70, 0xFFFFFF70},
    {0x08, "CR3", 0x0, 0x007EFFFF, 0x007EFFFF},
    {0x0C, "BRR", 0x0, 0xFFFF, 0xFFFF},
    {0x10, "GTPR", 0x0, 0xFFFF, 0xFFFF},
    {0x14, "RTOR", 0x0, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x18, "RQR", 0x0, 0x1F, 0x0, RegKind::WriteOnly},
    {0x1C, "ISR", 0xC0, 0x007FDFFF, 0x0},
    {0x20, "ICR", 0x0, 0x00121B5F, 0x0, RegKind::WriteOnly},
    {0x24, "RDR", 0x0, 0x1FF, 0x0},
    {0x28, "TDR", 0x0, 0x1FF, 0x1FF},
};

class Usart2 final : public RegBlock {
  public:
    explicit Usart2(Chip &c)
        : RegBlock(c, "USART2", 0x40004400, 0x400, {APB1ENR, 17}, USART2_REGS,
                   std::size(USART2_REGS)) {}
    void reset() override {
        RegBlock::reset();
        set_line(false);
    }

  protected:
    uint32_t read_reg(unsigned i) override {
        if (spec(i).offset != 0x1C) {
            return regs_[i];
        }
        const uint32_t cr1 = regs_[0];
        uint32_t isr = USART_ISR_TC | USART_ISR_TXE;
        if (cr1 & USART_CR1_UE) {
            isr |= (cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0u;
            isr |= (cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0u;
        }
        return isr;
    }
    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        store(i, v, bytes);
        if (spec(i).offset == 0x00) {
            // The transmitter is always empty: TXE and TC stand while enabled.
            set_line((regs_[0] & (USART_CR1_TXEIE | USART_CR1_TCIE)) != 0);
        }
    }

  private:
    void set_line(bool level) {
        if (level != line_) {
            line_ = level;
            chip_.irq(USART2_IRQN, level);
        }
    }
    bool line_ = false;
};

// ---- DBGMCU ------------------------------------------------------------------------------
// The freeze bits only matter with a debugger attached, which the emulated
// chip never has. Always reachable from the core.
constexpr uint32_t DBGMCU_IDCODE = 0x10000432; // DEV_ID 0x432 (STM32F37x), REV_ID 0x1000

constexpr RegSpec DBGMCU_REGS[] = {
    {0x00, "IDCODE", DBGMCU_IDCODE, 0xFFFF0FFF, 0x0},
    {0x04, "CR", 0x0, 0xE7, 0xE7},
    {0x08, "APB1_FZ", 0x0, 0x02601FFF, 0x02601FFF},
    {0x0C, "APB2_FZ", 0x0, 0x3C, 0x3C},
};

class Dbgmcu final : public RegBlock {
  public:
    explicit Dbgmcu(Chip &c)
        : RegBlock(c, "DBGMCU", 0xE0042000, 0x400, {}, DBGMCU_REGS, std::size(DBGMCU_REGS)) {}
};

} // namespace

std::unique_ptr<Device> make_syscfg(Chip &chip) {
    return std::make_unique<Syscfg>(chip);
}
std::unique_ptr<Device> make_dma1(Chip &chip) {
    return std::make_unique<Dma1>(chip);
}
std::unique_ptr<Device> make_usart2(Chip &chip) {
    return std::make_unique<Usart2>(chip);
}
std::unique_ptr<Device> make_dbgmcu(Chip &chip) {
    return std::make_unique<Dbgmcu>(chip);
}

std::vector<std::unique_ptr<Device>> make_devices(Chip &chip) {
    std::vector<std::unique_ptr<Device>> d;
    d.push_back(make_tim12(chip));  // 0x40001800
    d.push_back(make_iwdg(chip));   // 0x40003000
    d.push_back(make_usart2(chip)); // 0x40004400
    d.push_back(make_pwr(chip));    // 0x40007000
    d.push_back(make_syscfg(chip)); // 0x40010000
    d.push_back(make_adc1(chip));   // 0x40012400
    d.push_back(make_spi1(chip));   // 0x40013000
    d.push_back(make_sdadc1(chip)); // 0x40016000
    d.push_back(make_dma1(chip));   // 0x40020000
    d.push_back(make_rcc(chip));    // 0x40021000
    d.push_back(make_flash(chip));  // 0x40022000
    for (unsigned p = 0; p < 6; ++p) {
        d.push_back(make_gpio(chip, p)); // 0x48000000 + 0x400 p
    }
    d.push_back(make_dbgmcu(chip)); // 0xE0042000
    return d;
}

} // namespace kemu
