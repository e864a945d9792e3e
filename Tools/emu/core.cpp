// The emulated chip's core: Unicorn running the image, the memory map and
// bus, the exception model (NVIC, SCB, SysTick), virtual time and the run
// loop.
//
// Exceptions. Unicorn enters none itself; the core takes them at block
// boundaries (a pending interrupt waits at most for the block being
// executed to end), at `wfi`, and at the instruction that faults. Entry
// pushes the basic frame, or the extended frame with S0-S15 and FPSCR when
// CONTROL.FPCA is set (stacked at entry, as with lazy stacking off: the
// image cannot tell the difference), aligns it to 8 bytes with xPSR bit 9,
// sets LR to EXC_RETURN and takes the handler from the table at VTOR. A
// branch to EXC_RETURN makes Unicorn call the interrupt hook with number 8;
// the core pops the frame there, or tail-chains: a pending exception that
// would pre-empt what the return goes back to is entered at once with the
// frame left in place (6 cycles instead of 10 + 12). Synchronous faults that
// cannot be taken as themselves (disabled in SHCSR, or not urgent enough)
// escalate to HardFault; a fault with HardFault active locks the core up (it
// executes nothing more until a reset). Every fault taken is also recorded
// as a chip fault with its PC. FPv4 instructions before CPACR grants CP10
// and CP11 raise NOCP (Unicorn itself does not check CPACR); a divide by
// zero traps only with CCR.DIV_0_TRP. Bus errors: fetches, reads and writes
// where nothing is mapped, and writes to flash, taken precisely.
//
// Time. Every executed block costs the cycles of the model in thumb.h at
// the HCLK the clock model derives; a block's cost is charged when it
// starts, so a register access inside it happens at the block's end. `wfi`
// and a repeated poll move time to the next event. The stall fault puts the
// core to sleep at its next `wfi` for good.
#include "core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <bit>

#include <unicorn/unicorn.h>

#include "elf.h"
#include "nvic.h"
#include "ratings.h"
#include "systick.h"
#include "thumb.h"

extern "C" int kemu_uc_patches_ready(); // uc_stores.cpp
extern "C" void kemu_uc_map_changed();

namespace kemu {

namespace {

constexpr uint32_t FLASH_BASE = 0x08000000, FLASH_SIZE = 0x10000;
constexpr uint32_t SRAM_BASE = 0x20000000, SRAM_SIZE = 0x4000;
constexpr uint32_t SRAM_BB = 0x22000000, SRAM_BB_SIZE = SRAM_SIZE * 32;
constexpr uint32_t PERIPH_LO = 0x40000000, PERIPH_LO_SIZE = 0x02000000;
constexpr uint32_t PERIPH_BB = 0x42000000, PERIPH_BB_SIZE = 0x02000000;
constexpr uint32_t PERIPH_HI = 0x44000000, PERIPH_HI_SIZE = 0x1C000000;
constexpr uint32_t PPB = 0xE0000000, PPB_SIZE = 0x00100000;
constexpr uint32_t SCS = 0xE000E000;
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

// SCB bits.
constexpr uint32_t CCR_UNALIGN_TRP = 1u << 3, CCR_DIV_0_TRP = 1u << 4, CCR_STKALIGN = 1u << 9;
constexpr uint32_t CCR_WRITABLE = 0x31Bu;
constexpr uint32_t HFSR_VECTTBL = 1u << 1, HFSR_FORCED = 1u << 30;
constexpr uint32_t CFSR_IBUSERR = 1u << 8, CFSR_PRECISERR = 1u << 9, CFSR_STKERR = 1u << 12,
                   CFSR_UNSTKERR = 1u << 11, CFSR_BFARVALID = 1u << 15;
constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16, CFSR_INVSTATE = 1u << 17, CFSR_INVPC = 1u << 18,
                   CFSR_NOCP = 1u << 19, CFSR_UNALIGNED = 1u << 24, CFSR_DIVBYZERO = 1u << 25;
constexpr uint32_t CONTROL_SPSEL = 1u << 1, CONTROL_FPCA = 1u << 2;
constexpr uint32_t XPSR_T = 1u << 24, XPSR_ALIGN = 1u << 9;
constexpr uint32_t CPUID_M4_R0P1 = 0x410FC241;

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

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

const char *exception_name(int e) {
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

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

class Core final : public Emulator, public Chip, public DebugPort {
  public:
    explicit Core(ElfImage img)
        : Chip(world_, now_), img_(std::move(img)), flash_(FLASH_SIZE), sram_(SRAM_SIZE) {}
    ~Core() override {
        if (uc_) {
            uc_close(uc_);
            kemu_uc_map_changed();
        }
    }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    bool init(const DeviceFactory &factory, std::string &err);

    // ---- Emulator ----
    void power_on(ksim::ResetCause c) override { power_up(0, c); }
    void power_cycle() override { power_up(now_, ksim::ResetCause::PowerOn); }
    void reset_pin() override {
        if (!powered_) {
            power_on(ksim::ResetCause::PowerOn);
        }
        chip_reset(ksim::ResetCause::Pin, false);
    }
    void run_until(ps_t t) override;
    ps_t now() const override { return now_; }
    ksim::Faults &faults() override { return world_.faults; }
    void set_observer(const ksim::Observer &o) override { world_.observer = o; }
    void clear_observer() override { world_.observer = ksim::Observer{}; }
    void set_source(std::shared_ptr<const ksim::Source> s) override { world_.source = std::move(s); }
    bool set_lsi_hz(uint32_t hz) override {
        if (hz < LSI_MIN_HZ || hz > LSI_MAX_HZ) {
            return false;
        }
        world_.lsi_hz = hz;
        return true;
    }
    double input_volts() const override { return world_.volts(now_); }
    ksim::Panel &panel() override { return world_.panel; }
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

    // ---- DebugPort (kemu_debug.h; the debugger's part of the core is at the end) ----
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
    }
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
    }
    void live_read() override { live_read_ = true; }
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
    void lockup(uint32_t pc, const std::string &what);
    bool vector(int e, uint32_t &out);
    void request_stop(uint32_t resume) {
        resume_pc_ = resume;
        stop_pending_ = true;
        set_pc(STOP_PC);
    }
    void set_pc(uint32_t pc) {
        const uint32_t v = pc | 1;
        uc_reg_write(uc_, UC_ARM_REG_PC, &v);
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
    bool scs_value(uint32_t off, uint32_t &out) const;
    std::optional<uint32_t> scs_word(uint32_t off) const;
    static const char *scs_reg_name(uint32_t off);
    uint32_t scs_read(uint32_t off);
    void scs_write(uint32_t off, uint32_t v);
    void scs_write_bytes(uint32_t off, uint32_t v, unsigned size);
    void note_read(uint32_t addr, unsigned size, uint32_t v);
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
    void set_fp_grant() {
        auto ok = [](uint32_t f) { return f == 1 || f == 3; };
        fp_granted_ = ok((cpacr_ >> 20) & 3) && ok((cpacr_ >> 22) & 3);
    }
    void enable_div_trap();

    // ---- The debugger's hooks ----
    bool debug_block(uint32_t addr, uint32_t size);
    bool debug_code(uint32_t addr);
    bool debug_watch_hit(uint32_t addr, DebugStop &s);
    void debug_halt(const DebugStop &s);
    void debug_sync_hooks();
    void add_wfi_hooks();
    static void debug_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        static_cast<Core *>(u)->debug_code(static_cast<uint32_t>(a));
    }

    // ---- Unicorn callbacks ----
    void on_block(uint32_t addr, uint32_t size);
    void on_wfi(uint32_t addr);
    void on_div(uint32_t addr);
    void on_nocp(uint32_t addr);
    void on_intr(uint32_t intno);
    void handle_stop(uc_err e);
    static void block_cb(uc_engine *, uint64_t a, uint32_t s, void *u) {
        static_cast<Core *>(u)->on_block(static_cast<uint32_t>(a), s);
    }
    static void wfi_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        static_cast<Core *>(u)->on_wfi(static_cast<uint32_t>(a));
    }
    static void div_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        static_cast<Core *>(u)->on_div(static_cast<uint32_t>(a));
    }
    static void nocp_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
        static_cast<Core *>(u)->on_nocp(static_cast<uint32_t>(a));
    }
    static void intr_cb(uc_engine *, uint32_t intno, void *u) { static_cast<Core *>(u)->on_intr(intno); }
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

    World world_;
    Clocks clocks_;
    ksim::ResetCause cause_ = ksim::ResetCause::PowerOn;
    bool powered_ = false;

    ps_t now_ = 0, stop_at_ = 0, next_due_ = NEVER, cycle_ps_ = 125000;
    std::vector<ps_t> next_; // each block's next_event() as last read
    // The blocks whose next_event() as last read is not NEVER, by index
    // (most blocks never have one: the run loop looks at these alone).
    uint64_t timed_ = 0;
    static constexpr size_t MAX_DEVICES = 64;
    bool refresh_all_ = true;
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
    bool nested_access_ = false; // a bit-band access's own read and write

    // Exception state beyond the NVIC's.
    Nvic nvic_;
    SysTick systick_;
    uint32_t vtor_ = 0, scr_ = 0, ccr_ = CCR_STKALIGN, cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
    uint32_t cpacr_ = 0, actlr_ = 0, fpccr_ = 0xC0000000, fpcar_ = 0, fpdscr_ = 0;
    bool fp_granted_ = false;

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

    // The debugger (kemu_debug.h).
    DebugListener *dbg_ = nullptr;
    bool dbg_halt_reset_ = false;
    uint32_t dbg_countdown_ = 1;
    std::vector<uint32_t> dbg_bps_;                  // sorted
    std::vector<std::pair<uint32_t, uc_hook>> bp_hooks_; // installed, one per breakpoint
    std::vector<Watch> dbg_watches_;
    std::vector<uc_hook> wfi_hooks_;
    uc_hook dbg_all_hook_ = 0; // the hook over every instruction, when present
    bool dbg_stepping_ = false;
    bool dbg_stop_ = false;  // a stop asked for by a hook, carried out when Unicorn returns
    DebugStop dbg_stop_info_;
    bool dbg_first_ = false; // the next instruction is the one resumed at (it runs)
    uint32_t dbg_resume_pc_ = 0;
    uint32_t dbg_last_ = 1;  // the instruction the hooks saw last in this block
    // Resuming inside a block already charged: the block Unicorn starts at
    // dbg_cont_ carries on the one that was stopped.
    // Unicorn may start it in more than one piece (at an IT instruction, say):
    // each piece that follows on up to the charged block's end goes on too.
    bool dbg_cont_valid_ = false;
    uint32_t dbg_cont_ = 0, dbg_cont_end_ = 0;
    uint32_t cur_block_end_ = 0; // the end of the block charged last
    struct Function {
        uint32_t addr, size;
        const std::string *name;
    };
    std::vector<Function> functions_; // for function_at, made on first use
    BlockFn block_fn_ = nullptr;      // coverage
    void *block_ctx_ = nullptr;

    std::vector<ChipFault> faults_;
    uint64_t fault_count_ = 0;
    std::vector<std::string> warnings_;
    std::set<std::string> warning_set_;
    Stats stats_;
    AccessObserver access_obs_;
};

