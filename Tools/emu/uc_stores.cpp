// Two stand-ins for functions of Unicorn 2.0.1 that sit on the path of
// every guest store to RAM and of every register access; the library calls
// both through its PLT, so the executable's definitions take their place
// (exported by korvel_emu's link options).
//
// Page locks. The library sends every store to RAM through QEMU's check for
// code written at run time, and that check builds and frees a tree of page
// locks each time (malloc and free per store, most of a run's host time).
// Page locks do nothing inside Unicorn (later releases dropped the
// collection for that reason), so these give the library an empty one: the
// check itself, and the invalidation of code it finds, go on unchanged.
//
// The mapped region of an address. The library looks it up on every access
// that leaves the translated code's fast path (each register access, each
// store to RAM), by a binary search whose one-entry cache is never filled.
// The answer changes only when the map does; the core maps everything before
// the first instruction and calls kemu_uc_map_changed() after mapping and
// after closing an engine, so the answers are kept per 1 KB page (the
// finest granularity a mapping can have on this target) and asked of the
// library again after each change.
//
// Both rely on the library's internals: the functions' names, signatures and
// what they are for. They are used only when the loaded library says it is
// 2.0.1 (uc_version()) and each of the three functions is found in it;
// otherwise, or when KORVEL_EMU_PLAIN=1, every call is passed on to the
// library's own function, and a library other than 2.0.1 gets one warning.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <unicorn/unicorn.h>

#include "uc_paths.h"

namespace kemu {

UcPaths choose_uc_paths(unsigned version, bool symbols_found, const char *plain_env) {
    if (plain_env && strcmp(plain_env, "1") == 0) {
        return UcPaths::PlainAsked;
    }
    // uc_version(): major << 24 | minor << 16 | patch << 8 | release
    // candidate (255 for a release); the candidate does not change the code.
    if ((version >> 8) != 0x020001u) {
        return UcPaths::PlainOtherVersion;
    }
    return symbols_found ? UcPaths::Fast : UcPaths::PlainMissingSymbols;
}

} // namespace kemu

extern "C" {

struct page_collection;
struct uc_struct;
struct MemoryRegion;

namespace {

using LockFn = page_collection *(*)(uc_struct *, uint64_t, uint64_t);
using UnlockFn = void (*)(page_collection *);
using MappingFn = MemoryRegion *(*)(uc_struct *, uint64_t);

struct Library {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    MappingFn mapping = nullptr;
    kemu::UcPaths paths = kemu::UcPaths::PlainMissingSymbols;
};

// What the stand-ins read on every call: whether to pass it on to the
// library (the plain paths), and the library's own functions. Set by the
// choice, before the first engine opens (Core::init asks for it first).
bool g_forward = false;
LockFn g_lock = nullptr;
UnlockFn g_unlock = nullptr;
MappingFn g_mapping = nullptr;

// Decided once and never changed: a page collection the library took
// through one path is always given back through the same one.
const Library &library() {
    static const Library lib = [] {
        Library l;
        l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
        l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
        l.mapping = reinterpret_cast<MappingFn>(dlsym(RTLD_NEXT, "memory_mapping"));
        l.paths = kemu::choose_uc_paths(uc_version(nullptr, nullptr), l.lock && l.unlock && l.mapping,
                                        getenv("KORVEL_EMU_PLAIN"));
        if (l.paths == kemu::UcPaths::PlainOtherVersion || l.paths == kemu::UcPaths::PlainMissingSymbols) {
            const unsigned v = uc_version(nullptr, nullptr);
            fprintf(stderr,
                    "warning: Unicorn %u.%u.%u is not the 2.0.1 the emulated chip's fast paths were made for%s; "
                    "running on the library's own paths (slower)\n",
                    v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                    l.paths == kemu::UcPaths::PlainMissingSymbols ? ", or lacks their functions" : "");
        }
        g_lock = l.lock;
        g_unlock = l.unlock;
        g_mapping = l.mapping;
        g_forward = l.paths != kemu::UcPaths::Fast;
        return l;
    }();
    return lib;
}

std::atomic<uint64_t> map_generation{1};

struct MappingEntry {
    uc_struct *uc;
    uint64_t page;
    uint64_t generation;
    MemoryRegion *region;
};

constexpr unsigned PAGE_BITS = 10, ENTRIES = 256;
thread_local MappingEntry mapping_cache[ENTRIES];

} // namespace

page_collection *page_collection_lock_arm(uc_struct *uc, uint64_t start, uint64_t end) {
    return g_forward && g_lock ? g_lock(uc, start, end) : nullptr;
}

void page_collection_unlock_arm(page_collection *set) {
    if (g_forward && g_unlock) {
        g_unlock(set);
    }
}

MemoryRegion *memory_mapping(uc_struct *uc, uint64_t address) {
    if (g_forward) {
        return g_mapping ? g_mapping(uc, address) : nullptr;
    }
    const uint64_t page = address >> PAGE_BITS;
    const uint64_t gen = map_generation.load(std::memory_order_relaxed);
    MappingEntry &e = mapping_cache[page % ENTRIES];
    if (e.uc == uc && e.page == page && e.generation == gen) {
        return e.region;
    }
    MemoryRegion *r = (g_mapping ? g_mapping : library().mapping)(uc, address);
    e = MappingEntry{uc, page, gen, r};
    return r;
}

void kemu_uc_map_changed() { map_generation.fetch_add(1, std::memory_order_relaxed); }

} // extern "C"

namespace kemu {

UcPaths uc_paths() { return library().paths; }

} // namespace kemu
