// The emulated chip's core: the frame's transfer loop run by the core itself
// (core_internal.h). The image sends its framebuffer to the panel in one
// loop: a framebuffer byte (two 4-bit pixels) read, each pixel's 16-bit
// colour looked up in the palette, the four bytes written to SPI1's DR, each
// write waited for by polling SR's TXE before and after. Under Unicorn every
// one of its blocks costs a hook and every poll a trip through the library's
// I/O dispatch; the loop's own instructions are a handful of register moves.
//
// At load the flash is searched for the loop's exact code (every halfword of
// it, LOOP_CODE below; it is position-independent, so it is found wherever
// the linker put it). When a block of it starts on the block hook's common
// path, the core runs the loop's blocks itself, one block at a time, as
// Unicorn would have run them:
//   - each block is the translated block Unicorn made there (its start and
//     size as the block hook saw them, its cost from that hook's table): a
//     block Unicorn has not shown yet, or shows with another size, ends the
//     native run there and Unicorn runs it;
//   - at each block's start the checks of the block hook come first, in its
//     order (events due are served, then the run's end, a reset, a pending
//     interrupt or anything else the hook would not take on its common path
//     ends the native run at that block, before it is charged, and the block
//     hook takes it from there);
//   - the block is charged as the hook charges it, its register accesses go
//     through the same access point (dev_read/dev_write, with their polls and
//     services) at the same virtual times and in the same order, its loads of
//     SRAM and flash read the same memory, and its registers and flags change
//     as the instructions change them.
// The registers are read once on entry and written back once, with the PC
// at the block the run ended at. So every figure of the run (times, counts,
// bytes, pictures, polls skipped) is what Unicorn's run gives; only the
// host's work differs.
//
// Iterations in bulk: each iteration run block by block from the loop's
// head to the next, with no other event, stop or end of the run within what
// it looked at, is kept as a step (LoopStep, core_internal.h): the state at
// its head relative to its start (LoopState, with SPI1's phase), what it
// took, when its DR writes came, the state it left. An iteration from the
// same state does the same wherever it runs, so from a head whose state a
// step was learnt from the core follows the steps while each fits: the
// counts and time added, the bytes looked up as the head's loads would,
// SPI1 given the writes in one run (Device::loop_run), then the core's
// fields and registers as the last step left them.
//
// Never while anything watches instructions or accesses: a debugger's
// breakpoints, steps or watchpoints, an instruction observer with an
// instruction in the loop, an access observer, or the reverse history's own
// runs and runs behind its frontier (the block hook's common path is not
// taken then; at the frontier block_watched marks each block's flash page in
// the interval's summary, and the loop stores nothing in SRAM). A debugger
// attached with none of them set is asked every few thousand blocks whether
// to stop, as ever, and coverage is told of each block charged, as the
// block hook tells it: the run they see is the same. Never under KORVEL_EMU_PLAIN=1
// or KORVEL_EMU_LOOPS=0 (read when an engine opens), and never once the
// loop's code in flash differs from LOOP_CODE (checked at each entry).
#include "core_internal.h"