// ---------------------------------------------------------------- set-up

bool Core::init(const DeviceFactory &factory, std::string &err) {
    if (!kemu_uc_patches_ready()) {
        err = "Unicorn's memory_mapping not found behind the core's stand-in";
        return false;
    }
    if (!flash_.p || !sram_.p) {
        err = "out of memory";
        return false;
    }
    memcpy(flash_.p, img_.flash.data(), FLASH_SIZE);
    memset(sram_.p, RAM_PATTERN, SRAM_SIZE);
    const uc_err e = uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_);
    if (e != UC_ERR_OK) {
        err = std::string("Unicorn: ") + uc_strerror(e);
        uc_ = nullptr;
        return false;
    }
    const bool mapped = map_memory(err);
    kemu_uc_map_changed();
    if (!mapped || !add_hooks(err)) {
        return false;
    }
    Soc soc = factory(*this);
    devices_ = std::move(soc.blocks);
    rcc_ = soc.rcc;
    tim12_ = soc.tim12;
    if (devices_.size() > MAX_DEVICES) {
        err = "more than " + std::to_string(MAX_DEVICES) + " register blocks";
        return false;
    }
    index_devices();
    world_.panel.on_burst = panel_burst;
    world_.panel.on_burst_ctx = this;
    return true;
}

bool Core::map_memory(std::string &err) {
    struct Map {
        uc_err e;
        const char *what;
    };
    const Map maps[] = {
        {uc_mem_map_ptr(uc_, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.p), "boot alias"},
        {uc_mem_map_ptr(uc_, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.p), "flash"},
        {uc_mem_map_ptr(uc_, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram_.p), "SRAM"},
        {uc_mmio_map(uc_, SRAM_BB, SRAM_BB_SIZE, sbb_rd, this, sbb_wr, this), "SRAM bit-band"},
        {uc_mmio_map(uc_, PERIPH_LO, PERIPH_LO_SIZE, periph_rd<PERIPH_LO>, this, periph_wr<PERIPH_LO>,
                     this),
         "peripherals"},
        {uc_mmio_map(uc_, PERIPH_BB, PERIPH_BB_SIZE, pbb_rd, this, pbb_wr, this), "peripheral bit-band"},
        {uc_mmio_map(uc_, PERIPH_HI, PERIPH_HI_SIZE, periph_rd<PERIPH_HI>, this, periph_wr<PERIPH_HI>,
                     this),
         "AHB peripherals"},
        {uc_mmio_map(uc_, PPB, PPB_SIZE, ppb_rd, this, ppb_wr, this), "private peripheral bus"},
    };
    for (const Map &m : maps) {
        if (m.e != UC_ERR_OK) {
            err = std::string("Unicorn: mapping the ") + m.what + ": " + uc_strerror(m.e);
            return false;
        }
    }
    return true;
}

void Core::scan_wfi() {
    // Every halfword 0xBF30 in the code: one that is not an instruction start
    // never triggers its hook, so data caught by the scan costs nothing.
    auto scan = [&](uint32_t b, uint32_t e) {
        for (uint32_t a = b & ~1u; a + 2 <= e; a += 2) {
            if (a < FLASH_BASE || a + 4 > FLASH_BASE + FLASH_SIZE) {
                continue;
            }
            const uint8_t *p = flash_.p + (a - FLASH_BASE);
            const uint16_t hw = static_cast<uint16_t>(p[0] | (p[1] << 8));
            const uint16_t hw2 = static_cast<uint16_t>(p[2] | (p[3] << 8));
            if (hw == 0xBF30) {
                wfi_addrs_.push_back(a);
            }
            if ((hw & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {
                div_addrs_.push_back(a);
            }
        }
    };
    if (img_.code.empty()) {
        scan(FLASH_BASE, FLASH_BASE + FLASH_SIZE);
        return;
    }
    for (const auto &[b, e] : img_.code) {
        scan(b, e);
    }
}

bool Core::add_hooks(std::string &err) {
    scan_wfi();
    uc_hook h;
    uc_err e = uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_cb), this, 1, 0);
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(intr_cb), this, 1, 0);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(invalid_cb), this, 1, 0);
    }
    if (e == UC_ERR_OK) {
        add_wfi_hooks();
    }
    if (e != UC_ERR_OK) {
        err = std::string("Unicorn: adding hooks: ") + uc_strerror(e);
        return false;
    }
    return true;
}

void Core::add_wfi_hooks() {
    for (uint32_t a : wfi_addrs_) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(wfi_cb), this, a, a) == UC_ERR_OK) {
            wfi_hooks_.push_back(h);
        }
    }
}

void Core::enable_div_trap() {
    if (div_hooks_) {
        return;
    }
    div_hooks_ = true;
    uc_hook h;
    for (uint32_t a : div_addrs_) {
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(div_cb), this, a, a);
    }
    // Blocks translated before have no hook in them.
    uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
    uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
}

void Core::index_devices() {
    apb_slots_.fill(-1);
    ahb2_slots_.fill(-1);
    for (size_t i = 0; i < devices_.size(); ++i) {
        Device *p = devices_[i].get();
        const auto idx = static_cast<int16_t>(i);
        const uint32_t end = p->base + p->size;
        bool slotted = false;
        for (uint32_t a = p->base & ~0x3FFu; a < end; a += 0x400) {
            if (a >= PERIPH_LO && a < APB_WINDOW && apb_slots_[(a - PERIPH_LO) >> 10] < 0) {
                apb_slots_[(a - PERIPH_LO) >> 10] = idx;
                slotted = true;
            } else if (a >= AHB2_BASE && a < AHB2_WINDOW && ahb2_slots_[(a - AHB2_BASE) >> 10] < 0) {
                ahb2_slots_[(a - AHB2_BASE) >> 10] = idx;
                slotted = true;
            }
        }
        if (!slotted || (p->base & 0x3FF) != 0 || (p->size & 0x3FF) != 0) {
            other_devices_.push_back(idx);
        }
    }
}

// ---------------------------------------------------------------- resets

void Core::power_up(ps_t t, ksim::ResetCause c) {
    now_ = t;
    world_.pin_history.clear();
    world_.ccr2_history.clear();
    world_.boots.clear();
    world_.iwdg_refreshes = 0;
    for (auto &l : world_.lines) {
        l = ksim::Level::Low;
    }
    world_.panel.power_on(now_);
    world_.panel.on_burst = panel_burst;
    world_.panel.on_burst_ctx = this;
    faults_.clear();
    fault_count_ = 0;
    warnings_.clear();
    warning_set_.clear();
    world_.ratings_reported = 0; // the records start afresh: each rating is reported again
    stats_ = Stats{};
    memset(sram_.p, RAM_PATTERN, SRAM_SIZE);
    powered_ = true;
    chip_reset(c, true);
}

void Core::chip_reset(ksim::ResetCause c, bool power) {
    // The injected faults a reset ends, as on the simulated board.
    ksim::end_faults(world_.faults, power ? ksim::ResetCause::PowerOn : c);
    reset_pending_ = false;
    asleep_ = false;
    halted_ = false;
    stop_pending_ = false;
    dbg_cont_valid_ = false;
    dbg_first_ = false;
    nocp_hook_at_ = 0;
    poll_valid_ = false;
    prev_end_ = 0;
    cause_ = c;
    clocks_ = Clocks{};
    cycle_ps_ = cycle_ps_of(clocks_.hclk);
    nvic_.reset();
    systick_.reset(now_);
    systick_.set_cycle(cycle_ps_, now_);
    vtor_ = scr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = actlr_ = fpcar_ = fpdscr_ = 0;
    ccr_ = CCR_STKALIGN;
    fpccr_ = 0xC0000000;
    set_fp_grant();
    for (auto &d : devices_) {
        if (power) {
            d->power_on();
        } else {
            d->reset();
        }
    }
    gates_valid_ = false;
    board_lines_at_reset();
    core_reset();
    recompute_due();
    world_.boots.push_back({now_, c, rcc_csr()});
    if (world_.observer.boot) {
        world_.observer.boot(now_, c);
    }
}

void Core::board_lines_at_reset() {
    // Pins are inputs after a reset: the divider switches are pulled up on
    // the board, the panel lines and the PWM output float.
    line_changed(ksim::Line::LCD_CS, ksim::Level::Floating);
    line_changed(ksim::Line::LCD_A0, ksim::Level::Floating);
    line_changed(ksim::Line::D10, ksim::Level::Released);
    line_changed(ksim::Line::D100, ksim::Level::Released);
    line_changed(ksim::Line::D1000, ksim::Level::Released);
    line_changed(ksim::Line::PWM, ksim::Level::Floating);
}

void Core::core_reset() {
    static const int zeroed[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
                                 UC_ARM_REG_R4,  UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
                                 UC_ARM_REG_R8,  UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                                 UC_ARM_REG_FPSCR};
    for (int r : zeroed) {
        set_reg(r, 0);
    }
    for (int i = 0; i < 32; ++i) {
        set_reg(UC_ARM_REG_S0 + i, 0);
    }
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_XPSR, XPSR_T);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    uint32_t sp = 0, pc = 0;
    if (!vector(0, sp) || !vector(EXC_RESET, pc)) {
        lockup(0, "no vector table at address 0");
        return;
    }
    set_reg(UC_ARM_REG_SP, sp & ~3u);
    set_pc(pc);
    if (!(pc & 1)) {
        raise_fault(EXC_USAGEFAULT, CFSR_INVSTATE, pc & ~1u, "reset vector without the Thumb bit");
    }
}

