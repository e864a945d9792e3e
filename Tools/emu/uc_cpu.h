// An engine's CPU state reached directly (uc_cpu.cpp): the core registers
// R0-R15 and, from inside a hook, the way on at a new PC without leaving
// the library's execution loop.
#pragma once

#include <stdint.h>

#include <unicorn/unicorn.h>

namespace kemu {

struct UcCpu {
    uint32_t *regs = nullptr; // R0-R15; R15 the PC without its Thumb bit (null: not usable)
    void *cpu = nullptr;      // the library's CPU, for resume()
    void (*exit)(void *cpu) = nullptr; // the library's cpu_loop_exit
    uint64_t *pc64 = nullptr; // the other copies of the PC and the Thumb bit the library keeps
    uint32_t *thumb = nullptr, *uc_thumb = nullptr;

    bool usable() const { return regs != nullptr; }
    // The PC as the library's register write sets it (pc's bit 0 is the
    // Thumb bit), without the stop that write asks for.
    void jump(uint32_t pc) const {
        regs[15] = pc & ~1u;
        *pc64 = pc & ~1u;
        *thumb = pc & 1u;
        *uc_thumb = pc & 1u;
    }
    // From a hook called by translated code: the rest of the block is left
    // and the library's loop goes on at the PC in regs[15], as it does after
    // one of its own helpers raises an exception.
    [[noreturn]] void resume() const;
};

// The engine's CPU state, when this library is the release the layout was
// read from (uc_paths() fast), the code of the functions it was read from
// still says so and a round trip of every register through the library's
// own calls lands where it says; else nothing (out.usable() false).
bool find_uc_cpu(uc_engine *uc, UcCpu &out);

} // namespace kemu
