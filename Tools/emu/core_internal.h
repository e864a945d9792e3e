// Inside the emulated chip's core: the Core class (Unicorn, the memory map
// and bus, the exception model, virtual time and the run loop), shared by
// the files that implement it, one concern each:
//   core.cpp             set-up, resets, what kemu::Emulator shows
//   core_run.cpp         virtual time, the blocks' events, sleeping, polls,
//                        the run loop and Unicorn's callbacks
//   core_exceptions.cpp  exception entry, return, tail-chaining, faults
//   core_bus.cpp         every register access (the access point of
//                        kemu_access.h), bit-band, peek, chip faults
//   scs.cpp              the System Control Space's register table
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <optional>
#include <set>

#include <unicorn/unicorn.h>

#include "core.h"
#include "elf.h"
#include "nvic.h"
#include "ratings.h"
#include "scs.h"
#include "systick.h"
#include "thumb.h"
#include "uc_cpu.h"
#include "uc_paths.h"

extern "C" void kemu_uc_map_changed(); // uc_stores.cpp
extern "C" int kemu_uc_code_free(uc_engine *uc); // uc_code_pages.cpp
extern "C" void kemu_uc_code_in_ram(uc_engine *uc);
extern "C" void kemu_uc_run_begin(void *core, uint32_t (*dev_read)(void *, uint32_t, unsigned), // uc_accesses.cpp
                                  void (*dev_write)(void *, uint32_t, uint32_t, unsigned),
                                  uint32_t (*ppb_read)(void *, uint32_t, unsigned),
                                  void (*ppb_write)(void *, uint32_t, uint32_t, unsigned), uint8_t *mem,
                                  uint32_t base, uint32_t size, uint64_t *const *marks, uint32_t marks_size);
extern "C" int kemu_uc_accesses_usable();
extern "C" void kemu_uc_sram_end();
extern "C" void kemu_uc_run_end();

namespace kemu {


constexpr uint32_t FLASH_BASE = 0x08000000, FLASH_SIZE = 0x10000;
constexpr uint32_t SRAM_BASE = 0x20000000, SRAM_SIZE = 0x4000;
constexpr uint32_t SRAM_BB = 0x22000000, SRAM_BB_SIZE = SRAM_SIZE * 32;
constexpr uint32_t PERIPH_LO = 0x40000000, PERIPH_LO_SIZE = 0x02000000;
constexpr uint32_t PERIPH_BB = 0x42000000, PERIPH_BB_SIZE = 0x02000000;
constexpr uint32_t PERIPH_HI = 0x44000000, PERIPH_HI_SIZE = 0x1C000000;
constexpr uint32_t PPB = 0xE0000000, PPB_SIZE = 0x00100000;
constexpr uint32_t SCS = SCS_BASE;
constexpr size_t MAX_FAULT_RECORDS = 1000;
// Where the core sends Unicorn to end a run cleanly (the run's exit
// address): the top of the boot alias, never the image's code. Stopping
// Unicorn from a block hook with uc_emu_stop lets part of the block run
// while the PC still names its start, so a hook stops by moving the PC here
// and the run loop puts back the PC to resume at.
constexpr uint32_t STOP_PC = 0x0000FFF0;
constexpr uint8_t RAM_PATTERN = 0xA5; // SRAM at power-on: not zero, so a missed .bss shows

// Where the image's blocks are looked up by address: 1 KB slots of the two
// peripheral windows the chip fills.
constexpr uint32_t APB_WINDOW = 0x40040000, AHB2_BASE = 0x48000000, AHB2_WINDOW = 0x48002000;

constexpr uint32_t CONTROL_SPSEL = 1u << 1, CONTROL_FPCA = 1u << 2;
constexpr uint32_t XPSR_T = 1u << 24, XPSR_ALIGN = 1u << 9;

// The extended frame's floating-point part, in stacking order.
constexpr int FP_FRAME_REGS[] = {UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,
                                 UC_ARM_REG_S4,  UC_ARM_REG_S5,  UC_ARM_REG_S6,  UC_ARM_REG_S7,
                                 UC_ARM_REG_S8,  UC_ARM_REG_S9,  UC_ARM_REG_S10, UC_ARM_REG_S11,
                                 UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15,
                                 UC_ARM_REG_FPSCR};

// The period of a core clock of hz, to the nearest picosecond.
constexpr ps_t cycle_ps_of(uint32_t hz) { return (ksim::PS_PER_S + hz / 2) / hz; }

// Unicorn's interrupt numbers (QEMU's EXCP_*).
constexpr uint32_t INTR_UDEF = 1, INTR_SWI = 2, INTR_BKPT = 7, INTR_EXCEPTION_EXIT = 8,
                   INTR_NOCP = 17, INTR_INVSTATE = 18, INTR_UNALIGNED = 22;

inline std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

inline const char *exception_name(int e) {
    switch (e) {
    case EXC_NMI:
        return "NMI";
    case EXC_HARDFAULT:
        return "HardFault";
    case EXC_MEMMANAGE:
        return "MemManage";
    case EXC_BUSFAULT:
        return "BusFault";
    case EXC_USAGEFAULT:
        return "UsageFault";
    case EXC_SVCALL:
        return "SVCall";
    case EXC_PENDSV:
        return "PendSV";
    case EXC_SYSTICK:
        return "SysTick";
    default:
        return "exception";
    }
}

struct AlignedBuffer {
    explicit AlignedBuffer(size_t n) : p(static_cast<uint8_t *>(aligned_alloc(4096, n))), size(n) {}
    ~AlignedBuffer() { free(p); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    uint8_t *p;
    size_t size;
};

inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

struct Summary; // reverse.h

// The loop's iterations taken in bulk (fast_loops.cpp). LoopState: what
// an iteration depends on and leaves, at its head before the block
// hook's checks, relative to that instant (times as differences; the
// counter, the framebuffer's pointer and the bytes sent are not in it).
// LoopStep: one iteration the core ran block by block from `from`, with
// no event but SPI1's own falling in it: what it took (time, counts) and
// when its four DR writes came, and the state it left (`to`). A step is
// what any iteration from the same state does, wherever it runs, while
// no other event, stop or end of the run falls inside it; so the core
// keeps them, as knowledge of the loop, not as state of a run: they are
// no part of a checkpoint, and one found again is taken at once.
struct LoopState {
    uint64_t flags; // next_due_, SPI1's next event NEVER; poll_valid_; have_sr; SR read since the last service
    uint64_t next_due, next_dev, poll_time, poll_skipped, poll_value;
    uint64_t poll_key[4];
    uint64_t prev_end, cur_block, access_idx, cur_access, pcs;
    uint64_t r1, r2, r3, r6, r7, psr, last_sr;
    uint64_t cycle_ps, ws;
    Device::LoopPhase dev;
};
struct LoopStep {
    LoopState from, to;
    uint64_t hash; // of from
    ps_t dt, write_at[4];
    // The latest instant it looked at: the latest time and next event due
    // it saw (another block's event after that cannot change it)
    ps_t reach;
    uint64_t cycles, instructions, mmio, polls_skipped, services;
    uint32_t blocks;    // the loop's blocks it ran, by index (each must be as the block hook saw it)
    uint32_t runs;      // the blocks it charged, repeats counted (a debugger's countdown)
    uint32_t block_end; // cur_block_end_ as it set it last (no part of the state: nothing reads it), 0: not
    int next;        // the step from `to`, -1 while not known
};

class Core final : public Emulator, public Chip, public ScsHost, public DebugPort {
  public:
    explicit Core(ElfImage img)
        : Chip(world_, now_), img_(std::move(img)), flash_(FLASH_SIZE), sram_(SRAM_SIZE) {}
    ~Core() override; // checkpoint.cpp
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    bool init(const DeviceFactory &factory, std::string &err);

