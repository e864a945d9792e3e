// The host tests' register file (see regfile.h).
#include "regfile.h"

#include <stdio.h>
#include <stdlib.h>

#include <array>

#include "stm32f3xx_hal.h"

// Bounds of the firmware's and the chip layer's data, placed by the link
// script fw-sections.ld.
extern "C" char __korvel_chipfw_data_start[], __korvel_chipfw_data_end[];
extern "C" char __korvel_chipfw_bss_start[], __korvel_chipfw_bss_end[];

namespace regfile {
namespace {

// Ties a range of chip addresses to the host bytes that stand for it. The bytes belong to the
// static blocks below, so a Region owns nothing and a pointer into mem stays valid for the whole
// run.
struct Region {
    uint32_t base;
    uint32_t size;
    uint8_t *mem;
};

// The alignment lets word() read a uint32_t at any offset that is a multiple of 4.
template <size_t N> struct alignas(8) Block {
    std::array<uint8_t, N> b{};
};

#define KORVEL_REGION(name, base, size)                                                            \
    Block<size> name##_mem;                                                                        \
    constexpr uint32_t name##_base = base;
// 0x1800 bytes are six ports of 0x400 each, the spacing stored_value relies on when it splits an
// address into port and register.
KORVEL_REGION(gpio, kchip::GPIOA_BASE, 0x1800)
KORVEL_REGION(dma1, kchip::DMA1_BASE, 0x400)
KORVEL_REGION(rcc, kchip::RCC_BASE, 0x400)
KORVEL_REGION(flash, kchip::FLASH_R_BASE, 0x400)
KORVEL_REGION(adc1, kchip::ADC1_BASE, 0x400)
KORVEL_REGION(spi1, kchip::SPI1_BASE, 0x400)
KORVEL_REGION(sdadc1, kchip::SDADC1_BASE, 0x400)
KORVEL_REGION(tim12, kchip::TIM12_BASE, 0x400)
KORVEL_REGION(iwdg, kchip::IWDG_BASE, 0x400)
KORVEL_REGION(usart2, kchip::USART2_BASE, 0x400)
KORVEL_REGION(pwr, kchip::PWR_BASE, 0x400)
KORVEL_REGION(scs, 0xE000E000u, 0x1000) // SysTick, NVIC, SCB
KORVEL_REGION(dbgmcu, kchip::DBGMCU_BASE, 0x10)
KORVEL_REGION(rmvf_bb, kchip::RCC_CSR_RMVF_BB_ADDR, 0x4)
#undef KORVEL_REGION

#define KORVEL_R(name) Region{name##_base, static_cast<uint32_t>(sizeof name##_mem.b), name##_mem.b.data()}
const Region REGIONS[] = {
    KORVEL_R(gpio),  KORVEL_R(dma1),   KORVEL_R(rcc), KORVEL_R(flash), KORVEL_R(adc1),
    KORVEL_R(spi1),  KORVEL_R(sdadc1), KORVEL_R(tim12), KORVEL_R(iwdg), KORVEL_R(usart2),
    KORVEL_R(pwr),   KORVEL_R(scs),    KORVEL_R(dbgmcu), KORVEL_R(rmvf_bb),
};
#undef KORVEL_R

// Kept in program order, so indices from find_store can be compared to check which of two stores
// came first.
std::vector<Store> g_stores;
Hardware g_hw;
std::vector<char> g_data_snapshot;

// Both address translations end here when no block matches, so neither ever returns a bad address.
[[noreturn]] void stray(const char *what, uintptr_t a) {
    fprintf(stderr, "register file: %s 0x%lx outside every register block\n", what, static_cast<unsigned long>(a));
    abort();
}

uint8_t *host(uint32_t addr) {
    for (const Region &r : REGIONS) {
        // Testing the offset rather than base + size keeps the sum from wrapping near the top of
        // the address space. 0xE000E010, for instance, falls in the scs block at offset 0x10.
        if (addr >= r.base && addr - r.base < r.size) {
            return r.mem + (addr - r.base);
        }
    }
    stray("chip address", addr);
}

// The inverse of host(): firmware code stores through host pointers, while the log and the
// register model work with chip addresses.
uint32_t chip(const volatile void *p) {
    const auto h = reinterpret_cast<uintptr_t>(p);
    for (const Region &r : REGIONS) {
        const auto m = reinterpret_cast<uintptr_t>(r.mem);
        if (h >= m && h - m < r.size) {
            return r.base + static_cast<uint32_t>(h - m);
        }
    }
    stray("host address", h);
}

// Plain byte loops: the sections hold the sanitizer's red zones as well.
__attribute__((no_sanitize_address)) void copy_bytes(char *d, const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
}

// Priority 101 comes ahead of constructors that name no priority, so the copy is taken before
// those can write to the data section.
__attribute__((constructor(101))) void snapshot_firmware_data() {
    const size_t n = static_cast<size_t>(__korvel_chipfw_data_end - __korvel_chipfw_data_start);
    g_data_snapshot.resize(n);
    copy_bytes(g_data_snapshot.data(), __korvel_chipfw_data_start, n);
}

__attribute__((no_sanitize_address)) void restore_firmware_data() {
    copy_bytes(__korvel_chipfw_data_start, g_data_snapshot.data(), g_data_snapshot.size());
    for (char *p = __korvel_chipfw_bss_start; p < __korvel_chipfw_bss_end; ++p) {
        *p = 0;
    }
}

bool in_block(uint32_t addr, uint32_t base, uint32_t size) { return addr >= base && addr - base < size; }

// Register addresses the model reacts to.
constexpr uint32_t RCC_CR = kchip::RCC_BASE + 0x00, RCC_CFGR = kchip::RCC_BASE + 0x04;
constexpr uint32_t RCC_CSR = kchip::RCC_CSR_ADDR;
constexpr uint32_t FLASH_ACR = kchip::FLASH_R_BASE;
constexpr uint32_t ADC1_SR = kchip::ADC1_BASE;
constexpr uint32_t SDADC1_CR1 = kchip::SDADC1_BASE, SDADC1_ISR = kchip::SDADC1_BASE + 0x08;
constexpr uint32_t SDADC1_CLRISR = kchip::SDADC1_BASE + 0x0C;
constexpr uint32_t TIM12_SR = kchip::TIM12_BASE + 0x10, TIM12_EGR = kchip::TIM12_BASE + 0x14;
constexpr uint32_t IWDG_KR = kchip::IWDG_BASE;
constexpr uint32_t USART2_CR1 = kchip::USART2_BASE, USART2_ISR = kchip::USART2_BASE + 0x1C;
constexpr uint32_t USART2_ICR = kchip::USART2_BASE + 0x20;
constexpr uint32_t DMA1_ISR = kchip::DMA1_BASE, DMA1_IFCR = kchip::DMA1_BASE + 0x04;
constexpr uint32_t SYST_VAL = kchip::SYSTICK_BASE + 0x08;
constexpr uint32_t NVIC_ISER = kchip::NVIC_BASE, NVIC_ICER = kchip::NVIC_BASE + 0x80;

// `bit` is a mask, not a bit number.
void set_bit(uint32_t &w, uint32_t bit, bool on) { w = on ? (w | bit) : (w & ~bit); }

// The register's content after a 32-bit store of v over old.
uint32_t stored_value(uint32_t addr, uint32_t old, uint32_t v) {
    if (in_block(addr, kchip::GPIOA_BASE, 0x1800)) {
        // Ports lie 0x400 apart: 0x48000418 splits into port 0x48000400 and register 0x18, the
        // BSRR of port B.
        const uint32_t port = addr & ~0x3FFu;
        const uint32_t reg = addr & 0x3FFu;
        if (reg == 0x18 || reg == 0x28) { // BSRR, BRR: write-only, act on ODR; set wins
            uint32_t &odr = word(port + 0x14);
            const uint32_t set = reg == 0x18 ? v & 0xFFFFu : 0u;
            const uint32_t clr = reg == 0x18 ? v >> 16 : v & 0xFFFFu;
            // With ODR 0x0003, a BSRR store of 0x00010004 clears bit 0 and sets bit 2, giving
            // 0x0006. Clearing before setting is what lets set win when both halves name the same
            // pin.
            odr = ((odr & ~clr) | set) & 0xFFFFu;
            word(port + 0x10) = odr; // IDR follows the outputs
            return 0u;
        }
        return v;
    }
    switch (addr) {
    case ADC1_SR:
    case TIM12_SR:
        // A written 1 leaves its flag as it was and cannot raise it: old 0x13 with ~0x02 written
        // becomes 0x11.
        return old & v; // flags clear on a written 0
    case TIM12_EGR:
    case IWDG_KR:
    case SYST_VAL:
        return 0u; // strobes and keys read back 0
    case SDADC1_CLRISR:
        // The effect lands in another register, the status word; the value returned goes into the
        // clear register itself. USART2_ICR and DMA1_IFCR work the same way.
        word(SDADC1_ISR) &= ~v;
        return 0u;
    case USART2_ICR:
        word(USART2_ISR) &= ~v;
        return 0u;
    case DMA1_IFCR:
        word(DMA1_ISR) &= ~v;
        return 0u;
    case kchip::RCC_CSR_RMVF_BB_ADDR:
        if (v & 1u) {
            // The flags sit in the top byte, so the LSI enable and ready bits at the bottom
            // survive.
            word(RCC_CSR) &= 0x00FFFFFFu; // every reset flag
        }
        return 0u;
    default:
        break;
    }
    // Enables accumulate: a written 0 leaves an interrupt enabled, and disabling goes through the
    // ICER range below.
    if (addr >= NVIC_ISER && addr < NVIC_ISER + 0x20) {
        return old | v;
    }
    if (addr >= NVIC_ICER && addr < NVIC_ICER + 0x20) {
        // Each ICER word lies 0x80 above its ISER word, so ICER + 4 clears enables held in ISER +
        // 4.
        word(addr - 0x80) &= ~v;
        return 0u;
    }
    return v;
}

// Ready bits that follow their enables.
void react(uint32_t addr) {
    // Works on the register as it stands after the store, so it has to run once the new value is
    // in place. Clearing an enable drops its ready bit too.
    switch (addr) {
    case RCC_CR: {
        uint32_t &cr = word(RCC_CR);
        // With the hardware switch off the ready bit stays 0 however long the firmware polls,
        // which lets a test drive the time-out path.
        set_bit(cr, kchip::RCC_CR_HSIRDY, (cr & kchip::RCC_CR_HSION) && g_hw.hsi_starts);
        set_bit(cr, kchip::RCC_CR_PLLRDY, (cr & kchip::RCC_CR_PLLON) && g_hw.pll_locks);
        break;
    }
    case RCC_CFGR:
        if (g_hw.clock_switches) {
            uint32_t &cfgr = word(RCC_CFGR);
            // SW value 2 shows up as 2 in SWS, that is 0x8 in the register. If clock_switches is
            // false, SWS keeps its previous content.
            cfgr = (cfgr & ~kchip::RCC_CFGR_SWS) | ((cfgr & kchip::RCC_CFGR_SW) << kchip::RCC_CFGR_SWS_Pos);
        }
        break;
    case RCC_CSR: {
        uint32_t &csr = word(RCC_CSR);
        set_bit(csr, RCC_CSR_LSIRDY, (csr & RCC_CSR_LSION) && g_hw.lsi_starts);
        break;
    }
    case FLASH_ACR: {
        uint32_t &acr = word(FLASH_ACR);
        set_bit(acr, kchip::FLASH_ACR_PRFTBS, acr & kchip::FLASH_ACR_PRFTBE);
        break;
    }
    case SDADC1_CR1:
        set_bit(word(SDADC1_ISR), kchip::SDADC_ISR_INITRDY,
                (word(SDADC1_CR1) & kchip::SDADC_CR1_INIT) && g_hw.sdadc_enters_init);
        break;
    case USART2_CR1: {
        const uint32_t cr1 = word(USART2_CR1);
        // Without UE neither acknowledge bit is set, even when TE or RE is on.
        const bool ue = (cr1 & kchip::USART_CR1_UE) && g_hw.usart_acknowledges;
        set_bit(word(USART2_ISR), kchip::USART_ISR_TEACK, ue && (cr1 & kchip::USART_CR1_TE));
        set_bit(word(USART2_ISR), kchip::USART_ISR_REACK, ue && (cr1 & kchip::USART_CR1_RE));
        break;
    }
    default:
        break;
    }
}

// Reset values of the registers that are not 0 (RM0313 register
// descriptions).
void load_reset_values() {
    // Written through word(), which neither logs a store nor calls react(), so HSIRDY has to be
    // given here along with HSION. The sum is 0x83.
    word(RCC_CR) = kchip::RCC_CR_HSION | kchip::RCC_CR_HSIRDY | (16u << kchip::RCC_CR_HSITRIM_Pos);
    word(kchip::RCC_BASE + 0x14) = 0x00000014u; // AHBENR: SRAM, FLITF
    word(RCC_CSR) = 0x0C000000u;                // PORRSTF, PINRSTF after power-up
    word(FLASH_ACR) = 0x00000030u;              // prefetch on
    // The mode register has two bits a pin: 10, alternate function, in bits 27:26, 29:28 and 31:30
    // gives 0xA8000000.
    word(kchip::GPIOA_BASE) = 0xA8000000u;      // PA13, PA14 (SWD), PA15
    word(kchip::GPIOB_BASE) = 0x00000280u;      // PB3, PB4
    word(kchip::SPI1_BASE + 0x04) = 0x00000700u; // CR2: 8-bit frames
    // A store to the data register does not clear this flag, so a polled transmit finds room each
    // time.
    word(kchip::SPI1_BASE + 0x08) = SPI_SR_TXE;
    word(kchip::IWDG_BASE + 0x08) = 0x00000FFFu; // RLR
    word(kchip::IWDG_BASE + 0x10) = 0x00000FFFu; // WINR
    word(kchip::TIM12_BASE + 0x2C) = 0x0000FFFFu; // ARR
    word(kchip::SDADC1_BASE + 0x14) = 0x00000001u; // JCHGR
    word(kchip::USART2_BASE + 0x1C) = 0x000000C0u; // ISR: TXE, TC
}

} // namespace

void reset() {
    // Zeroing must come first, since load_reset_values() writes just the registers whose reset
    // value is not 0.
    for (const Region &r : REGIONS) {
        for (uint32_t i = 0; i < r.size; ++i) {
            r.mem[i] = 0;
        }
    }
    load_reset_values();
    g_stores.clear();
    g_hw = Hardware{};
    restore_firmware_data();
}

Hardware &hardware() { return g_hw; }

// The reference gives direct access: a write through it is not logged and triggers no register
// behaviour, which suits a test that plants a flag by hand.
uint32_t &word(uint32_t addr) {
    if (addr & 3u) {
        stray("unaligned word", addr);
    }
    return *reinterpret_cast<uint32_t *>(host(addr));
}

uint8_t &byte(uint32_t addr) { return *host(addr); }

const std::vector<Store> &stores() { return g_stores; }
void clear_stores() { g_stores.clear(); }

// Returns the index of the first match in the log, or -1. `want` is masked as well, so its bits
// outside `mask` do not matter, and a mask of 0 finds any store to the address.
long find_store(uint32_t addr, uint32_t mask, uint32_t want) {
    for (size_t i = 0; i < g_stores.size(); ++i) {
        if (g_stores[i].addr == addr && (g_stores[i].value & mask) == (want & mask)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Joins the blocks in the order of REGIONS, so two snapshots can be compared byte for byte.
std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> all;
    for (const Region &r : REGIONS) {
        all.insert(all.end(), r.mem, r.mem + r.size);
    }
    return all;
}

} // namespace regfile

uintptr_t korvel_regfile_map(uint32_t addr) { return reinterpret_cast<uintptr_t>(regfile::host(addr)); }

void korvel_regfile_store(volatile void *reg, uint32_t value, unsigned bits) {
    using namespace regfile;
    const uint32_t addr = chip(reg);
    // Logs the value as the firmware wrote it, before the register acts on it; a BSRR store can
    // thus be found here although the register reads 0 afterwards.
    g_stores.push_back({addr, value, bits});
    // A byte store changes its one byte and skips both stored_value() and react().
    if (bits == 8u) {
        *static_cast<volatile uint8_t *>(reg) = static_cast<uint8_t>(value);
        return;
    }
    uint32_t &w = word(addr);
    // stored_value() may change other registers on the way, but this word gets its new content
    // here, before react() reads it.
    w = stored_value(addr, w, value);
    react(addr);
}

// A turn of a polling loop: a millisecond passes.
void korvel_regfile_poll() { HAL_IncTick(); }
