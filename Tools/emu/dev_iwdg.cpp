// The independent watchdog, clocked by the LSI (40 kHz by default; the
// board's --lsi-hz, 30 to 50 kHz: the oscillator's spread).
//
// Keys: 0xCCCC starts it (the counter counts down from 0xFFF, whatever RLR
// holds), 0x5555 opens PR, RLR and WINR to writes (any other key closes
// them again), 0xAAAA reloads the counter from RLR. Once started only a
// reset stops it. The counter steps every 4 x 2^PR LSI cycles (PR 6 and 7
// both divide by 256); the chip
// resets when it has counted down RLR + 1 steps after its reload, i.e.
// 4 x 2^PR x (RLR + 1) / LSI (1.6384 s for PR = 2, RLR = 0xFFF).
//
// A write of PR, RLR or WINR takes effect after 5 LSI cycles (125 us at
// 40 kHz), while
// PVU, RVU or WVU reads 1. A write of WINR also reloads the counter. A reload
// while the counter is above WINR (window on) resets the chip. Every 0xAAAA
// written counts as a refresh in the world's record.
#include "dev_internal.h"

namespace kemu {

namespace {

constexpr uint32_t KEY_START = 0xCCCC, KEY_UNLOCK = 0x5555, KEY_RELOAD = 0xAAAA;
constexpr uint32_t SR_PVU = 1u << 0, SR_RVU = 1u << 1, SR_WVU = 1u << 2;
constexpr uint64_t UPDATE_LSI_CYCLES = 5;

enum IwdgReg : unsigned { I_KR, I_PR, I_RLR, I_SR, I_WINR };

class Iwdg final : public RegBlock, public IwdgState {
  public:
    Iwdg(Chip &c, const BlockDef &def);

    void offer(Links &l) override { l.iwdg = this; }

    void reset() override {
        RegBlock::reset();
        running_ = false;
        unlocked_ = false;
        pr_ = 0;
        rlr_ = 0xFFF;
        winr_ = 0xFFF;
        pending_ = 0;
        update_at_ = NEVER;
        loaded_at_ = 0;
        count_ = 0xFFF;
        expiry_ = NEVER;
    }

    bool running() const override { return running_; }

    ps_t next_event() const override { return update_at_ < expiry_ ? update_at_ : expiry_; }

    void advance(ps_t t) override {
        if (update_at_ <= t) {
            apply_updates(update_at_);
        }
        if (expiry_ <= t) {
            expiry_ = NEVER;
            chip_.system_reset(ksim::ResetCause::Watchdog);
        }
    }

    // ---- Register hooks
    uint32_t sr_peek(unsigned) const { return pending_; }
    uint32_t sr_read(unsigned i, uint32_t) { return sr_peek(i); }
    void kr_write(unsigned, uint32_t v, uint32_t lanes) { key(v & lanes & 0xFFFFu, chip_.now()); }
    // PR, RLR and WINR: protected unless unlocked, in force after the update.
    void protected_write(unsigned i, uint32_t v, uint32_t lanes) {
        if (!unlocked_) {
            return; // the write is ignored
        }
        store(i, v, lanes);
        pending_ |= i == I_PR ? SR_PVU : i == I_RLR ? SR_RVU : SR_WVU;
        if (update_at_ == NEVER) {
            update_at_ = chip_.now() + cycles_ps(UPDATE_LSI_CYCLES, chip_.clocks().lsi);
            chip_.events_changed();
        }
    }

  private:
    // LSI cycles per step of the counter: 4 x 2^PR, at most 256.
    uint64_t divider() const { return 4ull << (pr_ < 6 ? pr_ : 6); }
    ps_t step_ps() const { return cycles_ps(divider(), chip_.clocks().lsi); }

    // The counter's value now (it steps down from count_ since loaded_at_).
    uint32_t counter_at(ps_t t) const {
        const ps_t step = step_ps();
        const uint64_t steps = t > loaded_at_ && step != 0 ? (t - loaded_at_) / step : 0;
        return steps >= count_ ? 0u : count_ - static_cast<uint32_t>(steps);
    }

