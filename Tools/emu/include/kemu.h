// The emulated STM32F373C8: the flashed image itself (korvel.elf, unmodified)
// on a Cortex-M4F core (Unicorn) with register-level models of the blocks the
// image touches, in the same world as the simulated board: the same panel
// model, input sources, divider, observer callbacks and fault switches.
//
// Virtual time comes from the image's own execution: instructions cost
// cycles at the SYSCLK the clock model derives; `wfi` and a poll of a flag
// that has not changed yet move time to the next event.
//
// Anything the chip would not accept (an access with no model behind it, a
// reserved offset, a write of reserved bits, too few flash wait states) is a
// chip fault: recorded with address, value and PC. The image's own faults
// (bus error, undefined instruction, FPU use before it is granted) enter its
// handlers as on the chip and are recorded as well.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kemu_debug.h"
#include "kemu_access.h"
#include "ksim.h"

namespace kemu {

using ksim::ps_t;

// The LSI oscillator (the watchdog's clock) from part to part.
constexpr uint32_t LSI_MIN_HZ = 30000, LSI_TYPICAL_HZ = 40000, LSI_MAX_HZ = 50000;

struct ChipFault {
    ps_t t = 0;
    uint32_t pc = 0;
    uint32_t addr = 0;  // the address accessed (0 where none)
    uint32_t value = 0; // the value written or read (0 where none)
    std::string what;   // e.g. "write of reserved bits 0xFFFF0000 to SPI1 CR2"
};

struct Stats {
    uint64_t instructions = 0;  // executed by the core
    uint64_t cycles = 0;        // charged by the cycle model
    uint64_t exceptions = 0;    // entered (interrupts and faults)
    uint64_t mmio = 0;          // register accesses
    uint64_t polls_skipped = 0; // polls answered by moving time on
    uint64_t sleeps = 0;        // wfi with time moved to the next event
    uint64_t native_runs = 0;     // runs of the frame's transfer loop made by the core itself
    uint64_t native_accesses = 0; // register accesses made in those runs (counted in mmio too)
    uint64_t native_bulk = 0;     // iterations of it taken in bulk, as one iteration learned before
    uint64_t in_loop = 0; // exception entries, returns and wake-ups from wfi that went on inside Unicorn's loop
};

class Emulator {
  public:
    // Loads an image from a file (ELF, a raw .bin at the flash's base, or
    // Intel HEX: elf.h) or from an ELF file's bytes (a patched copy);
    // nullptr with a reason in err (which does not name the file) when it
    // is not a loadable image for this chip. Only an ELF file with its
    // symbol table has symbols.
    static std::unique_ptr<Emulator> open(const std::string &elf_path, std::string &err);
    static std::unique_ptr<Emulator> open_bytes(std::vector<uint8_t> elf, std::string &err);
    virtual ~Emulator() = default;

    // ---- Running (as ksim's) ----
    // A fresh board at virtual time 0, power applied, first boot with the
    // flags of cause c (power-on: PORRSTF | PINRSTF).
    virtual void power_on(ksim::ResetCause c = ksim::ResetCause::PowerOn) = 0;
    virtual void power_cycle() = 0; // power removed and applied, time goes on
    virtual void reset_pin() = 0;   // NRST pulled: the chip restarts, the world stays
    // Runs to virtual time t. now() may end a little past t: the last block
    // started before t runs whole, and a poll of a flag moves on to the
    // iteration that sees it change even past t, so that where a run is cut
    // never changes what the image does.
    virtual void run_until(ps_t t) = 0;
    virtual ps_t now() const = 0;

    // ---- The world around the chip ----
    // stall: the core goes to sleep at its next wfi and is never woken again
    // (as on the simulated board); time, the blocks and the watchdog go on.
    virtual ksim::Faults &faults() = 0;
    virtual void set_observer(const ksim::Observer &o) = 0;
    virtual void clear_observer() = 0;
    virtual void set_source(std::shared_ptr<const ksim::Source> s) = 0;
    // This chip's LSI frequency (LSI_MIN_HZ to LSI_MAX_HZ; false, unchanged,
    // outside): set before power_on, it holds from the next reset on.
    virtual bool set_lsi_hz(uint32_t hz) = 0;
    virtual double input_volts() const = 0;
    virtual ksim::Panel &panel() = 0;

    // ---- Observations ----
    virtual ksim::Level line_level(ksim::Line l) const = 0;
    // The records keep their most recent entries, as the simulated board's.
    virtual const std::vector<ksim::PinChange> &pin_history() const = 0;
    virtual const std::vector<ksim::Ccr2Write> &ccr2_history() const = 0;
    virtual const std::vector<ksim::Boot> &boots() const = 0;
    virtual uint32_t ccr2() const = 0;    // TIM12 compare in force
    virtual bool pwm_running() const = 0; // TIM12 counting with channel 2 out
    virtual ksim::PwmTiming pwm_timing() const = 0;
    virtual uint8_t spi_last_byte() const = 0; // the last byte SPI1 shifted out
    virtual uint64_t iwdg_refresh_count() const = 0;
    virtual uint32_t rcc_csr() const = 0;
    virtual uint32_t sysclk_hz() const = 0;

    // The image's memory (flash or RAM) by address or by symbol name.
    virtual bool read_memory(uint32_t addr, void *out, size_t n) const = 0;
    virtual bool symbol(const std::string &name, uint32_t &addr, uint32_t &size) const = 0;
    template <class T> bool read_symbol(const std::string &name, T &out) const {
        uint32_t a = 0, n = 0;
        return symbol(name, a, n) && n >= sizeof(T) && read_memory(a, &out, sizeof(T));
    }

    // ---- Register accesses (kemu_access.h) ----
    // Every register access, to o, until it is set again or cleared.
    virtual void set_access_observer(AccessObserver o) = 0;
    // What a read of `width` (1, 2 or 4) bytes at addr would give now,
    // without its side effects; false where nothing readable is there
    // (unmapped, reserved, write-only, a block whose clock is off reads as
    // false too: the chip would refuse the read).
    virtual bool peek(uint32_t addr, unsigned width, uint32_t &value) const = 0;

    // ---- Chip faults and warnings ----
    virtual const std::vector<ChipFault> &chip_faults() const = 0; // the first 1000 kept
    virtual uint64_t chip_fault_count() const = 0;
    virtual const std::vector<std::string> &warnings() const = 0; // each text once
    // The panel's write-clock limit (SCL, Hz): SPI1 clocking it faster is a
    // warning. 0 (the default): none, as the controller's pages at hand give none.
    virtual void set_panel_clock_limit(uint64_t hz) = 0;
    virtual Stats stats() const = 0;

    // ---- Debugging (kemu_debug.h) ----
    virtual DebugPort &debug_port() = 0;
};

} // namespace kemu
