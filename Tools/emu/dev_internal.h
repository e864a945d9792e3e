// Inside the block models (dev_*.cpp): the register table every block is
// declared by (offsets, reset values, defined and writable bits, access
// kinds, modelled bits and per-register hooks), and the typed couplings
// between blocks (GPIO pins driven by TIM12, RCC's resets and the LSI, the
// SDADC's supply).
#pragma once

#include <stdint.h>

#include <any>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "chip.h"
#include "pins.h"

namespace kemu {

// How the bits of a register take a write: the reference manual's access
// kinds. `defined` holds every bit the register has, `writable` the bits a
// write acts on; a defined bit outside `writable` is read-only (r).
enum class RegKind : uint8_t {
    RW,    // writable bits read/write (rw); reserved bits must be written 0
    RC_W0, // writable bits are flags a 0 clears and a 1 leaves (rc_w0): the
           // usual "write ~FLAG" (ones in reserved bits too) is legal
    RC_W1, // writable bits are flags a 1 clears and a 0 leaves (rc_w1, w1c)
    W,     // write-only (w): reads 0 (keys, set/reset and clear registers)
    R,     // read-only register (r): a write is a chip fault
};

class RegBlock;
// A register's own behaviour, declared in its row of the table. `lanes`
// marks the bytes the access covers (0xFF per byte of the word).
//   read:  the register's value as a read sees it, with the read's side
//          effects (a FIFO popped, a flag cleared by reading);
//   peek:  the same value without them (kemu_access.h); a register with a
//          read hook declares one, else peek gives the stored value;
//   write: the write, given the value merged into the register's other
//          bytes, reserved bits already checked (default: by kind).
using ReadHook = uint32_t (*)(RegBlock &b, unsigned i, uint32_t lanes);
using PeekHook = uint32_t (*)(const RegBlock &b, unsigned i);
using WriteHook = void (*)(RegBlock &b, unsigned i, uint32_t v, uint32_t lanes);

// hook<&Block::member>: a block's member function as a hook of its table,
// a plain function that calls it directly (no member-pointer dispatch on
// the bus's path).
template <class T> struct HookOf;
template <class B> struct HookOf<uint32_t (B::*)(unsigned, uint32_t)> {
    template <uint32_t (B::*F)(unsigned, uint32_t)>
    static uint32_t call(RegBlock &b, unsigned i, uint32_t lanes) {
        return (static_cast<B &>(b).*F)(i, lanes);
    }
};
template <class B> struct HookOf<uint32_t (B::*)(unsigned) const> {
    template <uint32_t (B::*F)(unsigned) const> static uint32_t call(const RegBlock &b, unsigned i) {
        return (static_cast<const B &>(b).*F)(i);
    }
};
template <class B> struct HookOf<void (B::*)(unsigned, uint32_t, uint32_t)> {
    template <void (B::*F)(unsigned, uint32_t, uint32_t)>
    static void call(RegBlock &b, unsigned i, uint32_t v, uint32_t lanes) {
        (static_cast<B &>(b).*F)(i, v, lanes);
    }
};
template <auto F> constexpr auto hook = &HookOf<decltype(F)>::template call<F>;

constexpr uint32_t ALL_BITS = 0xFFFFFFFFu;

struct RegSpec {
    uint16_t offset;
    const char *name;
    uint32_t reset;
    uint32_t defined;  // every bit the register has (read-only ones too)
    uint32_t writable; // the bits a write acts on (as `kind` says)
    RegKind kind = RegKind::RW;
    // The access widths the register takes (a set of 1, 2, 4): another is a
    // chip fault.
    uint8_t sizes = 1 | 2 | 4;
    // The defined bits the model carries out. A write that sets one of the
    // others is taken but warned about once: the chip would do something
    // with it that the emulator does not (SPI1's CRCEN, say).
    uint32_t modelled = ALL_BITS;
    ReadHook read = nullptr;
    PeekHook peek = nullptr;
    WriteHook write = nullptr;
};

// A block whose registers are words at fixed offsets, declared by a table.
// Every access passes here: reads and writes of an offset that holds no
// register, and writes setting bits the register does not have, are chip
// faults. A byte or half-word access reaches the bytes it covers (`lanes`):
// a write merges into the register's stored value (not a side-effecting
// read) before its hook sees it; a read takes the lanes out of what the
// read hook gives. Registers without hooks store and read as their kind
// says.
class RegBlock : public Device {
  public:
    RegBlock(Chip &chip, const BlockDef &def, const RegSpec *specs, unsigned count);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    bool peek(uint32_t offset, unsigned size, uint32_t &out) const override;
    const char *reg_name(uint32_t offset) const override;

    // The registers and the warnings given, with the block's own state
    // beyond them (save_own, load_own: KEMU_BLOCK_STATE names it).
    void save_state(std::any &into) const final;
    void load_state(const std::any &s) final;

