// The emulated chip's debug port: what a debugger (the GDB server) does with
// the core. The core calls the listener when it stops and, while it runs,
// asks it every few thousand blocks whether to stop; everything else is a
// call on the port while the core is stopped.
//
// Stops and time. A stop at a breakpoint, a watchpoint or after a step comes
// before the instruction named by the PC, inside a block whose cycles the
// core has charged already (it charges a block when the block starts): the
// resume carries on in that block without charging it again. A stop asked
// for from outside (the interrupt byte) comes at the start of a block before
// it is charged. Either way a run stopped and resumed anywhere, any number
// of times, keeps the times, cycles and everything the image does of a run
// never stopped. While stopped nothing moves: no virtual time, no block, no
// input, no panel.
//
// Breakpoints never patch memory (the image's reads of its flash stay as
// they are): they are code hooks at their addresses. Watchpoints and steps
// use one hook over every instruction, present only while a watchpoint is
// set or a step is in progress; a watchpoint stops before the load or store
// that touches its range, from the access the instruction is about to make
// (its registers as they stand), so a store of several registers stops
// before its first word goes out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kemu {

enum class WatchKind : uint8_t { Write, Read, Access };

struct Watch {
    uint32_t addr = 0, len = 0;
    WatchKind kind = WatchKind::Write;
};

struct DebugStop {
    enum Kind : uint8_t { Reset, Step, Break, Watch, Interrupt } kind = Reset;
    uint32_t pc = 0;
    uint32_t data_addr = 0; // Watch: the watched byte the access reaches first
    WatchKind watch = WatchKind::Write;
};

enum class Resume : uint8_t { Continue, Step };

class DebugListener {
  public:
    virtual ~DebugListener() = default;
    // The core has stopped; it resumes as the answer says when this returns.
    virtual Resume stopped(const DebugStop &s) = 0;
    // Asked now and then while the core runs (every few thousand blocks and
    // at each sleep): true stops it at the next block.
    virtual bool interrupt_requested() = 0;
};

class DebugPort {
  public:
    virtual ~DebugPort() = default;
    // A listener (nullptr: none). halt_at_reset: the core stops before the
    // first instruction of the next run (at the reset vector).
    virtual void attach(DebugListener *l, bool halt_at_reset) = 0;
    // Registers by gdb's numbers of the target description (rsp.h):
    // r0-r15, xpsr, d0-d15, fpscr, msp, psp, primask, basepri, faultmask,
    // control. false for a number without a register.
    virtual bool get_register(int regnum, uint64_t &v) = 0;
    virtual bool set_register(int regnum, uint64_t v) = 0;
    // Memory as the debugger sees it, without side effects: flash (and its
    // alias at 0), SRAM, the bit-band aliases, and the register blocks and
    // core peripherals through the chip's peek (kemu_access.h: no FIFO
    // popped, no flag cleared). false where nothing readable is there.
    virtual bool peek(uint32_t addr, uint8_t *out, size_t n) = 0;
    // Writes of SRAM, and of flash as a debugger's load does (the code
    // translated from it is dropped). false elsewhere.
    virtual bool poke(uint32_t addr, const uint8_t *data, size_t n) = 0;
    // The registers of a block by its name ("SPI1", "rcc": any case) with
    // their values now, read without side effects, one a line; with an
    // empty name the blocks there are. false (with the names in out) for
    // a name that is none.
    virtual bool describe_block(const std::string &name, std::string &out) = 0;
    // The function of the image's symbol table an address lies in, and how
    // far into it; false where none.
    virtual bool function_at(uint32_t pc, std::string &name, uint32_t &offset) = 0;
    // Each block the core charges (its start and size in bytes), to fn
    // (nullptr: none); the image's flash, as the chip holds it, for it.
    using BlockFn = void (*)(void *ctx, uint32_t addr, uint32_t size);
    virtual void set_block_observer(BlockFn fn, void *ctx) = 0;
    virtual const uint8_t *flash_bytes(uint32_t &base, uint32_t &size) const = 0;
    // Each time an instruction at one of addrs executes, to fn before it
    // runs, with xPSR then (nullptr: none). An instruction an IT block
    // skips is not reported: it does not execute. addrs as the image links
    // them (code run through the boot alias of flash is not reported).
    using InsnFn = void (*)(void *ctx, uint32_t addr, uint32_t xpsr);
    virtual void set_insn_observer(InsnFn fn, void *ctx, const std::vector<uint32_t> &addrs) = 0;
    // The breakpoints and watchpoints in force from the next resume.
    virtual void set_breakpoints(const std::vector<uint32_t> &addrs) = 0;
    virtual void set_watches(const std::vector<Watch> &w) = 0;

    // Reverse execution (on from the start of a run, or not at all): the
    // core keeps checkpoints of the whole chip and its board and goes back by
    // restoring one and running the image forward again to the point asked.
    // What a reverse move ended at; Begin: the start of the history (the
    // chip is there), Off: no history kept.
    enum class Back : uint8_t { Stopped, Begin, Off };
    virtual bool reverse_enabled() const { return false; }
    // Keeps the history from now on, a checkpoint every interval (ps) of
    // virtual time (before the run starts). false where it cannot.
    virtual bool keep_history(uint64_t interval) {
        (void)interval;
        return false;
    }
    // Back to the instruction before the one executed last (s: that stop,
    // a step).
    virtual Back reverse_step(DebugStop &s) {
        (void)s;
        return Back::Off;
    }
    // Back to the last hit, before now, of a breakpoint or a watchpoint in
    // force (s: its stop).
    virtual Back reverse_continue(DebugStop &s) {
        (void)s;
        return Back::Off;
    }
    // To a virtual time (ps) forwards or backwards; where the chip then
    // stands, in words, in `where`. false (with the reason) where it cannot.
    virtual bool go_to(uint64_t t, std::string &where) {
        where = "goto needs the history kept by --reverse";
        (void)t;
        return false;
    }
    // A digest of the chip's and the board's state now: registers, SRAM,
    // flash, every block's registers and next event, the core's counts and
    // exception state, the panel and the records' lengths.
    virtual uint64_t state_hash() { return 0; }
};

} // namespace kemu
