// The emulated chip's core: Unicorn running the image, the memory map and
// bus, the exception model (NVIC, SCB, SysTick), virtual time and the run
// loop.
//
// Exceptions. Unicorn enters none itself; the core takes them at block
// boundaries (a pending interrupt waits at most for the block being
// executed to end), at `wfi`, and at the instruction that faults. Entry
// pushes the basic frame, or the extended frame with S0-S15 and FPSCR when
// CONTROL.FPCA is set (with FPCCR.LSPEN set, lazily: see lazy_fp_save in
// core_exceptions.cpp), aligns it to 8 bytes with xPSR bit 9,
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
#include "core_internal.h"

namespace kemu {

// ---------------------------------------------------------------- set-up

bool Core::init(const DeviceFactory &factory, std::string &err) {
    uc_paths(); // the library's internals replaced only where proven (uc_stores.cpp), decided once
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
    {
        const char *plain = getenv("KORVEL_EMU_PLAIN");
        plain_ = plain && plain[0] == '1';
    }
    code_free_ = !plain_ && kemu_uc_code_free(uc_);
    nvic_.alarm = &alarm_;
    if (const char *cpu = getenv("KORVEL_EMU_CPU"); !plain_ && !(cpu && cpu[0] == '0')) {
        find_uc_cpu(uc_, ucc_); // else the library's calls for every register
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
    scs_ = make_scs(*this, *this, scb_, nvic_, systick_);
    world_.panel.on_burst = panel_burst;
    world_.panel.on_burst_ctx = this;
    return true;
}

bool Core::map_memory(std::string &err) {
    struct Map {
        uc_err e;
        const char *what;
    };
    // The mappings are made while this array is initialised, one after the other, and the loop
    // below reports the first that failed. Flash has no write permission, so a store to it ends in
    // UC_ERR_WRITE_PROT and from there in a BusFault.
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
            // Two halfwords are read at each position, so four bytes must lie within flash; this
            // also drops code ranges that belong elsewhere.
            if (a < FLASH_BASE || a + 4 > FLASH_BASE + FLASH_SIZE) {
                continue;
            }
            const uint8_t *p = flash_.p + (a - FLASH_BASE);
            const uint16_t hw = static_cast<uint16_t>(p[0] | (p[1] << 8));
            const uint16_t hw2 = static_cast<uint16_t>(p[2] | (p[3] << 8));
            if (hw == 0xBF30) {
                wfi_addrs_.push_back(a);
            }
            // SDIV and UDIV differ in bit 5 of the first halfword, which the mask leaves out:
            // 0xFB91 and 0xFBB1 both become 0xFB90. The second halfword has its fixed bits in the
            // places the other mask keeps.
            if ((hw & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {
                div_addrs_.push_back(a);
            }
        }
    };
    // An image that does not say where its code lies has all of flash scanned.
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
    find_native_loops();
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
    // Done at most once. Clearing DIV_0_TRP later leaves the hooks in place, and on_div() checks
    // the bit each time. An image that never sets the bit pays nothing for its divisions.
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
    // The boot alias has translations of its own for the same bytes.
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
    rev_records_cleared();
    world_.pin_history.clear();
    world_.ccr2_history.clear();
    world_.boots.clear();
    world_.iwdg_refreshes = 0;
    for (auto &l : world_.lines) {
        l = ksim::Level::Low;
    }
    ++world_.panel_changes;
    world_.panel.power_on(now_);
    world_.panel.on_burst = panel_burst;
    world_.panel.on_burst_ctx = this;
    faults_.clear();
    fault_count_ = 0;
    warnings_.clear();
    warning_set_.clear();
    world_.ratings_reported = 0; // the records start afresh: each rating is reported again
    pos_base_ += stats_.instructions;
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
    dbg_restop_ = false;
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
    scb_.reset();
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
    lazy_fp_ = false;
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
    alarm_ = 0;
    uc_emu_stop(uc_);
}

const MemoryMap CHIP_MEMORY = {FLASH_BASE, FLASH_SIZE, SRAM_BASE, SRAM_SIZE};

std::unique_ptr<Emulator> make_emulator(ElfImage img, const DeviceFactory &devices, std::string &err) {
    auto core = std::make_unique<Core>(std::move(img));
    if (!core->init(devices, err)) {
        return nullptr;
    }
    return core;
}

} // namespace kemu
