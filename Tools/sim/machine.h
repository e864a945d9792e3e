// Who runs the firmware: the host build on the simulated board, or the
// flashed image on the emulated chip. Both sit in the same world (the panel
// model, the input behind the divider, the observer callbacks, the fault
// switches), so everything korvel-sim shows or checks works on either.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ksim.h"
#include "ksim_words.h"

namespace korvel_sim {

class Machine {
  public:
    virtual ~Machine() = default;

    // ---- Running ----
    virtual void power_on_with(ksim::ResetCause c) = 0; // a fresh board at time 0
    virtual void power_cycle() = 0;                     // time goes on
    virtual void reset_pin() = 0;
    virtual void run_until(ksim::ps_t t) = 0;
    virtual ksim::ps_t now() const = 0;

    // ---- The world ----
    virtual ksim::Faults &faults() = 0;
    virtual void set_observer(const ksim::Observer &o) = 0;
    virtual void clear_observer() = 0;
    virtual void set_source(std::shared_ptr<const ksim::Source> s) = 0;
    virtual ksim::Panel &panel() = 0;
    virtual ksim::Level line_level(ksim::Line l) const = 0;
    virtual uint32_t ccr2() const = 0;
    virtual bool pwm_running() const = 0;
    virtual ksim::PwmTiming pwm_timing() const = 0;
    // The last byte SPI1 shifted out (the data line rests at its last bit).
    virtual uint8_t spi_last_byte() const = 0;

    // ---- The firmware's own state ----
    // Empty where the machine cannot know it: an image without the symbols
    // of these variables (a stripped ELF, a .bin or .hex) runs all the same.
    struct State {
        std::optional<int> range;   // Zakres
        std::optional<int> divider; // dzielWej
        std::optional<float> value; // wartDlaAuto
    };
    virtual State firmware_state() const = 0;
    // Why the machine can never know a quantity of the firmware's state
    // (range, divider, value): "" when it can.
    virtual std::string unknowable(ksim::Quantity q) const {
        (void)q;
        return {};
    }

    // ---- The chip (an emulated one only) ----
    virtual bool is_image() const { return false; }
    virtual uint64_t chip_fault_count() const { return 0; }
    // The first few chip faults and warnings, as text, for the summary.
    virtual std::vector<std::string> chip_fault_texts(size_t max) const {
        (void)max;
        return {};
    }
    virtual std::vector<std::string> warnings() const { return {}; }
    // A GDB server on 127.0.0.1:port (0: a free one) for the rest of the
    // run; `extra` answers the monitor commands the program adds (true with
    // the output when the command is one). false with a reason when it
    // cannot listen (or the machine is not an emulated chip).
    using MonitorExtra = std::function<bool(const std::string &cmd, std::string &out)>;
    // reverse: the history kept for reverse execution (--reverse).
    virtual bool serve_gdb(int port, bool wait, bool reverse, MonitorExtra extra, std::string &err) {
        (void)port, (void)wait, (void)reverse, (void)extra;
        err = "only the emulated chip (--image) has a debug port";
        return false;
    }
    // The run ended with this status: an attached debugger is told.
    virtual void end_gdb(int status) { (void)status; }
    // Every register access from `from` to `to` (of the named blocks, or of
    // all) into out, one line each, until end_trace(); false with a reason
    // (a block that is none, or not an emulated chip).
    virtual bool trace_regs(FILE *out, ksim::ps_t from, ksim::ps_t to, const std::vector<std::string> &blocks,
                            std::string &err) {
        (void)out, (void)from, (void)to, (void)blocks;
        err = "only the emulated chip (--image) has registers to trace";
        return false;
    }
    virtual void end_trace() {}
    // Coverage of the image from now on, from its DWARF; false with a reason.
    virtual bool start_coverage(std::string &err) {
        err = "only the emulated chip (--image) has coverage";
        return false;
    }
    // The lcov tracefile of what ran; false when it could not be written.
    virtual bool write_coverage(FILE *out) {
        (void)out;
        return false;
    }
    // The chip's LSI (the watchdog's clock), LSI_MIN_HZ to LSI_MAX_HZ; set
    // before the first power-on. False where the machine has none to set.
    virtual bool set_lsi_hz(uint32_t hz) {
        (void)hz;
        return false;
    }
    virtual size_t warning_count() const { return 0; }
    // The panel's write-clock limit (Hz, 0: none), which the emulated chip rates.
    virtual void set_panel_clock_limit(uint64_t hz) { (void)hz; }
};

// The LSI's spread from part to part (the emulated chip's --lsi-hz).
constexpr uint32_t LSI_MIN_HZ = 30000, LSI_TYPICAL_HZ = 40000, LSI_MAX_HZ = 50000;

// The machine korvel-sim runs: the host build unless use_machine() chose
// another (the Session's, for the whole program).
Machine &machine();
void use_machine(std::unique_ptr<Machine> m);

std::unique_ptr<Machine> host_machine();
// The flashed image (an ELF file, a .bin or Intel HEX) on the emulated chip;
// nullptr with a reason (not naming the file) when it cannot be loaded. korvel-sim loads the emulator (and Unicorn) from
// its module korvel-sim-image.so, next to the program, only when it is asked
// for; emulated_image_machine is the same without the module, for programs
// that link the emulator (korvel_simimage).
std::unique_ptr<Machine> image_machine(const std::string &elf_path, std::string &err);
std::unique_ptr<Machine> emulated_image_machine(const std::string &elf_path, std::string &err);

} // namespace korvel_sim
