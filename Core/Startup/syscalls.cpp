// The C library's system interface on the chip. Number formatting (the
// readout's sprintf of floats, through the library's dtoa) takes its working
// memory from the heap; nothing else of the system allocates. There is no
// console and no file system.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
extern char end;             // start of the reserved heap (link script)
extern char _estack;         // top of SRAM
extern char _Min_Stack_Size; // its address is the reserved stack size

// Grows the heap by incr bytes within the reserve, stopping short of the
// reserved stack; (void *)-1 with ENOMEM when it would reach it.
void *_sbrk(ptrdiff_t incr) {
    static char *brk = &end;
    char *const limit = &_estack - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);
    if (incr > limit - brk || incr < &end - brk) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *const prev = brk;
    brk += incr;
    return prev;
}

// A failed assertion inside the C library (the number formatter's, when the
// heap runs out) has nowhere to report to: it stops here, like a fault, and
// the watchdog resets the chip.
void __assert_func(const char *file, int line, const char *func, const char *expr) {
    (void)file;
    (void)line;
    (void)func;
    (void)expr;
    for (;;) {
    }
}
}