    // ---- Emulator ----
    void power_on(ksim::ResetCause c) override { power_up(0, c); }
    void power_cycle() override {
        power_up(now_, ksim::ResetCause::PowerOn);
        rev_mutated();
    }
    void reset_pin() override {
        if (!powered_) {
            power_on(ksim::ResetCause::PowerOn);
        }
        chip_reset(ksim::ResetCause::Pin, false);
        rev_mutated();
    }
    void run_until(ps_t t) override;
    ps_t now() const override { return now_; }
    ksim::Faults &faults() override { return world_.faults; }
    void set_observer(const ksim::Observer &o) override { world_.observer = o; }
    void clear_observer() override { world_.observer = ksim::Observer{}; }
    void set_source(std::shared_ptr<const ksim::Source> s) override {
        world_.source = std::move(s);
        rev_mutated();
    }
    bool set_lsi_hz(uint32_t hz) override {
        if (hz < LSI_MIN_HZ || hz > LSI_MAX_HZ) {
            return false;
        }
        world_.lsi_hz = hz;
        return true;
    }
    double input_volts() const override { return world_.volts(now_); }
    ksim::Panel &panel() override {
        ++world_.panel_changes; // it may be changed through this
        return world_.panel;
    }
    ksim::Level line_level(ksim::Line l) const override { return world_.lines[static_cast<int>(l)]; }
    const std::vector<ksim::PinChange> &pin_history() const override { return world_.pin_history.items(); }
    const std::vector<ksim::Ccr2Write> &ccr2_history() const override { return world_.ccr2_history.items(); }
    const std::vector<ksim::Boot> &boots() const override { return world_.boots.items(); }
    // As the simulated board gives it: the compare as last written.
    uint32_t ccr2() const override { return tim12_ ? tim12_->ccr2_register() : 0; }
    uint8_t spi_last_byte() const override { return world_.spi_last_byte; }
    bool pwm_running() const override { return tim12_ && tim12_->pwm_running(); }
    ksim::PwmTiming pwm_timing() const override {
        return tim12_ ? tim12_->pwm_timing() : ksim::PwmTiming{0, 0};
    }
    uint64_t iwdg_refresh_count() const override { return world_.iwdg_refreshes; }
    uint32_t rcc_csr() const override { return rcc_ ? rcc_->read(0x24, 4) : 0; }
    uint32_t sysclk_hz() const override { return clocks_.sysclk; }
    bool read_memory(uint32_t addr, void *out, size_t n) const override;
    bool symbol(const std::string &name, uint32_t &addr, uint32_t &size) const override;
    const std::vector<ChipFault> &chip_faults() const override { return faults_; }
    uint64_t chip_fault_count() const override { return fault_count_; }
    void set_panel_clock_limit(uint64_t hz) override { world_.panel_sck_max_hz = hz; }
    const std::vector<std::string> &warnings() const override { return warnings_; }
    Stats stats() const override { return stats_; }
    void set_access_observer(AccessObserver o) override { access_obs_ = std::move(o); }
    bool peek(uint32_t addr, unsigned width, uint32_t &value) const override;
    DebugPort &debug_port() override { return *this; }

