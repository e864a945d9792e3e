// Guest stores to RAM and the check for code written at run time.
//
// Unicorn sends every store to RAM through its check for translated code in
// the written page (tb_invalidate_phys_page_fast): on this chip the only RAM
// is SRAM, and the image runs its code from flash, so the check looks up a
// page table for nothing on every store. An engine whose core has never
// started a block in SRAM holds no translated code in any writable page
// (a block is translated just before it starts, and the core sees every
// start in its block hook, before the block's first instruction): for such
// an engine the check is left out. The first block started in SRAM hands
// the engine back to the library's check for good, before that block runs,
// so a store into code is still found as it was.
//
// The stand-in takes the library's place through its PLT (exported by
// korvel_emu's link options) and is trusted only where the other stand-ins
// are (uc_paths(): 2.0.1 with their functions found, KORVEL_EMU_PLAIN unset)
// and with this function present behind it; otherwise no engine is
// registered and every call goes on to the library unchanged.
#include <dlfcn.h>
#include <stdint.h>

#include <atomic>

#include <unicorn/unicorn.h>

#include "uc_paths.h"

extern "C" {

struct page_collection;
struct uc_struct;

namespace {

using InvalidateFn = void (*)(uc_struct *, page_collection *, uint64_t, int, uintptr_t);

InvalidateFn library_invalidate() {
    static const InvalidateFn fn =
        reinterpret_cast<InvalidateFn>(dlsym(RTLD_NEXT, "tb_invalidate_phys_page_fast_arm"));
    return fn;
}

// The engines known to hold no translated code in RAM (a few at a time:
// one per emulated chip alive).
constexpr unsigned SLOTS = 32;
std::atomic<uc_struct *> code_free[SLOTS];

bool is_code_free(uc_struct *uc) {
    for (auto &s : code_free) {
        if (s.load(std::memory_order_relaxed) == uc) {
            return true;
        }
    }
    return false;
}

} // namespace

void tb_invalidate_phys_page_fast_arm(uc_struct *uc, page_collection *pages, uint64_t start, int len,
                                      uintptr_t retaddr) {
    if (is_code_free(uc)) {
        return;
    }
    if (InvalidateFn f = library_invalidate()) {
        f(uc, pages, start, len, retaddr);
    }
}

// Whether the stand-in may be trusted with this library: the version it was
// written against and the function it forwards to.
int kemu_uc_code_pages_usable() {
    return kemu::uc_paths() == kemu::UcPaths::Fast && library_invalidate() != nullptr;
}

// An engine without code in RAM (returns 0 when no slot is free: the engine
// then keeps the library's check).
int kemu_uc_code_free(uc_engine *uc) {
    if (!kemu_uc_code_pages_usable()) {
        return 0;
    }
    for (auto &s : code_free) {
        uc_struct *none = nullptr;
        if (s.compare_exchange_strong(none, reinterpret_cast<uc_struct *>(uc))) {
            return 1;
        }
    }
    return 0;
}

// The engine has (or may have) code in RAM from now on, or is closing.
void kemu_uc_code_in_ram(uc_engine *uc) {
    for (auto &s : code_free) {
        uc_struct *mine = reinterpret_cast<uc_struct *>(uc);
        s.compare_exchange_strong(mine, nullptr);
    }
}
}