    void load(ps_t t, uint32_t value) {
        loaded_at_ = t;
        count_ = value;
        arm();
    }

    void arm() {
        if (!running_) {
            return;
        }
        expiry_ = loaded_at_ + cycles_ps((count_ + 1ull) * divider(), chip_.clocks().lsi);
        chip_.events_changed();
    }

    void key(uint32_t k, ps_t now) {
        unlocked_ = k == KEY_UNLOCK;
        if (k == KEY_START) {
            if (!running_) {
                running_ = true;
                load(now, 0xFFF);
            }
            return;
        }
        if (k == KEY_RELOAD) {
            reload(now);
        }
    }

    void reload(ps_t now) {
        World &w = chip_.world();
        ++w.iwdg_refreshes;
        if (w.observer.iwdg_refresh) {
            w.observer.iwdg_refresh(now);
        }
        if (!running_) {
            return;
        }
        if (winr_ < 0xFFF && counter_at(now) > winr_) {
            chip_.system_reset(ksim::ResetCause::Watchdog); // refreshed outside the window
            return;
        }
        load(now, rlr_);
    }

    void apply_updates(ps_t at) {
        update_at_ = NEVER;
        if (pending_ & SR_PVU) {
            // The counter keeps its value and steps at the new rate from here.
            const uint32_t c = counter_at(at);
            pr_ = regs_[I_PR];
            loaded_at_ = at;
            count_ = c;
        }
        if (pending_ & SR_RVU) {
            rlr_ = regs_[I_RLR];
        }
        const bool window = (pending_ & SR_WVU) != 0;
        if (window) {
            winr_ = regs_[I_WINR];
        }
        pending_ = 0;
        if (window && running_) {
            load(at, rlr_); // writing the window reloads the counter
            return;
        }
        arm();
    }

    KEMU_BLOCK_STATE(running_, unlocked_, pr_, rlr_, winr_, pending_, update_at_, loaded_at_, count_, expiry_)
    bool running_ = false, unlocked_ = false;
    uint32_t pr_ = 0, rlr_ = 0xFFF, winr_ = 0xFFF; // values in force
    uint32_t pending_ = 0;                         // PVU, RVU, WVU
    ps_t update_at_ = NEVER;
    ps_t loaded_at_ = 0;
    uint32_t count_ = 0xFFF;
    ps_t expiry_ = NEVER;
};

const RegSpec IWDG_REGS[] = {
    {.offset = 0x00, .name = "KR", .reset = 0x0, .defined = 0xFFFF, .writable = 0x0, .kind = RegKind::W,
     .write = hook<&Iwdg::kr_write>},
    {.offset = 0x04, .name = "PR", .reset = 0x0, .defined = 0x7, .writable = 0x7,
     .write = hook<&Iwdg::protected_write>},
    {.offset = 0x08, .name = "RLR", .reset = 0xFFF, .defined = 0xFFF, .writable = 0xFFF,
     .write = hook<&Iwdg::protected_write>},
    {.offset = 0x0C, .name = "SR", .reset = 0x0, .defined = 0x7, .writable = 0x0,
     .read = hook<&Iwdg::sr_read>, .peek = hook<&Iwdg::sr_peek>},
    {.offset = 0x10, .name = "WINR", .reset = 0xFFF, .defined = 0xFFF, .writable = 0xFFF,
     .write = hook<&Iwdg::protected_write>},
};

Iwdg::Iwdg(Chip &c, const BlockDef &def) : RegBlock(c, def, IWDG_REGS, std::size(IWDG_REGS)) {}

} // namespace

std::unique_ptr<Device> make_iwdg(Chip &chip, const BlockDef &def) {
    return std::make_unique<Iwdg>(chip, def);
}

} // namespace kemu