    // ---- DebugPort (kemu_debug.h; core_debug.cpp) ----
    void attach(DebugListener *l, bool halt_at_reset) override;
    bool get_register(int regnum, uint64_t &v) override;
    bool set_register(int regnum, uint64_t v) override;
    bool peek(uint32_t addr, uint8_t *out, size_t n) override;
    bool poke(uint32_t addr, const uint8_t *data, size_t n) override;
    void set_breakpoints(const std::vector<uint32_t> &addrs) override;
    void set_watches(const std::vector<Watch> &w) override;
    bool describe_block(const std::string &name, std::string &out) override;
    bool function_at(uint32_t pc, std::string &name, uint32_t &offset) override;
    void set_block_observer(BlockFn fn, void *ctx) override {
        block_fn_ = fn;
        block_ctx_ = ctx;
        watched_ = dbg_ || block_fn_ || rev_on_;
    }
    void set_insn_observer(InsnFn fn, void *ctx, const std::vector<uint32_t> &addrs) override;
    const uint8_t *flash_bytes(uint32_t &base, uint32_t &size) const override {
        base = FLASH_BASE;
        size = FLASH_SIZE;
        return flash_.p;
    }

    // ---- Chip ----
    const Clocks &clocks() const override { return clocks_; }
    void set_clocks(const Clocks &c) override;
    void irq(int irqn, bool level) override;
    void chip_fault(uint32_t addr, uint32_t value, const std::string &what) override {
        record_fault(pc_for(addr), addr, value, what);
    }
    void warning(const std::string &what) override;
    void system_reset(ksim::ResetCause c) override;
    void line_changed(ksim::Line l, ksim::Level v) override;
    // A block's next event is read again after each advance of it and after
    // an access in which it said the event came earlier; a change from
    // anywhere else has all of them read again. (A next event that moves
    // later unannounced only costs a look that finds nothing due.)
    void events_changed() override {
        if (active_dev_ >= 0) {
            active_changed_ = true;
            return;
        }
        refresh_all_ = true;
        next_due_ = now_;
        rearm();
    }
    void live_read() override { live_read_ = true; }

    // ---- ScsHost ----
    uint32_t xpsr() const override { return reg(UC_ARM_REG_XPSR); }
    void systick_changed() override { recompute_due(); }
    void want_div_trap() override {
        want_div_hooks_ = want_div_hooks_ || !div_hooks_;
        rearm();
    }
    ksim::ResetCause reset_cause() const override { return cause_; }

  private:
    // ---- Set-up ----
    bool map_memory(std::string &err);
    bool add_hooks(std::string &err);
    void index_devices();
    void scan_wfi();

    // ---- Resets ----
    void power_up(ps_t t, ksim::ResetCause c);
    void chip_reset(ksim::ResetCause c, bool power);
    void core_reset();
    void board_lines_at_reset();

    // ---- Time and events ----
    void service();
    void recompute_due();
    void refresh_next(int i) {
        const ps_t e = devices_[static_cast<size_t>(i)]->next_event();
        set_next(static_cast<size_t>(i), e);
        next_due_ = e < next_due_ ? e : next_due_;
        rearm();
    }
    // The time up to which the block hook's common path may run a block:
    // the earlier of the next event and the run's end while no stop, reset,
    // hooks to add, debugger's question, history's full path or pending
    // interrupt asks for the full path, else 0: one test at each block.
    // Worked out again (rearm) wherever one of those changes; the NVIC
    // zeroes it when something becomes pending and enabled. Never later
    // than what it stands for; earlier only sends a block to the full
    // path, which says the same.
    void rearm() {
        const bool quiet =
            !(stop_pending_ | reset_pending_ | want_div_hooks_ | dbg_cont_valid_ | (dbg_countdown_ <= 1) | rev_full_) &&
            !nvic_.any_pending_enabled();
        alarm_ = quiet ? (next_due_ < stop_at_ ? next_due_ : stop_at_) : 0;
    }
    void set_next(size_t i, ps_t e) {
        next_[i] = e;
        const uint64_t bit = uint64_t{1} << i;
        timed_ = e != NEVER ? timed_ | bit : timed_ & ~bit;
    }
    void charge(const BlockInfo &b);
    void charge_cycles(uint32_t c) {
        stats_.cycles += c;
        now_ += c * cycle_ps_;
    }
    enum class Sleep { Woke, Stopped };
    Sleep sleep();
    bool wake_condition();
    void poll_skip(ps_t period);

