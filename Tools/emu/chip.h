// Inside the emulated chip: the contract between the core (Unicorn, NVIC,
// SCB, SysTick, the bus and the run loop; core.cpp) and the register-level
// models of the peripheral blocks (dev_*.cpp).
//
// Time: the core keeps virtual time in picoseconds. Before it lets a device
// see an access (read or write), and before it delivers interrupts, it calls
// advance(t) on every device whose next_event() is at or before t, so a
// device's state is never behind the access that looks at it. A device whose
// next event comes earlier than it last said (a write started something)
// calls chip.events_changed(). The core reads a device's next_event() again
// after each advance() of it and after an access during which it called
// events_changed() (a call from anywhere else has every device read again);
// a next event that moves later without a call only costs a look that finds
// nothing due.
//
// Polls: when the same instruction of the image reads the same register
// twice in a row with the same value and no register write in between, the
// core moves time on to the loop iteration whose read comes at or after the
// earliest next_event(). A register whose value changes by itself must
// therefore have that change covered by the device's next_event() (at the
// latest when it happens).
#pragma once

#include <stdint.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "kemu.h"

namespace kemu {

constexpr ps_t NEVER = ksim::NEVER;

// A peripheral clock gate: a bit of an RCC enable register. A block whose gate
// is closed ignores writes and reads 0 (the core enforces this).
struct Gate {
    uint16_t rcc_offset = 0; // 0x14 AHBENR, 0x18 APB2ENR, 0x1C APB1ENR; 0 = always clocked
    uint8_t bit = 0;
};

// The clock tree as the RCC model derives it from its fields (Hz).
struct Clocks {
    uint32_t sysclk = 8000000;
    uint32_t hclk = 8000000;
    uint32_t pclk1 = 8000000;
    uint32_t pclk2 = 8000000;
    uint32_t adcclk = 4000000;   // ADC1's kernel clock (PCLK2 / ADCPRE)
    uint32_t sdadcclk = 4000000; // SDADC's clock (SYSCLK / SDPRE)
    uint32_t lsi = 40000;
    uint32_t flash_latency = 0; // FLASH ACR LATENCY in force
};

// The board around the chip: everything that survives a reset of the chip
// (and, but for the panel's memory and the records, a power cycle).
struct World {
    ksim::Panel panel;
    // Calls that may have changed the panel so far (what a checkpoint needs
    // to know to share the copy of it taken before).
    uint64_t panel_changes = 0;
    std::shared_ptr<const ksim::Source> source;
    ksim::Observer observer;
    ksim::Faults faults;
    ksim::Level lines[static_cast<int>(ksim::Line::Count)] = {};
    // The board's records, each keeping its most recent entries (ksim::Recent).
    ksim::Recent<ksim::PinChange> pin_history{ksim::HISTORY_KEEP};
    ksim::Recent<ksim::Ccr2Write> ccr2_history{ksim::HISTORY_KEEP};
    ksim::Recent<ksim::Boot> boots{ksim::EVENTS_KEEP};
    uint64_t iwdg_refreshes = 0;
    uint8_t spi_last_byte = 0; // the last byte SPI1 put on the wire (MOSI rests at its last bit)
    // This chip's LSI oscillator (Hz): the watchdog's clock. Typically 40 kHz,
    // 30 to 50 kHz from part to part (LSI_MIN_HZ, LSI_MAX_HZ in kemu.h).
    uint32_t lsi_hz = LSI_TYPICAL_HZ;
    // The ratings reported so far in this run (ratings.h), and the panel's
    // write-clock limit (0: none).
    uint32_t ratings_reported = 0;
    uint64_t panel_sck_max_hz = 0;
    double volts(ps_t t) const { return source ? source->volts(t) : 0.0; }
};

class Chip;
class Device;
struct Links; // the typed couplings between blocks (dev_internal.h)

// A bit of one of RCC's peripheral reset registers (0x0C APB2RSTR, 0x10
// APB1RSTR, 0x28 AHBRSTR) that holds a block in reset; offset 0 = none.
struct ResetBit {
    uint16_t rcc_offset = 0;
    uint8_t bit = 0;
};

// One row of the SoC table (soc.cpp): where a block sits, what clocks it,
// what resets it, its interrupt line and how it is made.
struct BlockDef {
    const char *name;
    uint32_t base, size;
    Gate gate;
    ResetBit reset;
    int irq; // NVIC line, -1 = none
    std::unique_ptr<Device> (*make)(Chip &chip, const BlockDef &def);
};

// One register block on the bus, at `base`, `size` bytes of address space.
class Device {
  public:
    Device(Chip &chip, const char *name, uint32_t base, uint32_t size, Gate gate = {})
        : name(name), base(base), size(size), gate(gate), chip_(chip) {}
    Device(Chip &chip, const BlockDef &def)
        : name(def.name), base(def.base), size(def.size), gate(def.gate), reset_bit(def.reset),
          irq(def.irq), chip_(chip) {}
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // A register access at `offset` from the base; size 1, 2 or 4 bytes,
    // offset aligned to the size (the core faults unaligned device access).
    // Reserved offsets and reserved bits are reported with chip.chip_fault().
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    // What a read of `size` bytes at `offset` would give now, without the
    // read's side effects (kemu_access.h); false where the read would be
    // refused (a reserved offset) or gives nothing (a write-only register).
    virtual bool peek(uint32_t offset, unsigned size, uint32_t &out) const {
        (void)offset, (void)size, (void)out;
        return false;
    }
    // Whether a read of `size` bytes at `offset`, made again after a read of
    // it with no other access to this block and no advance() between, is
    // bound to give the same value and to change nothing, in the block or
    // the core (no chip.live_read(), no events_changed()): a status register
    // whose every change comes with an access or an event. The core may then
    // count such a repeat without making it.
    virtual bool repeats_read(uint32_t offset, unsigned size) const {
        (void)offset, (void)size;
        return false;
    }
    // The frame's transfer loop as the core runs it (fast_loops.cpp): its
    // status read (4 bytes at `sr`) and its data write (1 byte at `dr`)
    // made without the register table's dispatch, where the block offers
    // them: loop_read(sr) is read(sr, 4) and loop_write(dr, v) is
    // write(dr, v, 1), the same in every effect (faults and warnings
    // included), for those two offsets only.
    virtual bool loop_path(uint32_t sr, uint32_t dr) const {
        (void)sr, (void)dr;
        return false;
    }
    virtual uint32_t loop_read(uint32_t sr) { return read(sr, 4); }
    virtual void loop_write(uint32_t dr, uint32_t v) { write(dr, v, 1); }
    // The loop's iterations taken in bulk (fast_loops.cpp). loop_phase: the
    // block's state as the loop's accesses find it, relative to `now` (two
    // phases alike give the same reads at the same times after now), false
    // where the block cannot take a run of writes by loop_run (a state or a
    // setting loop_run does not carry out, an observer it would have to
    // tell of more than its bytes). loop_run: the byte writes to DR of a
    // run of iterations, b[j] at t[j] (in time order, none before the last
    // access), each as loop_write at its time makes it, with the frames
    // that end by t[j] delivered first as that write's own look delivers
    // them; then loop_settle delivers the frames ended by the run's last
    // access, all but `queued` (the phase's count). Neither announces its
    // next event (chip.events_changed): the core sets it as the iteration
    // it learnt left it.
    struct LoopPhase {
        static constexpr unsigned WORDS = 24;
        uint64_t w[WORDS];
        uint64_t queued; // frames queued (delivered by the next look at the latest)
    };
    virtual bool loop_phase(ps_t now, LoopPhase &p) const {
        (void)now, (void)p;
        return false;
    }
    virtual void loop_run(const uint8_t *b, const ps_t *t, size_t n) { (void)b, (void)t, (void)n; }
    virtual void loop_settle(uint64_t queued) { (void)queued; }
    // The name of the register at `offset`, nullptr where there is none.
    virtual const char *reg_name(uint32_t offset) const {
        (void)offset;
        return nullptr;
    }
    // A reset of the chip (any cause, chip.reset_cause() tells which):
    // registers to their reset values.
    virtual void reset() = 0;
    // Power applied: the state a reset does not touch too (RCC's CSR flags).
    // chip.reset_cause() is PowerOn here unless a test asked for another
    // first cause (ksim's power_on_with): RCC then sets that cause's flags.
    virtual void power_on() { reset(); }
    // The next time (ps, absolute) the device changes state by itself, NEVER
    // if none; advance(t) does everything due up to t, in order.
    virtual ps_t next_event() const { return NEVER; }
    virtual void advance(ps_t t) { (void)t; }
    // A board line changed level (the core calls every device; SPI1 watches
    // LCD_CS and LCD_A0).
    virtual void line_changed(ksim::Line l, ksim::Level v) { (void)l, (void)v; }

