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
#include <dlfcn.h>
#include <stdint.h>

#include <atomic>

extern "C" {

struct page_collection;
struct uc_struct;
struct MemoryRegion;

page_collection *page_collection_lock_arm(uc_struct *, uint64_t, uint64_t) { return nullptr; }
void page_collection_unlock_arm(page_collection *) {}

namespace {

using MappingFn = MemoryRegion *(*)(uc_struct *, uint64_t);

std::atomic<uint64_t> map_generation{1};

struct MappingEntry {
    uc_struct *uc;
    uint64_t page;
    uint64_t generation;
    MemoryRegion *region;
};

constexpr unsigned PAGE_BITS = 10, ENTRIES = 256;
thread_local MappingEntry mapping_cache[ENTRIES];

MappingFn library_mapping() {
    static const MappingFn fn = reinterpret_cast<MappingFn>(dlsym(RTLD_NEXT, "memory_mapping"));
    return fn;
}

} // namespace

MemoryRegion *memory_mapping(uc_struct *uc, uint64_t address) {
    const uint64_t page = address >> PAGE_BITS;
    const uint64_t gen = map_generation.load(std::memory_order_relaxed);
    MappingEntry &e = mapping_cache[page % ENTRIES];
    if (e.uc == uc && e.page == page && e.generation == gen) {
        return e.region;
    }
    MemoryRegion *r = library_mapping()(uc, address);
    e = MappingEntry{uc, page, gen, r};
    return r;
}

void kemu_uc_map_changed() { map_generation.fetch_add(1, std::memory_order_relaxed); }

// Whether the library's own lookup was found to stand behind the cache.
// core.cpp refers to it, so that this object is always linked.
int kemu_uc_patches_ready() { return library_mapping() != nullptr; }
}
