// The System Control Space as a register table (scs.h). Word registers
// unless a row says otherwise: the priority registers (IPR, SHPR) and CFSR
// also take bytes and half-words, as the architecture allows.
#include "scs.h"

#include <stdio.h>

namespace kemu {

namespace {

constexpr uint32_t CPUID_M4_R0P1 = 0x410FC241;
constexpr uint8_t WORD = 4, ANY = 1 | 2 | 4;
// NVIC register groups: 8 words each from these offsets (82 lines use 3).
constexpr uint16_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IABR = 0x300;
constexpr uint16_t IPR = 0x400, IPR_WORDS = 60, SHPR = 0xD18;

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

class Scs final : public RegBlock {
  public:
    Scs(Chip &chip, const BlockDef &def, const RegSpec *specs, unsigned n, ScsHost &host, ScbState &scb,
        Nvic &nvic, SysTick &systick)
        : RegBlock(chip, def, specs, n), host_(host), scb_(scb), nvic_(nvic), systick_(systick) {}

    // ---- NVIC
    // The word of a group holding the register at offset `off`.
    static int word_of(uint32_t off) { return static_cast<int>((off & 0x1F) / 4); }
    uint32_t enable_peek(unsigned i) const { return nvic_.irq_word(nvic_.en_words(), word_of(spec(i).offset)); }
    uint32_t pending_peek(unsigned i) const { return nvic_.irq_word(nvic_.pend_words(), word_of(spec(i).offset)); }
    uint32_t active_peek(unsigned i) const { return nvic_.irq_word(nvic_.act_words(), word_of(spec(i).offset)); }
    uint32_t enable_read(unsigned i, uint32_t) { return enable_peek(i); }
    uint32_t pending_read(unsigned i, uint32_t) { return pending_peek(i); }
    uint32_t active_read(unsigned i, uint32_t) { return active_peek(i); }
    // ISER, ICER, ISPR, ICPR: a 1 sets or clears the line's bit, a 0 leaves it.
    void irq_bits_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t off = spec(i).offset;
        const uint32_t group = off & ~0x7Fu;
        v &= lanes;
        for (int b = 0; b < 32; ++b) {
            const int line = 32 * word_of(off) + b;
            if (!((v >> b) & 1) || line >= Nvic::IRQS) {
                continue;
            }
            if (group == ISER) {
                nvic_.set_enabled_irq(line, true);
            } else if (group == ICER) {
                nvic_.set_enabled_irq(line, false);
            } else if (group == ISPR) {
                nvic_.set_pending(EXC_IRQ0 + line);
            } else {
                nvic_.clear_pending(EXC_IRQ0 + line);
            }
        }
    }
    // IPR and SHPR: one priority byte per exception. IPR byte n is line n;
    // SHPR byte n is exception 4 + n (only the system handlers that have one).
    static int exception_of(uint32_t byte_off) {
        if (byte_off >= IPR && byte_off < IPR + 4u * IPR_WORDS) {
            const uint32_t n = byte_off - IPR;
            return n < Nvic::IRQS ? EXC_IRQ0 + static_cast<int>(n) : -1;
        }
        const int e = 4 + static_cast<int>(byte_off - SHPR);
        const bool has = e == EXC_MEMMANAGE || e == EXC_BUSFAULT || e == EXC_USAGEFAULT || e == EXC_SVCALL ||
                         e == EXC_DEBUGMON || e == EXC_PENDSV || e == EXC_SYSTICK;
        return has ? e : -1;
    }
    uint32_t priority_peek(unsigned i) const {
        uint32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            const int e = exception_of(spec(i).offset + k);
            v |= e >= 0 ? uint32_t{nvic_.priority_byte(e)} << (8 * k) : 0u;
        }
        return v;
    }
    uint32_t priority_read(unsigned i, uint32_t) { return priority_peek(i); }
    void priority_write(unsigned i, uint32_t v, uint32_t lanes) {
        for (uint32_t k = 0; k < 4; ++k) {
            const int e = exception_of(spec(i).offset + k);
            if (((lanes >> (8 * k)) & 0xFFu) && e >= 0) {
                nvic_.set_priority_byte(e, static_cast<uint8_t>(v >> (8 * k)));
            }
        }
    }