void Core::system_reset(ksim::ResetCause c) {
    reset_pending_ = true;
    pending_cause_ = c;
    uc_emu_stop(uc_);
}

// ---------------------------------------------------------------- time

void Core::recompute_due() {
    next_.resize(devices_.size());
    ps_t t = systick_.next_event();
    timed_ = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        set_next(i, devices_[i]->next_event());
        t = next_[i] < t ? next_[i] : t;
    }
    next_due_ = t;
    refresh_all_ = false;
}

void Core::service() {
    // Events in time order across the blocks; each block does its own in
    // order up to now. A block that keeps saying it is due is stopped being
    // asked after a bound, with a warning.
    for (int guard = 0; guard < 100000; ++guard) {
        if (refresh_all_) {
            recompute_due();
        }
        int best = -1;
        ps_t bt = NEVER;
        // In index order, as ties go to the first block.
        for (uint64_t m = timed_; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            if (next_[static_cast<size_t>(i)] < bt) {
                bt = next_[static_cast<size_t>(i)];
                best = i;
            }
        }
        const ps_t st = systick_.next_event();
        if (st <= now_ && st <= bt) {
            if (systick_.advance()) {
                nvic_.set_pending(EXC_SYSTICK);
            }
            continue;
        }
        if (bt > now_) {
            next_due_ = bt < st ? bt : st;
            return;
        }
        active_dev_ = best;
        devices_[static_cast<size_t>(best)]->advance(now_);
        active_dev_ = -1;
        active_changed_ = false;
        set_next(static_cast<size_t>(best), devices_[static_cast<size_t>(best)]->next_event());
    }
    warning("a block model stays due after advancing to now");
    recompute_due();
    if (next_due_ <= now_) {
        next_due_ = now_ + 1;
    }
}

void Core::set_clocks(const Clocks &c) {
    const uint32_t before = clocks_.hclk;
    clocks_ = c;
    refresh_all_ = true;
    next_due_ = now_;
    if (c.hclk == 0) {
        chip_fault(0, 0, "HCLK of 0 Hz");
        clocks_.hclk = before;
    }
    if (clocks_.hclk != before) {
        cycle_ps_ = cycle_ps_of(clocks_.hclk);
        systick_.set_cycle(cycle_ps_, now_);
    }
    // Flash access time: one wait state per 24 MHz of SYSCLK started.
    const uint32_t needed = c.sysclk <= 24000000 ? 0 : c.sysclk <= 48000000 ? 1 : 2;
    if (c.flash_latency < needed) {
        chip_fault(0x40022000, c.flash_latency,
                   "flash latency " + std::to_string(c.flash_latency) + " wait states too few for SYSCLK " +
                       std::to_string(c.sysclk) + " Hz (needs " + std::to_string(needed) + ")");
    }
    check_rating(*this, Rating::Sysclk, c.sysclk);
    check_rating(*this, Rating::Hclk, c.hclk);
    check_rating(*this, Rating::Pclk1, c.pclk1);
    check_rating(*this, Rating::Pclk2, c.pclk2);
}

void Core::charge(const BlockInfo &b) {
    const bool in_flash = b.addr < FLASH_SIZE || (b.addr >= FLASH_BASE && b.addr < FLASH_BASE + FLASH_SIZE);
    const uint32_t ws = in_flash ? clocks_.flash_latency : 0;
    uint32_t c = b.cycles + b.literal_loads * ws;
    if (b.addr != prev_end_) {
        c += 2 + ws;
    }
    prev_end_ = b.addr + b.size;
    stats_.instructions += b.instructions;
    charge_cycles(c);
}

bool Core::wake_condition() {
    if (!nvic_.any_pending_enabled()) {
        return false;
    }
    // WFI wakes for what would pre-empt with PRIMASK clear.
    return nvic_.preempts(nvic_.best_pending(), nvic_.execution_priority(false, masks_[1] & 1, masks_[2]));
}

Core::Sleep Core::sleep() {
    // The masks cannot change while the core sleeps: read once, and used
    // again by the entry that follows the wake-up.
    read_masks();
    masks_valid_ = true;
    for (;;) {
        if (now_ >= next_due_) {
            service();
        }
        if (reset_pending_) {
            masks_valid_ = false;
            return Sleep::Stopped;
        }
        if (!world_.faults.stall && wake_condition()) {
            ++stats_.sleeps;
            return Sleep::Woke;
        }
        const ps_t t = next_due_;
        if (t > stop_at_ || t == NEVER) {
            now_ = now_ > stop_at_ ? now_ : stop_at_;
            masks_valid_ = false;
            return Sleep::Stopped;
        }
        now_ = t > now_ ? t : now_;
    }
}

void Core::poll_skip(ps_t period) {
    // The loop reads every `period`; the chip would see the change at its
    // first read at or after the next event. Time moves to the start of the
    // iteration that makes that read, past the run's end if need be (the
    // run then ends after that block): where the reads fall must not depend
    // on where a run is cut. With no event to come, time moves to the run's
    // end.
    const ps_t e = next_due_;
    if (e <= now_) {
        return;
    }
    ps_t target = 0;
    if (e == NEVER) {
        target = stop_at_ > now_ ? stop_at_ : now_;
    } else {
        const uint64_t k = (e - now_ + period - 1) / period;
        target = now_ + (k - 1) * period;
    }
    if (target <= now_) {
        return;
    }
    ++stats_.polls_skipped;
    now_ = target;
}

// ---------------------------------------------------------------- running

void Core::run_until(ps_t t) {
    if (!powered_) {
        power_on(ksim::ResetCause::PowerOn);
    }
    stop_at_ = t;
    if (dbg_halt_reset_ && dbg_) {
        dbg_halt_reset_ = false;
        debug_halt({DebugStop::Reset, reg(UC_ARM_REG_PC) & ~1u});
    }
    while (now_ < stop_at_) {
        if (reset_pending_) {
            chip_reset(pending_cause_, false);
            continue;
        }
        if (halted_) {
            now_ = next_due_ < stop_at_ ? next_due_ : stop_at_;
            service();
            continue;
        }
        if (asleep_) {
            if (dbg_ && --dbg_countdown_ == 0) {
                dbg_countdown_ = 4096;
                if (dbg_->interrupt_requested()) {
                    debug_halt({DebugStop::Interrupt, asleep_pc_});
                    continue;
                }
            }
            if (sleep() == Sleep::Stopped) {
                continue;
            }
            asleep_ = false;
            if (!take_pending(asleep_pc_ + 2)) {
                set_pc(asleep_pc_ + 2);
            }
            masks_valid_ = false;
        }
        if (want_div_hooks_) {
            want_div_hooks_ = false;
            enable_div_trap();
        }
        if (nocp_hook_at_) {
            uc_hook h;
            uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(nocp_cb), this, nocp_hook_at_,
                        nocp_hook_at_);
            uc_ctl_remove_cache(uc_, nocp_block_, nocp_block_ + nocp_block_size_);
            nocp_hooks_.insert(nocp_hook_at_);
            nocp_hook_at_ = 0;
        }
        const uc_err e = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, STOP_PC, 0, 0);
        if (stop_pending_) {
            stop_pending_ = false;
            set_pc(resume_pc_);
        }
        handle_stop(e);
        if (dbg_stop_) {
            dbg_stop_ = false;
            debug_halt(dbg_stop_info_);
        }
    }
}

void Core::handle_stop(uc_err e) {
    if (e == UC_ERR_OK) {
        return;
    }
    const uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    switch (e) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
        const bool write = e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_WRITE_PROT;
        bfar_ = bad_addr_;
        cur_access_ = access_idx_;
        raise_fault(EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, pc_for(bad_addr_),
                    std::string("bus error: ") + (write ? "write to " : "read of ") + hex(bad_addr_));
        return;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
        raise_fault(EXC_BUSFAULT, CFSR_IBUSERR, bad_addr_, "bus error: instruction fetch at " + hex(bad_addr_));
        return;
    case UC_ERR_INSN_INVALID:
        raise_fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, pc, "undefined instruction");
        return;
    default:
        lockup(pc, std::string("core stopped: ") + uc_strerror(e));
        return;
    }
}

void Core::on_block(uint32_t addr, uint32_t size) {
    if (addr == STOP_PC || stop_pending_) {
        return;
    }
    if ((dbg_ || dbg_cont_valid_) && debug_block(addr, size)) {
        return;
    }
    cur_block_ = addr;
    cur_block_end_ = addr + size;
    access_idx_ = 0;
    if (now_ >= next_due_) {
        service();
    }
    if (reset_pending_ || now_ >= stop_at_ || want_div_hooks_) {
        request_stop(addr);
        return;
    }
    if (nvic_.any_pending_enabled() && take_pending(addr)) {
        dbg_first_ = false;
        return;
    }
    BlockInfo *info = nullptr;
    cur_access_pcs_ = nullptr;
    const uint32_t fo = addr < FLASH_SIZE ? addr : addr - FLASH_BASE;
    if (fo < FLASH_SIZE && fo + size <= FLASH_SIZE) {
        info = &flash_blocks_[fo / 2];
        cur_access_pcs_ = access_pcs_[fo / 2].data();
        if (info->size != size || info->addr != addr) {
            *info = decode_block(addr, flash_.p + fo, size);
            access_pcs_[fo / 2] = {};
        }
    } else if (sram_range(addr, size)) {
        other_block_ = decode_block(addr, sram_.p + (addr - SRAM_BASE), size);
    } else {
        other_block_ = BlockInfo{};
        other_block_.addr = addr;
        other_block_.size = size;
        other_block_.first_fp = size;
    }
    const BlockInfo &b = info ? *info : other_block_;
    if (b.has_fp() && !fp_granted_) {
        if (b.first_fp == 0) {
            on_nocp(addr);
            return;
        }
        if (!nocp_hooks_.count(addr + b.first_fp)) {
            nocp_hook_at_ = addr + b.first_fp;
            nocp_block_ = addr;
            nocp_block_size_ = size;
            request_stop(addr);
            return;
        }
    }
    charge(b);
    if (block_fn_) [[unlikely]] {
        block_fn_(block_ctx_, addr, size);
    }
}

