// Guest stores to SRAM and register accesses, straight to their place.
//
// Every guest load or store that is not a plain access to RAM leaves the
// translated code for one of the library's memory helpers. Two kinds of
// access go there all the time on this chip:
//   - stores to SRAM: Unicorn 2.0.1 keeps no record of RAM pages written
//     since their code was translated (its dirty-page tracking is left out),
//     so every page of RAM stays "clean" in its translation look-aside buffer
//     and every store to it takes the helper's slow path: the region look-up,
//     the page-lock collection and the check for translated code in the
//     page (uc_stores.cpp, uc_code_pages.cpp), a hundred host instructions
//     and more for what ends as one write to the buffer the core mapped;
//   - register accesses: the helper's I/O path finds the region and its
//     section and dispatches through the memory API to the core's callback
//     (periph_rd/periph_wr, ppb_rd/ppb_wr), several hundred host instructions
//     before the core's own access point (dev_read, dev_write, ppb_read,
//     ppb_write) is reached.
//
// The translated code reaches the helpers through the library's table of
// memory helpers, whose entries are bound by name when the library is
// loaded: the six below (loads and stores of a byte, a half-word, a word)
// take their place. While a core runs Unicorn on this thread it registers
// itself (kemu_uc_run_begin, trusted library paths only, not under
// KORVEL_EMU_PLAIN=1):
//   - an aligned access to the peripheral windows (0x40000000-0x41FFFFFF,
//     0x44000000-0x5FFFFFFF) or the private peripheral bus goes to the
//     core's access point for that window, with the same address and size
//     the library's callback would pass it: on this chip that is all the
//     library does for such an access (no memory hooks, no instruction
//     counting, no MPU);
//   - with its SRAM registered too (no code ever started in SRAM), an
//     aligned store wholly inside SRAM is written
//     into its memory: nothing else happens for it in the library (no
//     translated code in the page to drop, no fault possible);
//   - with a history kept for reverse execution, the core registers where
//     the bits of the SRAM bytes written in the interval's summary are:
//     every store to SRAM marks its bytes there (a direct one ORs them into
//     one word), the library's too, so the history needs no hook of the
//     library's on stores (which puts every store through the hook's call).
// Anything else (the bit-band aliases, an unaligned access, RAM loads that
// missed the look-aside buffer, no core registered) goes on to the library's
// own helper, found behind them (dlsym RTLD_NEXT). The first block started
// in SRAM takes the SRAM away before it runs (core_run.cpp), so code written
// in SRAM is still found.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "uc_paths.h"

namespace {

using StoreFn = void (*)(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr);
using LoadFn = uint64_t (*)(void *env, uint32_t addr, uint32_t oi, uintptr_t retaddr);

struct Helpers {
    StoreFn stb = nullptr, stw = nullptr, stl = nullptr;
    LoadFn ldb = nullptr, ldw = nullptr, ldl = nullptr;
    bool all() const { return stb && stw && stl && ldb && ldw && ldl; }
};

const Helpers &helpers() {
    static const Helpers h = [] {
        Helpers x;
        x.stb = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "helper_ret_stb_mmu_arm"));
        x.stw = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "helper_le_stw_mmu_arm"));
        x.stl = reinterpret_cast<StoreFn>(dlsym(RTLD_NEXT, "helper_le_stl_mmu_arm"));
        x.ldb = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "helper_ret_ldub_mmu_arm"));
        x.ldw = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "helper_le_lduw_mmu_arm"));
        x.ldl = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "helper_le_ldul_mmu_arm"));
        return x;
    }();
    return h;
}

// The library's helper behind ours: always there when the library's table
// names ours (it is the library's own table), checked all the same.
template <typename F> F library(F f) {
    if (f == nullptr) {
        fputs("korvel: Unicorn's memory helper not found behind the emulator's\n", stderr);
        abort();
    }
    return f;
}

using ReadFn = uint32_t (*)(void *core, uint32_t addr, unsigned size);
using WriteFn = void (*)(void *core, uint32_t addr, uint32_t value, unsigned size);

// The core running Unicorn on this thread, and its SRAM while it allows.
struct Current {
    void *core = nullptr;
    ReadFn dev_read = nullptr, ppb_read = nullptr;
    WriteFn dev_write = nullptr, ppb_write = nullptr;
    uint8_t *sram = nullptr;
    uint32_t sram_base = 0, sram_size = 0;
    uint64_t *const *marks = nullptr; // where the words marking SRAM bytes written are (none: null)
    uint32_t marks_size = 0;          // the bytes they mark, from sram_base
};
thread_local Current current;

constexpr uint32_t PERIPH_LO = 0x40000000, PERIPH_LO_SIZE = 0x02000000;
constexpr uint32_t PERIPH_HI = 0x44000000, PERIPH_HI_SIZE = 0x1C000000;
constexpr uint32_t PPB = 0xE0000000, PPB_SIZE = 0x00100000;

inline bool device(uint32_t addr) { return addr - PERIPH_LO < PERIPH_LO_SIZE || addr - PERIPH_HI < PERIPH_HI_SIZE; }
inline bool ppb(uint32_t addr) { return addr - PPB < PPB_SIZE; }