    // ---- SysTick
    uint32_t systick_peek(unsigned i) const { return systick_.peek(spec(i).offset - 0x10, chip_.now()); }
    uint32_t systick_read(unsigned i, uint32_t) { return systick_.read(spec(i).offset - 0x10, chip_.now()); }
    void systick_write(unsigned i, uint32_t v, uint32_t) {
        systick_.write(spec(i).offset - 0x10, v, chip_.now());
        host_.systick_changed();
    }

    // ---- SCB
    uint32_t icsr_peek(unsigned) const {
        const uint32_t active = host_.xpsr() & 0x1FF;
        const int pend = nvic_.best_pending();
        bool isr = false;
        for (int k = 0; k < 3; ++k) {
            isr = isr || nvic_.irq_word(nvic_.pend_words(), k) != 0;
        }
        return active | (nvic_.active_count() <= 1 ? 1u << 11 : 0) | (static_cast<uint32_t>(pend) << 12) |
               (isr ? 1u << 22 : 0) | (nvic_.pending(EXC_SYSTICK) ? 1u << 26 : 0) |
               (nvic_.pending(EXC_PENDSV) ? 1u << 28 : 0) | (nvic_.pending(EXC_NMI) ? 1u << 31 : 0);
    }
    uint32_t icsr_read(unsigned i, uint32_t) { return icsr_peek(i); }
    void icsr_write(unsigned, uint32_t v, uint32_t) {
        if (v & (1u << 31)) {
            nvic_.set_pending(EXC_NMI);
        }
        if (v & (1u << 28)) {
            nvic_.set_pending(EXC_PENDSV);
        }
        if (v & (1u << 27)) {
            nvic_.clear_pending(EXC_PENDSV);
        }
        if (v & (1u << 26)) {
            nvic_.set_pending(EXC_SYSTICK);
        }
        if (v & (1u << 25)) {
            nvic_.clear_pending(EXC_SYSTICK);
        }
    }
    uint32_t vtor_peek(unsigned) const { return scb_.vtor; }
    uint32_t vtor_read(unsigned i, uint32_t) { return vtor_peek(i); }
    void vtor_write(unsigned i, uint32_t v, uint32_t) {
        scb_.vtor = v & 0x3FFFFF80u;
        if (scb_.vtor & 0x180) {
            fault_at(spec(i).offset, v,
                     "VTOR " + hex(scb_.vtor) + " not aligned to its 98-entry table (512 bytes)");
        }
    }
    uint32_t aircr_peek(unsigned) const { return 0xFA050000u | (nvic_.prigroup << 8); }
    uint32_t aircr_read(unsigned i, uint32_t) { return aircr_peek(i); }
    void aircr_write(unsigned i, uint32_t v, uint32_t) {
        if ((v >> 16) != 0x05FA) {
            fault_at(spec(i).offset, v, "AIRCR write without VECTKEY: ignored");
            return;
        }
        nvic_.prigroup = (v >> 8) & 7;
        if (v & 4) {
            chip_.warning("SYSRESETREQ: a software reset, reported as a pin reset");
            chip_.system_reset(ksim::ResetCause::Pin);
        }
    }
    uint32_t scr_peek(unsigned) const { return scb_.scr; }
    uint32_t scr_read(unsigned i, uint32_t) { return scr_peek(i); }
    void scr_write(unsigned, uint32_t v, uint32_t) {
        scb_.scr = v & 0x16;
        if (scb_.scr & 2) {
            chip_.warning("SLEEPONEXIT is not modelled");
        }
    }
    uint32_t ccr_peek(unsigned) const { return scb_.ccr; }
    uint32_t ccr_read(unsigned i, uint32_t) { return ccr_peek(i); }
    void ccr_write(unsigned i, uint32_t v, uint32_t) {
        scb_.ccr = v & spec(i).writable;
        if (scb_.ccr & CCR_DIV_0_TRP) {
            // Hooks go in between two runs of Unicorn; the trap applies from
            // the next translated block (after the ISB that follows on the chip).
            host_.want_div_trap();
        }
        if (scb_.ccr & CCR_UNALIGN_TRP) {
            chip_.warning("UNALIGN_TRP is not modelled");
        }
    }
    uint32_t shcsr_peek(unsigned) const {
        uint32_t v = 0;
        const int act_bits[][2] = {{EXC_MEMMANAGE, 0}, {EXC_BUSFAULT, 1}, {EXC_USAGEFAULT, 3}, {EXC_SVCALL, 7},
                                   {EXC_DEBUGMON, 8},  {EXC_PENDSV, 10},  {EXC_SYSTICK, 11}};
        for (const auto &ab : act_bits) {
            v |= nvic_.active(ab[0]) ? 1u << ab[1] : 0;
        }
        v |= nvic_.pending(EXC_USAGEFAULT) ? 1u << 12 : 0;
        v |= nvic_.pending(EXC_MEMMANAGE) ? 1u << 13 : 0;
        v |= nvic_.pending(EXC_BUSFAULT) ? 1u << 14 : 0;
        v |= nvic_.pending(EXC_SVCALL) ? 1u << 15 : 0;
        v |= nvic_.enabled(EXC_MEMMANAGE) ? 1u << 16 : 0;
        v |= nvic_.enabled(EXC_BUSFAULT) ? 1u << 17 : 0;
        v |= nvic_.enabled(EXC_USAGEFAULT) ? 1u << 18 : 0;
        return v;
    }
    uint32_t shcsr_read(unsigned i, uint32_t) { return shcsr_peek(i); }
    void shcsr_write(unsigned, uint32_t v, uint32_t) {
        nvic_.set_fault_enables(v & (1u << 16), v & (1u << 17), v & (1u << 18));
    }
    // CFSR and HFSR: a 1 written clears the status bit (CFSR by bytes too).
    uint32_t cfsr_peek(unsigned) const { return scb_.cfsr; }
    uint32_t cfsr_read(unsigned i, uint32_t) { return cfsr_peek(i); }
    void cfsr_write(unsigned, uint32_t v, uint32_t lanes) { scb_.cfsr &= ~(v & lanes); }
    uint32_t hfsr_peek(unsigned) const { return scb_.hfsr; }
    uint32_t hfsr_read(unsigned i, uint32_t) { return hfsr_peek(i); }
    void hfsr_write(unsigned, uint32_t v, uint32_t) { scb_.hfsr &= ~v; }
    uint32_t mmfar_peek(unsigned) const { return scb_.mmfar; }
    uint32_t mmfar_read(unsigned i, uint32_t) { return mmfar_peek(i); }
    void mmfar_write(unsigned, uint32_t v, uint32_t) { scb_.mmfar = v; }
    uint32_t bfar_peek(unsigned) const { return scb_.bfar; }
    uint32_t bfar_read(unsigned i, uint32_t) { return bfar_peek(i); }
    void bfar_write(unsigned, uint32_t v, uint32_t) { scb_.bfar = v; }
    uint32_t actlr_peek(unsigned) const { return scb_.actlr; }
    uint32_t actlr_read(unsigned i, uint32_t) { return actlr_peek(i); }
    void actlr_write(unsigned i, uint32_t v, uint32_t) { scb_.actlr = v & spec(i).writable; }
    uint32_t cpacr_peek(unsigned) const { return scb_.cpacr; }
    uint32_t cpacr_read(unsigned i, uint32_t) { return cpacr_peek(i); }
    void cpacr_write(unsigned i, uint32_t v, uint32_t) {
        scb_.cpacr = v & spec(i).writable;
        auto ok = [](uint32_t f) { return f == 1 || f == 3; };
        scb_.fp_granted = ok((scb_.cpacr >> 20) & 3) && ok((scb_.cpacr >> 22) & 3);
    }
    void stir_write(unsigned, uint32_t v, uint32_t) {
        if ((v & 0x1FF) < Nvic::IRQS) {
            nvic_.set_pending(EXC_IRQ0 + static_cast<int>(v & 0x1FF));
        }
    }
    uint32_t fpccr_peek(unsigned) const { return scb_.fpccr; }
    uint32_t fpccr_read(unsigned i, uint32_t) { return fpccr_peek(i); }
    void fpccr_write(unsigned, uint32_t v, uint32_t) { scb_.fpccr = v & 0xC00001FBu; }
    uint32_t fpcar_peek(unsigned) const { return scb_.fpcar; }
    uint32_t fpcar_read(unsigned i, uint32_t) { return fpcar_peek(i); }
    void fpcar_write(unsigned, uint32_t v, uint32_t) { scb_.fpcar = v & ~7u; }
    uint32_t fpdscr_peek(unsigned) const { return scb_.fpdscr; }
    uint32_t fpdscr_read(unsigned i, uint32_t) { return fpdscr_peek(i); }
    void fpdscr_write(unsigned, uint32_t v, uint32_t) { scb_.fpdscr = v & 0x07C00000u; }