void Core::on_wfi(uint32_t addr) {
    if (stop_pending_ || (dbg_all_hook_ && debug_code(addr))) {
        return;
    }
    if (sleep() == Sleep::Stopped) {
        asleep_ = true;
        asleep_pc_ = addr;
        request_stop(addr);
        return;
    }
    if (!take_pending(addr + 2)) {
        set_pc(addr + 2);
    }
    masks_valid_ = false;
}

void Core::on_nocp(uint32_t addr) {
    if (dbg_all_hook_ && debug_code(addr)) {
        return;
    }
    if (!fp_granted_) {
        raise_fault(EXC_USAGEFAULT, CFSR_NOCP, addr, "floating-point instruction before CPACR grants the FPU");
    }
}

void Core::on_div(uint32_t addr) {
    if (!(ccr_ & CCR_DIV_0_TRP) || (dbg_all_hook_ && debug_code(addr))) {
        return;
    }
    uint8_t insn[4];
    if (!read_memory(addr, insn, 4)) {
        return;
    }
    const unsigned rm = insn[2] & 0xF;
    if (reg(UC_ARM_REG_R0 + static_cast<int>(rm)) == 0) {
        raise_fault(EXC_USAGEFAULT, CFSR_DIVBYZERO, addr, "divide by zero");
    }
}

void Core::on_intr(uint32_t intno) {
    const uint32_t pc = reg(UC_ARM_REG_PC);
    switch (intno) {
    case INTR_EXCEPTION_EXIT:
        exception_return(pc | 1);
        return;
    case INTR_SWI:
        nvic_.set_pending(EXC_SVCALL);
        if (!take_pending(pc & ~1u)) {
            raise_fault(EXC_HARDFAULT, 0, pc & ~1u, "SVC at a priority that cannot take it");
        }
        return;
    case INTR_UDEF:
        raise_fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, pc & ~1u, "undefined instruction");
        return;
    case INTR_NOCP:
        raise_fault(EXC_USAGEFAULT, CFSR_NOCP, pc & ~1u, "coprocessor instruction");
        return;
    case INTR_INVSTATE:
        raise_fault(EXC_USAGEFAULT, CFSR_INVSTATE, pc & ~1u, "execution without the Thumb bit");
        return;
    case INTR_UNALIGNED:
        raise_fault(EXC_USAGEFAULT, CFSR_UNALIGNED, pc & ~1u, "unaligned access");
        return;
    case INTR_BKPT:
        raise_fault(EXC_HARDFAULT, 0, pc & ~1u, "breakpoint with no debugger");
        return;
    default:
        lockup(pc & ~1u, "core exception " + std::to_string(intno));
        uc_emu_stop(uc_);
        return;
    }
}

// ---------------------------------------------------------------- exceptions

void Core::read_masks() {
    static const int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
    regs(ids, masks_);
}

int Core::execution_priority() {
    if (!masks_valid_) {
        read_masks();
    }
    masks_valid_ = false;
    return nvic_.execution_priority(masks_[0] & 1, masks_[1] & 1, masks_[2]);
}

bool Core::take_pending(uint32_t return_addr) {
    if (!nvic_.any_pending_enabled() || halted_) {
        return false;
    }
    const int e = nvic_.best_pending();
    if (!nvic_.preempts(e, execution_priority())) {
        return false;
    }
    return enter(e, return_addr);
}

bool Core::vector(int e, uint32_t &out) {
    const uint32_t a = vtor_ + 4u * static_cast<uint32_t>(e);
    return read_memory(a, &out, 4);
}

bool Core::enter(int e, uint32_t return_addr) {
    static const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3, UC_ARM_REG_R12,
                              UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR};
    uint32_t r[9];
    regs(ids, r);
    const uint32_t sp = r[6], control = r[7], xpsr = r[8];
    const bool thread = (xpsr & 0x1FF) == 0;
    if (thread && (control & CONTROL_SPSEL)) {
        warning("the process stack is not modelled: exceptions stack on the main stack");
    }
    const bool fp = control & CONTROL_FPCA;
    const uint32_t size = fp ? 0x68 : 0x20;
    const bool align = (sp & 4) && (ccr_ & CCR_STKALIGN);
    const uint32_t frame = (sp - size) & ~(align ? 4u : 0u);
    if (!sram_range(frame, size)) {
        cfsr_ |= CFSR_STKERR;
        lockup(return_addr, "exception frame at " + hex(frame) + " outside SRAM (stack overflow)");
        return true;
    }
    uint8_t *p = sram_.p + (frame - SRAM_BASE);
    for (int i = 0; i < 6; ++i) {
        put32(p + 4 * i, r[i]);
    }
    put32(p + 24, return_addr & ~1u);
    put32(p + 28, (xpsr & ~XPSR_ALIGN) | (align ? XPSR_ALIGN : 0));
    if (fp) {
        uint32_t f[17];
        regs(FP_FRAME_REGS, f);
        for (int i = 0; i < 17; ++i) {
            put32(p + 32 + 4 * i, f[i]);
        }
        put32(p + 100, 0);
    }
    const uint32_t exc_return = 0xFFFFFFE1u | (fp ? 0 : 0x10u) | (thread ? 8u : 0u);
    uint32_t handler = 0;
    const bool have_vector = vector(e, handler);
    // The handler's address goes in the same call as the frame's registers
    // when no other write comes between (each call to Unicorn costs more
    // than the writes it makes).
    static const int wids[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t w[] = {frame, exc_return, XPSR_T | static_cast<uint32_t>(e), handler | 1};
    const bool pc_with_frame = have_vector && !fp;
    set_regs(wids, w, pc_with_frame ? 4 : 3);
    if (fp) {
        set_reg(UC_ARM_REG_CONTROL, control & ~CONTROL_FPCA); // a costly write in Unicorn: only when it changes
    }
    nvic_.activate(e);
    ++stats_.exceptions;
    charge_cycles(12);
    prev_end_ = 0;
    if (!have_vector) {
        if (e == EXC_HARDFAULT) {
            lockup(return_addr, "HardFault vector unreadable at VTOR " + hex(vtor_));
            return true;
        }
        hfsr_ |= HFSR_VECTTBL;
        nvic_.deactivate(e);
        raise_fault(EXC_HARDFAULT, 0, return_addr, "vector table unreadable at VTOR " + hex(vtor_));
        return true;
    }
    if (!pc_with_frame) {
        set_pc(handler);
    }
    if (!(handler & 1)) {
        raise_fault(EXC_USAGEFAULT, CFSR_INVSTATE, handler & ~1u,
                    std::string(exception_name(e)) + " vector " + std::to_string(e) + " (" + hex(handler) +
                        ") without the Thumb bit");
    }
    return true;
}

