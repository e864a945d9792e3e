// The flashed image on the emulated chip.
#include <stdlib.h>
#include <strings.h>

#include <cstdio>

#include "coverage.h"
#include "gdb_server.h"
#include "reg_trace.h"
#include "kemu.h"
#include "machine.h"
#include "probe.h"

namespace korvel_sim {

static_assert(LSI_MIN_HZ == kemu::LSI_MIN_HZ && LSI_MAX_HZ == kemu::LSI_MAX_HZ &&
              LSI_TYPICAL_HZ == kemu::LSI_TYPICAL_HZ);

namespace {

class ImageMachine final : public Machine {
  public:
    ImageMachine(std::unique_ptr<kemu::Emulator> e, std::string elf) : emu_(std::move(e)), elf_(std::move(elf)) {}

    void power_on_with(ksim::ResetCause c) override { emu_->power_on(c); }
    void power_cycle() override { emu_->power_cycle(); }
    void reset_pin() override { emu_->reset_pin(); }
    void run_until(ksim::ps_t t) override { emu_->run_until(t); }
    ksim::ps_t now() const override { return emu_->now(); }
    ksim::Faults &faults() override { return emu_->faults(); }
    void set_observer(const ksim::Observer &o) override { emu_->set_observer(o); }
    void clear_observer() override { emu_->clear_observer(); }
    void set_source(std::shared_ptr<const ksim::Source> s) override { emu_->set_source(std::move(s)); }
    ksim::Panel &panel() override { return emu_->panel(); }
    ksim::Level line_level(ksim::Line l) const override { return emu_->line_level(l); }
    uint32_t ccr2() const override { return emu_->ccr2(); }
    bool pwm_running() const override { return emu_->pwm_running(); }
    ksim::PwmTiming pwm_timing() const override { return emu_->pwm_timing(); }
    uint8_t spi_last_byte() const override { return emu_->spi_last_byte(); }

    // The image's copies of the probe's measurement, read from its RAM by
    // their symbols; unknown in an image without them.
    State firmware_state() const override {
        State s;
        uint8_t range = 0;
        uint16_t divider = 0;
        float value = 0;
        if (emu_->read_symbol(probe::RANGE_SYMBOL, range)) {
            s.range = range;
        }
        if (emu_->read_symbol(probe::DIVIDER_SYMBOL, divider)) {
            s.divider = divider;
        }
        if (emu_->read_symbol(probe::VALUE_SYMBOL, value)) {
            s.value = value;
        }
        return s;
    }
    std::string unknowable(ksim::Quantity q) const override {
        switch (q) {
        case ksim::Quantity::Range:
            return missing<uint8_t>(probe::RANGE_SYMBOL);
        case ksim::Quantity::Divider:
            return missing<uint16_t>(probe::DIVIDER_SYMBOL);
        case ksim::Quantity::Value:
            return missing<float>(probe::VALUE_SYMBOL);
        default:
            return {};
        }
    }

    bool is_image() const override { return true; }
    uint64_t chip_fault_count() const override { return emu_->chip_fault_count(); }
    std::vector<std::string> chip_fault_texts(size_t max) const override {
        std::vector<std::string> out;
        for (const kemu::ChipFault &f : emu_->chip_faults()) {
            if (out.size() >= max) {
                break;
            }
            char b[96];
            snprintf(b, sizeof b, "%.6f ms: pc 0x%08x addr 0x%08x value 0x%08x: ", ksim::to_ms(f.t),
                     static_cast<unsigned>(f.pc), static_cast<unsigned>(f.addr),
                     static_cast<unsigned>(f.value));
            out.push_back(b + f.what);
        }
        return out;
    }
    std::vector<std::string> warnings() const override { return emu_->warnings(); }
    bool set_lsi_hz(uint32_t hz) override { return emu_->set_lsi_hz(hz); }
    size_t warning_count() const override { return emu_->warnings().size(); }
    void set_panel_clock_limit(uint64_t hz) override { emu_->set_panel_clock_limit(hz); }

