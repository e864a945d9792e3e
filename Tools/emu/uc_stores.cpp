// Unicorn 2.0.1 sends every store to RAM through QEMU's check for code
// written at run time, and that check builds and frees a tree of page locks
// each time (malloc and free per store, most of a run's host time). Page
// locks do nothing inside Unicorn (later releases dropped the collection for
// that reason), so these stand-ins give the library an empty one: the check
// itself, and the invalidation of code it finds, go on unchanged. The
// library calls both through its PLT, so the executable's definitions take
// their place (exported by korvel_emu's link options).
#include <stdint.h>

extern "C" {

struct page_collection;
struct uc_struct;

page_collection *page_collection_lock_arm(uc_struct *, uint64_t, uint64_t) { return nullptr; }
void page_collection_unlock_arm(page_collection *) {}

// A symbol core.cpp refers to, so that this object is always linked.
int kemu_uc_store_patch = 1;
}