namespace kemu {

namespace {

// TFT_ILI9163C_Display's transfer loop as the image has it, from its head:
//   r0 counter, r3 SPI1's base, r4 the framebuffer, r5 the palette.
constexpr uint16_t LOOP_CODE[] = {
    0xF814, 0x2B01, // 00 ldrb.w r2, [r4], #1
    0xF002, 0x010F, // 04 and.w  r1, r2, #15
    0x0912,         // 08 lsrs   r2, r2, #4
    0xF835, 0x1011, // 0a ldrh.w r1, [r5, r1, lsl #1]
    0xF835, 0x2012, // 0e ldrh.w r2, [r5, r2, lsl #1]
    0x0A0E,         // 12 lsrs   r6, r1, #8
    0x689F,         // 14 ldr    r7, [r3, #8]      SR
    0x07BF,         // 16 lsls   r7, r7, #30
    0xD5FC,         // 18 bpl.n  14
    0x731E,         // 1a strb   r6, [r3, #12]     DR
    0x689E,         // 1c ldr    r6, [r3, #8]
    0x07B7,         // 1e lsls   r7, r6, #30
    0xD5FC,         // 20 bpl.n  1c
    0xB2C9,         // 22 uxtb   r1, r1
    0x689E,         // 24 ldr    r6, [r3, #8]
    0x07B6,         // 26 lsls   r6, r6, #30
    0xD5FC,         // 28 bpl.n  24
    0x7319,         // 2a strb   r1, [r3, #12]
    0x6899,         // 2c ldr    r1, [r3, #8]
    0x0789,         // 2e lsls   r1, r1, #30
    0xD5FC,         // 30 bpl.n  2c
    0x0A11,         // 32 lsrs   r1, r2, #8
    0x689E,         // 34 ldr    r6, [r3, #8]
    0x07B7,         // 36 lsls   r7, r6, #30
    0xD5FC,         // 38 bpl.n  34
    0x7319,         // 3a strb   r1, [r3, #12]
    0x6899,         // 3c ldr    r1, [r3, #8]
    0x078E,         // 3e lsls   r6, r1, #30
    0xD5FC,         // 40 bpl.n  3c
    0xB2D2,         // 42 uxtb   r2, r2
    0x6899,         // 44 ldr    r1, [r3, #8]
    0x0789,         // 46 lsls   r1, r1, #30
    0xD5FC,         // 48 bpl.n  44
    0x731A,         // 4a strb   r2, [r3, #12]
    0x689A,         // 4c ldr    r2, [r3, #8]
    0x0792,         // 4e lsls   r2, r2, #30
    0xD5FC,         // 50 bpl.n  4c
    0x3001,         // 52 adds   r0, #1
    0xF5B0, 0x5F00, // 54 cmp.w  r0, #8192
    0xD1D2,         // 58 bne.n  00
};
constexpr uint32_t LOOP_BYTES = sizeof LOOP_CODE; // 0x5a: the loop's exit

// The loop's blocks as Unicorn translates them (a block ends at a branch):
// where each starts, its size, what it does before its poll (if it has
// one), and the poll's registers: ldr rt, [r3, #8]; lsls rd, rt, #30;
// bpl back to the ldr.
enum class Op : uint8_t { Head, Poll, Store, Uxtb, Lsr8, Count };
struct LoopBlock {
    uint8_t off, size;
    Op op;
    uint8_t a, b; // Store: the source; Uxtb: the register; Lsr8: rd, rn
    uint8_t rt, rd, poll; // the poll's registers and its own block's offset
};
constexpr LoopBlock LOOP_BLOCKS[] = {
    {0x00, 0x1a, Op::Head, 0, 0, 7, 7, 0x14},  {0x14, 6, Op::Poll, 0, 0, 7, 7, 0x14},
    {0x1a, 8, Op::Store, 6, 0, 6, 7, 0x1c},    {0x1c, 6, Op::Poll, 0, 0, 6, 7, 0x1c},
    {0x22, 8, Op::Uxtb, 1, 0, 6, 6, 0x24},     {0x24, 6, Op::Poll, 0, 0, 6, 6, 0x24},
    {0x2a, 8, Op::Store, 1, 0, 1, 1, 0x2c},    {0x2c, 6, Op::Poll, 0, 0, 1, 1, 0x2c},
    {0x32, 8, Op::Lsr8, 1, 2, 6, 7, 0x34},     {0x34, 6, Op::Poll, 0, 0, 6, 7, 0x34},
    {0x3a, 8, Op::Store, 1, 0, 1, 6, 0x3c},    {0x3c, 6, Op::Poll, 0, 0, 1, 6, 0x3c},
    {0x42, 8, Op::Uxtb, 2, 0, 1, 1, 0x44},     {0x44, 6, Op::Poll, 0, 0, 1, 1, 0x44},
    {0x4a, 8, Op::Store, 2, 0, 2, 2, 0x4c},    {0x4c, 6, Op::Poll, 0, 0, 2, 2, 0x4c},
    {0x52, 8, Op::Count, 0, 0, 0, 0, 0},
};

// The block of the loop that starts at offset off (even, below
// LOOP_BYTES), or nullptr.
struct BlockIndex {
    int8_t at[LOOP_BYTES / 2 + 1];
    constexpr BlockIndex() : at{} {
        for (int8_t &a : at) {
            a = -1;
        }
        for (unsigned i = 0; i < std::size(LOOP_BLOCKS); ++i) {
            at[LOOP_BLOCKS[i].off / 2] = static_cast<int8_t>(i);
        }
    }
};
constexpr BlockIndex BLOCK_INDEX;
const LoopBlock *loop_block(uint32_t off) {
    const int i = off < LOOP_BYTES && !(off & 1) ? BLOCK_INDEX.at[off / 2] : -1;
    return i < 0 ? nullptr : &LOOP_BLOCKS[i];
}

constexpr uint32_t N_FLAG = 1u << 31, Z_FLAG = 1u << 30, C_FLAG = 1u << 29, V_FLAG = 1u << 28;

// Flags of a shift by a non-zero immediate (V kept).
uint32_t shift_flags(uint32_t psr, uint32_t result, bool carry) {
    return (psr & ~(N_FLAG | Z_FLAG | C_FLAG)) | (result & N_FLAG) | (result == 0 ? Z_FLAG : 0u) |
           (carry ? C_FLAG : 0u);
}

// Flags of a + b + carry_in.
uint32_t add_flags(uint32_t psr, uint32_t a, uint32_t b, uint32_t carry_in) {
    const uint64_t u = uint64_t{a} + b + carry_in;
    const uint32_t r = static_cast<uint32_t>(u);
    const bool v = ((~(a ^ b)) & (a ^ r) & N_FLAG) != 0;
    return (psr & ~(N_FLAG | Z_FLAG | C_FLAG | V_FLAG)) | (r & N_FLAG) | (r == 0 ? Z_FLAG : 0u) |
           ((u >> 32) ? C_FLAG : 0u) | (v ? V_FLAG : 0u);
}

} // namespace

void Core::find_native_loops() {
    loop_base_ = 0;
    loop_span_ = 0;
    loop_steps_.clear();
    loop_steps_.reserve(LOOP_STEPS);
    loop_index_.fill(-1);
    const char *env = getenv("KORVEL_EMU_LOOPS");
    if (plain_ || (env && env[0] == '0')) {
        return;
    }
    for (uint32_t o = 0; o + LOOP_BYTES <= FLASH_SIZE; o += 2) {
        if (memcmp(flash_.p + o, LOOP_CODE, 4) == 0 && memcmp(flash_.p + o, LOOP_CODE, LOOP_BYTES) == 0) {
            // Unicorn's blocks end at 1 KB pages too: a loop across one
            // would be other blocks than LOOP_BLOCKS.
            if ((o >> 10) != ((o + LOOP_BYTES - 1) >> 10)) {
                continue;
            }
            loop_base_ = FLASH_BASE + o;
            loop_span_ = LOOP_BYTES;
            return;
        }
    }
}

namespace {

uint64_t loop_state_hash(const LoopState &s) {
    static_assert(sizeof s % 8 == 0);
    uint64_t w[sizeof s / 8];
    memcpy(w, &s, sizeof s);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t v : w) {
        h = (h ^ v) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return h;
}

bool same_state(const LoopState &a, const LoopState &b) { return memcmp(&a, &b, sizeof a) == 0; }

} // namespace

int Core::loop_find(const LoopState &s, uint64_t h) const {
    for (size_t i = h % LOOP_INDEX, n = 0; n < LOOP_INDEX; i = (i + 1) % LOOP_INDEX, ++n) {
        const int at = loop_index_[i];
        if (at < 0) {
            return -1;
        }
        const LoopStep &e = loop_steps_[static_cast<size_t>(at)];
        if (e.hash == h && same_state(e.from, s)) {
            return at;
        }
    }
    return -1;
}

void Core::loop_learn(const LoopState &from, const LoopState &to, const LoopStep &d) {
    const uint64_t h = loop_state_hash(from);
    if (loop_find(from, h) >= 0) {
        return;
    }
    if (loop_steps_.size() == LOOP_STEPS) {
        // Full (states met once, after an interrupt, say): learnt again.
        loop_steps_.clear();
        loop_index_.fill(-1);
    }
    LoopStep &e = loop_steps_.emplace_back(d);
    e.from = from;
    e.to = to;
    e.hash = h;
    e.next = -1;
    size_t i = h % LOOP_INDEX;
    while (loop_index_[i] >= 0) {
        i = (i + 1) % LOOP_INDEX;
    }
    loop_index_[i] = static_cast<int16_t>(loop_steps_.size() - 1);
}

bool Core::native_loop(uint32_t addr, uint32_t size) {
    // The block hook's common path has found this block ready to be charged
    // (nothing due, nothing pending, no stop): whatever stops the native run
    // before this block is charged leaves it to that path.
    if (access_obs_ || (insn_fn_ && insn_sites_in(loop_base_, loop_span_)) || dbg_all_hook_ || !bp_hooks_.empty() ||
        halted_ ||
        memcmp(flash_.p + (loop_base_ - FLASH_BASE), LOOP_CODE, LOOP_BYTES) != 0) {
        return false;
    }
    const LoopBlock *entry = loop_block(addr - loop_base_);
    if (!entry || entry->size != size) {
        return false;
    }
    static const int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,
                              UC_ARM_REG_R5,  UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                              UC_ARM_REG_XPSR};
    uint32_t in[16];
    regs(ids, in);
    uint32_t *r = native_r_.data();
    for (int i = 0; i < 15; ++i) {
        r[i] = in[i];
    }
    uint32_t psr = in[15];
    // SPI1's SR and DR through the peripheral window as Unicorn would pass
    // them (periph_rd/periph_wr), never memory or a bit-band alias; no IT
    // block under way.
    if (r[3] - PERIPH_LO >= PERIPH_LO_SIZE - 16 || (psr & 0x0600FC00u) != 0) {
        return false;
    }
    const uint32_t sr_addr = r[3] + 8, dr_addr = r[3] + 12;
    // The block at both addresses, aligned: its accesses are made here as
    // dev_read_at/dev_write_at make them (with no observer to tell), else
    // through those.
    const int dev = (r[3] & 3) == 0 ? find_device(sr_addr) : -1;
    Device *const d = dev >= 0 && find_device(dr_addr) == dev && devices_[static_cast<size_t>(dev)].get() != rcc_
                          ? devices_[static_cast<size_t>(dev)].get()
                          : nullptr;
    // SR read again with nothing between (no other access, no service) is
    // counted without being made where the block says it repeats
    // (Device::repeats_read); the last value read is then the value.
    const bool repeats = d && d->repeats_read(sr_addr - d->base, 4);
    // Both made by the block's own path for them where it has one.
    const bool direct = d && d->loop_path(sr_addr - d->base, dr_addr - d->base);
    bool have_sr = false;
    uint32_t last_sr = 0;
    uint64_t sr_services = 0;
    // The iteration under way as the next step to learn (its head's state
    // and figures), the times of its DR writes from its start and the
    // latest next event due it has looked at.
    struct Learning {
        bool on = false;
        unsigned writes = 0;
        uint32_t blocks = 0; // charged, by index in LOOP_BLOCKS
        uint32_t runs = 0;   // charged, repeats counted
        ps_t reach = 0;
        LoopState from;
        LoopStep fig;
        ps_t other = 0;
    };
    Learning learn;
    auto looked = [&]() __attribute__((always_inline)) { learn.reach = next_due_ > learn.reach ? next_due_ : learn.reach; };
    auto read_sr = [&]() __attribute__((always_inline)) -> uint32_t {
        if (!d || !gates_valid_ || !gate_of_[static_cast<size_t>(dev)]) {
            have_sr = false;
            return dev_read(sr_addr, 4);
        }
        ++stats_.mmio;
        begin_access();
        looked();
        if (have_sr && repeats && services_ == sr_services && now_ < next_due_) {
            note_read(sr_addr, 4, last_sr);
            return last_sr;
        }
        if (now_ >= next_due_) {
            service();
        }
        active_dev_ = dev;
        const uint32_t v = direct ? d->loop_read(sr_addr - d->base) : d->read(sr_addr - d->base, 4);
        active_dev_ = -1;
        if (active_changed_) {
            active_changed_ = false;
            refresh_next(dev);
        }
        note_read(sr_addr, 4, v);
        looked();
        have_sr = true;
        last_sr = v;
        sr_services = services_;
        return v;
    };
    auto write_dr = [&](uint32_t v) {
        if (learn.on) {
            if (learn.writes < 4) {
                learn.fig.write_at[learn.writes] = now_ - learn.fig.dt;
            }
            ++learn.writes;
        }
        have_sr = false;
        if (!d || !gates_valid_ || !gate_of_[static_cast<size_t>(dev)]) {
            dev_write(dr_addr, v, 1);
            return;
        }
        ++stats_.mmio;
        begin_access();
        note_write();
        looked();
        if (now_ >= next_due_) {
            service();
        }
        active_dev_ = dev;
        if (direct) {
            d->loop_write(dr_addr - d->base, v);
        } else {
            d->write(dr_addr - d->base, v, 1);
        }
        active_dev_ = -1;
        if (active_changed_) {
            active_changed_ = false;
            refresh_next(dev);
        }
        looked();
    };
    // A load of n bytes from flash or SRAM, as Unicorn would make it; nullptr
    // when it would be anything else (the block is left to Unicorn).
    auto mem = [&](uint32_t a, uint32_t n) -> const uint8_t * {
        if (a & (n - 1)) {
            return nullptr;
        }
        if (a - FLASH_BASE < FLASH_SIZE && n <= FLASH_BASE + FLASH_SIZE - a) {
            return flash_.p + (a - FLASH_BASE);
        }
        if (a < FLASH_SIZE && n <= FLASH_SIZE - a) {
            return flash_.p + a;
        }
        if (sram_range(a, n)) {
            return sram_.p + (a - SRAM_BASE);
        }
        return nullptr;
    };
    // Unicorn's blocks of the loop as the hook last saw them, at this flash
    // latency (only the hook's full path changes them, which does not run
    // while the core runs the loop), each with what charging it takes and
    // where it goes: a block not seen so, or the latency changed, ends the
    // native run there.
    struct Step {
        uint32_t at, end, cost, jump, instructions;
        uint32_t *pcs;
        Op op;
        uint8_t a, b, rt, rd;
        uint8_t fail, pass; // the next block when the poll fails (bpl taken) or passes
        bool seen;
    };
    const uint32_t ws = clocks_.flash_latency;
    const uint32_t fbase = (loop_base_ - FLASH_BASE) / 2;
    Step steps[std::size(LOOP_BLOCKS)];
    for (unsigned b = 0; b < std::size(LOOP_BLOCKS); ++b) {
        const LoopBlock &lb = LOOP_BLOCKS[b];
        const FastBlock &f = fast_blocks_[fbase + lb.off / 2];
        Step &st = steps[b];
        st.at = loop_base_ + lb.off;
        st.end = st.at + lb.size;
        st.cost = f.cost;
        st.jump = f.jump;
        st.instructions = f.instructions;
        st.pcs = access_pcs_[fbase + lb.off / 2].data();
        st.op = lb.op;
        st.a = lb.a;
        st.b = lb.b;
        st.rt = lb.rt;
        st.rd = lb.rd;
        const bool own = lb.op == Op::Poll;
        st.fail = static_cast<uint8_t>(own ? b : b + 1);
        st.pass = static_cast<uint8_t>(own ? b + 1 : b + 2);
        st.seen = f.addr == st.at && f.size == lb.size && f.ws == ws && !f.fp;
    }
    const uint64_t mmio_before = stats_.mmio;
    unsigned k = static_cast<unsigned>(entry - LOOP_BLOCKS);
    // A block k of the loop charged as the hook charges it, and counted in
    // the iteration under way.
    auto charge = [&](const Step &st) __attribute__((always_inline)) {
        cur_block_ = st.at;
        access_idx_ = 0;
        cur_access_pcs_ = st.pcs;
        const uint32_t c = st.cost + (st.at != prev_end_ ? st.jump : 0);
        prev_end_ = st.end;
        stats_.instructions += st.instructions;
        charge_cycles(c);
        learn.blocks |= 1u << k;
        ++learn.runs;
    };
    bool first = true, exited = false;