void Core::exception_return(uint32_t exc_return) {
    static const int ids[] = {UC_ARM_REG_XPSR,    UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK,
                              UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
    uint32_t r[6];
    regs(ids, r);
    const int e = static_cast<int>(r[0] & 0x1FF);
    const uint32_t low = exc_return & 0x1F;
    const bool valid = (exc_return >> 5) == 0x7FFFFFF && (low == 0x01 || low == 0x09 || low == 0x0D ||
                                                          low == 0x11 || low == 0x19 || low == 0x1D);
    if (e == 0 || !nvic_.active(e) || !valid) {
        raise_fault(EXC_USAGEFAULT, CFSR_INVPC, exc_return, "exception return " + hex(exc_return) + " invalid");
        return;
    }
    nvic_.deactivate(e);
    // Tail-chaining: what is pending and would pre-empt the context being
    // returned to runs now, on the frame already stacked.
    if (nvic_.any_pending_enabled()) {
        const int n = nvic_.best_pending();
        if (nvic_.preempts(n, nvic_.execution_priority(r[1] & 1, r[2] & 1, r[3]))) {
            nvic_.activate(n);
            ++stats_.exceptions;
            charge_cycles(6);
            uint32_t handler = 0;
            if (!vector(n, handler)) {
                lockup(exc_return, "vector table unreadable at VTOR " + hex(vtor_));
                return;
            }
            static const int tids[] = {UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_PC};
            const uint32_t t[] = {XPSR_T | static_cast<uint32_t>(n), exc_return, handler | 1};
            set_regs(tids, t);
            return;
        }
    }
    if (exc_return & 4) {
        warning("the process stack is not modelled: exceptions stack on the main stack");
    }
    const bool fp = !(exc_return & 0x10);
    const uint32_t size = fp ? 0x68 : 0x20;
    const uint32_t sp = r[5];
    if (!sram_range(sp, size)) {
        cfsr_ |= CFSR_UNSTKERR;
        lockup(exc_return, "exception frame at " + hex(sp) + " outside SRAM");
        return;
    }
    const uint8_t *p = sram_.p + (sp - SRAM_BASE);
    const uint32_t ret = get32(p + 24), xpsr = get32(p + 28);
    if (fp) {
        uint32_t f[17];
        for (int i = 0; i < 17; ++i) {
            f[i] = get32(p + 32 + 4 * i);
        }
        set_regs(FP_FRAME_REGS, f);
    }
    const uint32_t control = (r[4] & ~CONTROL_FPCA) | (fp ? CONTROL_FPCA : 0);
    if (control != r[4]) {
        set_reg(UC_ARM_REG_CONTROL, control);
    }
    static const int wids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R12,
                               UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t w[] = {get32(p),
                          get32(p + 4),
                          get32(p + 8),
                          get32(p + 12),
                          get32(p + 16),
                          get32(p + 20),
                          sp + size + ((xpsr & XPSR_ALIGN) ? 4 : 0),
                          xpsr & ~XPSR_ALIGN,
                          ret | 1};
    set_regs(wids, w);
    charge_cycles(10);
    prev_end_ = 0;
}

void Core::raise_fault(int e, uint32_t cfsr_bits, uint32_t pc, const std::string &what) {
    cfsr_ |= cfsr_bits;
    const int xp = execution_priority();
    std::string taken = exception_name(e);
    if (e != EXC_HARDFAULT && (!nvic_.enabled(e) || !nvic_.preempts(e, xp))) {
        hfsr_ |= HFSR_FORCED;
        e = EXC_HARDFAULT;
        taken += ", taken as HardFault";
    }
    if (e == EXC_HARDFAULT && xp <= -1) {
        lockup(pc, what + " (" + taken + ") with HardFault or NMI active");
        return;
    }
    record_fault(pc, e == EXC_BUSFAULT || (cfsr_bits & CFSR_BFARVALID) ? bfar_ : 0, 0, what + " (" + taken + ")");
    enter(e, pc);
}

void Core::lockup(uint32_t pc, const std::string &what) {
    record_fault(pc, 0, 0, "core locked up: " + what);
    halted_ = true;
    uc_emu_stop(uc_);
}

void Core::irq(int irqn, bool level) {
    if (irqn < 0 || irqn >= Nvic::IRQS) {
        warning("interrupt line " + std::to_string(irqn) + " does not exist");
        return;
    }
    nvic_.line(irqn, level);
}

// ---------------------------------------------------------------- bus

int Core::find_other_device(uint32_t addr) const {
    for (int16_t o : other_devices_) {
        const Device &d = *devices_[static_cast<size_t>(o)];
        if (addr >= d.base && addr - d.base < d.size) {
            return o;
        }
    }
    return -1;
}

void Core::refresh_gates() {
    gate_of_.resize(devices_.size());
    for (size_t i = 0; i < devices_.size(); ++i) {
        const Gate g = devices_[i]->gate;
        gate_of_[i] = g.rcc_offset == 0 || !rcc_ || ((rcc_->read(g.rcc_offset, 4) >> g.bit) & 1u);
    }
    gates_valid_ = true;
}

void Core::no_model(uint32_t addr, uint32_t v, unsigned size, bool write) {
    record_fault(pc_for(addr), addr, v,
                 std::string(write ? "write of " : "read of ") + std::to_string(size) + " bytes at " + hex(addr) +
                     ": no register block there");
}

uint32_t Core::dev_read_at(uint32_t addr, unsigned size) {
    ++stats_.mmio;
    begin_access();
    const int i = find_device(addr);
    if (i < 0) {
        no_model(addr, 0, size, false);
        note_read(addr, size, 0);
        return 0;
    }
    Device *d = devices_[static_cast<size_t>(i)].get();
    if (addr & (size - 1)) {
        record_fault(pc_for(addr), addr, 0, std::string("unaligned read of ") + d->name);
        return 0;
    }
    if (!gate_open(i)) {
        record_fault(pc_for(addr), addr, 0, std::string("read of ") + d->name + " while its clock is off");
        note_read(addr, size, 0);
        return 0;
    }
    if (now_ >= next_due_) {
        service();
    }
    active_dev_ = i;
    const uint32_t v = d->read(addr - d->base, size);
    active_dev_ = -1;
    if (active_changed_) {
        active_changed_ = false;
        refresh_next(i);
    }
    note_read(addr, size, v);
    return v;
}

void Core::dev_write_at(uint32_t addr, uint32_t v, unsigned size) {
    ++stats_.mmio;
    begin_access();
    note_write();
    const int i = find_device(addr);
    if (i < 0) {
        no_model(addr, v, size, true);
        return;
    }
    Device *d = devices_[static_cast<size_t>(i)].get();
    if (addr & (size - 1)) {
        record_fault(pc_for(addr), addr, v, std::string("unaligned write to ") + d->name);
        return;
    }
    if (!gate_open(i)) {
        record_fault(pc_for(addr), addr, v, std::string("write to ") + d->name + " while its clock is off");
        return;
    }
    if (now_ >= next_due_) {
        service();
    }
    active_dev_ = i;
    d->write(addr - d->base, v, size);
    active_dev_ = -1;
    if (active_changed_) {
        active_changed_ = false;
        refresh_next(i);
    }
    if (d == rcc_) {
        gates_valid_ = false;
        refresh_all_ = true;
        next_due_ = now_;
    }
}

void Core::report(uint32_t addr, uint32_t v, unsigned size, bool write, uint64_t faults_before) const {
    RegisterAccess a;
    a.address = addr;
    a.value = v;
    a.width = static_cast<uint8_t>(size);
    a.write = write;
    a.faulted = fault_count_ != faults_before;
    a.pc = pc_for(addr);
    a.time = now_;
    if (addr - SCS < 0x1000) {
        a.block = "SCS";
        a.reg = scs_reg_name(addr - SCS);
    } else if (const int i = find_device(addr); i >= 0) {
        const Device &d = *devices_[static_cast<size_t>(i)];
        a.block = d.name;
        a.reg = d.reg_name(addr - d.base);
    }
    access_obs_(a);
}

bool Core::peek_device(uint32_t addr, unsigned size, uint32_t &out) const {
    const int i = find_device(addr);
    if (i < 0 || (addr & (size - 1)) != 0) {
        return false;
    }
    const Device &d = *devices_[static_cast<size_t>(i)];
    if (d.gate.rcc_offset != 0 && rcc_) {
        uint32_t en = 0;
        if (!rcc_->peek(d.gate.rcc_offset, 4, en) || !((en >> d.gate.bit) & 1u)) {
            return false;
        }
    }
    return d.peek(addr - d.base, size, out);
}

bool Core::peek(uint32_t addr, unsigned width, uint32_t &value) const {
    if (width != 1 && width != 2 && width != 4) {
        return false;
    }
    uint8_t b[4] = {};
    if (read_memory(addr, b, width)) {
        value = get32(b);
        return true;
    }
    if (addr & (width - 1)) {
        return false;
    }
    if (addr - SRAM_BB < SRAM_BB_SIZE) {
        const uint32_t off = addr - SRAM_BB;
        value = (sram_.p[off >> 5] >> ((off >> 2) & 7)) & 1u;
        return true;
    }
    if (addr - PERIPH_BB < PERIPH_BB_SIZE) {
        const uint32_t off = addr - PERIPH_BB;
        const uint32_t byte = PERIPH_LO + (off >> 5);
        const uint32_t unit = byte & ~(width - 1);
        uint32_t w = 0;
        if (!peek_device(unit, width, w)) {
            return false;
        }
        value = (w >> ((byte - unit) * 8 + ((off >> 2) & 7))) & 1u;
        return true;
    }
    if (addr - SCS < 0x1000) {
        uint32_t w = 0;
        if (!scs_value((addr - SCS) & ~3u, w)) {
            return false;
        }
        value = width == 4 ? w : (w >> (8 * (addr & 3))) & (width == 1 ? 0xFFu : 0xFFFFu);
        return true;
    }
    return peek_device(addr, width, value);
}

void Core::note_read(uint32_t addr, unsigned size, uint32_t v) {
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

uint32_t Core::bitband_periph(uint32_t off, unsigned size, bool write, uint32_t v) {
    // alias = 0x42000000 + byte offset * 32 + bit * 4; the access goes to the
    // unit of its own size that holds the bit, read-modify-write for a write.
    const uint32_t byte = PERIPH_LO + (off >> 5);
    const uint32_t unit = byte & ~(size - 1);
    const unsigned bit = (byte - unit) * 8 + ((off >> 2) & 7);
    begin_access();
    nested_access_ = true;
    const uint32_t cur = dev_read(unit, size);
    if (write) {
        dev_write(unit, (v & 1) ? (cur | (1u << bit)) : (cur & ~(1u << bit)), size);
    }
    nested_access_ = false;
    return write ? 0 : (cur >> bit) & 1u;
}

uint32_t Core::bitband_sram(uint32_t off, unsigned, bool write, uint32_t v) {
    begin_access();
    uint8_t &b = sram_.p[off >> 5];
    const unsigned bit = (off >> 2) & 7;
    if (!write) {
        return (b >> bit) & 1u;
    }
    b = static_cast<uint8_t>((v & 1) ? (b | (1u << bit)) : (b & ~(1u << bit)));
    return 0;
}

uint32_t Core::pc_for(uint32_t addr) const {
    // Unicorn reports a block's start as the PC inside it. The access in
    // progress is the block's cur_access_-th to something other than flash
    // or SRAM: with the registers as they stand now, the instructions whose
    // address lies outside memory are counted up to it. Failing that, the
    // first instruction whose access covers addr, else the block's start.
    std::array<uint32_t, 16> r{};
    for (int i = 0; i < 13; ++i) {
        r[static_cast<size_t>(i)] = reg(UC_ARM_REG_R0 + i);
    }
    r[13] = reg(UC_ARM_REG_SP);
    r[14] = reg(UC_ARM_REG_LR);
    const uint32_t fo = cur_block_ < FLASH_SIZE ? cur_block_ : cur_block_ - FLASH_BASE;
    if (fo >= FLASH_SIZE) {
        return cur_block_;
    }
    const BlockInfo &b = flash_blocks_[fo / 2];
    const uint32_t size = b.addr == cur_block_ ? b.size : 64;
    auto in_memory = [&](uint32_t a) {
        return a < FLASH_SIZE || (a >= FLASH_BASE && a - FLASH_BASE < FLASH_SIZE) || sram_range(a, 1);
    };
    uint32_t outside = 0, first_cover = 0;
    bool have_cover = false;
    for (uint32_t o = 0; o + 2 <= size && fo + o + 4 <= FLASH_SIZE;) {
        const uint8_t *p = flash_.p + fo + o;
        const Access a = thumb_access(p, cur_block_ + o, r);
        if (a.ok && !in_memory(a.addr)) {
            if (outside++ == cur_access_ && addr - a.addr < (a.bytes ? a.bytes : 1)) {
                return cur_block_ + o;
            }
        }
        if (a.ok && !have_cover && addr >= a.addr && addr - a.addr < a.bytes) {
            first_cover = cur_block_ + o;
            have_cover = true;
        }
        o += thumb_is_32bit(static_cast<uint16_t>(p[0] | (p[1] << 8))) ? 4 : 2;
    }
    return have_cover ? first_cover : cur_block_;
}

void Core::record_fault(uint32_t pc, uint32_t addr, uint32_t value, std::string what) {
    ++fault_count_;
    if (faults_.size() < MAX_FAULT_RECORDS) {
        faults_.push_back({now_, pc, addr, value, std::move(what)});
    }
}

void Core::warning(const std::string &what) {
    if (warning_set_.insert(what).second) {
        warnings_.push_back(what);
    }
}

void Core::line_changed(ksim::Line l, ksim::Level v) {
    ksim::Level &cur = world_.lines[static_cast<int>(l)];
    if (cur == v) {
        return;
    }
    cur = v;
    world_.pin_history.push_back({now_, l, v});
    if (world_.observer.pin) {
        world_.observer.pin(now_, l, v);
    }
    const int active = active_dev_;
    active_dev_ = -1;
    for (auto &d : devices_) {
        d->line_changed(l, v);
    }
    active_dev_ = active;
    refresh_all_ = true;
    next_due_ = now_;
}

bool Core::read_memory(uint32_t addr, void *out, size_t n) const {
    if (n == 0) {
        return true;
    }
    if (addr < FLASH_SIZE && n <= FLASH_SIZE - addr) {
        memcpy(out, flash_.p + addr, n);
        return true;
    }
    if (addr >= FLASH_BASE && addr - FLASH_BASE < FLASH_SIZE && n <= FLASH_SIZE - (addr - FLASH_BASE)) {
        memcpy(out, flash_.p + (addr - FLASH_BASE), n);
        return true;
    }
    if (sram_range(addr, static_cast<uint32_t>(n))) {
        memcpy(out, sram_.p + (addr - SRAM_BASE), n);
        return true;
    }
    return false;
}

bool Core::symbol(const std::string &name, uint32_t &addr, uint32_t &size) const {
    const auto it = img_.symbols.find(name);
    if (it == img_.symbols.end()) {
        return false;
    }
    addr = it->second.addr;
    size = it->second.size;
    return true;
}

// ---------------------------------------------------------------- PPB

uint32_t Core::ppb_read_at(uint32_t addr, unsigned size) {
    if (addr >= SCS && addr < SCS + 0x1000) {
        ++stats_.mmio;
        begin_access();
        if (now_ >= next_due_) {
            service();
        }
        const uint32_t off = addr - SCS;
        const bool bytes_ok = (off >= 0x400 && off < 0x4F0) || (off >= 0xD18 && off < 0xD24) ||
                              (off >= 0xD28 && off < 0xD2C);
        if (size != 4 && !bytes_ok) {
            record_fault(pc_for(addr), addr, 0, "access of " + std::to_string(size) + " bytes to " + hex(addr));
            return 0;
        }
        if (addr & (size - 1)) {
            record_fault(pc_for(addr), addr, 0, "unaligned read of " + hex(addr));
            return 0;
        }
        const uint32_t w = scs_read(off & ~3u);
        const uint32_t v = size == 4 ? w : (w >> (8 * (off & 3))) & (size == 1 ? 0xFFu : 0xFFFFu);
        note_read(addr, size, v);
        return v;
    }
    if (find_device(addr) < 0) {
        ++stats_.mmio;
        begin_access();
        no_model(addr, 0, size, false);
        return 0;
    }
    return dev_read_at(addr, size);
}

void Core::ppb_write_at(uint32_t addr, uint32_t v, unsigned size) {
    if (addr >= SCS && addr < SCS + 0x1000) {
        ++stats_.mmio;
        begin_access();
        note_write();
        if (now_ >= next_due_) {
            service();
        }
        const uint32_t off = addr - SCS;
        if (addr & (size - 1)) {
            record_fault(pc_for(addr), addr, v, "unaligned write to " + hex(addr));
            return;
        }
        if (size != 4) {
            scs_write_bytes(off, v, size);
            return;
        }
        scs_write(off, v);
        return;
    }
    if (find_device(addr) < 0) {
        ++stats_.mmio;
        begin_access();
        no_model(addr, v, size, true);
        return;
    }
    dev_write_at(addr, v, size);
}

const char *Core::scs_reg_name(uint32_t off) {
    struct Range {
        uint32_t lo, hi;
        const char *name;
    };
    static constexpr Range ranges[] = {
        {0x004, 0x008, "ICTR"},     {0x008, 0x00C, "ACTLR"},     {0x010, 0x014, "SYST_CSR"},
        {0x014, 0x018, "SYST_RVR"}, {0x018, 0x01C, "SYST_CVR"},  {0x01C, 0x020, "SYST_CALIB"},
        {0x100, 0x120, "ISER"},     {0x180, 0x1A0, "ICER"},      {0x200, 0x220, "ISPR"},
        {0x280, 0x2A0, "ICPR"},     {0x300, 0x320, "IABR"},      {0x400, 0x4F0, "IPR"},
        {0xD00, 0xD04, "CPUID"},    {0xD04, 0xD08, "ICSR"},      {0xD08, 0xD0C, "VTOR"},
        {0xD0C, 0xD10, "AIRCR"},    {0xD10, 0xD14, "SCR"},       {0xD14, 0xD18, "CCR"},
        {0xD18, 0xD24, "SHPR"},     {0xD24, 0xD28, "SHCSR"},     {0xD28, 0xD2C, "CFSR"},
        {0xD2C, 0xD30, "HFSR"},     {0xD30, 0xD34, "DFSR"},      {0xD34, 0xD38, "MMFAR"},
        {0xD38, 0xD3C, "BFAR"},     {0xD3C, 0xD40, "AFSR"},      {0xD40, 0xD74, "ID"},
        {0xD88, 0xD8C, "CPACR"},    {0xF00, 0xF04, "STIR"},      {0xF34, 0xF38, "FPCCR"},
        {0xF38, 0xF3C, "FPCAR"},    {0xF3C, 0xF40, "FPDSCR"},    {0xF40, 0xF44, "MVFR0"},
        {0xF44, 0xF48, "MVFR1"},
    };
    for (const Range &r : ranges) {
        if (off >= r.lo && off < r.hi) {
            return r.name;
        }
    }
    return nullptr;
}

uint32_t Core::scs_read(uint32_t off) {
    if (off >= 0x010 && off < 0x020) {
        return systick_.read(off - 0x010, now_);
    }
    uint32_t v = 0;
    if (!scs_value(off, v)) {
        record_fault(pc_for(SCS + off), SCS + off, 0, "read of " + hex(SCS + off) + ": no register modelled there");
    }
    return v;
}

bool Core::scs_value(uint32_t off, uint32_t &out) const {
    out = 0;
    if (off >= 0x010 && off < 0x020) {
        out = systick_.peek(off - 0x010, now_);
        return true;
    }
    const std::optional<uint32_t> w = scs_word(off);
    out = w.value_or(0);
    return w.has_value();
}

std::optional<uint32_t> Core::scs_word(uint32_t off) const {
    if (off >= 0x100 && off < 0x120) {
        return nvic_.irq_word(nvic_.en_words(), static_cast<int>((off - 0x100) / 4));
    }
    if (off >= 0x180 && off < 0x1A0) {
        return nvic_.irq_word(nvic_.en_words(), static_cast<int>((off - 0x180) / 4));
    }
    if (off >= 0x200 && off < 0x220) {
        return nvic_.irq_word(nvic_.pend_words(), static_cast<int>((off - 0x200) / 4));
    }
    if (off >= 0x280 && off < 0x2A0) {
        return nvic_.irq_word(nvic_.pend_words(), static_cast<int>((off - 0x280) / 4));
    }
    if (off >= 0x300 && off < 0x320) {
        return nvic_.irq_word(nvic_.act_words(), static_cast<int>((off - 0x300) / 4));
    }
    if (off >= 0x400 && off < 0x4F0) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t n = off - 0x400 + i;
            if (n < Nvic::IRQS) {
                v |= uint32_t{nvic_.priority_byte(EXC_IRQ0 + static_cast<int>(n))} << (8 * i);
            }
        }
        return v;
    }
    if (off >= 0xD18 && off < 0xD24) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            v |= uint32_t{nvic_.priority_byte(4 + static_cast<int>(off - 0xD18 + i))} << (8 * i);
        }
        return v;
    }
    static constexpr uint32_t id_regs[16] = {0x00000030, 0x00000200, 0x00100000, 0x00000000,
                                             0x00100030, 0x00000000, 0x01000000, 0x00000000,
                                             0x01101110, 0x02111000, 0x21112231, 0x01111110,
                                             0x01310132, 0, 0, 0};
    if (off >= 0xD40 && off < 0xD74) {
        return id_regs[(off - 0xD40) / 4];
    }
    switch (off) {
    case 0x004:
        return 2; // ICTR: up to 96 lines
    case 0x008:
        return actlr_;
    case 0xD00:
        return CPUID_M4_R0P1;
    case 0xD04: {
        const uint32_t active = reg(UC_ARM_REG_XPSR) & 0x1FF;
        const int pend = nvic_.best_pending();
        bool isr = false;
        for (int k = 0; k < 3; ++k) {
            isr = isr || nvic_.irq_word(nvic_.pend_words(), k) != 0;
        }
        return active | (nvic_.active_count() <= 1 ? 1u << 11 : 0) | (static_cast<uint32_t>(pend) << 12) |
               (isr ? 1u << 22 : 0) | (nvic_.pending(EXC_SYSTICK) ? 1u << 26 : 0) |
               (nvic_.pending(EXC_PENDSV) ? 1u << 28 : 0) | (nvic_.pending(EXC_NMI) ? 1u << 31 : 0);
    }
    case 0xD08:
        return vtor_;
    case 0xD0C:
        return 0xFA050000u | (nvic_.prigroup << 8);
    case 0xD10:
        return scr_;
    case 0xD14:
        return ccr_;
    case 0xD24: {
        uint32_t v = 0;
        const int act_bits[][2] = {{EXC_MEMMANAGE, 0}, {EXC_BUSFAULT, 1},  {EXC_USAGEFAULT, 3},
                                   {EXC_SVCALL, 7},    {EXC_DEBUGMON, 8}, {EXC_PENDSV, 10},
                                   {EXC_SYSTICK, 11}};
        for (const auto &ab : act_bits) {
            v |= nvic_.active(ab[0]) ? 1u << ab[1] : 0;
        }
        v |= nvic_.pending(EXC_USAGEFAULT) ? 1u << 12 : 0;
        v |= nvic_.pending(EXC_MEMMANAGE) ? 1u << 13 : 0;
        v |= nvic_.pending(EXC_BUSFAULT) ? 1u << 14 : 0;
        v |= nvic_.pending(EXC_SVCALL) ? 1u << 15 : 0;
        v |= nvic_.enabled(EXC_MEMMANAGE) ? 1u << 16 : 0;
        v |= nvic_.enabled(EXC_BUSFAULT) ? 1u << 17 : 0;
        v |= nvic_.enabled(EXC_USAGEFAULT) ? 1u << 18 : 0;
        return v;
    }
    case 0xD28:
        return cfsr_;
    case 0xD2C:
        return hfsr_;
    case 0xD30:
    case 0xD3C:
        return 0;
    case 0xD34:
        return mmfar_;
    case 0xD38:
        return bfar_;
    case 0xD88:
        return cpacr_;
    case 0xF34:
        return fpccr_;
    case 0xF38:
        return fpcar_;
    case 0xF3C:
        return fpdscr_;
    case 0xF40:
        return 0x10110021; // MVFR0: single precision, divide, square root
    case 0xF44:
        return 0x11000011; // MVFR1
    default:
        return std::nullopt;
    }
}