  protected:
    // The block's own state beyond its registers: a block without any says
    // so with KEMU_BLOCK_STATE() too.
    virtual void save_own(std::any &into) const = 0;
    virtual void load_own(const std::any &s) = 0;
    // What a write without a hook does, by the register's kind.
    void take(unsigned i, uint32_t v, uint32_t lanes);
    void store(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t m = specs_[i].writable & lanes;
        regs_[i] = (regs_[i] & ~m) | (v & m);
    }
    void fault_at(uint32_t offset, uint32_t value, const std::string &what) {
        chip_.chip_fault(base + offset, value, what);
    }
    const RegSpec &spec(unsigned i) const { return specs_[i]; }

    std::vector<uint32_t> regs_;

  private:
    int index_of(uint32_t offset) const { return offset < this->size ? index_[offset / 4] : -1; }
    void unmodelled(unsigned i, uint32_t bits);

    const RegSpec *specs_;
    unsigned count_;
    std::vector<int16_t> index_; // per word offset: register index, -1 = reserved
    std::vector<uint32_t> warned_; // per register: unmodelled bits already reported
};

// A block's own state, member by member (its configuration from the SoC's
// links is not state): saved as a tuple of copies and put back by
// assignment. KEMU_BLOCK_STATE() for a block whose registers are all of it.
#define KEMU_BLOCK_STATE(...)                                                                          \
    void save_own(std::any &into) const override { kemu_block_state_save(into, std::make_tuple(__VA_ARGS__)); } \
    void load_own(const std::any &a) override {                                                        \
        kemu_block_state_load(std::any_cast<const decltype(std::make_tuple(__VA_ARGS__)) &>(a)       \
                              __VA_OPT__(, ) __VA_ARGS__);                                             \
    }
template <class Tuple> void kemu_block_state_save(std::any &into, Tuple &&t) {
    using T = std::decay_t<Tuple>;
    if (T *p = std::any_cast<T>(&into)) {
        *p = std::forward<Tuple>(t);
    } else {
        into = std::forward<Tuple>(t);
    }
}
template <class Tuple, class... M> void kemu_block_state_load(const Tuple &t, M &...m) {
    std::tie(m...) = t;
}

// Picoseconds of `cycles` periods of a clock of `hz`, exact to the picosecond
// below (integer arithmetic, no rounding drift between calls).
inline ps_t cycles_ps(uint64_t cycles, uint64_t hz) {
    if (hz == 0) {
        return NEVER;
    }
    return static_cast<ps_t>(static_cast<unsigned __int128>(cycles) * ksim::PS_PER_S / hz);
}

// ---- Couplings between blocks -------------------------------------------
// Each block offers what others need of it (Device::offer) and takes what
// it needs (Device::connect), both when the SoC is built: typed links, no
// lookups by name.

class GpioPort;
class LinkPins;
class Tim12Output;
class IwdgState;
class PowerState;

struct Links {
    std::vector<Device *> blocks; // every block, in the table's order
    GpioPort *gpio[6] = {};       // ports A to F
    LinkPins *link = nullptr;     // SPI1, told of the panel link's pins
    const Tim12Output *tim12_out = nullptr;
    const Tim12View *tim12_view = nullptr;
    const IwdgState *iwdg = nullptr;
    const PowerState *pwr = nullptr;
    Device *rcc = nullptr;
};

// A GPIO port as other blocks see it.
class GpioPort {
  public:
    virtual ~GpioPort() = default;
    // Pin n is in alternate-function mode with function af.
    virtual bool pin_af(unsigned n, unsigned af) const = 0;
    // Pin n's set-up and output bit as the port's registers hold them.
    virtual PinDrive pin_drive(unsigned n) const = 0;
    // An alternate function driving a pin changed its output (TIM12 on PB15).
    virtual void af_output_changed() = 0;
};

// SPI1 as the ports see it: told whenever a port that holds one of the
// panel link's pins (korvel_pins.h: SCK, SDA) changes its set-up or output.
class LinkPins {
  public:
    virtual ~LinkPins() = default;
    virtual void link_pins_changed() = 0;
};

// TIM12's channel 2 as the pin sees it: Floating while the channel does not
// drive (timer stopped or output off), else the level of the compare
// output as the board model reports it.
class Tim12Output {
  public:
    virtual ~Tim12Output() = default;
    virtual ksim::Level ch2_level() const = 0;
};

// The watchdog as RCC sees it: while it runs, the LSI runs (LSIRDY reads 1).
class IwdgState {
  public:
    virtual ~IwdgState() = default;
    virtual bool running() const = 0;
};

// The power controller as SDADC1 sees it: its analog supply (ENSD1).
class PowerState {
  public:
    virtual ~PowerState() = default;
    virtual bool sdadc1_supplied() const = 0;
};

// ---- Factories (one per block family; the SoC table names them) -----------
std::unique_ptr<Device> make_rcc(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_flash(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_pwr(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_gpio(Chip &chip, const BlockDef &def); // port from the base
std::unique_ptr<Device> make_spi1(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_adc1(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_sdadc1(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_tim12(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_iwdg(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_syscfg(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_dma1(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_usart2(Chip &chip, const BlockDef &def);
std::unique_ptr<Device> make_dbgmcu(Chip &chip, const BlockDef &def);

// RCC's registers that gate and reset the blocks.
constexpr uint16_t AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C;
constexpr uint16_t APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBRSTR = 0x28;

} // namespace kemu
