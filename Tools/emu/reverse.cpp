// Reverse execution: the history of a run kept as checkpoints of the whole
// world (checkpoint.cpp) every `interval` of virtual time and after every
// change the debugger makes; going back restores the nearest checkpoint
// before the point asked and runs the image forward again to it. The image
// and its world are a function of virtual time and the debugger's changes,
// so the run goes over the same history again, instruction for instruction.
//
// Positions: the instructions executed so far (position()), counted across
// power-ups. A reverse step goes to the last instruction boundary before
// the current position; a reverse continue searches the intervals between
// checkpoints backwards, skipping those whose summary (code pages run, SRAM
// words written) cannot hold a hit, runs the first that may with the hits
// recorded, and stops at the last.
//
// The frontier is the furthest point the run has reached. Behind it the
// program's records (the observer's pictures, frame log and VCD, the
// register trace, coverage) are muted: they were written when the run first
// passed there and are not written twice. A debugger's change behind the
// frontier starts a new history there: the checkpoints after it are dropped
// and the frontier is here. Running forward behind the frontier over a
// change made before takes the change again (the checkpoint taken right
// after it is restored at its point).
#include <algorithm>

#include "core_internal.h"
#include "reverse.h"

namespace kemu {

namespace {
// The intervals of the recent history that keep their checkpoints: older
// history gets exponentially sparser (DENSE / 2 checkpoints for each
// doubling of the age), so a run of T intervals keeps about
// DENSE + DENSE / 2 * log2(T / DENSE) of them (a virtual hour at 2 ms:
// about 540).
constexpr uint64_t DENSE = 64;
} // namespace

void Core::ReverseEnd::operator()(Reverse *r) const { delete r; }

bool Core::keep_history(uint64_t interval) {
    if (rev_) {
        return true;
    }
    rev_.reset(new Reverse);
    rev_->interval = interval > 0 ? interval : 1;
    rev_on_ = true;
    watched_ = true;
    rev_sync();
    // The SRAM bytes each interval writes, for reverse-continue's search:
    // marked by the core's own store helpers, which every guest store goes
    // through while they are in use (uc_accesses.cpp), else by a hook on
    // the library's stores to SRAM.
    if (plain_ || !kemu_uc_accesses_usable()) {
        uc_hook_add(uc_, &rev_->store_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(rev_store_cb), this,
                    SRAM_BASE, SRAM_BASE + SRAM_SIZE - 1);
    }
    return true;
}

void Core::rev_store_cb(uc_engine *, uc_mem_type, uint64_t a, int size, int64_t, void *u) {
    Reverse &r = *static_cast<Core *>(u)->rev_;
    if (!r.summary) {
        return;
    }
    const uint64_t o = a - SRAM_BASE;
    for (uint64_t b = o; b < o + static_cast<uint64_t>(size) && b < SRAM_SIZE; ++b) {
        r.summary->written.set(static_cast<size_t>(b));
    }
}

void Core::rev_note_block(uint32_t addr, uint32_t size) {
    Summary &s = *rev_->summary;
    const uint32_t fo = addr < FLASH_SIZE ? addr : addr - FLASH_BASE;
    if (fo < FLASH_SIZE) {
        const uint32_t last = std::min(fo + (size ? size - 1 : 0), FLASH_SIZE - 1);
        s.pages[fo / Summary::PAGE] = true;
        s.pages[last / Summary::PAGE] = true; // a block is shorter than a page
    } else {
        s.sram_code = true;
    }
}

void Core::rev_sync() {
    Reverse &r = *rev_;
    r.sync();
    rev_lean_ = r.mode == Reverse::Mode::None ? r.summary : nullptr;
    rev_full_ = rev_lean_ == nullptr;
    rearm();
    rev_written_ = r.summary ? r.summary->written.w.data() : nullptr;
}

void Core::rev_mark(uint32_t addr, uint32_t size) {
    // At the frontier: the block's pages into the interval's summary,
    // unless it lies in the page seen last. (The full path and the block
    // hook's common path, with the core's own transfer loop, both come here.)
    Reverse &r = *rev_;
    const uint32_t fo = addr < FLASH_SIZE ? addr : addr - FLASH_BASE;
    if (fo < FLASH_SIZE && ((fo ^ r.last_page) | ((fo + size) ^ r.last_page)) < Summary::PAGE) {
        return;
    }
    rev_note_block(addr, size);
    r.last_page = fo & ~(Summary::PAGE - 1);
}

bool Core::rev_block(uint32_t addr, uint32_t size) {
    Reverse &r = *rev_;
    if (r.mode == Reverse::Mode::None && r.summary) [[likely]] {
        rev_mark(addr, size);
        return false;
    }
    if (r.mode != Reverse::Mode::None) {
        dbg_countdown_ = 2; // the debugger waits for this to end: not asked
        rearm();
        if (r.mode != Reverse::Mode::Quiet && pos_base_ + stats_.instructions >= r.end) {
            r.ended = true;
            dbg_stop_ = true;
            dbg_stop_info_ = {DebugStop::Interrupt, addr};
            request_stop(addr);
            return true;
        }
    }
    if (!r.frontier && (r.mode == Reverse::Mode::None || r.mode == Reverse::Mode::Quiet)) {
        rev_check_frontier();
    }
    if (r.summary) {
        rev_note_block(addr, size);
    }
    return false;
}

void Core::rev_check_frontier() {
    Reverse &r = *rev_;
    if (r.frontier || (r.mode != Reverse::Mode::None && r.mode != Reverse::Mode::Quiet)) {
        return;
    }
    if (position() >= r.hw_pos && now_ >= r.hw_t) {
        rev_reach_frontier();
    }
}

void Core::rev_leave_frontier() {
    Reverse &r = *rev_;
    if (!r.frontier) {
        return;
    }
    r.frontier = false;
    rev_sync();
    r.hw_pos = position();
    r.hw_t = now_;
    // Muted until the run passes here again.
    r.obs = world_.observer;
    world_.observer = ksim::Observer{};
    r.access = std::move(access_obs_);
    access_obs_ = nullptr;
    r.block_fn = block_fn_;
    r.block_ctx = block_ctx_;
    block_fn_ = nullptr;
    r.insn_fn = insn_fn_;
    r.insn_ctx = insn_ctx_;
    insn_fn_ = nullptr;
}

void Core::rev_reach_frontier() {
    Reverse &r = *rev_;
    if (r.frontier) {
        return;
    }
    r.frontier = true;
    rev_sync();
    world_.observer = r.obs;
    r.obs = ksim::Observer{};
    access_obs_ = std::move(r.access);
    r.access = nullptr;
    block_fn_ = r.block_fn;
    block_ctx_ = r.block_ctx;
    insn_fn_ = r.insn_fn;
    insn_ctx_ = r.insn_ctx;
    r.cross = nullptr;
    if (r.cross_hook) {
        uc_hook_del(uc_, r.cross_hook);
        uc_ctl_remove_cache(uc_, r.cross_at, r.cross_at + 4);
        r.cross_hook = 0;
    }
}

void Core::rev_take(bool mutation) {
    Reverse &r = *rev_;
    // The memory of checkpoints dropped is used again (a checkpoint is some
    // 70 KB: fresh ones would cost their pages' first touch every time).
    std::unique_ptr<Checkpoint> c;
    if (!r.spare.empty()) {
        c = std::move(r.spare.back());
        r.spare.pop_back();
        c->mutation = false;
        c->next = Summary{};
    } else {
        c = std::make_unique<Checkpoint>();
    }
    save(*c);
    c->mutation = mutation;
    r.cks.push_back(std::move(c));
    rev_sync();
    if (dbg_cont_valid_) {
        // The rest of the block stopped inside runs in the interval that
        // starts here.
        const uint32_t pc = r.cks.back()->pc;
        rev_note_block(pc, dbg_cont_end_ > pc ? dbg_cont_end_ - pc : 1);
    }
    if (r.cks.size() % 32 == 0) {
        // Thinned by age: the last DENSE intervals all kept, then one in
        // two, one in four, ... as the age doubles (never the start of the
        // history, a debugger's change or the newest). An interval dropped
        // joins the one before it.
        const uint64_t newest = now_ / r.interval;
        std::vector<std::unique_ptr<Checkpoint>> kept;
        for (size_t i = 0; i < r.cks.size(); ++i) {
            Checkpoint &c = *r.cks[i];
            const uint64_t n = c.t / r.interval, age = newest - std::min(newest, n);
            unsigned k = 0;
            while (k < 40 && age >= (DENSE << k)) {
                ++k;
            }
            const bool keep = i == 0 || i + 1 == r.cks.size() || c.mutation || n % (uint64_t{1} << k) == 0;
            if (!keep) {
                kept.back()->next.merge(c.next);
                r.spare.push_back(std::move(r.cks[i]));
                continue;
            }
            kept.push_back(std::move(r.cks[i]));
        }
        r.cks = std::move(kept);
        rev_sync();
    }
}

void Core::rev_mutated() {
    if (rev_on_ && stopped_) {
        rev_->mutated = true;
    }
}

void Core::rev_commit() {
    Reverse &r = *rev_;
    if (!r.mutated) {
        return;
    }
    r.mutated = false;
    if (!r.frontier) {
        // A change in the past: the history after it is another one now.
        const uint64_t p = position();
        while (!r.cks.empty() && r.cks.size() > 1 &&
               (r.cks.back()->pos > p || (r.cks.back()->pos == p && r.cks.back()->t > now_))) {
            r.spare.push_back(std::move(r.cks.back()));
            r.cks.pop_back();
            rev_sync();
        }
        rev_reach_frontier();
        }
    rev_take(true);
}

const Core::Checkpoint *Core::rev_next_mutation() const {
    const Reverse &r = *rev_;
    const uint64_t p = position();
    for (const auto &c : r.cks) {
        if (c->mutation && (c->pos > p || (c->pos == p && c->t > now_))) {
            return c.get();
        }
    }
    return nullptr;
}

void Core::rev_arm_cross() {
    Reverse &r = *rev_;
    const Checkpoint *next = r.frontier ? nullptr : rev_next_mutation();
    if (next == r.cross) {
        return;
    }
    if (r.cross_hook) {
        uc_hook_del(uc_, r.cross_hook);
        uc_ctl_remove_cache(uc_, r.cross_at, r.cross_at + 4);
        r.cross_hook = 0;
    }
    r.cross = next;
    if (next && !next->core.asleep) {
        r.cross_at = next->pc;
        if (uc_hook_add(uc_, &r.cross_hook, UC_HOOK_CODE, reinterpret_cast<void *>(rev_cross_cb), this, next->pc,
                        next->pc) == UC_ERR_OK) {
            uc_ctl_remove_cache(uc_, next->pc, next->pc + 4);
        } else {
            r.cross_hook = 0;
        }
    }
}

void Core::rev_cross_cb(uc_engine *, uint64_t a, uint32_t, void *u) {
    Core *c = static_cast<Core *>(u);
    Reverse &r = *c->rev_;
    if (!r.cross || c->dbg_stop_ || c->stop_pending_ ||
        (r.mode != Reverse::Mode::None && r.mode != Reverse::Mode::Quiet)) {
        return;
    }
    const auto addr = static_cast<uint32_t>(a);
    if (c->position_at(addr) != r.cross->pos) {
        return;
    }
    r.crossing = true;
    c->dbg_stop_ = true;
    c->dbg_stop_info_ = {DebugStop::Interrupt, addr};
    c->dbg_cont_valid_ = true;
    c->alarm_ = 0;
    c->dbg_cont_ = addr;
    c->dbg_cont_end_ = c->cur_block_end_;
    uc_emu_stop(c->uc_);
}

bool Core::rev_stop(DebugStop &s) {
    Reverse &r = *rev_;
    const bool quiet = r.mode == Reverse::Mode::Quiet;
    if (r.mode != Reverse::Mode::None && !quiet) {
        // One of the engine's own runs ends here.
        r.stopped = !r.ended;
        r.stop = s;
        stop_at_ = now_;
        rearm();
        return true;
    }
    const bool at_cross = r.cross && position() == r.cross->pos && now_ >= r.cross->core.now &&
                          (s.pc == r.cross->pc || r.cross->core.asleep);
    if (r.crossing || at_cross) {
        const bool own = r.crossing;
        r.crossing = false;
        if (at_cross) {
            // The debugger's change made here before is made again.
            restore(*r.cross);
            rev_arm_cross();
            rev_check_frontier();
        }
        if ((own && !dbg_stepping_) || quiet) {
            dbg_first_ = true;
            dbg_resume_pc_ = reg(UC_ARM_REG_PC) & ~1u;
            dbg_last_ = 1;
            return true;
        }
        s.pc = reg(UC_ARM_REG_PC) & ~1u;
        if (own) {
            s.kind = DebugStop::Step;
        }
    }
    rev_check_frontier();
    return quiet;
}

void Core::rev_run_until(ps_t t) {
    Reverse &r = *rev_;
    if (!powered_) {
        power_on(ksim::ResetCause::PowerOn);
    }
    if (r.cks.empty()) {
        rev_take(false); // the start of the history
    }
    const bool was_inner = rev_inner_;
    if (!was_inner && !stopped_) {
        r.run_end = t; // the program's own run (not one of goto's)
    }
    rev_inner_ = true;
    while (now_ < t) {
        const ps_t next = (now_ / r.interval + 1) * r.interval;
        ps_t piece = next < t ? next : t;
        rev_arm_cross();
        if (r.cross && r.cross->core.asleep && r.cross->t > now_ && r.cross->t < piece) {
            piece = r.cross->t;
        }
        run_until(piece);
            if (r.cross && r.cross->core.asleep && asleep_ && position() == r.cross->pos && now_ == r.cross->t) {
            restore(*r.cross);
            rev_arm_cross();
        }
        rev_check_frontier();
        if (r.frontier && now_ >= next && (r.cks.empty() || now_ > r.cks.back()->t)) {
            rev_take(false);
        }
    }
    rev_inner_ = was_inner;
}

size_t Core::rev_before(uint64_t pos) const {
    // The last checkpoint before pos; SIZE_MAX where none is.
    const auto &cks = rev_->cks;
    for (size_t i = cks.size(); i-- > 0;) {
        if (cks[i]->pos < pos) {
            return i;
        }
    }
    return SIZE_MAX;
}

void Core::rev_replay(size_t ck, uint64_t end, ps_t t_end) {
    Reverse &r = *rev_;
    restore(*r.cks[ck]);
    r.stopped = r.ended = false;
    r.hits = 0;
    r.candidates = 0;
    r.found.clear();
    r.end = end;
    const ps_t keep = stop_at_;
    const bool was_inner = rev_inner_;
    rev_inner_ = true;
    run_until(t_end);
    rev_inner_ = was_inner;
    stop_at_ = keep;
    rearm();
}

// In a replay, at an instruction about to run (hit: the breakpoint or
// watchpoint it meets, nullptr for a reverse step): whether the replay
// stops here.
bool Core::rev_code(uint32_t addr, const DebugStop *hit) {
    Reverse &r = *rev_;
    switch (r.mode) {
    case Reverse::Mode::ToPos: {
        const uint64_t p = position_at(addr);
        const uint64_t k = r.candidates++;
        if (k == r.want_candidate || (r.want_candidate == UINT64_MAX && p >= r.target)) {
            r.stop_candidate = k;
            return true;
        }
        return false;
    }
    case Reverse::Mode::Record:
        if (hit && position_at(addr) < r.limit) {
            r.found.push_back({r.hits, position_at(addr)});
        }
        ++r.hits;
        return false;
    case Reverse::Mode::ToHit:
        if (r.hits++ != r.want) {
            return false;
        }
        if (hit && hit->kind == DebugStop::Watch) {
            // Going back, a watchpoint stops after the access (gdb steps
            // back over it to see the value change): at the next instruction.
            r.after = true;
            r.hit_stop = *hit;
            return false;
        }
        return true;
    case Reverse::Mode::Quiet:
        return false;
    case Reverse::Mode::None:
        break;
    }
    return true;
}

DebugPort::Back Core::reverse_step(DebugStop &s) {
    if (!rev_) {
        return Back::Off;
    }
    Reverse &r = *rev_;
    rev_commit();
    const uint64_t e = position();
    const ps_t t = now_;
    const size_t ck = rev_before(e);
    if (ck == SIZE_MAX) {
        return Back::Begin;
    }
    rev_leave_frontier();
    const bool stepping = dbg_stepping_;
    dbg_stepping_ = false;
    r.all = true;
    debug_sync_hooks();
    // To the first instruction at or past e - 1. Unicorn stops inside an
    // IT block only after it (forward steps take it as one step too), and
    // instructions an IT block skips are passed as one: where the stop
    // comes at e or later, the instruction before the one asked for.
    r.mode = Reverse::Mode::ToPos;
    rev_sync();
    r.target = e - 1;
    r.want_candidate = UINT64_MAX;
    rev_replay(ck, e, t + 1);
    for (int tries = 0; tries < 16 && !(r.stopped && position() < e); ++tries) {
        // Not stopped: the run ended before the stop asked for could be
        // made (an instruction inside an IT block): the one before it next.
        const uint64_t k = r.stopped ? r.stop_candidate : std::min(r.candidates, r.want_candidate);
        if (k == 0) {
            break;
        }
        r.want_candidate = k - 1;
        rev_replay(ck, e, t + 1);
    }
    r.want_candidate = UINT64_MAX;
    r.mode = Reverse::Mode::None;
    rev_sync();
    r.all = false;
    dbg_stepping_ = stepping;
    debug_sync_hooks();
    s = r.stop;
    s.kind = DebugStop::Step;
    s.pc = reg(UC_ARM_REG_PC) & ~1u;
    return Back::Stopped;
}

bool Core::rev_may_hit(const Checkpoint &c) const {
    const Summary &m = c.next;
    for (uint32_t a : dbg_bps_) {
        const uint32_t fo = a < FLASH_SIZE ? a : a - FLASH_BASE;
        if (fo < FLASH_SIZE ? m.pages.test(fo / Summary::PAGE) : m.sram_code) {
            return true;
        }
    }
    for (const Watch &w : dbg_watches_) {
        if (w.kind != WatchKind::Write || !sram_range(w.addr, w.len)) {
            return true; // no summary of reads, nor of writes beyond SRAM
        }
        for (uint32_t k = w.addr - SRAM_BASE; k < w.addr - SRAM_BASE + w.len; ++k) {
            if (m.written.test(k)) {
                return true;
            }
        }
    }
    return false;
}

DebugPort::Back Core::reverse_continue(DebugStop &s) {
    if (!rev_) {
        return Back::Off;
    }
    Reverse &r = *rev_;
    rev_commit();
    const uint64_t e = position();
    const ps_t t = now_;
    rev_leave_frontier();
    const bool stepping = dbg_stepping_;
    dbg_stepping_ = false;
    debug_sync_hooks();
    bool hit = false;
    for (size_t i = rev_before(e); i != SIZE_MAX && !hit; --i) {
        const bool last = i + 1 >= r.cks.size() || r.cks[i + 1]->pos >= e;
        const uint64_t end = last ? e : r.cks[i + 1]->pos;
        const ps_t t_end = last ? t + 1 : r.cks[i + 1]->t;
        if (!rev_may_hit(*r.cks[i])) {
            continue;
        }
        r.mode = Reverse::Mode::Record;
        rev_sync();
        r.limit = end;
        rev_replay(i, end, t_end);
        if (!r.found.empty()) {
            r.mode = Reverse::Mode::ToHit;
            rev_sync();
            r.want = r.found.back().index;
            rev_replay(i, end, t_end);
            hit = r.stopped;
        }
        if (i == 0) {
            break;
        }
    }
    r.mode = Reverse::Mode::None;
    rev_sync();
    dbg_stepping_ = stepping;
    if (!hit) {
        restore(*r.cks.front());
        debug_sync_hooks();
        return Back::Begin;
    }
    debug_sync_hooks();
    s = r.stop;
    s.pc = reg(UC_ARM_REG_PC) & ~1u;
    return Back::Stopped;
}

std::string Core::where_now() {
    char b[160];
    const uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    std::string fn;
    uint32_t off = 0;
    std::string at;
    if (function_at(pc, fn, off)) {
        at = " (" + fn + "+" + std::to_string(off) + ")";
    }
    snprintf(b, sizeof b, "at %.9f s, %llu instructions, pc 0x%08x", static_cast<double>(now_) / 1e12,
             static_cast<unsigned long long>(position()), static_cast<unsigned>(pc));
    return b + at + (asleep_ ? ", asleep at wfi" : "");
}

bool Core::go_to(uint64_t t, std::string &where) {
    if (!rev_) {
        return DebugPort::go_to(t, where);
    }
    Reverse &r = *rev_;
    rev_commit();
    const ps_t end = r.run_end;
    const ps_t keep = stop_at_;
    const bool clipped = t > end;
    t = clipped ? end : t;
    if (t < now_) {
        rev_leave_frontier();
        size_t ck = 0;
        for (size_t i = 0; i < r.cks.size(); ++i) {
            if (r.cks[i]->t <= t) {
                ck = i;
            }
        }
        restore(*r.cks[ck]);
    }
    const bool stepping = dbg_stepping_;
    dbg_stepping_ = false;
    debug_sync_hooks();
    r.mode = Reverse::Mode::Quiet;
    rev_sync();
    if (t > now_) {
        const bool was_inner = rev_inner_;
        rev_inner_ = false;
        run_until(t);
        rev_inner_ = was_inner;
    }
    r.mode = Reverse::Mode::None;
    rev_sync();
    stop_at_ = keep;
    rearm();
    dbg_stepping_ = stepping;
    debug_sync_hooks();
    where = where_now() + (clipped ? " (as far as the run goes now: continue goes on from here)" : "") + "\n";
    return true;
}

} // namespace kemu
