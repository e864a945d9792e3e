// Inside the core: a checkpoint of the whole emulated world and the history
// reverse execution keeps (checkpoint.cpp, reverse.cpp).
#pragma once

#include <any>
#include <array>
#include <bitset>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core_internal.h"

namespace kemu {

// The core's own state beyond Unicorn's registers.
struct CoreState {
    Nvic nvic;
    SysTick systick;
    ScbState scb;
    Clocks clocks;
    ksim::ResetCause cause = ksim::ResetCause::PowerOn, pending_cause = ksim::ResetCause::PowerOn;
    bool powered = false, reset_pending = false, asleep = false, halted = false;
    uint32_t asleep_pc = 0;
    ps_t now = 0, next_due = NEVER, cycle_ps = 0;
    std::vector<ps_t> next;
    uint64_t timed = 0;
    bool refresh_all = true;
    uint32_t prev_end = 0, cur_block = 0, cur_block_end = 0, access_idx = 0, cur_access = 0;
    uint32_t *cur_access_pcs = nullptr;
    Stats stats;
    uint64_t pos_base = 0;
    std::array<uint32_t, 4> poll_key{};
    uint32_t poll_value = 0;
    ps_t poll_time = 0;
    bool poll_valid = false;
    bool lazy_fp = false;
    uint32_t lazy_fp_frame = 0;
    bool cont_valid = false; // stopped inside a block already charged
    uint32_t cont = 0, cont_end = 0;
    size_t faults = 0, warnings = 0; // the records' lengths
    uint64_t fault_count = 0;
    std::set<std::string> warning_set;
};

// The board around the chip; its records by their lengths.
struct WorldState {
    std::shared_ptr<const ksim::Panel> panel; // shared while it does not change
    uint64_t panel_changes = 0;
    std::shared_ptr<const ksim::Source> source;
    ksim::Faults faults;
    std::array<ksim::Level, static_cast<size_t>(ksim::Line::Count)> lines{};
    uint64_t pins = 0, ccr2 = 0, boots = 0;
    size_t records_gen = 0; // power-ups before it (each starts the records afresh)
    uint64_t iwdg_refreshes = 0;
    uint8_t spi_last_byte = 0;
    uint32_t lsi_hz = 0, ratings_reported = 0;
    uint64_t panel_sck_max_hz = 0;
};

// The records as a power-up found them (it clears them).
struct Records {
    ksim::Recent<ksim::PinChange> pin_history{ksim::HISTORY_KEEP};
    ksim::Recent<ksim::Ccr2Write> ccr2_history{ksim::HISTORY_KEEP};
    ksim::Recent<ksim::Boot> boots{ksim::EVENTS_KEEP};
};

// What the interval from a checkpoint to the next did, for reverse-continue
// to skip intervals that cannot hold a hit: the 256-byte pages of flash it
// executed code in, whether it ran code from SRAM, the SRAM bytes it wrote.
struct Summary {
    static constexpr uint32_t PAGE = 256;
    std::bitset<FLASH_SIZE / PAGE> pages;
    bool sram_code = false;
    // One bit a byte, in words: a store the core writes into SRAM itself
    // (uc_accesses.cpp) ORs its bytes' bits into one word.
    struct Written {
        std::array<uint64_t, SRAM_SIZE / 64> w{};
        bool test(size_t i) const { return (w[i / 64] >> (i % 64)) & 1u; }
        void set(size_t i) { w[i / 64] |= uint64_t{1} << (i % 64); }
        Written &operator|=(const Written &o) {
            for (size_t i = 0; i < w.size(); ++i) {
                w[i] |= o.w[i];
            }
            return *this;
        }
    } written;
    void merge(const Summary &o) {
        pages |= o.pages;
        sram_code |= o.sram_code;
        written |= o.written;
    }
};

struct Core::Checkpoint {
    Checkpoint() = default;
    Checkpoint(const Checkpoint &) = delete;
    Checkpoint &operator=(const Checkpoint &) = delete;
    ~Checkpoint() {
        if (ctx) {
            uc_context_free(ctx);
        }
    }
    uint64_t pos = 0; // position(): instructions executed
    ps_t t = 0;
    uint32_t pc = 0;
    bool mutation = false; // taken as the debugger changed something here
    uc_context *ctx = nullptr;
    std::vector<uint8_t> sram;
    std::shared_ptr<const std::vector<uint8_t>> flash; // shared while it does not change
    uint64_t flash_gen = 0;
    std::vector<std::any> blocks;
    std::any scs;
    CoreState core;
    WorldState world;
    Summary next; // of the interval that starts here
};

struct Core::Reverse {
    ps_t interval = 0;
    ps_t run_end = 0; // the end of the run the program asked for
    std::vector<std::unique_ptr<Checkpoint>> cks; // by position
    std::vector<std::unique_ptr<Checkpoint>> spare; // dropped, for their memory
    uint64_t flash_gen = UINT64_MAX; // the core's flash_gen_ that `flash` holds
    std::shared_ptr<const ksim::Panel> panel; // the panel as world_.panel_changes `panel_at` left it
    uint64_t panel_at = 0;
    std::shared_ptr<const std::vector<uint8_t>> flash;
    std::vector<std::shared_ptr<Records>> cleared; // by power-up
    size_t records_gen = 0;
    uc_hook store_hook = 0;
    // The summary the run adds to: the newest checkpoint's, at the frontier
    // (none behind it: the history there is summed up already).
    Summary *summary = nullptr;
    uint32_t last_page = UINT32_MAX; // the flash page marked last (its offset)
    void sync() {
        summary = frontier && !cks.empty() ? &cks.back()->next : nullptr;
        last_page = UINT32_MAX;
    }

    // The frontier: the furthest point run to. Behind it the run goes over
    // history again: what the program records (observer, register trace,
    // coverage) is muted until the run passes it again.
    bool frontier = true;
    uint64_t hw_pos = 0;
    ps_t hw_t = 0;
    ksim::Observer obs;
    AccessObserver access;
    BlockFn block_fn = nullptr;
    void *block_ctx = nullptr;
    InsnFn insn_fn = nullptr;
    void *insn_ctx = nullptr;

    // The engine's own runs from a checkpoint.
    enum class Mode : uint8_t { None, ToPos, Record, ToHit, Quiet } mode = Mode::None;
    uint64_t end = 0;    // stop at the first block start at or past this position
    uint64_t target = 0; // ToPos: the first instruction at or past this position
    uint64_t limit = 0;  // Record: hits before this position count
    uint64_t hits = 0, want = 0;
    uint64_t candidates = 0, want_candidate = UINT64_MAX; // ToPos: instructions seen
    uint64_t stop_candidate = 0;
    struct Hit {
        uint64_t index, pos;
    };
    std::vector<Hit> found;
    bool stopped = false, ended = false;
    DebugStop stop;
    bool all = false; // the hook over every instruction
    bool after = false; // a watchpoint's hit: stop at the next instruction
    DebugStop hit_stop;

    // A debugger's change during the stop in progress.
    bool mutated = false;
    // The next debugger's change ahead of a run behind the frontier.
    const Checkpoint *cross = nullptr;
    uc_hook cross_hook = 0;
    uint32_t cross_at = 1;
    bool crossing = false;
};

} // namespace kemu