// A store of N bytes to SRAM written into its memory: true when done.
template <unsigned N> inline bool sram_store(uint32_t addr, uint32_t val) {
    const Current &c = current;
    const uint32_t off = addr - c.sram_base;
    if (c.sram == nullptr || (addr & (N - 1)) != 0 || off >= c.sram_size || c.sram_size - off < N) {
        return false;
    }
    uint8_t *p = c.sram + off;
    for (unsigned i = 0; i < N; ++i) {
        p[i] = static_cast<uint8_t>(val >> (8 * i));
    }
    if (c.marks != nullptr) {
        if (uint64_t *w = *c.marks) {
            // Aligned, so its N bytes lie in one word of the marks.
            w[off / 64] |= ((uint64_t{1} << N) - 1) << (off % 64);
        }
    }
    return true;
}

// A store of N bytes the library makes: those in SRAM marked.
template <unsigned N> inline void mark_store(const Current &c, uint32_t addr) {
    if (c.marks == nullptr || *c.marks == nullptr) {
        return;
    }
    for (unsigned i = 0; i < N; ++i) {
        const uint32_t off = addr + i - c.sram_base;
        if (off < c.marks_size) {
            (*c.marks)[off / 64] |= uint64_t{1} << (off % 64);
        }
    }
}

// Any other store: a register's to the core's access point, else the
// library's (out of line: the SRAM path stays short).
template <unsigned N> [[gnu::noinline]] void other_store(StoreFn Helpers::*which, void *env, uint32_t addr,
                                                          uint32_t val, uint32_t oi, uintptr_t retaddr) {
    const Current &c = current;
    mark_store<N>(c, addr);
    if (c.core != nullptr && (addr & (N - 1)) == 0) {
        if (device(addr)) {
            c.dev_write(c.core, addr, val, N);
            return;
        }
        if (ppb(addr)) {
            c.ppb_write(c.core, addr, val, N);
            return;
        }
    }
    library(helpers().*which)(env, addr, val, oi, retaddr);
}

template <unsigned N> inline bool load(uint32_t addr, uint32_t &val) {
    const Current &c = current;
    if (c.core == nullptr || (addr & (N - 1)) != 0) {
        return false;
    }
    if (device(addr)) {
        val = c.dev_read(c.core, addr, N);
        return true;
    }
    if (ppb(addr)) {
        val = c.ppb_read(c.core, addr, N);
        return true;
    }
    return false;
}

// The library's load helpers, out of line.
[[gnu::noinline]] uint64_t library_load(LoadFn Helpers::*which, void *env, uint32_t addr, uint32_t oi,
                                        uintptr_t retaddr) {
    return library(helpers().*which)(env, addr, oi, retaddr);
}

} // namespace

extern "C" {

void helper_ret_stb_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (!sram_store<1>(addr, val & 0xFFu)) {
        other_store<1>(&Helpers::stb, env, addr, val & 0xFFu, oi, retaddr);
    }
}

void helper_le_stw_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (!sram_store<2>(addr, val & 0xFFFFu)) {
        other_store<2>(&Helpers::stw, env, addr, val & 0xFFFFu, oi, retaddr);
    }
}

void helper_le_stl_mmu_arm(void *env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (!sram_store<4>(addr, val)) {
        other_store<4>(&Helpers::stl, env, addr, val, oi, retaddr);
    }
}

uint64_t helper_ret_ldub_mmu_arm(void *env, uint32_t addr, uint32_t oi, uintptr_t retaddr) {
    uint32_t v = 0;
    return load<1>(addr, v) ? (v & 0xFFu) : library_load(&Helpers::ldb, env, addr, oi, retaddr);
}

uint64_t helper_le_lduw_mmu_arm(void *env, uint32_t addr, uint32_t oi, uintptr_t retaddr) {
    uint32_t v = 0;
    return load<2>(addr, v) ? (v & 0xFFFFu) : library_load(&Helpers::ldw, env, addr, oi, retaddr);
}

uint64_t helper_le_ldul_mmu_arm(void *env, uint32_t addr, uint32_t oi, uintptr_t retaddr) {
    uint32_t v = 0;
    return load<4>(addr, v) ? v : library_load(&Helpers::ldl, env, addr, oi, retaddr);
}

// Whether a core may register itself at all in this process.
int kemu_uc_accesses_usable() { return kemu::uc_paths() == kemu::UcPaths::Fast && helpers().all(); }

// From the core around each run of Unicorn: its access points, and its SRAM
// (mem null: stores to SRAM go to the library).
void kemu_uc_run_begin(void *core, ReadFn dev_read, WriteFn dev_write, ReadFn ppb_read, WriteFn ppb_write,
                       uint8_t *mem, uint32_t base, uint32_t size, uint64_t *const *marks, uint32_t marks_size) {
    if (kemu_uc_accesses_usable()) {
        current = Current{core, dev_read, ppb_read, dev_write, ppb_write, mem, base, size, marks, marks_size};
    }
}

void kemu_uc_sram_end() {
    current.sram = nullptr;
    current.sram_size = 0;
}

void kemu_uc_run_end() { current = Current{}; }

} // extern "C"
