// Checkpoints of the whole emulated world for reverse execution
// (reverse.cpp): Unicorn's registers, SRAM, flash where a debugger's load
// changed it, the core's own state (counts, time, the NVIC, SCB and
// SysTick, the lazy FP stacking, polls, the block stopped inside), every
// block model's state (Device::save_state), and the board: the panel with
// its memory and decoder, the input source, the lines, the injected faults
// and the records by their lengths. A state digest over all of it proves
// that a run restored and run on is the run never restored.
#include <algorithm>
#include <bitset>

#include "core_internal.h"
#include "reverse.h"

namespace kemu {

// The checkpoints' register contexts are allocated against this engine, so whatever rev_ holds of
// them is let go before uc_close ends it. The body is skipped for a core whose engine was never
// opened.
Core::~Core() {
    rev_.reset();
    if (uc_) {
        kemu_uc_code_in_ram(uc_);
        uc_close(uc_);
        kemu_uc_map_changed();
    }
}

namespace {

// `code` points at the instruction at `from`, not at address 0, and `from` must be an instruction
// boundary, or the walk decodes the middle of one. The first halfword alone tells the length: from
// 0x100 to 0x108 with sizes 2, 4 and 2 the count is 3.
uint32_t insns_between(const uint8_t *code, uint32_t from, uint32_t to) {
    uint32_t n = 0;
    for (uint32_t a = from; a < to; ++n) {
        const uint16_t hw = static_cast<uint16_t>(code[a - from] | (code[a - from + 1] << 8));
        a += thumb_is_32bit(hw) ? 4 : 2;
    }
    return n;
}

} // namespace

// The counters already include the whole block, so the position is that total less what still lies
// ahead: with 1000 charged and three instructions from pc to the block's end, it is 997.
uint64_t Core::position_at(uint32_t pc) const {
    // The instructions of the charged block from pc to its end have not run.
    const uint64_t charged = pos_base_ + stats_.instructions;
    // A stop inside a block keeps that block's end in dbg_cont_end_, which then takes precedence
    // over the current block's.
    const uint32_t end = dbg_cont_valid_ ? dbg_cont_end_ : cur_block_end_;
    // At or past the end nothing is left to subtract. A distance over 4096 bytes is taken to mean
    // that pc does not belong to this block, and the plain total is returned.
    if (pc >= end || end - pc > 4096) {
        return charged;
    }
    // Flash is seen both at 0 and at FLASH_BASE, and both fold to one offset. An address between
    // the two wraps to a huge value and fails the next test.
    const uint32_t fo = pc < FLASH_SIZE ? pc : pc - FLASH_BASE;
    const uint8_t *p = nullptr;
    // The length is compared with the room left rather than added to the offset, so the walk stays
    // inside the array and the sum cannot overflow.
    if (fo < FLASH_SIZE && end - pc <= FLASH_SIZE - fo) {
        p = flash_.p + fo;
    } else if (sram_range(pc, end - pc)) {
        p = sram_.p + (pc - SRAM_BASE);
    } else {
        return charged;
    }
    const uint64_t left = insns_between(p, pc, end);
    return charged >= left ? charged - left : 0;
}

// Between blocks the totals are exact as they stand; only a stop inside a block needs the
// correction by pc.
uint64_t Core::position() const {
    if (!dbg_cont_valid_) {
        return pos_base_ + stats_.instructions;
    }
    return position_at(reg(UC_ARM_REG_PC) & ~1u);
}

// Needs rev_ to exist, as the shared flash and panel copies live there. A Checkpoint may be filled
// again: its context, SRAM buffer and block values are reused.
void Core::save(Checkpoint &c) const {
    c.pos = position();
    c.t = now_;
    c.pc = reg(UC_ARM_REG_PC) & ~1u;
    if (!c.ctx) {
        uc_context_alloc(uc_, &c.ctx);
    }
    uc_context_save(uc_, c.ctx);
    c.sram.assign(sram_.p, sram_.p + SRAM_SIZE);
    // The flash is copied only when its generation differs from the cached copy's. Checkpoints of
    // one generation share a single read-only array, so each costs a pointer instead of FLASH_SIZE
    // bytes.
    if (!rev_->flash || rev_->flash_gen != flash_gen_) {
        rev_->flash = std::make_shared<const std::vector<uint8_t>>(flash_.p, flash_.p + FLASH_SIZE);
        rev_->flash_gen = flash_gen_;
    }
    c.flash = rev_->flash;
    c.flash_gen = flash_gen_;
    // Block states are matched by index alone, so restore depends on devices_ keeping its size and
    // order.
    c.blocks.resize(devices_.size());
    for (size_t i = 0; i < devices_.size(); ++i) {
        devices_[i]->save_state(c.blocks[i]);
    }
    scs_->save_state(c.scs);
    CoreState &k = c.core;
    k.nvic = nvic_;
    k.systick = systick_;
    k.scb = scb_;
    k.clocks = clocks_;
    k.cause = cause_;
    k.pending_cause = pending_cause_;
    k.powered = powered_;
    k.reset_pending = reset_pending_;
    k.asleep = asleep_;
    k.halted = halted_;
    k.asleep_pc = asleep_pc_;
    k.now = now_;
    k.next_due = next_due_;
    k.cycle_ps = cycle_ps_;
    k.next = next_;
    k.timed = timed_;
    k.refresh_all = refresh_all_;
    k.prev_end = prev_end_;
    k.cur_block = cur_block_;
    k.cur_block_end = cur_block_end_;
    k.access_idx = access_idx_;
    k.cur_access = cur_access_;
    k.cur_access_pcs = cur_access_pcs_;
    k.stats = stats_;
    k.pos_base = pos_base_;
    k.poll_key = {poll_key_.block, poll_key_.idx, poll_key_.addr, poll_key_.size};
    k.poll_value = poll_value_;
    k.poll_time = poll_time_;
    k.poll_valid = poll_valid_;
    k.lazy_fp = lazy_fp_;
    k.lazy_fp_frame = lazy_fp_frame_;
    k.cont_valid = dbg_cont_valid_;
    k.cont = dbg_cont_;
    k.cont_end = dbg_cont_end_;
    // Only the length is kept, and restore cuts the list back to it. Entries present now must
    // therefore stay in place until then.
    k.faults = faults_.size();
    k.fault_count = fault_count_;
    k.warnings = warnings_.size();
    k.warning_set = warning_set_;
    WorldState &w = c.world;
    // The panel is shared like the flash, keyed by panel_changes: code that alters the panel
    // without raising that count would leave later checkpoints with an old picture.
    if (!rev_->panel || rev_->panel_at != world_.panel_changes) {
        rev_->panel = std::make_shared<const ksim::Panel>(world_.panel);
        rev_->panel_at = world_.panel_changes;
    }
    w.panel = rev_->panel;
    w.panel_changes = world_.panel_changes;
    w.source = world_.source;
    w.faults = world_.faults;
    std::copy(std::begin(world_.lines), std::end(world_.lines), w.lines.begin());
    w.pins = world_.pin_history.total();
    w.ccr2 = world_.ccr2_history.total();
    w.boots = world_.boots.total();
    // Tells which power-up's records the three totals above count in; without it restore could cut
    // the wrong set.
    w.records_gen = rev_->records_gen;
    w.iwdg_refreshes = world_.iwdg_refreshes;
    w.spi_last_byte = world_.spi_last_byte;
    w.lsi_hz = world_.lsi_hz;
    w.ratings_reported = world_.ratings_reported;
    w.panel_sck_max_hz = world_.panel_sck_max_hz;
}

// Call it after the bytes in flash_ have changed, since the scan at the end has to see the new
// code.
void Core::flash_reloaded() {
    flash_gen_ = ++flash_gens_; // never one given before

    // The code translated from flash, the blocks' costs and the places of
    // wfi are worked out again.
    uc_ctl_remove_cache(uc_, FLASH_BASE, FLASH_BASE + FLASH_SIZE);
    // The same bytes can have been translated under either address, so both ranges are dropped.
    uc_ctl_remove_cache(uc_, 0, FLASH_SIZE);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    std::fill(access_pcs_.begin(), access_pcs_.end(), std::array<uint32_t, 4>{});
    std::fill(fast_blocks_.begin(), fast_blocks_.end(), FastBlock{});
    // The handles are needed to remove the hooks, so this comes before the list is cleared. New
    // hooks are added only after the scan.
    for (uc_hook h : wfi_hooks_) {
        uc_hook_del(uc_, h);
    }
    wfi_hooks_.clear();
    wfi_addrs_.clear();
    div_addrs_.clear();
    img_.code.clear();
    scan_wfi();
    add_wfi_hooks();
}

// Goes back only, to a checkpoint from this run's own past: faults, warnings and records are cut
// to length, not filled in. The checkpoint is left unchanged and can be restored again.
void Core::restore(const Checkpoint &c) {
    uc_context_restore(uc_, c.ctx);
    memcpy(sram_.p, c.sram.data(), SRAM_SIZE);
    // Code translated from SRAM would no longer match the bytes just copied in.
    if (!code_free_) {
        uc_ctl_remove_cache(uc_, SRAM_BASE, SRAM_BASE + SRAM_SIZE);
    }
    if (c.flash_gen != flash_gen_) {
        memcpy(flash_.p, c.flash->data(), FLASH_SIZE);
        flash_reloaded();
        // flash_reloaded has just given a new generation, but these bytes are the checkpoint's, so
        // its number is put back. With flash_gens_ at 5 and a checkpoint of 3, the generation goes
        // to 6, then 3, and the next reload gets 7, not 4.
        flash_gen_ = c.flash_gen;
        rev_->flash = c.flash;
        rev_->flash_gen = c.flash_gen;
    }
    for (size_t i = 0; i < devices_.size(); ++i) {
        devices_[i]->load_state(c.blocks[i]);
    }
    scs_->load_state(c.scs);
    const CoreState &k = c.core;
    nvic_ = k.nvic;
    systick_ = k.systick;
    scb_ = k.scb;
    clocks_ = k.clocks;
    cause_ = k.cause;
    pending_cause_ = k.pending_cause;
    powered_ = k.powered;
    reset_pending_ = k.reset_pending;
    asleep_ = k.asleep;
    halted_ = k.halted;
    asleep_pc_ = k.asleep_pc;
    now_ = k.now;
    next_due_ = k.next_due;
    cycle_ps_ = k.cycle_ps;
    next_ = k.next;
    timed_ = k.timed;
    refresh_all_ = k.refresh_all;
    prev_end_ = k.prev_end;
    cur_block_ = k.cur_block;
    cur_block_end_ = k.cur_block_end;
    access_idx_ = k.access_idx;
    cur_access_ = k.cur_access;
    cur_access_pcs_ = k.cur_access_pcs;
    stats_ = k.stats;
    pos_base_ = k.pos_base;
    poll_key_ = {k.poll_key[0], k.poll_key[1], k.poll_key[2], k.poll_key[3]};
    poll_value_ = k.poll_value;
    poll_time_ = k.poll_time;
    poll_valid_ = k.poll_valid;
    lazy_fp_ = k.lazy_fp;
    lazy_fp_frame_ = k.lazy_fp_frame;
    dbg_cont_valid_ = k.cont_valid;
    dbg_cont_ = k.cont;
    dbg_cont_end_ = k.cont_end;
    faults_.resize(std::min(faults_.size(), k.faults));
    fault_count_ = k.fault_count;
    warnings_.resize(std::min(warnings_.size(), k.warnings));
    warning_set_ = k.warning_set;
    // What is worked out again from the state.
    masks_valid_ = false;
    gates_valid_ = false;
    // Stop requests and marks of an access in progress belong to the run being left, so they are
    // cleared rather than restored.
    stop_pending_ = false;
    dbg_stop_ = false;
    dbg_restop_ = false;
    dbg_first_ = false;
    dbg_last_ = 1;
    nested_access_ = false;
    live_read_ = false;
    active_dev_ = -1;
    active_changed_ = false;

    const WorldState &w = c.world;
    world_.panel = *w.panel;
    world_.panel_changes = w.panel_changes;
    rev_->panel = w.panel;
    rev_->panel_at = w.panel_changes;
    world_.source = w.source;
    world_.faults = w.faults;
    std::copy(w.lines.begin(), w.lines.end(), std::begin(world_.lines));
    if (w.records_gen != rev_->records_gen) {
        // Back across a power-up, which started the records afresh: they
        // come back as that power-up found them.
        const auto &r = rev_->cleared.at(w.records_gen);
        world_.pin_history = r->pin_history;
        world_.ccr2_history = r->ccr2_history;
        world_.boots = r->boots;
        // `r` refers into this vector, so the copies above must come first. Going from generation
        // 3 back to 1 uses entry 1, then drops entries 1 and 2, leaving the size equal to the
        // generation again.
        rev_->cleared.resize(w.records_gen);
        rev_->records_gen = w.records_gen;
    }
    // Cut only after the right generation's records are back, because the totals were taken from
    // those.
    world_.pin_history.truncate(w.pins);
    world_.ccr2_history.truncate(w.ccr2);
    world_.boots.truncate(w.boots);
    world_.iwdg_refreshes = w.iwdg_refreshes;
    world_.spi_last_byte = w.spi_last_byte;
    world_.lsi_hz = w.lsi_hz;
    world_.ratings_reported = w.ratings_reported;
    world_.panel_sck_max_hz = w.panel_sck_max_hz;
    // The assignment of nvic_ above also replaced its alarm pointer, so it is pointed at this
    // core's own alarm again. rearm() comes last, when time and every block's state are in place.
    nvic_.alarm = &alarm_;
    rearm();
}

// Has to run before the records are emptied, as it copies them as they stand. Without rev_ there
// are no checkpoints to serve and nothing is kept.
void Core::rev_records_cleared() {
    if (!rev_) {
        return;
    }
    auto r = std::make_shared<Records>();
    r->pin_history = world_.pin_history;
    r->ccr2_history = world_.ccr2_history;
    r->boots = world_.boots;
    rev_->cleared.push_back(std::move(r));
    rev_->records_gen = rev_->cleared.size();
}

namespace {

// 64-bit FNV-1a. Each step depends on the one before, so the order of the calls is part of the
// result.
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 0x100000001b3ull;
        }
    }
    // Hashes the object's raw bytes, so pass only types without padding or pointers; otherwise
    // equal states could give different digests.
    template <class T> void operator()(const T &v) { bytes(&v, sizeof v); }
};

} // namespace

