// Inside the block models (dev_*.cpp): a register file with the chip's
// reserved offsets and bits, and the couplings between blocks (GPIO pins
// driven by TIM12, pins as SPI1 and ADC1 see them).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "pins.h"

namespace kemu {

// How a register takes a write.
enum class RegKind : uint8_t {
    Plain,     // read/write bits as `writable` says; reserved ones must stay 0
    ClearBy0,  // status flags cleared by writing 0: a 1 changes nothing, so
               // the usual "write ~FLAG" (ones in reserved bits too) is legal
    WriteOnly, // reads 0 (keys, set/reset registers)
};

struct RegSpec {
    uint16_t offset;
    const char *name;
    uint32_t reset;
    uint32_t defined;  // every bit the register has (read-only ones too)
    uint32_t writable; // the bits a write changes in the stored value
    RegKind kind = RegKind::Plain;
};

// A block whose registers are words at fixed offsets. Reads and writes of
// an offset that holds no register, and writes setting bits the register
// does not have, are chip faults. A byte or half-word access reaches the
// bytes it covers: a write merges into the register's current value (the
// stored value, not a side-effecting read).
class RegBlock : public Device {
  public:
    RegBlock(Chip &chip, const char *name, uint32_t base, uint32_t size, Gate gate,
             const RegSpec *specs, unsigned count);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

  protected:
    // The register at index i as a read sees it (default: the stored value).
    virtual uint32_t read_reg(unsigned i) { return regs_[i]; }
    // A write of v to register i (merged, reserved bits checked); `bytes`
    // marks the bytes the access covered (0xFF per byte). Default: store
    // the writable bits.
    virtual void write_reg(unsigned i, uint32_t v, uint32_t bytes) { store(i, v, bytes); }
    void store(unsigned i, uint32_t v, uint32_t bytes) {
        const uint32_t m = specs_[i].writable & bytes;
        regs_[i] = (regs_[i] & ~m) | (v & m);
    }
    void fault_at(uint32_t offset, uint32_t value, const std::string &what) {
        chip_.chip_fault(base + offset, value, what);
    }
    const RegSpec &spec(unsigned i) const { return specs_[i]; }

    std::vector<uint32_t> regs_;

  private:
    const RegSpec *specs_;
    unsigned count_;
    std::vector<int16_t> index_; // per word offset: register index, -1 = reserved
};

// Picoseconds of `cycles` periods of a clock of `hz`, exact to the picosecond
// below (integer arithmetic, no rounding drift between calls).
inline ps_t cycles_ps(uint64_t cycles, uint64_t hz) {
    if (hz == 0) {
        return NEVER;
    }
    return static_cast<ps_t>(static_cast<unsigned __int128>(cycles) * ksim::PS_PER_S / hz);
}

// ---- Couplings between blocks -------------------------------------------

// A GPIO port as other blocks see it.
class GpioPort : public RegBlock {
  public:
    using RegBlock::RegBlock;
    // Pin n is in alternate-function mode with function af.
    virtual bool pin_af(unsigned n, unsigned af) const = 0;
    // Pin n's set-up and output bit as the port's registers hold them.
    virtual PinDrive pin_drive(unsigned n) const = 0;
    // An alternate function driving a pin changed its output (TIM12 on PB15).
    virtual void af_output_changed() = 0;
    // The port alone back to its reset state (RCC's AHBRSTR), as opposed to
    // reset(), which is part of a reset of the whole chip.
    virtual void reset_port() = 0;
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

// ---- Factories (one per block family) --------------------------------------
std::unique_ptr<Device> make_rcc(Chip &chip);
std::unique_ptr<Device> make_flash(Chip &chip);
std::unique_ptr<Device> make_pwr(Chip &chip);
std::unique_ptr<Device> make_gpio(Chip &chip, unsigned port); // 0 = A .. 5 = F
std::unique_ptr<Device> make_spi1(Chip &chip);
std::unique_ptr<Device> make_adc1(Chip &chip);
std::unique_ptr<Device> make_sdadc1(Chip &chip);
std::unique_ptr<Device> make_tim12(Chip &chip);
std::unique_ptr<Device> make_iwdg(Chip &chip);
std::unique_ptr<Device> make_syscfg(Chip &chip);
std::unique_ptr<Device> make_dma1(Chip &chip);
std::unique_ptr<Device> make_usart2(Chip &chip);
std::unique_ptr<Device> make_dbgmcu(Chip &chip);

// Clock-gate bits (RCC enable registers).
constexpr uint16_t AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C;

} // namespace kemu
