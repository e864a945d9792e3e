// The debugger's part of the core (kemu_debug.h): registers and memory for
// the debugger, breakpoints as code hooks, steps and watchpoints by the hook
// over every instruction, stops that keep the block's charge (a block stopped
// inside goes on without being charged again), and the listener's calls.
#include <algorithm>
#include <bit>

#include "core_internal.h"
#include "reg_fields.h"
#include "reverse.h"

namespace kemu {

namespace {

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

} // namespace

void Core::block_watched(uint32_t addr, uint32_t size) {
    // The block hook's common path with a debugger, coverage or a history
    // kept at its frontier: the debugger's question every few thousand
    // blocks (the full path asks it), its hooks' view of the block, the
    // block's flash pages into the interval's summary, coverage's count.
    cur_block_end_ = addr + size;
    dbg_countdown_ -= dbg_ != nullptr;
    if (dbg_countdown_ <= 1) {
        alarm_ = 0; // the next block asks the debugger
    }
    dbg_last_ = 1;
    if (rev_lean_) {
        rev_mark(addr, size);
    }
    if (block_fn_) {
        block_fn_(block_ctx_, addr, size);
    }
}

void Core::attach(DebugListener *l, bool halt_at_reset) {
    dbg_ = l;
    watched_ = dbg_ || block_fn_ || rev_on_;
    dbg_halt_reset_ = l && halt_at_reset;
    dbg_countdown_ = l ? 1 : UINT32_MAX; // without one, never due
    rearm();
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
    rev_mutated();
    if (regnum >= 26 && regnum <= 41) {
        uc_reg_write(uc_, id, &v);
        return true;
    }
    if (regnum == 15) {
        // Execution goes on from there: no longer inside the stopped block
        // nor asleep at its wfi (coverage: the rest of it does not run).
        if (block_fn_ && dbg_cont_valid_) {
            block_fn_(block_ctx_, reg(UC_ARM_REG_PC) & ~1u, DebugPort::BLOCK_LEFT);
        }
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
        rev_mutated();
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
    rev_mutated();
    memcpy(flash_.p + fo, data, n);
    flash_reloaded();
    return true;
}

void Core::set_insn_observer(InsnFn fn, void *ctx, const std::vector<uint32_t> &addrs) {
    for (uc_hook h : insn_hooks_) {
        uc_hook_del(uc_, h);
    }
    insn_hooks_.clear();
    insn_fn_ = fn;
    insn_ctx_ = ctx;
    insn_sites_.clear();
    if (fn) {
        // Each hook costs every hooked instruction that runs a walk of all
        // of them in the library: a hook goes in only once a block holding
        // its instruction has started (add_insn_hooks), so only the code
        // that runs has them; the addresses the image links, not their
        // boot alias as well.
        insn_sites_ = addrs;
        std::sort(insn_sites_.begin(), insn_sites_.end());
        insn_sites_.erase(std::unique(insn_sites_.begin(), insn_sites_.end()), insn_sites_.end());
    }
    insn_hooked_.assign(insn_sites_.size(), 0);
    insn_unhooked_ = insn_sites_.size();
    // Code translated before has no call of the hooks in it (or one that
    // is no longer needed); every block goes through the full path once
    // more, where a block holding an instruction still without its hook
    // is found.
    uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
    uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
    uc_ctl_remove_cache(uc_, SRAM_BASE, SRAM_BASE + SRAM_SIZE);
    std::fill(fast_blocks_.begin(), fast_blocks_.end(), FastBlock{});
}

bool Core::insn_hooks_missing(uint32_t addr, uint32_t size) const {
    if (insn_unhooked_ == 0) {
        return false;
    }
    auto it = std::lower_bound(insn_sites_.begin(), insn_sites_.end(), addr);
    for (; it != insn_sites_.end() && *it - addr < size; ++it) {
        if (!insn_hooked_[static_cast<size_t>(it - insn_sites_.begin())]) {
            return true;
        }
    }
    return false;
}

bool Core::insn_sites_in(uint32_t addr, uint32_t size) const {
    const auto it = std::lower_bound(insn_sites_.begin(), insn_sites_.end(), addr);
    return it != insn_sites_.end() && *it - addr < size;
}

void Core::add_insn_hooks(uint32_t addr, uint32_t size) {
    auto it = std::lower_bound(insn_sites_.begin(), insn_sites_.end(), addr);
    for (; it != insn_sites_.end() && *it - addr < size; ++it) {
        uint8_t &done = insn_hooked_[static_cast<size_t>(it - insn_sites_.begin())];
        uc_hook h;
        if (!done && uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(insn_cb), this, *it, *it) ==
                         UC_ERR_OK) {
            insn_hooks_.push_back(h);
        }
        insn_unhooked_ -= !done;
        done = 1;
    }
    // Every translation holding the block's code, so that it is
    // translated again with the hooks.
    uc_ctl_remove_cache(uc_, addr, addr + size);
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
                snprintf(line, sizeof line, "  %-10s +0x%03x  0x%08x", r, static_cast<unsigned>(off),
                         static_cast<unsigned>(v));
                out += line;
                if (const RegView f = reg_fields(d->name, r)) {
                    out += "  " + fields_text(f.of(v), v, ~0u, false);
                }
                out += "\n";
                continue;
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
    const bool all = dbg_ && (dbg_stepping_ || !dbg_watches_.empty() || (rev_ && rev_->all));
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
    if (rev_on_ && rev_block(addr, size)) [[unlikely]] {
        return true;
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
    if (dbg_restop_) {
        // The stop carried out past the block it was asked in, made here.
        dbg_restop_ = false;
        dbg_first_ = false;
        dbg_stop_ = true;
        dbg_stop_info_ = dbg_restop_info_;
        dbg_stop_info_.pc = addr;
        dbg_cont_valid_ = true;
        alarm_ = 0;
        dbg_cont_ = addr;
        dbg_cont_end_ = cur_block_end_;
        uc_emu_stop(uc_);
        return true;
    }
    bool resumed_here = false;
    if (dbg_first_) {
        dbg_first_ = false;
        // The instruction resumed at runs: a step executes it and a
        // breakpoint on it was reported; but a continue after a stop of
        // another kind still stops before its access to a watched range.
        // (Re-executing for reverse execution: the instruction resumed at
        // is not looked at, as the history was recorded.)
        resumed_here = addr == dbg_resume_pc_;
        if (resumed_here &&
            (dbg_stepping_ || dbg_resume_watch_ || (rev_on_ && rev_->mode != Reverse::Mode::None))) {
            return false;
        }
    }
    if (!dbg_) {
        return false;
    }
    DebugStop s;
    s.pc = addr;
    const bool replay = rev_on_ && rev_->mode != Reverse::Mode::None;
    const bool after = replay && rev_->after; // the instruction after a watchpoint's hit
    if (after) {
        rev_->after = false;
        s = rev_->hit_stop;
        s.pc = addr;
    } else if (replay && rev_->mode == Reverse::Mode::ToPos) {
        if (!rev_code(addr, nullptr)) {
            return false;
        }
        s.kind = DebugStop::Step;
    } else if (resumed_here) {
        if (dbg_watches_.empty() || !debug_watch_hit(addr, s)) {
            return false;
        }
    } else if (dbg_stepping_) {
        s.kind = DebugStop::Step;
    } else if (std::binary_search(dbg_bps_.begin(), dbg_bps_.end(), addr)) {
        s.kind = DebugStop::Break;
    } else if (dbg_watches_.empty() || !debug_watch_hit(addr, s)) {
        return false;
    }
    if (replay && !after && rev_->mode != Reverse::Mode::ToPos && !rev_code(addr, &s)) {
        return false;
    }
    dbg_stop_ = true;
    dbg_stop_info_ = s;
    dbg_cont_valid_ = true;
    alarm_ = 0;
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
    if (dbg_cont_valid_ && dbg_all_hook_ && (s.pc < dbg_cont_ || s.pc >= dbg_cont_end_)) {
        // Unicorn stops inside an IT block only after it: where the IT
        // block ends the block (a branch), the stop came past it, before
        // the next block has been charged (its cycles, its time, an
        // interrupt taken there). The stop is made at the next instruction
        // the hook over every instruction sees, as any stop at a block's
        // start is: after the charge.
        dbg_cont_valid_ = false;
        dbg_restop_ = true;
        dbg_restop_info_ = stop;
        dbg_first_ = false;
        dbg_last_ = 1;
        return;
    }
    // A hook on an instruction an IT block skips stops Unicorn only past
    // the skipped ones (which change nothing): the block goes on from there.
    dbg_cont_ = dbg_cont_valid_ ? s.pc : dbg_cont_;
    masks_valid_ = false;
    if (rev_on_ && rev_stop(s)) {
        return; // the history's own stop: the debugger is not told
    }
    stopped_ = true;
    const Resume r = dbg_->stopped(s);
    stopped_ = false;
    if (rev_on_ && dbg_) {
        rev_commit();
    }
    dbg_stepping_ = dbg_ && r == Resume::Step;
    dbg_first_ = true;
    dbg_resume_pc_ = reg(UC_ARM_REG_PC) & ~1u;
    dbg_resume_watch_ = s.kind == DebugStop::Watch && dbg_resume_pc_ == s.pc;
    dbg_last_ = 1;
    masks_valid_ = false;
    debug_sync_hooks();
}

} // namespace kemu