void Core::scs_write_bytes(uint32_t off, uint32_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
        const uint32_t o = off + i;
        const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        if (o >= 0x400 && o < 0x4F0) {
            if (o - 0x400 < Nvic::IRQS) {
                nvic_.set_priority_byte(EXC_IRQ0 + static_cast<int>(o - 0x400), b);
            }
        } else if (o >= 0xD18 && o < 0xD24) {
            const int e = 4 + static_cast<int>(o - 0xD18);
            if (e == EXC_MEMMANAGE || e == EXC_BUSFAULT || e == EXC_USAGEFAULT || e == EXC_SVCALL ||
                e == EXC_DEBUGMON || e == EXC_PENDSV || e == EXC_SYSTICK) {
                nvic_.set_priority_byte(e, b);
            }
        } else if (o >= 0xD28 && o < 0xD2C) {
            cfsr_ &= ~(uint32_t{b} << (8 * (o - 0xD28)));
        } else {
            record_fault(pc_for(SCS + off), SCS + off, v,
                         "write of " + std::to_string(size) + " bytes to " + hex(SCS + off));
            return;
        }
    }
}

void Core::scs_write(uint32_t off, uint32_t v) {
    const uint32_t addr = SCS + off;
    auto reserved = [&](uint32_t bits, const char *reg_name) {
        if (v & bits) {
            record_fault(pc_for(addr), addr, v,
                         std::string("write of reserved bits ") + hex(v & bits) + " to " + reg_name);
        }
    };
    if (off >= 0x010 && off < 0x020) {
        if (!systick_.write(off - 0x010, v, now_)) {
            record_fault(pc_for(addr), addr, v, "write of reserved bits or read-only register of SysTick");
        }
        recompute_due();
        return;
    }
    if (off >= 0x100 && off < 0x2A0 && (off & 0x7F) < 0x20) {
        const int k = static_cast<int>((off & 0x1F) / 4);
        for (int b = 0; b < 32; ++b) {
            const int irq = 32 * k + b;
            if (!((v >> b) & 1) || irq >= Nvic::IRQS) {
                continue;
            }
            switch (off & ~0x7Fu) {
            case 0x100:
                nvic_.set_enabled_irq(irq, true);
                break;
            case 0x180:
                nvic_.set_enabled_irq(irq, false);
                break;
            case 0x200:
                nvic_.set_pending(EXC_IRQ0 + irq);
                break;
            default:
                nvic_.clear_pending(EXC_IRQ0 + irq);
                break;
            }
        }
        return;
    }
    if ((off >= 0x400 && off < 0x4F0) || (off >= 0xD18 && off < 0xD24)) {
        scs_write_bytes(off, v, 4);
        return;
    }
    switch (off) {
    case 0x008:
        actlr_ = v & 0x307;
        reserved(~0x307u, "ACTLR");
        return;
    case 0xD04:
        if (v & (1u << 31)) {
            nvic_.set_pending(EXC_NMI);
        }
        if (v & (1u << 28)) {
            nvic_.set_pending(EXC_PENDSV);
        }
        if (v & (1u << 27)) {
            nvic_.clear_pending(EXC_PENDSV);
        }
        if (v & (1u << 26)) {
            nvic_.set_pending(EXC_SYSTICK);
        }
        if (v & (1u << 25)) {
            nvic_.clear_pending(EXC_SYSTICK);
        }
        return;
    case 0xD08:
        reserved(0xC000007Fu, "VTOR");
        vtor_ = v & 0x3FFFFF80u;
        if (vtor_ & 0x180) {
            record_fault(pc_for(addr), addr, v, "VTOR " + hex(vtor_) + " not aligned to its 98-entry table (512 bytes)");
        }
        return;
    case 0xD0C:
        if ((v >> 16) != 0x05FA) {
            record_fault(pc_for(addr), addr, v, "AIRCR write without VECTKEY: ignored");
            return;
        }
        reserved(0x0000F8FBu, "AIRCR");
        nvic_.prigroup = (v >> 8) & 7;
        if (v & 4) {
            warning("SYSRESETREQ: a software reset, reported as a pin reset");
            system_reset(ksim::ResetCause::Pin);
        }
        return;
    case 0xD10:
        reserved(~0x16u, "SCR");
        scr_ = v & 0x16;
        if (scr_ & 2) {
            warning("SLEEPONEXIT is not modelled");
        }
        return;
    case 0xD14:
        reserved(~CCR_WRITABLE, "CCR");
        ccr_ = v & CCR_WRITABLE;
        if ((ccr_ & CCR_DIV_0_TRP) && !div_hooks_) {
            // Hooks go in between two runs of Unicorn; the trap applies from
            // the next translated block (after the ISB that follows on the
            // chip).
            want_div_hooks_ = true;
        }
        if (ccr_ & CCR_UNALIGN_TRP) {
            warning("UNALIGN_TRP is not modelled");
        }
        return;
    case 0xD24:
        reserved(~0x70000u, "SHCSR (only the enables are modelled)");
        nvic_.set_fault_enables(v & (1u << 16), v & (1u << 17), v & (1u << 18));
        return;
    case 0xD28:
        cfsr_ &= ~v;
        return;
    case 0xD2C:
        hfsr_ &= ~v;
        return;
    case 0xD34:
        mmfar_ = v;
        return;
    case 0xD38:
        bfar_ = v;
        return;
    case 0xD88:
        reserved(~0x00F00000u, "CPACR");
        cpacr_ = v & 0x00F00000u;
        set_fp_grant();
        return;
    case 0xF00:
        if ((v & 0x1FF) < Nvic::IRQS) {
            nvic_.set_pending(EXC_IRQ0 + static_cast<int>(v & 0x1FF));
        }
        reserved(~0x1FFu, "STIR");
        return;
    case 0xF34:
        fpccr_ = v & 0xC00001FBu;
        return;
    case 0xF38:
        fpcar_ = v & ~7u;
        return;
    case 0xF3C:
        fpdscr_ = v & 0x07C00000u;
        return;
    default:
        record_fault(pc_for(addr), addr, v, "write to " + hex(addr) + ": no writable register modelled there");
        return;
    }
}