    // ---- Exceptions ----
    int execution_priority();
    void read_masks();
    uint32_t masks_[3] = {}; // PRIMASK, FAULTMASK, BASEPRI
    bool masks_valid_ = false;
    bool take_pending(uint32_t return_addr);
    bool enter(int e, uint32_t return_addr);
    void exception_return(uint32_t exc_return);
    void raise_fault(int e, uint32_t cfsr_bits, uint32_t pc, const std::string &what);
    void lazy_fp_save();
    // An extended frame whose FP part is not stacked yet (lazy_fp_save).
    bool lazy_fp_ = false;
    uint32_t lazy_fp_frame_ = 0;
    void lockup(uint32_t pc, const std::string &what);
    bool vector(int e, uint32_t &out);
    void request_stop(uint32_t resume) {
        resume_pc_ = resume;
        stop_pending_ = true;
        alarm_ = 0;
        set_pc(STOP_PC);
    }
    void set_pc(uint32_t pc) {
        const uint32_t v = pc | 1;
        uc_reg_write(uc_, UC_ARM_REG_PC, &v);
    }
    // The PC of an exception's entry or return, or of the instruction after
    // a wfi: written straight into the CPU's state where it can be (ucc_),
    // and the hook that wrote it has the library go on there without leaving
    // its loop (after_hook); else through the library, which stops its loop
    // and comes back into it at the PC.
    void branch(uint32_t pc) {
        if (ucc_.usable()) {
            ucc_.jump(pc | 1);
            jumped_ = true;
        } else {
            set_pc(pc);
        }
    }
    // At the end of a hook called from translated code (resume: a block or
    // an instruction hook) or from the library's loop (the interrupt hook)
    // after branch(): where a stop is due, a history or a debugger that sees
    // the blocks (blocks_seen) watches, the PC is written again through the
    // library, as every PC write was before; else the library goes on at it.
    // Coverage alone goes on too: its block and instruction hooks are told of
    // the same blocks in the same order either way (the next is the one at the PC).
    void after_hook(bool resume) {
        jumped_ = false;
        if (stop_pending_ | reset_pending_ | halted_ | dbg_stop_ | rev_on_ | (dbg_ != nullptr && blocks_seen()) |
            (dbg_all_hook_ != 0)) {
            set_pc(ucc_.regs[15]);
            return;
        }
        ++stats_.in_loop;
        if (resume) {
            ucc_.resume();
        }
    }
    // Something sees the run block by block: coverage, a history, or a
    // debugger with a breakpoint, watchpoint or step set or a stopped block
    // to go on with. A debugger with none of them is only asked every few
    // thousand blocks whether to stop (dbg_countdown_), which the in-loop
    // exception path and the loop's iterations in bulk keep.
    bool blocks_seen() const {
        return block_fn_ || rev_on_ ||
               (dbg_ && (!bp_hooks_.empty() || dbg_all_hook_ != 0 || dbg_stepping_ || !dbg_watches_.empty() ||
                         dbg_cont_valid_ || dbg_restop_));
    }
    // R0-R12, SP, LR and the PC straight from the CPU's state where it can be.
    uint32_t gpr(int i) const {
        static constexpr int ids[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                        UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                        UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                        UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC};
        return ucc_.usable() ? ucc_.regs[i] : reg(ids[i]);
    }
    uint32_t reg(int r) const {
        uint32_t v = 0;
        uc_reg_read(uc_, r, &v);
        return v;
    }
    void set_reg(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }
    // Several registers in one call (Unicorn's per-call cost dominates).
    template <size_t N> void regs(const int (&ids)[N], uint32_t (&out)[N]) const {
        void *p[N];
        for (size_t i = 0; i < N; ++i) {
            p[i] = &out[i];
        }
        uc_reg_read_batch(uc_, const_cast<int *>(ids), p, static_cast<int>(N));
    }
    // The first n (all by default) of the registers, in order.
    template <size_t N> void set_regs(const int (&ids)[N], const uint32_t (&v)[N], size_t n = N) {
        void *p[N];
        for (size_t i = 0; i < N; ++i) {
            p[i] = const_cast<uint32_t *>(&v[i]);
        }
        uc_reg_write_batch(uc_, const_cast<int *>(ids), p, static_cast<int>(n < N ? n : N));
    }