    // ---- Iterations in bulk.
    // Where an iteration starts from a state a step was learnt from, it
    // does what that step did; the steps are followed from state to state
    // while each fits before the next other event, the run's end and the
    // loop's exit, the bytes computed from the framebuffer as the head's
    // loads would read them and handed to the block in one run. Only with
    // the block's own paths for both registers, nothing watching the
    // blocks (a debugger with nothing set has its countdown taken by the
    // steps' blocks), every block of the loop seen at this latency.
    const bool bulk = d && direct && repeats && !(watched_ && blocks_seen()) && gates_valid_ && gate_of_[static_cast<size_t>(dev)];
    uint32_t seen = 0; // the loop's blocks as the hook saw them, by index in LOOP_BLOCKS
    for (unsigned b = 0; b < std::size(LOOP_BLOCKS); ++b) {
        seen |= uint32_t{steps[b].seen} << b;
    }
    const size_t di = static_cast<size_t>(dev);
    // The earliest event of another block or SysTick (as the core knows
    // them: what service() and next_due_ are made of).
    auto other_due = [&]() {
        ps_t t = systick_.next_event();
        for (uint64_t m = timed_ & ~(uint64_t{1} << di); m != 0; m &= m - 1) {
            const ps_t e = next_[static_cast<size_t>(__builtin_ctzll(m))];
            t = e < t ? e : t;
        }
        return t;
    };
    // The state at an iteration's start, false where it may depend on
    // more than SPI1's own events (the next due is another's).
    auto capture = [&](LoopState &s, ps_t other) {
        if (refresh_all_ || active_changed_ || next_due_ >= other || !d->loop_phase(now_, s.dev)) {
            return false;
        }
        const ps_t nd = next_[di];
        s.flags = uint64_t{next_due_ == NEVER} | uint64_t{nd == NEVER} << 1 | uint64_t{poll_valid_} << 2 |
                  uint64_t{have_sr} << 3 | uint64_t{services_ == sr_services} << 4;
        s.next_due = next_due_ == NEVER ? 0 : next_due_ - now_;
        s.next_dev = nd == NEVER ? 0 : nd - now_;
        s.poll_time = poll_time_ - now_;
        s.poll_skipped = poll_skipped_;
        s.poll_value = poll_value_;
        s.poll_key[0] = poll_key_.block;
        s.poll_key[1] = poll_key_.idx;
        s.poll_key[2] = poll_key_.addr;
        s.poll_key[3] = poll_key_.size;
        s.prev_end = prev_end_;
        s.cur_block = cur_block_;
        s.access_idx = access_idx_;
        s.cur_access = cur_access_;
        s.pcs = reinterpret_cast<uintptr_t>(cur_access_pcs_);
        s.r1 = r[1];
        s.r2 = r[2];
        s.r3 = r[3];
        s.r6 = r[6];
        s.r7 = r[7];
        s.psr = psr;
        s.last_sr = last_sr;
        s.cycle_ps = cycle_ps_;
        s.ws = ws;
        return true;
    };
    auto restore = [&](const LoopState &s) {
        next_due_ = (s.flags & 1) ? NEVER : now_ + s.next_due;
        set_next(di, (s.flags & 2) ? NEVER : now_ + s.next_dev);
        poll_valid_ = (s.flags & 4) != 0;
        have_sr = (s.flags & 8) != 0;
        sr_services = services_ - ((s.flags & 16) ? 0 : 1);
        poll_time_ = now_ + s.poll_time;
        poll_skipped_ = s.poll_skipped;
        poll_value_ = static_cast<uint32_t>(s.poll_value);
        poll_key_ = {static_cast<uint32_t>(s.poll_key[0]), static_cast<uint32_t>(s.poll_key[1]),
                     static_cast<uint32_t>(s.poll_key[2]), static_cast<uint32_t>(s.poll_key[3])};
        prev_end_ = static_cast<uint32_t>(s.prev_end);
        cur_block_ = static_cast<uint32_t>(s.cur_block);
        access_idx_ = static_cast<uint32_t>(s.access_idx);
        cur_access_ = static_cast<uint32_t>(s.cur_access);
        cur_access_pcs_ = reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(s.pcs));
        r[1] = static_cast<uint32_t>(s.r1);
        r[2] = static_cast<uint32_t>(s.r2);
        r[6] = static_cast<uint32_t>(s.r6);
        r[7] = static_cast<uint32_t>(s.r7);
        psr = static_cast<uint32_t>(s.psr);
        last_sr = static_cast<uint32_t>(s.last_sr);
    };
    // Bytes readable at a from the head's loads (flash, its alias at 0, SRAM).
    auto readable = [&](uint32_t a) -> uint32_t {
        if (a - FLASH_BASE < FLASH_SIZE) {
            return FLASH_BASE + FLASH_SIZE - a;
        }
        if (a < FLASH_SIZE) {
            return FLASH_SIZE - a;
        }
        if (a - SRAM_BASE < SRAM_SIZE) {
            return SRAM_BASE + SRAM_SIZE - a;
        }
        return 0;
    };
    // Steps from the state `at` (that of step i's start, now): false if
    // none fits.
    auto take_steps = [&](int i, LoopState &at) {
        if ((stop_pending_ | reset_pending_ | want_div_hooks_ | halted_ | (dbg_countdown_ <= 1)) ||
            nvic_.any_pending_enabled() || r[0] >= 8192 || (r[5] & 1) || readable(r[5]) < 32) {
            return false;
        }
        const uint8_t *const fb = mem(r[4], 1);
        const uint8_t *const pal = mem(r[5], 2);
        const uint32_t fb_left = fb ? readable(r[4]) : 0;
        const ps_t other = other_due();
        constexpr size_t RUN = 256;
        uint8_t bytes[RUN];
        ps_t times[RUN];
        size_t nb = 0;
        ps_t t = now_;
        uint32_t n = 0;
        uint64_t cycles = 0, instructions = 0, mmio = 0, polls = 0, services = 0;
        const LoopStep *last = nullptr;
        uint32_t block_end = 0;
        // A debugger's countdown as block_watched takes it block by block:
        // no step that would leave it due (the blocks after it ask).
        uint32_t countdown = dbg_countdown_;
        // The last iteration of the loop (the count reaching 8192) is not a
        // step: it leaves the loop.
        const uint32_t most = 8191 - r[0] < fb_left ? 8191 - r[0] : fb_left;
        while (i >= 0 && n < most) {
            LoopStep &e = loop_steps_[static_cast<size_t>(i)];
            const ps_t end = t + e.dt;
            if (end >= stop_at_ || t >= other || e.reach >= other - t || (e.blocks & ~seen)) {
                break;
            }
            if (dbg_) {
                if (countdown - 1 <= e.runs) {
                    break;
                }
                countdown -= e.runs;
            }
            const uint8_t v = fb[n];
            const uint32_t lo = pal[2 * (v & 15u)] | pal[2 * (v & 15u) + 1] << 8;
            const uint32_t hi = pal[2 * (v >> 4)] | pal[2 * (v >> 4) + 1] << 8;
            if (nb + 4 > RUN) {
                d->loop_run(bytes, times, nb);
                nb = 0;
            }
            bytes[nb] = static_cast<uint8_t>(lo >> 8);
            bytes[nb + 1] = static_cast<uint8_t>(lo);
            bytes[nb + 2] = static_cast<uint8_t>(hi >> 8);
            bytes[nb + 3] = static_cast<uint8_t>(hi);
            for (unsigned j = 0; j < 4; ++j) {
                times[nb + j] = t + e.write_at[j];
            }
            nb += 4;
            t = end;
            cycles += e.cycles;
            instructions += e.instructions;
            mmio += e.mmio;
            polls += e.polls_skipped;
            services += e.services;
            block_end = e.block_end ? e.block_end : block_end;
            ++n;
            last = &e;
            if (e.next < 0) {
                e.next = loop_find(e.to, loop_state_hash(e.to));
            }
            i = e.next;
        }
        if (!last) {
            return false;
        }
        d->loop_run(bytes, times, nb);
        d->loop_settle(last->to.dev.queued);
        now_ = t;
        if (dbg_) {
            dbg_countdown_ = countdown;
            dbg_last_ = 1;
        }
        stats_.cycles += cycles;
        stats_.instructions += instructions;
        stats_.mmio += mmio;
        stats_.polls_skipped += polls;
        stats_.native_bulk += n;
        cur_block_end_ = block_end ? block_end : cur_block_end_;
        services_ += services;
        r[0] += n;
        r[4] += n;
        at = last->to;
        restore(at);
        LoopState check;
        if (!capture(check, other) || !same_state(check, at)) {
            warning("the transfer loop's iterations taken in bulk left another state than the one learnt");
        }
        return true;
    };
    native_ = true;
    for (;;) {
        const Step &st = steps[k];
        if (bulk && st.op == Op::Head) {
            // An iteration's start: the one just ended is a step learnt; the
            // steps known from here taken.
            LoopState s;
            const ps_t other = other_due();
            const bool have = capture(s, other);
            if (have && learn.on && learn.writes == 4 && now_ < stop_at_ && learn.reach < other && now_ < other &&
                other == learn.other) {
                LoopStep &f = learn.fig;
                const ps_t start = f.dt;
                f.dt = now_ - start;
                f.cycles = stats_.cycles - f.cycles;
                f.instructions = stats_.instructions - f.instructions;
                f.mmio = stats_.mmio - f.mmio;
                f.polls_skipped = stats_.polls_skipped - f.polls_skipped;
                f.services = services_ - f.services;
                f.blocks = learn.blocks;
                f.runs = learn.runs;
                f.reach = (learn.reach > now_ ? learn.reach : now_) - start;
                loop_learn(learn.from, s, f);
            }
            learn.on = false;
            if (have) {
                const int i = loop_find(s, loop_state_hash(s));
                if (i >= 0 && take_steps(i, s)) {
                    first = false;
                }
                learn.on = true;
                learn.writes = 0;
                learn.blocks = 0;
                learn.runs = 0;
                learn.reach = next_due_;
                learn.fig.block_end = 0;
                learn.from = s;
                learn.fig.dt = now_;
                learn.fig.cycles = stats_.cycles;
                learn.fig.instructions = stats_.instructions;
                learn.fig.mmio = stats_.mmio;
                learn.fig.polls_skipped = stats_.polls_skipped;
                learn.fig.services = services_;
                learn.other = other;
            }
        }
        if (!first) {
            if (!st.seen || clocks_.flash_latency != ws) {
                break;
            }
            // The block hook's checks, in its order (what no access or
            // service of this loop sets is left out), and a debugger's
            // question due.
            if (stop_pending_ | reset_pending_ | want_div_hooks_ | halted_ | (dbg_countdown_ <= 1)) {
                break;
            }
            if (now_ >= (next_due_ < stop_at_ ? next_due_ : stop_at_)) [[unlikely]] {
                // The hook's full path: the block named, its events served.
                cur_block_ = st.at;
                cur_block_end_ = st.end;
                learn.fig.block_end = st.end;
                access_idx_ = 0;
                if (now_ >= next_due_) {
                    service();
                }
                if (reset_pending_ || now_ >= stop_at_ || want_div_hooks_) {
                    break;
                }
            }
            if (nvic_.any_pending_enabled()) {
                break;
            }
            looked();
        }
        // The head's loads, before anything is charged.
        const uint8_t *fb = nullptr, *lo = nullptr, *hi = nullptr;
        if (st.op == Op::Head) {
            fb = mem(r[4], 1);
            if (fb) {
                lo = mem(r[5] + 2 * (*fb & 15u), 2);
                hi = mem(r[5] + 2 * (*fb >> 4), 2);
            }
            if (!fb || !lo || !hi) {
                break;
            }
        }
        if (st.op == Op::Poll && !watched_ && have_sr && repeats && services_ == sr_services && !(last_sr & 2u) &&
            d && gates_valid_ && gate_of_[static_cast<size_t>(dev)]) {
            // A poll run: the block polls again a status it has read with
            // nothing between, and TXE was clear. Until its read is made
            // again (an event due), each run of the block is its charge and
            // a counted repeat of the same failing value (note_read moves
            // time to the event's iteration): no access is made, nothing
            // the hook checks changes but the time, so between its runs
            // only the time is checked (the event due or the run's end ends
            // the stretch, the next block's checks whole on the path below).
            // The run whose read is made (the event due served first) ends
            // it, and the block after that has all the hook's checks.
            for (;;) {
                charge(st);
                const bool made = now_ >= next_due_;
                uint32_t sr = last_sr;
                if (made) {
                    sr = read_sr();
                } else {
                    // read_sr's repeat: counted, not made.
                    ++stats_.mmio;
                    begin_access();
                    note_read(sr_addr, 4, last_sr);
                }
                r[st.rt] = sr;
                r[st.rd] = sr << 30;
                psr = shift_flags(psr, r[st.rd], (sr >> 2) & 1u);
                k = (psr & N_FLAG) ? st.pass : st.fail;
                looked();
                if (made || now_ >= (next_due_ < stop_at_ ? next_due_ : stop_at_)) {
                    break;
                }
            }
            first = false;
            continue;
        }
        // Charged as the hook charges it.
        charge(st);
        if (watched_) [[unlikely]] {
            block_watched(st.at, st.end - st.at); // coverage's count, a debugger's countdown
        }
        first = false;
        // The flags the blocks' shifts before the poll set are the poll's
        // own shift's to set again (N, Z, C; V is left by all of them), and
        // the count's adds has its flags set again by the cmp: only those
        // that last are worked out.
        switch (st.op) {
        case Op::Head:
            r[4] += 1;
            r[1] = static_cast<uint32_t>(lo[0] | (lo[1] << 8));
            r[2] = static_cast<uint32_t>(hi[0] | (hi[1] << 8));
            r[6] = r[1] >> 8;
            break;
        case Op::Store:
            write_dr(r[st.a] & 0xFFu);
            break;
        case Op::Uxtb:
            r[st.a] &= 0xFFu;
            break;
        case Op::Lsr8:
            r[st.a] = r[st.b] >> 8;
            break;
        case Op::Count:
            r[0] += 1;
            psr = add_flags(psr, r[0], ~8192u, 1); // cmp: r0 - 8192
            k = 0;
            if (psr & Z_FLAG) {
                exited = true; // the loop's exit
                goto out;
            }
            continue;
        case Op::Poll:
            break;
        }
        {
            // The poll: ldr rt, [r3, #8]; lsls rd, rt, #30; bpl back to the ldr.
            const uint32_t sr = read_sr();
            r[st.rt] = sr;
            r[st.rd] = sr << 30;
            psr = shift_flags(psr, r[st.rd], (sr >> 2) & 1u);
            k = (psr & N_FLAG) ? st.pass : st.fail;
        }
    }
out:
    native_ = false;
    if (first) {
        return false;
    }
    const uint32_t resume = loop_base_ + (exited ? LOOP_BYTES : LOOP_BLOCKS[k].off);
    ++stats_.native_runs;
    stats_.native_accesses += stats_.mmio - mmio_before;
    static const int wids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                               UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    const uint32_t w[] = {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], psr, resume | 1};
    set_regs(wids, w);
    return true;
}

} // namespace kemu