// ---------------------------------------------------------------- debugger

uint16_t half_at(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whether a load or store instruction reads (else writes) memory.
bool insn_loads(const uint8_t *p) {
    const uint16_t hw = half_at(p);
    if (thumb_is_32bit(hw)) {
        return hw & 0x0010; // the L bit of every 32-bit load/store form followed
    }
    if ((hw & 0xF800) == 0x4800) {
        return true;
    }
    if ((hw & 0xF000) == 0x5000) {
        return ((hw >> 9) & 7) >= 3;
    }
    return hw & 0x0800; // LDR/STR immediate and SP-relative, LDM/STM, POP/PUSH
}

// The register numbers of the target description (rsp.h) as Unicorn's.
int uc_reg_of(int regnum) {
    if (regnum >= 0 && regnum <= 12) {
        return UC_ARM_REG_R0 + regnum;
    }
    if (regnum >= 26 && regnum <= 41) {
        return UC_ARM_REG_D0 + (regnum - 26);
    }
    switch (regnum) {
    case 13:
        return UC_ARM_REG_SP;
    case 14:
        return UC_ARM_REG_LR;
    case 15:
        return UC_ARM_REG_PC;
    case 25:
        return UC_ARM_REG_XPSR;
    case 42:
        return UC_ARM_REG_FPSCR;
    case 43:
        return UC_ARM_REG_MSP;
    case 44:
        return UC_ARM_REG_PSP;
    case 45:
        return UC_ARM_REG_PRIMASK;
    case 46:
        return UC_ARM_REG_BASEPRI;
    case 47:
        return UC_ARM_REG_FAULTMASK;
    case 48:
        return UC_ARM_REG_CONTROL;
    default:
        return -1;
    }
}

void Core::attach(DebugListener *l, bool halt_at_reset) {
    dbg_ = l;
    dbg_halt_reset_ = l && halt_at_reset;
    dbg_countdown_ = 1;
    if (!l) {
        dbg_bps_.clear();
        dbg_watches_.clear();
        dbg_stepping_ = false;
        debug_sync_hooks();
    }
}

bool Core::get_register(int regnum, uint64_t &v) {
    const int id = uc_reg_of(regnum);
    if (id < 0) {
        return false;
    }
    if (regnum >= 26 && regnum <= 41) {
        uint64_t d = 0;
        uc_reg_read(uc_, id, &d);
        v = d;
        return true;
    }
    v = reg(id);
    if (regnum == 15) {
        v &= ~1u;
    }
    return true;
}

bool Core::set_register(int regnum, uint64_t v) {
    const int id = uc_reg_of(regnum);
    if (id < 0) {
        return false;
    }
    if (regnum >= 26 && regnum <= 41) {
        uc_reg_write(uc_, id, &v);
        return true;
    }
    if (regnum == 15) {
        // Execution goes on from there: no longer inside the stopped block
        // nor asleep at its wfi.
        set_pc(static_cast<uint32_t>(v));
        dbg_cont_valid_ = false;
        asleep_ = false;
        return true;
    }
    set_reg(id, static_cast<uint32_t>(v));
    masks_valid_ = false;
    return true;
}

bool Core::peek(uint32_t addr, uint8_t *out, size_t n) {
    if (read_memory(addr, out, n)) {
        return true;
    }
    if (n > (uint64_t{1} << 32) - addr) {
        return false;
    }
    // Everything else through the chip's own peek (no side effects), in the
    // widest reads the range's alignment allows; a register that refuses a
    // narrower read gives its bytes from the word that holds them.
    for (size_t i = 0; i < n;) {
        const uint32_t a = addr + static_cast<uint32_t>(i);
        const size_t left = n - i;
        unsigned w = (a % 4 == 0 && left >= 4) ? 4 : (a % 2 == 0 && left >= 2) ? 2 : 1;
        uint32_t v = 0;
        if (!Core::peek(a, w, v)) {
            uint32_t word = 0;
            if (!Core::peek(a & ~3u, 4, word)) {
                return false;
            }
            v = word >> (8 * (a & 3));
            w = 1;
        }
        for (unsigned k = 0; k < w; ++k) {
            out[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
        i += w;
    }
    return true;
}

bool Core::poke(uint32_t addr, const uint8_t *data, size_t n) {
    if (n == 0) {
        return true;
    }
    if (sram_range(addr, static_cast<uint32_t>(n))) {
        memcpy(sram_.p + (addr - SRAM_BASE), data, n);
        uc_ctl_remove_cache(uc_, addr, addr + static_cast<uint32_t>(n));
        return true;
    }
    const uint32_t fo = addr < FLASH_SIZE ? addr : addr - FLASH_BASE;
    if (!(fo < FLASH_SIZE && n <= FLASH_SIZE - fo)) {
        return false;
    }
    // A load into flash: the code translated from it, the blocks' costs and
    // the places of wfi are worked out again.
    memcpy(flash_.p + fo, data, n);
    uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
    uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    std::fill(access_pcs_.begin(), access_pcs_.end(), std::array<uint32_t, 4>{});
    for (uc_hook h : wfi_hooks_) {
        uc_hook_del(uc_, h);
    }
    wfi_hooks_.clear();
    wfi_addrs_.clear();
    div_addrs_.clear();
    img_.code.clear();
    scan_wfi();
    add_wfi_hooks();
    return true;
}

void Core::set_breakpoints(const std::vector<uint32_t> &addrs) {
    dbg_bps_ = addrs;
    for (uint32_t &a : dbg_bps_) {
        a &= ~1u;
    }
    std::sort(dbg_bps_.begin(), dbg_bps_.end());
    dbg_bps_.erase(std::unique(dbg_bps_.begin(), dbg_bps_.end()), dbg_bps_.end());
}

void Core::set_watches(const std::vector<Watch> &w) { dbg_watches_ = w; }

bool Core::function_at(uint32_t pc, std::string &name, uint32_t &offset) {
    if (functions_.empty()) {
        // The symbols in flash with a size, by address.
        for (const auto &[n, sym] : img_.symbols) {
            if (sym.size > 0 && sym.addr >= FLASH_BASE && sym.addr < FLASH_BASE + FLASH_SIZE) {
                functions_.push_back({sym.addr, sym.size, &n});
            }
        }
        std::sort(functions_.begin(), functions_.end(),
                  [](const Function &a, const Function &b) { return a.addr < b.addr; });
    }
    const uint32_t a = (pc < FLASH_SIZE ? pc + FLASH_BASE : pc) & ~1u;
    auto it = std::upper_bound(functions_.begin(), functions_.end(), a,
                               [](uint32_t v, const Function &f) { return v < f.addr; });
    if (it == functions_.begin() || a - (it - 1)->addr >= (it - 1)->size) {
        return false;
    }
    --it;
    name = *it->name;
    offset = a - it->addr;
    return true;
}

bool Core::describe_block(const std::string &name, std::string &out) {
    for (const auto &d : devices_) {
        if (strcasecmp(d->name, name.c_str()) != 0) {
            continue;
        }
        char line[96];
        snprintf(line, sizeof line, "%s at 0x%08x\n", d->name, static_cast<unsigned>(d->base));
        out = line;
        for (uint32_t off = 0; off + 4 <= d->size && off < 0x400; off += 4) {
            const char *r = d->reg_name(off);
            if (!r) {
                continue;
            }
            uint32_t v = 0;
            if (Core::peek(d->base + off, 4, v)) {
                snprintf(line, sizeof line, "  %-10s +0x%03x  0x%08x\n", r, static_cast<unsigned>(off),
                         static_cast<unsigned>(v));
            } else {
                snprintf(line, sizeof line, "  %-10s +0x%03x  (not readable now)\n", r, static_cast<unsigned>(off));
            }
            out += line;
        }
        return true;
    }
    out = name.empty() ? "" : "no block named '" + name + "'; ";
    out += "blocks:";
    for (const auto &d : devices_) {
        out += std::string(" ") + d->name;
    }
    out += "\n";
    return name.empty();
}

void Core::debug_sync_hooks() {
    const bool all = dbg_ && (dbg_stepping_ || !dbg_watches_.empty());
    // Breakpoints by hooks of their own unless the hook over every
    // instruction is there (it looks at them too).
    std::vector<uint32_t> want;
    if (dbg_ && !all) {
        want = dbg_bps_;
    }
    std::vector<std::pair<uint32_t, uc_hook>> kept;
    for (const auto &[a, h] : bp_hooks_) {
        if (std::binary_search(want.begin(), want.end(), a)) {
            kept.emplace_back(a, h);
        } else {
            uc_hook_del(uc_, h);
            uc_ctl_remove_cache(uc_, a, a + 4);
        }
    }
    bp_hooks_ = std::move(kept);
    for (uint32_t a : want) {
        const bool have = std::any_of(bp_hooks_.begin(), bp_hooks_.end(), [a](const auto &p) { return p.first == a; });
        uc_hook h;
        if (!have && uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(debug_cb), this, a, a) == UC_ERR_OK) {
            bp_hooks_.emplace_back(a, h);
            uc_ctl_remove_cache(uc_, a, a + 4);
        }
    }
    if (all != (dbg_all_hook_ != 0)) {
        if (all) {
            uc_hook_add(uc_, &dbg_all_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(debug_cb), this, 1, 0);
        } else {
            uc_hook_del(uc_, dbg_all_hook_);
            dbg_all_hook_ = 0;
        }
        // Code translated before has no call of the hook in it (or one
        // that is no longer needed).
        uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
        uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
        uc_ctl_remove_cache(uc_, SRAM_BASE, SRAM_BASE + SRAM_SIZE);
    }
}

bool Core::debug_block(uint32_t addr, uint32_t size) {
    dbg_last_ = 1;
    if (dbg_cont_valid_) {
        dbg_cont_valid_ = false;
        if (addr == dbg_cont_ && addr < dbg_cont_end_) {
            // The stopped block goes on: charged, its interrupts looked at.
            dbg_cont_ = addr + size;
            dbg_cont_valid_ = dbg_cont_ < dbg_cont_end_;
            return true;
        }
    }
    if (dbg_ && --dbg_countdown_ == 0) {
        dbg_countdown_ = 4096;
        if (dbg_->interrupt_requested()) {
            dbg_stop_ = true;
            dbg_stop_info_ = {DebugStop::Interrupt, addr};
            request_stop(addr);
            return true;
        }
    }
    return false;
}

bool Core::debug_code(uint32_t addr) {
    if (dbg_stop_ || stop_pending_) {
        return true;
    }
    if (addr == dbg_last_) {
        return false; // a second hook on the same instruction
    }
    dbg_last_ = addr;
    if (dbg_first_) {
        dbg_first_ = false;
        if (addr == dbg_resume_pc_) {
            return false;
        }
    }
    if (!dbg_) {
        return false;
    }
    DebugStop s;
    s.pc = addr;
    if (dbg_stepping_) {
        s.kind = DebugStop::Step;
    } else if (std::binary_search(dbg_bps_.begin(), dbg_bps_.end(), addr)) {
        s.kind = DebugStop::Break;
    } else if (dbg_watches_.empty() || !debug_watch_hit(addr, s)) {
        return false;
    }
    dbg_stop_ = true;
    dbg_stop_info_ = s;
    dbg_cont_valid_ = true;
    dbg_cont_ = addr;
    dbg_cont_end_ = cur_block_end_;
    uc_emu_stop(uc_);
    return true;
}

bool Core::debug_watch_hit(uint32_t addr, DebugStop &s) {
    const uint32_t fo = addr < FLASH_SIZE ? addr : addr - FLASH_BASE;
    const uint8_t *p = nullptr;
    if (fo + 4 <= FLASH_SIZE) {
        p = flash_.p + fo;
    } else if (sram_range(addr, 4)) {
        p = sram_.p + (addr - SRAM_BASE);
    } else {
        return false;
    }
    const uint16_t hw = half_at(p);
    std::array<uint32_t, 16> r{};
    const bool stack = (hw & 0xF600) == 0xB400; // PUSH, POP
    if (!stack && !thumb_access(p, addr, r).ok) {
        return false;
    }
    static const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                              UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    uint32_t v[15];
    regs(ids, v);
    std::copy(v, v + 15, r.begin());
    r[15] = addr;
    Access a;
    if (stack) {
        const uint32_t n = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw & 0x1FF)));
        a = {true, (hw & 0x0800) ? r[13] : r[13] - 4 * n, 4 * n};
    } else {
        a = thumb_access(p, addr, r);
    }
    const bool load = insn_loads(p);
    for (const Watch &w : dbg_watches_) {
        const uint64_t a0 = a.addr, a1 = a0 + a.bytes, w0 = w.addr, w1 = w0 + w.len;
        const bool kind_ok = w.kind == WatchKind::Access || (w.kind == WatchKind::Read) == load;
        if (a0 < w1 && w0 < a1 && kind_ok) {
            s.kind = DebugStop::Watch;
            s.data_addr = static_cast<uint32_t>(a0 > w0 ? a0 : w0);
            s.watch = w.kind;
            return true;
        }
    }
    return false;
}

void Core::debug_halt(const DebugStop &stop) {
    if (!dbg_) {
        return;
    }
    DebugStop s = stop;
    s.pc = reg(UC_ARM_REG_PC) & ~1u;
    // A hook on an instruction an IT block skips stops Unicorn only past
    // the skipped ones (which change nothing): the block goes on from there.
    dbg_cont_ = dbg_cont_valid_ ? s.pc : dbg_cont_;
    masks_valid_ = false;
    const Resume r = dbg_->stopped(s);
    dbg_stepping_ = dbg_ && r == Resume::Step;
    dbg_first_ = true;
    dbg_resume_pc_ = reg(UC_ARM_REG_PC) & ~1u;
    dbg_last_ = 1;
    masks_valid_ = false;
    debug_sync_hooks();
}

} // namespace

const MemoryMap CHIP_MEMORY = {FLASH_BASE, FLASH_SIZE, SRAM_BASE, SRAM_SIZE};

std::unique_ptr<Emulator> make_emulator(ElfImage img, const DeviceFactory &devices, std::string &err) {
    auto core = std::make_unique<Core>(std::move(img));
    if (!core->init(devices, err)) {
        return nullptr;
    }
    return core;
}

} // namespace kemu
