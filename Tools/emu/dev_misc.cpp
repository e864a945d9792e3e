// The blocks that hold configuration only: SYSCFG, DMA1, USART2, DBGMCU.
#include "dev_internal.h"

namespace kemu {

namespace {

// ---- SYSCFG ----------------------------------------------------------------------
// Configuration only: nothing the image does with it has an effect here.
class Syscfg final : public RegBlock {
  public:
    KEMU_BLOCK_STATE()
    Syscfg(Chip &c, const BlockDef &def);

    // CFGR2: SRAM_PEF is cleared by writing 1; the lock bits, once set, stay.
    void cfgr2_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t cleared = v & lanes & 0x100;
        regs_[i] = (regs_[i] | (v & lanes & 0x7)) & ~cleared;
    }
};

const RegSpec SYSCFG_REGS[] = {
    {0x00, "CFGR1", 0x0, 0xFD3FF803, 0xFD3FF803},
    {0x08, "EXTICR1", 0x0, 0xFFFF, 0xFFFF},
    {0x0C, "EXTICR2", 0x0, 0xFFFF, 0xFFFF},
    {0x10, "EXTICR3", 0x0, 0xFFFF, 0xFFFF},
    {0x14, "EXTICR4", 0x0, 0xFFFF, 0xFFFF},
    {.offset = 0x18, .name = "CFGR2", .reset = 0x0, .defined = 0x107, .writable = 0x107,
     .write = hook<&Syscfg::cfgr2_write>},
};

Syscfg::Syscfg(Chip &c, const BlockDef &def) : RegBlock(c, def, SYSCFG_REGS, std::size(SYSCFG_REGS)) {}

// ---- DMA1 ----------------------------------------------------------------------------
// Channels 1 to 7 as registers. No transfer has a model: enabling a channel is
// reported, since the chip would move data the emulator does not move.
class Dma1 final : public RegBlock {
  public:
    KEMU_BLOCK_STATE()
    Dma1(Chip &c, const BlockDef &def);