    // ---- Bus ----
    // Index in devices_ of the block at addr, -1 if none: the slot tables
    // inline (nearly every access), the other blocks out of line.
    int find_device(uint32_t addr) const {
        int i = -1;
        if (addr - PERIPH_LO < APB_WINDOW - PERIPH_LO) {
            i = apb_slots_[(addr - PERIPH_LO) >> 10];
        } else if (addr - AHB2_BASE < AHB2_WINDOW - AHB2_BASE) {
            i = ahb2_slots_[(addr - AHB2_BASE) >> 10];
        }
        if (i >= 0) {
            const Device &d = *devices_[static_cast<size_t>(i)];
            if (addr - d.base < d.size) {
                return i;
            }
        }
        return find_other_device(addr);
    }
    int find_other_device(uint32_t addr) const;
    bool gate_open(int idx) {
        if (!gates_valid_) {
            refresh_gates();
        }
        return gate_of_[static_cast<size_t>(idx)];
    }
    void refresh_gates();
    // Every register access passes one of these four (kemu_access.h): the
    // observer sees it after the chip has carried it out.
    uint32_t dev_read(uint32_t addr, unsigned size) {
        const uint64_t f = fault_count_;
        const uint32_t v = dev_read_at(addr, size);
        if (access_obs_) [[unlikely]] {
            report(addr, v, size, false, f);
        }
        return v;
    }
    void dev_write(uint32_t addr, uint32_t v, unsigned size) {
        const uint64_t f = fault_count_;
        dev_write_at(addr, v, size);
        if (access_obs_) [[unlikely]] {
            report(addr, v, size, true, f);
        }
    }
    uint32_t ppb_read(uint32_t addr, unsigned size) {
        const uint64_t f = fault_count_;
        const uint32_t v = ppb_read_at(addr, size);
        if (access_obs_) [[unlikely]] {
            report(addr, v, size, false, f);
        }
        return v;
    }
    void ppb_write(uint32_t addr, uint32_t v, unsigned size) {
        const uint64_t f = fault_count_;
        ppb_write_at(addr, v, size);
        if (access_obs_) [[unlikely]] {
            report(addr, v, size, true, f);
        }
    }
    void report(uint32_t addr, uint32_t v, unsigned size, bool write, uint64_t faults_before) const;
    uint32_t dev_read_at(uint32_t addr, unsigned size);
    void dev_write_at(uint32_t addr, uint32_t v, unsigned size);
    uint32_t bitband_periph(uint32_t off, unsigned size, bool write, uint32_t v);
    uint32_t bitband_sram(uint32_t off, unsigned size, bool write, uint32_t v);
    uint32_t ppb_read_at(uint32_t addr, unsigned size);
    void ppb_write_at(uint32_t addr, uint32_t v, unsigned size);
    bool peek_device(uint32_t addr, unsigned size, uint32_t &out) const;
    [[gnu::always_inline]] void note_read(uint32_t addr, unsigned size, uint32_t v) {
        // A poll is the same instruction reading the same register again: the
        // read that ends a block and the loop's own read are one instruction.
        uint32_t insn = cur_block_ ^ (cur_access_ << 24);
        if (cur_access_pcs_ && cur_access_ < 4) {
            uint32_t &pc = cur_access_pcs_[cur_access_];
            if (pc == 0) {
                pc = pc_for(addr) | 1;
            }
            insn = pc;
        }
        const PollKey k{insn, 0, addr, size};
        poll_skipped_ = 0;
        if (live_read_) {
            // A free-running register: its repeats are no poll.
            live_read_ = false;
            poll_valid_ = false;
            return;
        }
        if (poll_valid_ && k == poll_key_ && v == poll_value_ && now_ > poll_time_) {
            poll_skip(now_ - poll_time_);
        }
        poll_key_ = k;
        poll_value_ = v;
        poll_valid_ = true;
        poll_time_ = now_;
    }

    void note_write() { poll_valid_ = false; }
    // The register access in progress is the block's cur_access_-th.
    void begin_access() {
        if (!nested_access_) {
            cur_access_ = access_idx_++;
        }
    }
    uint32_t pc_for(uint32_t addr) const;
    void record_fault(uint32_t pc, uint32_t addr, uint32_t value, std::string what);
    void no_model(uint32_t addr, uint32_t v, unsigned size, bool write);
    bool sram_range(uint32_t addr, uint32_t n) const {
        return addr >= SRAM_BASE && addr - SRAM_BASE <= SRAM_SIZE && n <= SRAM_SIZE - (addr - SRAM_BASE);
    }
    void enable_div_trap();

    // ---- The debugger's hooks (core_debug.cpp) ----
    bool debug_block(uint32_t addr, uint32_t size);
    bool debug_code(uint32_t addr);
    bool debug_watch_hit(uint32_t addr, DebugStop &s);
    void debug_halt(const DebugStop &s);
    void debug_sync_hooks();
    bool insn_hooks_missing(uint32_t addr, uint32_t size) const;
    bool insn_sites_in(uint32_t addr, uint32_t size) const;
    void add_insn_hooks(uint32_t addr, uint32_t size);
    void add_wfi_hooks();
    static void debug_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        static_cast<Core *>(u)->debug_code(static_cast<uint32_t>(a));
    }

    // ---- Unicorn callbacks ----
    void on_block(uint32_t addr, uint32_t size);
    [[gnu::noinline]] void on_block_full(uint32_t addr, uint32_t size);
    [[gnu::noinline]] void block_watched(uint32_t addr, uint32_t size);
    void on_wfi(uint32_t addr);
    void on_div(uint32_t addr);