  private:
    // Its state beyond the registers is the core's (NVIC, SCB, SysTick).
    KEMU_BLOCK_STATE()
    ScsHost &host_;
    ScbState &scb_;
    Nvic &nvic_;
    SysTick &systick_;
};

// A register whose value lives in the core's state: read, peek and write
// through the block's hooks.
RegSpec reg(uint16_t off, const char *name, uint32_t defined, uint32_t writable, ReadHook rd, PeekHook pk,
            WriteHook wr, uint8_t sizes = WORD) {
    return {.offset = off, .name = name, .reset = 0, .defined = defined, .writable = writable,
            .kind = wr ? RegKind::RW : RegKind::R, .sizes = sizes, .read = rd, .peek = pk, .write = wr};
}
// A constant, read-only register.
RegSpec fixed(uint16_t off, const char *name, uint32_t value) {
    return {.offset = off, .name = name, .reset = value, .defined = ALL_BITS, .writable = 0, .kind = RegKind::R,
            .sizes = WORD};
}

std::vector<RegSpec> scs_table() {
    static const char *const ISER_N[] = {"ISER0", "ISER1", "ISER2", "ISER3", "ISER4", "ISER5", "ISER6", "ISER7"};
    static const char *const ICER_N[] = {"ICER0", "ICER1", "ICER2", "ICER3", "ICER4", "ICER5", "ICER6", "ICER7"};
    static const char *const ISPR_N[] = {"ISPR0", "ISPR1", "ISPR2", "ISPR3", "ISPR4", "ISPR5", "ISPR6", "ISPR7"};
    static const char *const ICPR_N[] = {"ICPR0", "ICPR1", "ICPR2", "ICPR3", "ICPR4", "ICPR5", "ICPR6", "ICPR7"};
    static const char *const IABR_N[] = {"IABR0", "IABR1", "IABR2", "IABR3", "IABR4", "IABR5", "IABR6", "IABR7"};
    static char ipr_names[IPR_WORDS][8];
    std::vector<RegSpec> t = {
        fixed(0x004, "ICTR", 2), // up to 96 lines
        reg(0x008, "ACTLR", 0x307, 0x307, hook<&Scs::actlr_read>, hook<&Scs::actlr_peek>, hook<&Scs::actlr_write>),
        reg(0x010, "SYST_CSR", 0x10007, 0x7, hook<&Scs::systick_read>, hook<&Scs::systick_peek>,
            hook<&Scs::systick_write>),
        reg(0x014, "SYST_RVR", 0x00FFFFFF, 0x00FFFFFF, hook<&Scs::systick_read>, hook<&Scs::systick_peek>,
            hook<&Scs::systick_write>),
        // Any write clears the current value.
        reg(0x018, "SYST_CVR", ALL_BITS, ALL_BITS, hook<&Scs::systick_read>, hook<&Scs::systick_peek>,
            hook<&Scs::systick_write>),
        reg(0x01C, "SYST_CALIB", ALL_BITS, 0, hook<&Scs::systick_read>, hook<&Scs::systick_peek>, nullptr),
    };
    for (uint16_t k = 0; k < 8; ++k) {
        const uint16_t o = static_cast<uint16_t>(4 * k);
        t.push_back(reg(ISER + o, ISER_N[k], ALL_BITS, ALL_BITS, hook<&Scs::enable_read>, hook<&Scs::enable_peek>,
                        hook<&Scs::irq_bits_write>));
        t.push_back(reg(ICER + o, ICER_N[k], ALL_BITS, ALL_BITS, hook<&Scs::enable_read>, hook<&Scs::enable_peek>,
                        hook<&Scs::irq_bits_write>));
        t.push_back(reg(ISPR + o, ISPR_N[k], ALL_BITS, ALL_BITS, hook<&Scs::pending_read>,
                        hook<&Scs::pending_peek>, hook<&Scs::irq_bits_write>));
        t.push_back(reg(ICPR + o, ICPR_N[k], ALL_BITS, ALL_BITS, hook<&Scs::pending_read>,
                        hook<&Scs::pending_peek>, hook<&Scs::irq_bits_write>));
        t.push_back(reg(IABR + o, IABR_N[k], ALL_BITS, 0, hook<&Scs::active_read>, hook<&Scs::active_peek>, nullptr));
    }
    for (uint16_t k = 0; k < IPR_WORDS; ++k) {
        snprintf(ipr_names[k], sizeof ipr_names[k], "IPR%u", static_cast<unsigned>(k));
        t.push_back(reg(static_cast<uint16_t>(IPR + 4 * k), ipr_names[k], ALL_BITS, ALL_BITS,
                        hook<&Scs::priority_read>, hook<&Scs::priority_peek>, hook<&Scs::priority_write>, ANY));
    }
    const std::vector<RegSpec> scb = {
        fixed(0xD00, "CPUID", CPUID_M4_R0P1),
        reg(0xD04, "ICSR", 0x9EFFF9FF, 0x1E000000 | 0x80000000, hook<&Scs::icsr_read>, hook<&Scs::icsr_peek>,
            hook<&Scs::icsr_write>),
        reg(0xD08, "VTOR", 0x3FFFFF80, 0x3FFFFF80, hook<&Scs::vtor_read>, hook<&Scs::vtor_peek>,
            hook<&Scs::vtor_write>),
        // VECTKEY, PRIGROUP and SYSRESETREQ (the key reads back as 0xFA05).
        reg(0xD0C, "AIRCR", 0xFFFF0704, 0xFFFF0704, hook<&Scs::aircr_read>, hook<&Scs::aircr_peek>,
            hook<&Scs::aircr_write>),
        reg(0xD10, "SCR", 0x16, 0x16, hook<&Scs::scr_read>, hook<&Scs::scr_peek>, hook<&Scs::scr_write>),
        reg(0xD14, "CCR", 0x31B, 0x31B, hook<&Scs::ccr_read>, hook<&Scs::ccr_peek>, hook<&Scs::ccr_write>),
        reg(0xD18, "SHPR1", ALL_BITS, ALL_BITS, hook<&Scs::priority_read>, hook<&Scs::priority_peek>,
            hook<&Scs::priority_write>, ANY),
        reg(0xD1C, "SHPR2", ALL_BITS, ALL_BITS, hook<&Scs::priority_read>, hook<&Scs::priority_peek>,
            hook<&Scs::priority_write>, ANY),
        reg(0xD20, "SHPR3", ALL_BITS, ALL_BITS, hook<&Scs::priority_read>, hook<&Scs::priority_peek>,
            hook<&Scs::priority_write>, ANY),
        // Only the fault handlers' enables are modelled: the active and
        // pending bits are the exception model's own.
        {.offset = 0xD24, .name = "SHCSR", .reset = 0, .defined = 0x0007FD8B, .writable = 0x0007FD8B,
         .sizes = WORD, .modelled = 0x00070000, .read = hook<&Scs::shcsr_read>, .peek = hook<&Scs::shcsr_peek>,
         .write = hook<&Scs::shcsr_write>},
        {.offset = 0xD28, .name = "CFSR", .reset = 0, .defined = ALL_BITS, .writable = ALL_BITS,
         .kind = RegKind::RC_W1, .sizes = ANY, .read = hook<&Scs::cfsr_read>, .peek = hook<&Scs::cfsr_peek>,
         .write = hook<&Scs::cfsr_write>},
        {.offset = 0xD2C, .name = "HFSR", .reset = 0, .defined = ALL_BITS, .writable = ALL_BITS,
         .kind = RegKind::RC_W1, .sizes = WORD, .read = hook<&Scs::hfsr_read>, .peek = hook<&Scs::hfsr_peek>,
         .write = hook<&Scs::hfsr_write>},
        fixed(0xD30, "DFSR", 0),
        reg(0xD34, "MMFAR", ALL_BITS, ALL_BITS, hook<&Scs::mmfar_read>, hook<&Scs::mmfar_peek>,
            hook<&Scs::mmfar_write>),
        reg(0xD38, "BFAR", ALL_BITS, ALL_BITS, hook<&Scs::bfar_read>, hook<&Scs::bfar_peek>, hook<&Scs::bfar_write>),
        fixed(0xD3C, "AFSR", 0),
        fixed(0xD40, "ID_PFR0", 0x00000030),
        fixed(0xD44, "ID_PFR1", 0x00000200),
        fixed(0xD48, "ID_DFR0", 0x00100000),
        fixed(0xD4C, "ID_AFR0", 0x00000000),
        fixed(0xD50, "ID_MMFR0", 0x00100030),
        fixed(0xD54, "ID_MMFR1", 0x00000000),
        fixed(0xD58, "ID_MMFR2", 0x01000000),
        fixed(0xD5C, "ID_MMFR3", 0x00000000),
        fixed(0xD60, "ID_ISAR0", 0x01101110),
        fixed(0xD64, "ID_ISAR1", 0x02111000),
        fixed(0xD68, "ID_ISAR2", 0x21112231),
        fixed(0xD6C, "ID_ISAR3", 0x01111110),
        fixed(0xD70, "ID_ISAR4", 0x01310132),
        reg(0xD88, "CPACR", 0x00F00000, 0x00F00000, hook<&Scs::cpacr_read>, hook<&Scs::cpacr_peek>,
            hook<&Scs::cpacr_write>),
        {.offset = 0xF00, .name = "STIR", .reset = 0, .defined = 0x1FF, .writable = 0, .kind = RegKind::W, .sizes = WORD,
         .write = hook<&Scs::stir_write>},
        reg(0xF34, "FPCCR", ALL_BITS, ALL_BITS, hook<&Scs::fpccr_read>, hook<&Scs::fpccr_peek>,
            hook<&Scs::fpccr_write>),
        reg(0xF38, "FPCAR", ALL_BITS, ALL_BITS, hook<&Scs::fpcar_read>, hook<&Scs::fpcar_peek>,
            hook<&Scs::fpcar_write>),
        reg(0xF3C, "FPDSCR", ALL_BITS, ALL_BITS, hook<&Scs::fpdscr_read>, hook<&Scs::fpdscr_peek>,
            hook<&Scs::fpdscr_write>),
        fixed(0xF40, "MVFR0", 0x10110021), // single precision, divide, square root
        fixed(0xF44, "MVFR1", 0x11000011),
    };
    t.insert(t.end(), scb.begin(), scb.end());
    return t;
}

const BlockDef SCS_DEF{"SCS", SCS_BASE, SCS_SIZE, Gate{}, ResetBit{}, -1, nullptr};

} // namespace

std::unique_ptr<RegBlock> make_scs(Chip &chip, ScsHost &host, ScbState &scb, Nvic &nvic, SysTick &systick) {
    static const std::vector<RegSpec> table = scs_table();
    return std::make_unique<Scs>(chip, SCS_DEF, table.data(), static_cast<unsigned>(table.size()), host, scb, nvic,
                                 systick);
}

} // namespace kemu