    bool serve_gdb(int port, bool wait, bool reverse, MonitorExtra extra, std::string &err) override {
        // A checkpoint of the whole chip and board every 2 ms of virtual time
        // (KORVEL_REVERSE_INTERVAL_US: another, for tools/bench_reverse.sh).
        uint64_t interval = 2'000'000'000;
        if (const char *us = getenv("KORVEL_REVERSE_INTERVAL_US"); us && strtoull(us, nullptr, 10) > 0) {
            interval = strtoull(us, nullptr, 10) * 1'000'000;
        }
        if (reverse && !emu_->debug_port().keep_history(interval)) {
            err = "this chip keeps no history for reverse execution";
            return false;
        }
        gdb_ = kemu::GdbServer::open(*emu_, port, wait, std::move(extra), err);
        if (!gdb_) {
            return false;
        }
        fprintf(stderr, "korvel-sim: gdb: listening on 127.0.0.1:%d\n", gdb_->port());
        return true;
    }
    void end_gdb(int status) override {
        if (gdb_) {
            gdb_->finish(status);
            gdb_.reset();
        }
    }

    bool trace_regs(FILE *out, ksim::ps_t from, ksim::ps_t to, const std::vector<std::string> &blocks,
                    std::string &err) override {
        for (const std::string &b : blocks) {
            std::string text;
            if (strcasecmp(b.c_str(), "SCS") != 0 && !emu_->debug_port().describe_block(b, text)) {
                err = "--trace-blocks: " + text;
                if (!err.empty() && err.back() == '\n') {
                    err.pop_back();
                }
                return false;
            }
        }
        trace_ = std::make_unique<kemu::RegTrace>(*emu_, out, kemu::RegTrace::Window{from, to, blocks});
        emu_->set_access_observer([t = trace_.get()](const kemu::RegisterAccess &a) { t->on_access(a); });
        return true;
    }
    bool start_coverage(std::string &err) override {
        cov_ = kemu::Coverage::open(elf_, err);
        if (!cov_) {
            return false;
        }
        uint32_t base = 0, size = 0;
        const uint8_t *flash = emu_->debug_port().flash_bytes(base, size);
        cov_->set_code(flash, base, size);
        emu_->debug_port().set_block_observer(kemu::Coverage::block_cb, cov_.get());
        emu_->debug_port().set_insn_observer(kemu::Coverage::insn_cb, cov_.get(), cov_->predicated());
        return true;
    }
    bool write_coverage(FILE *out) override {
        if (!cov_) {
            return false;
        }
        emu_->debug_port().set_block_observer(nullptr, nullptr);
        emu_->debug_port().set_insn_observer(nullptr, nullptr, {});
        return cov_->write_lcov(out);
    }
    void end_trace() override {
        emu_->set_access_observer({});
        trace_.reset();
    }

  private:
    // A variable the image cannot show: no symbol of that name, too small,
    // or not in memory the emulator can read.
    template <class T> std::string missing(const char *symbol) const {
        uint32_t a = 0, n = 0;
        T v{};
        if (!emu_->symbol(symbol, a, n)) {
            return std::string("the image has no symbol ") + symbol +
                   " (a stripped ELF file, a .bin or .hex carries none)";
        }
        if (!emu_->read_symbol(symbol, v)) {
            return std::string("the image's symbol ") + symbol + " is no " + std::to_string(sizeof(T)) +
                   "-byte variable in memory";
        }
        return {};
    }

    std::unique_ptr<kemu::Emulator> emu_;
    std::unique_ptr<kemu::GdbServer> gdb_; // after emu_: closed first
    std::unique_ptr<kemu::RegTrace> trace_;
    std::string elf_;
    std::unique_ptr<kemu::Coverage> cov_;
};

} // namespace

std::unique_ptr<Machine> emulated_image_machine(const std::string &elf_path, std::string &err) {
    std::unique_ptr<kemu::Emulator> e = kemu::Emulator::open(elf_path, err);
    if (!e) {
        return nullptr;
    }
    return std::make_unique<ImageMachine>(std::move(e), elf_path);
}

} // namespace korvel_sim