    // ---- The frame's transfer loop run by the core itself (fast_loops.cpp) ----
    void find_native_loops();
    // From the block hook's common path at a block of the loop: true when
    // the core ran it (and maybe more), the PC set to where it stopped.
    [[gnu::noinline]] bool native_loop(uint32_t addr, uint32_t size);
    void on_nocp(uint32_t addr);
    void on_intr(uint32_t intno);
    void handle_stop(uc_err e);
    // (on_block's full path ends with after_hook: its common path writes no PC.)
    static void block_cb(uc_engine *, uint64_t a, uint32_t s, void *u) {
        static_cast<Core *>(u)->on_block(static_cast<uint32_t>(a), s);
    }
    static void wfi_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        Core *c = static_cast<Core *>(u);
        c->on_wfi(static_cast<uint32_t>(a));
        if (c->jumped_) {
            c->after_hook(true);
        }
    }
    static void insn_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        Core *c = static_cast<Core *>(u);
        if (c->insn_fn_) {
            c->insn_fn_(c->insn_ctx_, static_cast<uint32_t>(a), c->reg(UC_ARM_REG_XPSR));
        }
    }
    static void div_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        Core *c = static_cast<Core *>(u);
        c->on_div(static_cast<uint32_t>(a));
        if (c->jumped_) {
            c->after_hook(true);
        }
    }
    static void nocp_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        Core *c = static_cast<Core *>(u);
        c->on_nocp(static_cast<uint32_t>(a));
        if (c->jumped_) {
            c->after_hook(true);
        }
    }
    // Called from the library's loop, between blocks: it looks up the block
    // at the PC next.
    static void intr_cb(uc_engine *, uint32_t intno, void *u) {
        Core *c = static_cast<Core *>(u);
        c->on_intr(intno);
        if (c->jumped_) {
            c->after_hook(false);
        }
    }
    static bool invalid_cb(uc_engine *, uc_mem_type t, uint64_t a, int size, int64_t v, void *u) {
        Core *c = static_cast<Core *>(u);
        c->bad_type_ = t;
        c->bad_addr_ = static_cast<uint32_t>(a);
        c->bad_size_ = static_cast<unsigned>(size);
        c->bad_value_ = static_cast<uint32_t>(v);
        return false;
    }
    template <uint32_t BASE> static uint64_t periph_rd(uc_engine *, uint64_t off, unsigned size, void *u) {
        return static_cast<Core *>(u)->dev_read(BASE + static_cast<uint32_t>(off), size);
    }
    template <uint32_t BASE>
    static void periph_wr(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *u) {
        static_cast<Core *>(u)->dev_write(BASE + static_cast<uint32_t>(off), static_cast<uint32_t>(v), size);
    }
    // The access points as uc_accesses.cpp calls them.
    static uint32_t direct_dev_rd(void *c, uint32_t addr, unsigned size) {
        return static_cast<Core *>(c)->dev_read(addr, size);
    }
    static void direct_dev_wr(void *c, uint32_t addr, uint32_t v, unsigned size) {
        static_cast<Core *>(c)->dev_write(addr, v, size);
    }
    static uint32_t direct_ppb_rd(void *c, uint32_t addr, unsigned size) {
        return static_cast<Core *>(c)->ppb_read(addr, size);
    }
    static void direct_ppb_wr(void *c, uint32_t addr, uint32_t v, unsigned size) {
        static_cast<Core *>(c)->ppb_write(addr, v, size);
    }
    static uint64_t pbb_rd(uc_engine *, uint64_t off, unsigned size, void *u) {
        return static_cast<Core *>(u)->bitband_periph(static_cast<uint32_t>(off), size, false, 0);
    }
    static void pbb_wr(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *u) {
        static_cast<Core *>(u)->bitband_periph(static_cast<uint32_t>(off), size, true, static_cast<uint32_t>(v));
    }
    static uint64_t sbb_rd(uc_engine *, uint64_t off, unsigned size, void *u) {
        return static_cast<Core *>(u)->bitband_sram(static_cast<uint32_t>(off), size, false, 0);
    }
    static void sbb_wr(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *u) {
        static_cast<Core *>(u)->bitband_sram(static_cast<uint32_t>(off), size, true, static_cast<uint32_t>(v));
    }
    static uint64_t ppb_rd(uc_engine *, uint64_t off, unsigned size, void *u) {
        return static_cast<Core *>(u)->ppb_read(PPB + static_cast<uint32_t>(off), size);
    }
    static void ppb_wr(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *u) {
        static_cast<Core *>(u)->ppb_write(PPB + static_cast<uint32_t>(off), static_cast<uint32_t>(v), size);
    }
    static void panel_burst(uint64_t t, size_t pixels, void *ctx) {
        World &w = static_cast<Core *>(ctx)->world_;
        if (w.observer.frame) {
            w.observer.frame(t, pixels);
        }
    }

    // ---- State ----
    ElfImage img_;
    AlignedBuffer flash_, sram_;
    uc_engine *uc_ = nullptr;
    // The CPU's state reached directly (uc_cpu.h; not under
    // KORVEL_EMU_PLAIN=1 or KORVEL_EMU_CPU=0), and whether a hook has
    // written the PC there (branch: only inside one callback).
    UcCpu ucc_;
    bool jumped_ = false;
    std::vector<std::unique_ptr<Device>> devices_;
    static constexpr size_t APB_SLOTS = (APB_WINDOW - PERIPH_LO) >> 10;
    static constexpr size_t AHB2_SLOTS = (AHB2_WINDOW - AHB2_BASE) >> 10;
    std::array<int16_t, APB_SLOTS> apb_slots_;
    std::array<int16_t, AHB2_SLOTS> ahb2_slots_;
    std::vector<int16_t> other_devices_;
    Device *rcc_ = nullptr;
    bool live_read_ = false; // the read in progress is of a free-running register
    // Clock gates of the blocks by their index in devices_, read from RCC's
    // enable registers after any write to RCC or a reset.
    std::vector<uint8_t> gate_of_;
    bool gates_valid_ = false;
    const Tim12View *tim12_ = nullptr;
    std::vector<uint32_t> wfi_addrs_, div_addrs_;
    bool div_hooks_ = false, want_div_hooks_ = false;
    // KORVEL_EMU_PLAIN=1: the library's own paths for stores to RAM.
    bool plain_ = false;
    bool code_free_ = false; // no block has started in SRAM (uc_code_pages.cpp)
    // The transfer loop in flash (fast_loops.cpp), found at load: its head
    // and length (0: none, or KORVEL_EMU_PLAIN=1 / KORVEL_EMU_LOOPS=0). While
    // the core runs it (native_), the registers are native_r_ (R0-R12, SP,
    // LR), not Unicorn's. Outside native_loop native_ is false and native_r_
    // holds nothing a run needs.
    uint32_t loop_base_ = 0, loop_span_ = 0;
    bool native_ = false;
    uint64_t services_ = 0; // calls of service(): a repeated read knows no event came between
    std::array<uint32_t, 16> native_r_{};
    static constexpr size_t LOOP_STEPS = 128, LOOP_INDEX = 256;
    std::vector<LoopStep> loop_steps_;
    std::array<int16_t, LOOP_INDEX> loop_index_;
    int loop_find(const LoopState &s, uint64_t h) const;
    void loop_learn(const LoopState &from, const LoopState &to, const LoopStep &d);

    World world_;
    Clocks clocks_;
    ksim::ResetCause cause_ = ksim::ResetCause::PowerOn;
    bool powered_ = false;

    ps_t now_ = 0, stop_at_ = 0, next_due_ = NEVER, cycle_ps_ = 125000;
    ps_t alarm_ = 0; // rearm(): not state, worked out again after a restore
    std::vector<ps_t> next_; // each block's next_event() as last read
    // The blocks whose next_event() as last read is not NEVER, by index
    // (most blocks never have one: the run loop looks at these alone).
    uint64_t timed_ = 0;
    static constexpr size_t MAX_DEVICES = 64;
    bool refresh_all_ = true;
    uint64_t recomputes_ = 0; // calls of recompute_due(): service() knows next_ was read again
    int active_dev_ = -1; // the block being accessed or advanced
    bool active_changed_ = false; // ... which said its next event came earlier
    std::vector<BlockInfo> flash_blocks_ = std::vector<BlockInfo>(FLASH_SIZE / 2);
    uint32_t cur_block_ = 0, prev_end_ = 0, access_idx_ = 0, cur_access_ = 0;
    // For each flash block, the instruction of its first register accesses
    // (0 until worked out), for telling polls apart: apart from the blocks'
    // costs, which every block start reads.
    std::vector<std::array<uint32_t, 4>> access_pcs_ = std::vector<std::array<uint32_t, 4>>(FLASH_SIZE / 2);
    uint32_t *cur_access_pcs_ = nullptr; // the flash block executing, if it is one
    BlockInfo other_block_;
    // Flash blocks by offset with their cost worked out for the flash
    // latency they were seen at: the block hook's common path.
    struct FastBlock {
        uint32_t addr = 0xFFFFFFFF, size = 0, instructions = 0, cost = 0, jump = 0, ws = 0;
        bool fp = false;
    };
    std::vector<FastBlock> fast_blocks_ = std::vector<FastBlock>(FLASH_SIZE / 2);
    bool nested_access_ = false; // a bit-band access's own read and write

    // Exception state beyond the NVIC's.
    Nvic nvic_;
    SysTick systick_;
    ScbState scb_;
    std::unique_ptr<RegBlock> scs_; // the System Control Space's registers (scs.h)

    // Run state.
    bool reset_pending_ = false;
    ksim::ResetCause pending_cause_ = ksim::ResetCause::PowerOn;
    bool asleep_ = false, halted_ = false, stop_pending_ = false;
    uint32_t resume_pc_ = 0;
    uint32_t asleep_pc_ = 0;
    // FP use before CPACR grants it: a code hook on the first FP instruction
    // of each block that needs one, added between runs of Unicorn.
    uint32_t nocp_hook_at_ = 0, nocp_block_ = 0, nocp_block_size_ = 0;
    std::set<uint32_t> nocp_hooks_;
    uc_mem_type bad_type_ = UC_MEM_READ;
    uint32_t bad_addr_ = 0, bad_value_ = 0;
    unsigned bad_size_ = 0;

    // The last register read, for polls.
    struct PollKey {
        uint32_t block, idx, addr, size;
        bool operator==(const PollKey &) const = default;
    };
    PollKey poll_key_{};
    uint32_t poll_value_ = 0;
    ps_t poll_time_ = 0;
    bool poll_valid_ = false;
    uint64_t poll_skipped_ = 0; // the reads the last read's poll skipped

    // The debugger (kemu_debug.h).
    DebugListener *dbg_ = nullptr;
    bool dbg_halt_reset_ = false;
    uint32_t dbg_countdown_ = UINT32_MAX; // blocks to the next question to the listener
    std::vector<uint32_t> dbg_bps_;                      // sorted
    std::vector<std::pair<uint32_t, uc_hook>> bp_hooks_; // installed, one per breakpoint
    std::vector<Watch> dbg_watches_;
    std::vector<uc_hook> wfi_hooks_;
    uc_hook dbg_all_hook_ = 0; // the hook over every instruction, when present
    bool dbg_stepping_ = false;
    bool dbg_stop_ = false; // a stop asked for by a hook, carried out when Unicorn returns
    DebugStop dbg_stop_info_;
    // A stop that Unicorn carried out past the block it was asked in (after
    // the rest of an IT block that ends it): made again at the next
    // instruction, once the block that starts there has been charged.
    bool dbg_restop_ = false;
    DebugStop dbg_restop_info_;
    bool dbg_first_ = false; // the next instruction is the one resumed at (it runs)
    uint32_t dbg_resume_pc_ = 0;
    bool dbg_resume_watch_ = false; // ... after a watchpoint's stop there (its access is let through)
    uint32_t dbg_last_ = 1; // the instruction the hooks saw last in this block
    // Resuming inside a block already charged: the block Unicorn starts at
    // dbg_cont_ carries on the one that was stopped. Unicorn may start it in
    // more than one piece (at an IT instruction, say): each piece that
    // follows on up to the charged block's end goes on too.
    bool dbg_cont_valid_ = false;
    uint32_t dbg_cont_ = 0, dbg_cont_end_ = 0;
    uint32_t cur_block_end_ = 0; // the end of the block charged last
    struct Function {
        uint32_t addr, size;
        const std::string *name;
    };
    std::vector<Function> functions_; // for function_at, made on first use
    BlockFn block_fn_ = nullptr;      // coverage
    bool watched_ = false;            // a debugger or coverage sees the blocks
    void *block_ctx_ = nullptr;
    InsnFn insn_fn_ = nullptr;        // coverage of IT blocks
    void *insn_ctx_ = nullptr;
    std::vector<uc_hook> insn_hooks_;
    // The instructions insn_fn_ is told of (sorted), whether each has its
    // hook yet, and how many have none; the block whose hooks go in before
    // it runs (it is stopped before it starts, as for a NOCP hook).
    std::vector<uint32_t> insn_sites_;
    std::vector<uint8_t> insn_hooked_;
    size_t insn_unhooked_ = 0;
    bool want_insn_hooks_ = false;
    uint32_t insn_block_ = 0, insn_block_size_ = 0;

    // ---- Reverse execution (checkpoint.cpp, reverse.cpp) ----
  public:
    bool reverse_enabled() const override { return rev_ != nullptr; }
    Back reverse_step(DebugStop &s) override;
    Back reverse_continue(DebugStop &s) override;
    bool go_to(uint64_t t, std::string &where) override;
    uint64_t state_hash() override;
    bool keep_history(uint64_t interval) override;

  private:
    struct Checkpoint;
    struct Reverse;
    // The instructions executed so far: the count charged less what is
    // left of a block stopped inside (a block is charged as it starts).
    uint64_t position() const;
    uint64_t position_at(uint32_t pc) const;
    void save(Checkpoint &c) const;
    void restore(const Checkpoint &c);
    void flash_reloaded();
    void rev_run_until(ps_t t);
    void rev_take(bool mutation);
    void rev_note_block(uint32_t addr, uint32_t size);
    bool rev_code(uint32_t addr, const DebugStop *hit);
    bool rev_stop(DebugStop &s);
    void rev_mutated();
    void rev_records_cleared();
    void rev_leave_frontier();
    void rev_reach_frontier();
    void rev_replay(size_t ck, uint64_t end, ps_t t_end);
    std::string where_now();
    static void rev_store_cb(uc_engine *, uc_mem_type, uint64_t a, int size, int64_t, void *u);
    static void rev_cross_cb(uc_engine *, uint64_t a, uint32_t, void *u);
    bool rev_block(uint32_t addr, uint32_t size);
    void rev_mark(uint32_t addr, uint32_t size);
    void rev_sync();
    void rev_commit();
    void rev_arm_cross();
    void rev_check_frontier();
    const Checkpoint *rev_next_mutation() const;
    size_t rev_before(uint64_t pos) const;
    bool rev_may_hit(const Checkpoint &c) const;
    struct ReverseEnd {
        void operator()(Reverse *r) const; // reverse.cpp
    };
    std::unique_ptr<Reverse, ReverseEnd> rev_;
    bool rev_on_ = false;    // history kept (rev_ is there)
    // While a history is kept, the summary the run adds to where the block
    // hook's common path may run (at the frontier, none of the history's
    // own runs): null else, and rev_full_ sends every block to the full
    // path. rev_written_: the words of the SRAM bytes written in the
    // summary the run adds to (the direct stores mark them; null: none).
    Summary *rev_lean_ = nullptr;
    bool rev_full_ = false;
    uint64_t *rev_written_ = nullptr;
    bool rev_inner_ = false; // a run of the engine's, or a piece of a run it cuts
    bool stopped_ = false; // inside the debugger's stop (a change then is a debugger's)
    // Instructions executed before the last power-up (which starts the
    // counts afresh): position() keeps counting across it.
    uint64_t pos_base_ = 0;
    // Flash's contents by a number of their own (a debugger's load, a
    // restore changes them): flash_gens_ numbers given so far.
    uint64_t flash_gen_ = 0, flash_gens_ = 0;

    std::vector<ChipFault> faults_;
    uint64_t fault_count_ = 0;
    std::vector<std::string> warnings_;
    std::set<std::string> warning_set_;
    Stats stats_;
    AccessObserver access_obs_;
};


} // namespace kemu