// Hashes what can be observed instead of the models' own memory, and reads registers by peek so
// that taking the digest does not disturb them.
uint64_t Core::state_hash() {
    Digest d;
    for (int n = 0; n <= 48; ++n) {
        uint64_t v = 0;
        // Numbers 16 to 24 are left out, and a register that get_register refuses adds nothing.
        if ((n <= 15 || n >= 25) && get_register(n, v)) {
            d(v);
        }
    }
    d.bytes(sram_.p, SRAM_SIZE);
    d.bytes(flash_.p, FLASH_SIZE);
    // Every block's registers as a read would see them, and its next event.
    for (const auto &dev : devices_) {
        for (uint32_t off = 0; off + 4 <= dev->size && off < 0x400; off += 4) {
            uint32_t v = 0;
            if (dev->reg_name(off) && dev->peek(off, 4, v)) {
                // The offset goes in with the value, so the same value in another register changes
                // the digest.
                d(off);
                d(v);
            }
        }
        // Catches blocks whose registers agree but whose next change is due at different times.
        d(dev->next_event());
    }
    // The core's peripherals (NVIC, SCB, SysTick) by their registers.
    for (uint32_t a = 0xE000E000; a < 0xE000F000; a += 4) {
        uint32_t v = 0;
        if (Core::peek(a, 4, v)) {
            d(v);
        }
    }
    d(systick_.next_event());
    const uint64_t counts[] = {now_, position(), stats_.cycles, stats_.exceptions, stats_.mmio,
                               stats_.polls_skipped, stats_.sleeps, fault_count_, world_.iwdg_refreshes,
                               world_.pin_history.total(), world_.ccr2_history.total(), world_.boots.total()};
    d(counts);
    const uint8_t flags[] = {asleep_, halted_, reset_pending_, lazy_fp_, powered_, poll_valid_,
                             static_cast<uint8_t>(cause_), world_.spi_last_byte};
    d(flags);
    d(lazy_fp_frame_);
    for (const auto l : world_.lines) {
        d(l);
    }
    const ksim::Panel &p = world_.panel;
    // Read pixel by pixel, so the digest does not depend on how Panel lays out its memory.
    for (int y = 0; y < ksim::Panel::H; ++y) {
        for (int x = 0; x < ksim::Panel::W; ++x) {
            d(p.pixel(x, y));
        }
    }
    // Errors and notes enter by their number only; differing texts of equal count go unseen.
    const uint64_t panel[] = {p.asleep(),       p.display_on(),    p.inverted(),       p.madctl(),
                              p.colmod(),       p.col_start(),     p.col_end(),        p.row_start(),
                              p.row_end(),      p.selected(),      p.pixels_written(), p.bursts(),
                              p.errors().size(), p.notes().size()};
    d(panel);
    // Hashed field by field, which keeps any padding in the entries out of the digest.
    for (const auto &c : world_.pin_history) {
        d(c.t);
        d(c.line);
        d(c.level);
    }
    for (const auto &c : world_.ccr2_history) {
        d(c.t);
        d(c.value);
    }
    return d.h;
}

} // namespace kemu