    // When the SoC is built: what this block offers the others, then what
    // it takes from them.
    virtual void offer(Links &l) { (void)l; }
    virtual void connect(const Links &l) { (void)l; }
    // Held in reset by RCC alone (its reset register), as opposed to
    // reset(), which is part of a reset of the whole chip.
    virtual void reset_alone() { reset(); }

    // The block's whole state as a value, and that value put back: the
    // debugger's checkpoints of the chip (a value save_state gave, of this
    // very block). Every block says what its state is.
    // save_state writes into `into` (a value it wrote before is written
    // over in place, so a checkpoint taken again allocates nothing).
    virtual void save_state(std::any &into) const = 0;
    virtual void load_state(const std::any &s) = 0;

    const char *const name;
    const uint32_t base, size;
    const Gate gate;
    const ResetBit reset_bit{};
    const int irq = -1;

  protected:
    Chip &chip_;
};

// What a device sees of the chip it sits in.
class Chip {
  public:
    virtual ~Chip() = default;
    // Virtual time (ps) and the board: read at nearly every register access,
    // so they are plain reads of the chip's own, fixed for its life.
    ps_t now() const { return *now_; }
    World &world() { return *world_; }
    virtual const Clocks &clocks() const = 0;
    // The RCC model (or FLASH for the latency) reports a change of the clock
    // tree; the core re-derives its cycle time and checks the wait states.
    virtual void set_clocks(const Clocks &c) = 0;
    // An interrupt line into the NVIC (0..81), level-sensitive as on the
    // chip: the NVIC latches pending while the line is high (enabled or not;
    // only an enabled line is taken) and pends it again after its handler
    // returns if the line is still high.
    virtual void irq(int irqn, bool level) = 0;
    // A chip fault: the access at the current PC (address, value, reason).
    virtual void chip_fault(uint32_t addr, uint32_t value, const std::string &what) = 0;
    // A condition the chip takes but should not be in (an over-limit clock):
    // recorded once per distinct text, not a fault.
    virtual void warning(const std::string &what) = 0;
    // A reset of the whole chip (the watchdog's): carried out when the
    // current instruction has finished. The device sets its own flags.
    virtual void system_reset(ksim::ResetCause c) = 0;
    // A GPIO model reports the level of a pin wired to a board line (the
    // wiring of korvel_pins.h). The core
    // records it in the world (lines, pin history, observer) and tells every
    // device.
    virtual void line_changed(ksim::Line l, ksim::Level v) = 0;
    // A device's next_event() may now be earlier than the core assumed.
    virtual void events_changed() = 0;
    // The register being read changes by itself between the device's
    // events (a free-running counter): a repeat of this read is not a poll
    // that time may skip over.
    virtual void live_read() {}
    // The cause of the reset being carried out: valid while the core calls
    // Device::reset() and Device::power_on(). Power-on: PORRSTF | PINRSTF;
    // watchdog: IWDGRSTF | PINRSTF; reset pin: PINRSTF (RCC's CSR, which
    // keeps flags set before until RMVF).
    virtual ksim::ResetCause reset_cause() const = 0;

  protected:
    // The implementation's board and clock, by address (they may be members
    // constructed after this base).
    Chip(World &world, const ps_t &now) : world_(&world), now_(&now) {}
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

  private:
    World *world_;
    const ps_t *now_;
};

// What the core asks of the TIM12 model for kemu::Emulator's observations
// (the SoC gives it to the core with the blocks). The model
// itself records world().ccr2_history and calls observer.ccr2 at every
// write of CCR2, as the simulated board does.
class Tim12View {
  public:
    virtual ~Tim12View() = default;
    virtual uint32_t ccr2_in_force() const = 0;
    virtual uint32_t ccr2_register() const = 0; // as last written
    virtual bool pwm_running() const = 0; // counting, channel 2 output on
    virtual ksim::PwmTiming pwm_timing() const = 0;
};

// The blocks of the chip as the SoC table (soc.cpp) builds them, in address
// order, their couplings wired, with what the core needs of them.
struct Soc {
    std::vector<std::unique_ptr<Device>> blocks;
    Device *rcc = nullptr;            // the clock gates' enable registers
    const Tim12View *tim12 = nullptr; // the PWM observations
};
Soc make_soc(Chip &chip);
// The SoC table itself.
const std::vector<BlockDef> &soc_table();

} // namespace kemu
