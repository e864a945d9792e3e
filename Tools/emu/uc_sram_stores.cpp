// Guest stores to SRAM, straight into its memory.
//
// Unicorn 2.0.1 keeps no record of RAM pages written since their code was
// translated (its dirty-page tracking is left out), so every page of RAM is
// "clean" in its translation look-aside buffer for ever and every store to
// SRAM leaves the translated code for the library's store helper: the
// buffer's slow path, the region look-up, the page-lock collection and the
// check for translated code in the page (uc_stores.cpp, uc_code_pages.cpp),
// a hundred host instructions and more for a store that ends as one write
// to the buffer the core mapped at SRAM's address.
//
// The translated code reaches those helpers through the library's table of
// store helpers, whose entries are bound by name when the library is
// loaded: the three below (byte, half-word, word) take their place. For an
// aligned store that lies wholly in the SRAM of the engine now running on
// this thread, registered by its core for the run (kemu_uc_sram_begin:
// trusted library paths, no code ever started in SRAM, no debugger
// attached, not under KORVEL_EMU_PLAIN=1), they write the bytes into its
// memory and are done: on this chip that is all the library's helper does
// for such a store (no MPU, no memory hooks, no translated code in the page
// to drop, no fault possible). Anything else (another address, an
// unaligned store, an engine not registered) goes on to the library's own
// helper, found behind them (dlsym RTLD_NEXT); without it the engine is
// never registered. The first block started in SRAM ends the registration
// before it runs (core_run.cpp), so code written in SRAM is still found.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "uc_paths.h"

namespace {

using StoreFn = void (*)(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr);

struct Helpers {
    StoreFn b = nullptr, w = nullptr, l = nullptr;
};

const Helpers &helpers() {
    static const Helpers h = [] {
        Helpers x;
        x.b = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "helper_ret_stb_mmu_arm"));
        x.w = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "helper_le_stw_mmu_arm"));
        x.l = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "helper_le_stl_mmu_arm"));
        return x;
    }();
    return h;
}

// The SRAM of the engine running on this thread, while its core allows.
struct Sram {
    uint8_t *mem = nullptr;
    uint32_t base = 0, size = 0;
};
thread_local Sram current;

template <unsigned N> inline bool direct(uint32_t addr, uint32_t val) {
    const Sram &s = current;
    const uint32_t off = addr - s.base;
    if (s.mem == nullptr || (addr & (N - 1)) != 0 || off >= s.size || s.size - off < N) {
        return false;
    }
    uint8_t *p = s.mem + off;
    for (unsigned i = 0; i < N; ++i) {
        p[i] = static_cast<uint8_t>(val >> (8 * i));
    }
    return true;
}

// The library's helper behind ours: always there when the library's table
// names ours (it is the library's own table), checked all the same.
StoreFn library(StoreFn f) {
    if (f == nullptr) {
        fputs("korvel: Unicorn's store helper not found behind the emulator's\n", stderr);
        abort();
    }
    return f;
}

} // namespace

extern "C" {

void helper_ret_stb_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (!direct<1>(addr, val & 0xFFu)) {
        library(helpers().b)(env, addr, val & 0xFFu, oi, retaddr);
    }
}

void helper_le_stw_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (!direct<2>(addr, val & 0xFFFFu)) {
        library(helpers().w)(env, addr, val & 0xFFFFu, oi, retaddr);
    }
}

void helper_le_stl_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (!direct<4>(addr, val)) {
        library(helpers().l)(env, addr, val, oi, retaddr);
    }
}

// Whether stores may be registered at all in this process.
int kemu_uc_sram_usable() {
    const Helpers &h = helpers();
    return kemu::uc_paths() == kemu::UcPaths::Fast && h.b && h.w && h.l;
}

// From the core around its run of Unicorn: stores to [base, base + size)
// go to mem (begin), or to the library again (end).
void kemu_uc_sram_begin(uint8_t *mem, uint32_t base, uint32_t size) {
    if (kemu_uc_sram_usable()) {
        current = Sram{mem, base, size};
    }
}

void kemu_uc_sram_end() { current = Sram{}; }

} // extern "C"
