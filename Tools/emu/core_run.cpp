// The emulated chip's core: virtual time, the blocks' events in time order,
// sleeping at wfi, polls answered by moving time on, the run loop and
// Unicorn's callbacks (core_internal.h).
#include "core_internal.h"

namespace kemu {

// ---------------------------------------------------------------- time

void Core::recompute_due() {
    ++recomputes_;
    next_.resize(devices_.size());
    ps_t t = systick_.next_event();
    timed_ = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        set_next(i, devices_[i]->next_event());
        t = next_[i] < t ? next_[i] : t;
    }
    next_due_ = t;
    refresh_all_ = false;
    rearm();
}

void Core::service() {
    // Events in time order across the blocks; each block does its own in
    // order up to now. A block that keeps saying it is due is stopped being
    // asked after a bound, with a warning.
    ++services_;
    for (int guard = 0; guard < 100000; ++guard) {
        if (refresh_all_) {
            recompute_due();
        }
        int best = -1;
        ps_t bt = NEVER, second = NEVER; // the earliest, and the earliest of the others
        // In index order, as ties go to the first block.
        for (uint64_t m = timed_; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            const ps_t t = next_[static_cast<size_t>(i)];
            if (t < bt) {
                second = bt;
                bt = t;
                best = i;
            } else if (t < second) {
                second = t;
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
            rearm();
            return;
        }
        const uint64_t recomputes = recomputes_;
        active_dev_ = best;
        devices_[static_cast<size_t>(best)]->advance(now_);
        active_dev_ = -1;
        active_changed_ = false;
        const ps_t nb = devices_[static_cast<size_t>(best)]->next_event();
        set_next(static_cast<size_t>(best), nb);
        // The next round's answer without its scan, when nothing else is
        // due and no other block's event was read again meanwhile.
        if (nb > now_ && second > now_ && !refresh_all_ && recomputes == recomputes_) {
            const ps_t st2 = systick_.next_event();
            if (st2 > now_) {
                const ps_t b2 = nb < second ? nb : second;
                next_due_ = b2 < st2 ? b2 : st2;
                rearm();
                return;
            }
        }
    }
    warning("a block model stays due after advancing to now");
    recompute_due();
    if (next_due_ <= now_) {
        next_due_ = now_ + 1;
    }
    rearm();
}

void Core::set_clocks(const Clocks &c) {
    const uint32_t before = clocks_.hclk;
    clocks_ = c;
    refresh_all_ = true;
    next_due_ = now_;
    rearm();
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
    poll_skipped_ = (target - now_) / period; // the reads the chip makes meanwhile (the trace's count)
    now_ = target;
}

// ---------------------------------------------------------------- running

void Core::run_until(ps_t t) {
    if (rev_on_ && !rev_inner_) [[unlikely]] {
        rev_run_until(t); // in pieces, with the history's checkpoints between them
        return;
    }
    if (!powered_) {
        power_on(ksim::ResetCause::PowerOn);
    }
    stop_at_ = t;
    rearm();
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
        if (want_insn_hooks_) {
            want_insn_hooks_ = false;
            add_insn_hooks(insn_block_, insn_block_size_);
        }
        // Register accesses straight to the access point, and stores to
        // SRAM straight into it while no code has started there
        // (uc_accesses.cpp); with a history kept, every store to SRAM marks
        // its bytes in the interval's summary there (the library's too). A debugger's
        // breakpoints, steps and watchpoints are instruction hooks that come
        // before the store, and its writes of SRAM go past Unicorn: none
        // needs the library's store path.
        if (!plain_) {
            const bool sram = code_free_;
            kemu_uc_run_begin(this, direct_dev_rd, direct_dev_wr, direct_ppb_rd, direct_ppb_wr,
                              sram ? sram_.p : nullptr, SRAM_BASE, sram ? SRAM_SIZE : 0,
                              rev_on_ ? &rev_written_ : nullptr, SRAM_SIZE);
        }
        jumped_ = false; // a PC written outside a hook is where the run starts
        rearm();         // whatever changed between runs
        const uc_err e = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, STOP_PC, 0, 0);
        kemu_uc_run_end();
        if (stop_pending_) {
            stop_pending_ = false;
            set_pc(resume_pc_);
            rearm();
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
        scb_.bfar = bad_addr_;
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
    // The common case in one pass: a flash block seen before at the same
    // flash latency, nothing due, no stop, nothing pending, no debugger's
    // question due, no FP use that CPACR does not grant; its cost as
    // on_block_full worked it out, and the block to coverage as there.
    // Anything else takes the full path, which says the same.
    const uint32_t fo = addr < FLASH_SIZE ? addr : addr - FLASH_BASE;
    if (fo < FLASH_SIZE) {
        const FastBlock &f = fast_blocks_[fo / 2];
        if (f.addr == addr && f.size == size && f.ws == clocks_.flash_latency && now_ < alarm_ &&
            (!f.fp || (scb_.fp_granted && !lazy_fp_))) {
#if defined(__SANITIZE_ADDRESS__)
            // The sanitized builds check the deadline against what it stands for.
            if (!(now_ < (next_due_ < stop_at_ ? next_due_ : stop_at_)) ||
                (stop_pending_ | reset_pending_ | want_div_hooks_ | dbg_cont_valid_ | (dbg_countdown_ <= 1) | rev_full_) ||
                nvic_.any_pending_enabled()) {
                fprintf(stderr, "korvel: the block hook's deadline %llu is stale at %llu\n",
                        static_cast<unsigned long long>(alarm_), static_cast<unsigned long long>(now_));
                abort();
            }
#endif
            if (addr - loop_base_ < loop_span_) [[unlikely]] {
                const bool ran = native_loop(addr, size);
                rearm(); // it moves time and the events on by itself
                if (ran) {
                    return;
                }
            }
            cur_block_ = addr;
            access_idx_ = 0;
            cur_access_pcs_ = access_pcs_[fo / 2].data();
            const uint32_t c = f.cost + (addr != prev_end_ ? f.jump : 0);
            prev_end_ = addr + size;
            stats_.instructions += f.instructions;
            charge_cycles(c);
            if (watched_) [[unlikely]] {
                block_watched(addr, size);
            }
            return;
        }
    }
    on_block_full(addr, size);
    rearm();
    if (jumped_) {
        after_hook(true); // an exception taken: on at its handler
    }
}

void Core::on_block_full(uint32_t addr, uint32_t size) {
    if (addr - SRAM_BASE < SRAM_SIZE && code_free_) [[unlikely]] {
        // Code in RAM from now on: stores go back to the library's check
        // for written code before this block's first instruction.
        kemu_uc_code_in_ram(uc_);
        kemu_uc_sram_end();
        code_free_ = false;
    }
    if (addr == STOP_PC || stop_pending_) {
        return;
    }
    if ((dbg_ || dbg_cont_valid_ || rev_on_) && debug_block(addr, size)) {
        return;
    }
    cur_block_ = addr;
    cur_block_end_ = addr + size;
    access_idx_ = 0;
    // One test on the common path for an event due, the run's end, a reset
    // and hooks to add; the order of the checks behind it is the full one.
    if ((now_ >= (next_due_ < stop_at_ ? next_due_ : stop_at_)) | reset_pending_ | want_div_hooks_) [[unlikely]] {
        if (now_ >= next_due_) {
            service();
        }
        if (reset_pending_ || now_ >= stop_at_ || want_div_hooks_) {
            request_stop(addr);
            return;
        }
    }
    if (nvic_.any_pending_enabled() && take_pending(addr)) {
        dbg_first_ = false;
        if (block_fn_) [[unlikely]] {
            block_fn_(block_ctx_, addr, DebugPort::BLOCK_NEXT);
        }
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
    if (info) {
        // The block as the common path will see it next time (not under
        // KORVEL_EMU_PLAIN=1, and never a block that must first show its FP
        // use to CPACR).
        FastBlock &f = fast_blocks_[(addr < FLASH_SIZE ? addr : addr - FLASH_BASE) / 2];
        f = FastBlock{};
        if (!plain_ && (!b.has_fp() || scb_.fp_granted)) {
            f.addr = addr;
            f.size = size;
            f.instructions = b.instructions;
            f.ws = clocks_.flash_latency;
            f.cost = b.cycles + b.literal_loads * f.ws;
            f.jump = 2 + f.ws;
            f.fp = b.has_fp();
        }
    }
    if (b.has_fp() && lazy_fp_ && scb_.fp_granted) {
        lazy_fp_save(); // before the block's first FP instruction
    }
    if (b.has_fp() && !scb_.fp_granted) {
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
    if (insn_unhooked_ && insn_hooks_missing(addr, size)) [[unlikely]] {
        // An instruction the observer wants to hear of, in a block that has
        // not run since: its hook goes in first, and the block runs then.
        want_insn_hooks_ = true;
        insn_block_ = addr;
        insn_block_size_ = size;
        request_stop(addr);
        return;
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
        branch(addr + 2);
    }
    masks_valid_ = false;
}

void Core::on_nocp(uint32_t addr) {
    if (dbg_all_hook_ && debug_code(addr)) {
        return;
    }
    if (!scb_.fp_granted) {
        raise_fault(EXC_USAGEFAULT, CFSR_NOCP, addr, "floating-point instruction before CPACR grants the FPU");
    }
}

void Core::on_div(uint32_t addr) {
    if (!(scb_.ccr & CCR_DIV_0_TRP) || (dbg_all_hook_ && debug_code(addr))) {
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
    const uint32_t pc = gpr(15);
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

} // namespace kemu