    void ccr_write(unsigned i, uint32_t v, uint32_t lanes) {
        if ((v & lanes & 1u) != 0 && (regs_[i] & 1u) == 0) {
            fault_at(spec(i).offset, v, std::string("DMA1 ") + spec(i).name + " enabled: no DMA transfer is modelled");
        }
        store(i, v, lanes);
    }
};

constexpr RegSpec dma_reg(uint16_t off, const char *name, uint32_t defined) {
    return {off, name, 0x0, defined, defined};
}
RegSpec dma_ccr(uint16_t off, const char *name) {
    return {.offset = off, .name = name, .reset = 0x0, .defined = 0x7FFF, .writable = 0x7FFF,
            .write = hook<&Dma1::ccr_write>};
}
#define KEMU_DMA_CH(n)                                                                             \
    dma_ccr(0x08 + 0x14 * (n - 1), "CCR" #n), dma_reg(0x0C + 0x14 * (n - 1), "CNDTR" #n, 0xFFFF), \
        dma_reg(0x10 + 0x14 * (n - 1), "CPAR" #n, 0xFFFFFFFF),                                     \
        dma_reg(0x14 + 0x14 * (n - 1), "CMAR" #n, 0xFFFFFFFF)
const RegSpec DMA1_REGS[] = {
    {0x00, "ISR", 0x0, 0x0FFFFFFF, 0x0},
    {0x04, "IFCR", 0x0, 0x0FFFFFFF, 0x0, RegKind::W},
    KEMU_DMA_CH(1),
    KEMU_DMA_CH(2),
    KEMU_DMA_CH(3),
    KEMU_DMA_CH(4),
    KEMU_DMA_CH(5),
    KEMU_DMA_CH(6),
    KEMU_DMA_CH(7),
};
#undef KEMU_DMA_CH

Dma1::Dma1(Chip &c, const BlockDef &def) : RegBlock(c, def, DMA1_REGS, std::size(DMA1_REGS)) {}

// ---- USART2 ----------------------------------------------------------------------------
// Configured and idle: the transmitter is always empty, the receiver never
// gets a byte. TEACK and REACK follow TE and RE while UE is set. The
// interrupt line follows the enabled transmit flags.
constexpr uint32_t USART_CR1_UE = 1u << 0, USART_CR1_RE = 1u << 2, USART_CR1_TE = 1u << 3,
                   USART_CR1_TCIE = 1u << 6, USART_CR1_TXEIE = 1u << 7;
constexpr uint32_t USART_ISR_TC = 1u << 6, USART_ISR_TXE = 1u << 7, USART_ISR_TEACK = 1u << 21,
                   USART_ISR_REACK = 1u << 22;

class Usart2 final : public RegBlock {
  public:
    Usart2(Chip &c, const BlockDef &def);
    void reset() override {
        RegBlock::reset();
        set_line(false);
    }

    void cr1_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        // The transmitter is always empty: TXE and TC stand while enabled.
        set_line((regs_[i] & (USART_CR1_TXEIE | USART_CR1_TCIE)) != 0);
    }
    uint32_t isr_peek(unsigned) const {
        const uint32_t cr1 = regs_[0];
        uint32_t isr = USART_ISR_TC | USART_ISR_TXE;
        if (cr1 & USART_CR1_UE) {
            isr |= (cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0u;
            isr |= (cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0u;
        }
        return isr;
    }
    uint32_t isr_read(unsigned i, uint32_t) { return isr_peek(i); }

  private:
    void set_line(bool level) {
        if (level != line_) {
            line_ = level;
            chip_.irq(irq, level);
        }
    }
    KEMU_BLOCK_STATE(line_)
    bool line_ = false;
};

const RegSpec USART2_REGS[] = {
    {.offset = 0x00, .name = "CR1", .reset = 0x0, .defined = 0x0FFFFFFF, .writable = 0x0FFFFFFF,
     .write = hook<&Usart2::cr1_write>},
    {0x04, "CR2", 0x0, 0xFFFFFF70, 0xFFFFFF70},
    {0x08, "CR3", 0x0, 0x007EFFFF, 0x007EFFFF},
    {0x0C, "BRR", 0x0, 0xFFFF, 0xFFFF},
    {0x10, "GTPR", 0x0, 0xFFFF, 0xFFFF},
    {0x14, "RTOR", 0x0, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x18, "RQR", 0x0, 0x1F, 0x0, RegKind::W},
    {.offset = 0x1C, .name = "ISR", .reset = 0xC0, .defined = 0x007FDFFF, .writable = 0x0,
     .read = hook<&Usart2::isr_read>, .peek = hook<&Usart2::isr_peek>},
    {0x20, "ICR", 0x0, 0x00121B5F, 0x0, RegKind::W},
    {0x24, "RDR", 0x0, 0x1FF, 0x0},
    {0x28, "TDR", 0x0, 0x1FF, 0x1FF},
};

Usart2::Usart2(Chip &c, const BlockDef &def) : RegBlock(c, def, USART2_REGS, std::size(USART2_REGS)) {}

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
    KEMU_BLOCK_STATE()
    Dbgmcu(Chip &c, const BlockDef &def) : RegBlock(c, def, DBGMCU_REGS, std::size(DBGMCU_REGS)) {}
};

} // namespace

std::unique_ptr<Device> make_syscfg(Chip &chip, const BlockDef &def) {
    return std::make_unique<Syscfg>(chip, def);
}
std::unique_ptr<Device> make_dma1(Chip &chip, const BlockDef &def) {
    return std::make_unique<Dma1>(chip, def);
}
std::unique_ptr<Device> make_usart2(Chip &chip, const BlockDef &def) {
    return std::make_unique<Usart2>(chip, def);
}
std::unique_ptr<Device> make_dbgmcu(Chip &chip, const BlockDef &def) {
    return std::make_unique<Dbgmcu>(chip, def);
}

} // namespace kemu
