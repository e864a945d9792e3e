// The one place every register access of the emulated chip passes: the
// peripheral blocks (APB, AHB, GPIO), their bit-band alias and the core's
// private peripherals (SCS: NVIC, SCB, SysTick, CPACR, FPU). Plain memory
// (flash, SRAM and its bit-band alias) is not a register and does not pass
// here.
//
// An observer, when set, sees each access once, after the chip has carried
// it out: a read with the value the image got, a write with the value the
// image wrote (its own bytes, not merged with the rest of the register). An
// access that was a chip fault (no block there, a reserved offset or bits,
// the block's clock off, an unaligned address) is reported too, with
// `faulted` set. A
// bit-band access is reported as the accesses of the register it reaches (a
// read, and for a write the read and the write of the read-modify-write),
// each with the register's own address.
//
// With no observer the core pays one test of a pointer per access; with one,
// the PC of the access is worked out as for a chip fault (a look at the
// block's instructions), so an observer slows the run down but never changes
// it: the image's instructions, cycles and virtual time are the same.
//
// peek() reads what a read would give without a read's side effects: no
// FIFO popped, no flag cleared by reading, no poll noticed, no chip fault
// recorded and no block advanced in time (a value that changes by itself,
// such as a counter, is given as the block's state has it now). It reads
// flash and SRAM too, so a debugger's memory view goes through one call.
#pragma once

#include <stdint.h>

#include <functional>

#include "ksim.h"

namespace kemu {

struct RegisterAccess {
    uint32_t address = 0; // the register's address (byte address of the access)
    uint32_t value = 0;   // read: the value returned; write: the value written
    uint8_t width = 4;    // 1, 2 or 4 bytes
    bool write = false;
    bool faulted = false; // a chip fault was recorded for it
    uint32_t pc = 0;      // the instruction that made the access
    ksim::ps_t time = 0;  // virtual time of the access (ps)
    // A read that ended a poll the core skipped (kemu.h): the reads of the
    // same register with the same value the chip makes after it, one a
    // period of the loop, that the core passed over by moving time on to
    // `time` (the last of them).
    uint64_t skipped = 0;
    const char *block = nullptr;    // "SPI1", "RCC", "SCS", ...; nullptr where nothing is mapped
    const char *reg = nullptr;      // "CR1", "SR", "ISER0", ...; nullptr at a reserved offset
};

// Called for each register access while set; an empty function is off.
// The observer must not run the emulator from inside the call.
using AccessObserver = std::function<void(const RegisterAccess &)>;

} // namespace kemu
