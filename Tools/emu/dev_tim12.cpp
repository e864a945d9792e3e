// TIM12: the heartbeat's PWM on channel 2 (PB15, alternate function 9).
//
// The counter runs up from 0 to ARR at the timer clock over (PSC + 1) while
// CEN is set; the APB1 timers run on twice PCLK1 whenever APB1 is divided.
// Every overflow is an update event (unless UDIS): PSC always, ARR with ARPE
// and CCRx with OCxPE take their preloaded values then, and UIF is set. UG
// restarts the counter and makes an update event at once (UIF only without
// URS). Without preload a write takes effect at once.
//
// Every write of CCR2 is recorded as it happens (world().ccr2_history,
// observer.ccr2), as the simulated board records them: whoever rebuilds the
// waveform applies the preload (a value written takes effect at the next
// update event). The value in force drives the output here.
//
// The output as the board sees it: while the counter runs with channel 2 on
// (CEN and CC2E), PWM mode 1 is high from each period's start while the
// counter is below the compare value, so the line reads high whenever the
// compare in force is above 0 (the waveform is rebuilt from the compare
// history and the timing, as for the simulated board). PWM mode 2 inverts it,
// the forced modes force it, CC2P inverts the polarity. Otherwise it floats.
//
// The compare flags: CCxIF rises when the running counter reaches the
// compare value in force (at most ARR), every period, until cleared; with
// CCxIE the interrupt line (43) follows. CNT changes by itself at every
// timer tick, faster than any event: a read of it is never taken for a poll.
#include "dev_internal.h"

namespace kemu {

namespace {

using ksim::Level;

constexpr uint32_t CR1_CEN = 1u << 0, CR1_UDIS = 1u << 1, CR1_URS = 1u << 2, CR1_OPM = 1u << 3,
                   CR1_ARPE = 1u << 7;
constexpr uint32_t SR_UIF = 1u << 0, SR_CC1IF = 1u << 1, SR_CC2IF = 1u << 2;
constexpr uint32_t EGR_UG = 1u << 0;
constexpr uint32_t CCMR1_OC1PE = 1u << 3, CCMR1_OC2PE = 1u << 11;
constexpr uint32_t CCER_CC2E = 1u << 4, CCER_CC2P = 1u << 5;

enum TimReg : unsigned {
    T_CR1,
    T_SMCR,
    T_DIER,
    T_SR,
    T_EGR,
    T_CCMR1,
    T_CCER,
    T_CNT,
    T_PSC,
    T_ARR,
    T_CCR1,
    T_CCR2
};

class Tim12 final : public RegBlock, public Tim12View, public Tim12Output {
  public:
    Tim12(Chip &c, const BlockDef &def);

    void offer(Links &l) override {
        l.tim12_out = this;
        l.tim12_view = this;
    }
    void connect(const Links &l) override { gpiob_ = l.gpio[1]; }

    void reset() override {
        RegBlock::reset();
        psc_ = 0;
        arr_ = 0xFFFF;
        ccr1_ = ccr2_ = 0;
        ccr2_written_ = false;
        cnt_ = 0;
        t0_ = 0;
        uev_at_ = cc_at_ = NEVER;
        irq_ = false;
        chip_.irq(irq, false);
        level_ = Level::Floating;
    }

    ps_t next_event() const override { return uev_at_ < cc_at_ ? uev_at_ : cc_at_; }

    void advance(ps_t t) override {
        for (;;) {
            if (cc_at_ <= t && cc_at_ < uev_at_) {
                compare_match(cc_at_);
                continue;
            }
            if (uev_at_ > t) {
                return;
            }
            const ps_t at = uev_at_;
            t0_ = at;
            cnt_ = 0;
            if (!(regs_[T_CR1] & CR1_UDIS)) {
                update_event(at, true);
            }
            if (regs_[T_CR1] & CR1_OPM) {
                regs_[T_CR1] &= ~CR1_CEN;
                uev_at_ = NEVER;
                schedule_compare(at);
                output_changed();
                return;
            }
            uev_at_ = at + period();
            schedule_compare(at);
        }
    }

    // Tim12View
    uint32_t ccr2_in_force() const override { return ccr2_; }
    uint32_t ccr2_register() const override { return regs_[T_CCR2]; }
    bool pwm_running() const override {
        return (regs_[T_CR1] & CR1_CEN) && (regs_[T_CCER] & CCER_CC2E);
    }
    ksim::PwmTiming pwm_timing() const override {
        return ksim::PwmTiming{timer_hz() / (psc_ + 1), arr_ + 1};
    }

    // Tim12Output
    Level ch2_level() const override { return level_; }

    // ---- Register hooks
    uint32_t cnt_peek(unsigned) const { return counter_now(); }
    uint32_t cnt_read(unsigned, uint32_t) {
        chip_.live_read();
        return counter_now();
    }
    void cr1_write(unsigned i, uint32_t v, uint32_t lanes) {
        const ps_t now = chip_.now();
        const bool was = (regs_[T_CR1] & CR1_CEN) != 0;
        if (was) {
            cnt_ = counter_now();
        }
        store(i, v, lanes);
        const bool on = (regs_[T_CR1] & CR1_CEN) != 0;
        if (!(regs_[T_CR1] & CR1_ARPE)) {
            arr_ = regs_[T_ARR];
        }
        if (on && !was) {
            run_from(now, cnt_);
        } else if (!on && was) {
            uev_at_ = NEVER;
            schedule_compare(now);
        }
        output_changed();
    }
    void sr_write(unsigned i, uint32_t v, uint32_t lanes) {
        take(i, v, lanes); // flags clear where a 0 is written
        schedule_compare(chip_.now());
        update_irq();
    }
    void dier_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        update_irq();
    }
    void egr_write(unsigned, uint32_t v, uint32_t lanes) {
        if (v & lanes & EGR_UG) {
            generate_update(chip_.now());
        }
    }
    void cnt_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        cnt_ = regs_[T_CNT];
        if (regs_[T_CR1] & CR1_CEN) {
            run_from(chip_.now(), cnt_);
        }
    }
    void arr_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        if (!(regs_[T_CR1] & CR1_ARPE)) {
            arr_ = regs_[T_ARR];
            if (regs_[T_CR1] & CR1_CEN) {
                run_from(chip_.now(), counter_now());
            }
        }
    }
    void ccr1_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        if (!(regs_[T_CCMR1] & CCMR1_OC1PE)) {
            ccr1_ = regs_[T_CCR1];
            schedule_compare(chip_.now());
        }
    }
    void ccr2_write(unsigned i, uint32_t v, uint32_t lanes) {
        const ps_t now = chip_.now();
        store(i, v, lanes);
        World &w = chip_.world();
        w.ccr2_history.push_back({now, regs_[T_CCR2]});
        if (w.observer.ccr2) {
            w.observer.ccr2(now, regs_[T_CCR2]);
        }
        ccr2_written_ = true;
        if (!(regs_[T_CCMR1] & CCMR1_OC2PE)) {
            load_ccr2(now);
            schedule_compare(now);
        }
    }
    // CCMR1, CCER: the output's mode and enable.
    void output_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        output_changed();
    }

  private:
    uint32_t timer_hz() const {
        const Clocks &c = chip_.clocks();
        return c.pclk1 == c.hclk ? c.pclk1 : 2 * c.pclk1;
    }
    ps_t ticks_ps(uint64_t ticks) const { return cycles_ps(ticks * (psc_ + 1ull), timer_hz()); }
    ps_t period() const { return ticks_ps(arr_ + 1ull); }

    uint32_t counter_now() const {
        if (!(regs_[T_CR1] & CR1_CEN) || uev_at_ == NEVER) {
            return cnt_;
        }
        const ps_t now = chip_.now();
        const ps_t tick = ticks_ps(1);
        if (now <= t0_ || tick == 0 || tick == NEVER) {
            return cnt_;
        }
        const unsigned __int128 num = static_cast<unsigned __int128>(now - t0_) * timer_hz();
        const uint64_t ticks = static_cast<uint64_t>(
            num / (static_cast<unsigned __int128>(psc_ + 1) * ksim::PS_PER_S));
        return static_cast<uint32_t>((cnt_ + ticks) & 0xFFFFu);
    }

    // Counting from value `from` at time t: t0_ is when the counter was 0 in
    // this period, the next overflow follows ARR + 1 counts after it. A
    // counter above ARR (written so) starts over from 0.
    void run_from(ps_t t, uint32_t from) {
        if (from > arr_) {
            from = 0;
        }
        const ps_t back = ticks_ps(from);
        t0_ = t >= back ? t - back : 0;
        cnt_ = 0;
        uev_at_ = t0_ + period();
        schedule_compare(t);
        chip_.events_changed();
    }

    // The next time a compare flag that is clear rises: the counter reaching
    // a compare value in force (at most ARR) in this period or the next.
    ps_t next_match(ps_t from, uint32_t ccr) const {
        if (ccr > arr_) {
            return NEVER;
        }
        ps_t m = t0_ + ticks_ps(ccr);
        if (m < from) {
            m += period();
        }
        return m;
    }
    void schedule_compare(ps_t from) {
        const ps_t before = cc_at_;
        cc_at_ = NEVER;
        if ((regs_[T_CR1] & CR1_CEN) && uev_at_ != NEVER) {
            if (!(regs_[T_SR] & SR_CC1IF)) {
                const ps_t m = next_match(from, ccr1_);
                cc_at_ = m < cc_at_ ? m : cc_at_;
            }
            if (!(regs_[T_SR] & SR_CC2IF)) {
                const ps_t m = next_match(from, ccr2_);
                cc_at_ = m < cc_at_ ? m : cc_at_;
            }
        }
        if (cc_at_ < before) {
            chip_.events_changed();
        }
    }
    void compare_match(ps_t at) {
        if (!(regs_[T_SR] & SR_CC1IF) && next_match(at, ccr1_) == at) {
            regs_[T_SR] |= SR_CC1IF;
        }
        if (!(regs_[T_SR] & SR_CC2IF) && next_match(at, ccr2_) == at) {
            regs_[T_SR] |= SR_CC2IF;
        }
        update_irq();
        schedule_compare(at + 1);
    }

    void generate_update(ps_t now) {
        cnt_ = 0;
        if (!(regs_[T_CR1] & CR1_UDIS)) {
            update_event(now, !(regs_[T_CR1] & CR1_URS));
        }
        if (regs_[T_CR1] & CR1_CEN) {
            run_from(now, 0);
        }
    }

    // Shadow registers take their preloaded values.
    void update_event(ps_t at, bool flag) {
        psc_ = regs_[T_PSC];
        arr_ = regs_[T_ARR];
        ccr1_ = regs_[T_CCR1];
        if (ccr2_written_ || ccr2_ != regs_[T_CCR2]) {
            load_ccr2(at);
        }
        if (flag) {
            regs_[T_SR] |= SR_UIF;
            update_irq();
        }
    }

    void load_ccr2(ps_t at) {
        (void)at;
        ccr2_ = regs_[T_CCR2];
        ccr2_written_ = false;
        output_changed();
    }

    Level compute_level() const {
        if (!pwm_running()) {
            return Level::Floating;
        }
        const uint32_t mode = (regs_[T_CCMR1] >> 12) & 7u;
        bool high = false;
        switch (mode) {
        case 6: // PWM mode 1: active while CNT < CCR2
            high = ccr2_ > 0;
            break;
        case 7: // PWM mode 2: inactive while CNT < CCR2
            high = ccr2_ <= arr_;
            break;
        case 5:
            high = true;
            break;
        default:
            high = false;
            break;
        }
        if (regs_[T_CCER] & CCER_CC2P) {
            high = !high;
        }
        return high ? Level::High : Level::Low;
    }

    void output_changed() {
        const Level v = compute_level();
        if (v == level_) {
            return;
        }
        level_ = v;
        if (gpiob_ != nullptr) {
            gpiob_->af_output_changed();
        }
    }

    void update_irq() {
        const bool level = (regs_[T_SR] & regs_[T_DIER] & 0x47u) != 0;
        if (level != irq_) {
            irq_ = level;
            chip_.irq(irq, level);
        }
    }

    KEMU_BLOCK_STATE(psc_, arr_, ccr1_, ccr2_, ccr2_written_, cnt_, t0_, uev_at_, cc_at_, irq_, level_)
    uint32_t psc_ = 0, arr_ = 0xFFFF, ccr1_ = 0, ccr2_ = 0; // shadow registers in force
    bool ccr2_written_ = false; // CCR2 written since its value came into force
    uint32_t cnt_ = 0;          // counter at t0_ (and while stopped)
    ps_t t0_ = 0;
    ps_t uev_at_ = NEVER; // next overflow
    ps_t cc_at_ = NEVER;  // next rise of a compare flag
    bool irq_ = false;
    Level level_ = Level::Floating;
    GpioPort *gpiob_ = nullptr;
};

const RegSpec TIM12_REGS[] = {
    {.offset = 0x00, .name = "CR1", .reset = 0x0, .defined = 0x38F, .writable = 0x38F,
     .write = hook<&Tim12::cr1_write>},
    {0x08, "SMCR", 0x0, 0xF7, 0xF7},
    {.offset = 0x0C, .name = "DIER", .reset = 0x0, .defined = 0x47, .writable = 0x47,
     .write = hook<&Tim12::dier_write>},
    {.offset = 0x10, .name = "SR", .reset = 0x0, .defined = 0x647, .writable = 0x647, .kind = RegKind::RC_W0,
     .write = hook<&Tim12::sr_write>},
    {.offset = 0x14, .name = "EGR", .reset = 0x0, .defined = 0x47, .writable = 0x0, .kind = RegKind::W,
     .write = hook<&Tim12::egr_write>},
    {.offset = 0x18, .name = "CCMR1", .reset = 0x0, .defined = 0xFFFF, .writable = 0xFFFF,
     .write = hook<&Tim12::output_write>},
    {.offset = 0x20, .name = "CCER", .reset = 0x0, .defined = 0xBB, .writable = 0xBB,
     .write = hook<&Tim12::output_write>},
    {.offset = 0x24, .name = "CNT", .reset = 0x0, .defined = 0xFFFF, .writable = 0xFFFF,
     .read = hook<&Tim12::cnt_read>, .peek = hook<&Tim12::cnt_peek>, .write = hook<&Tim12::cnt_write>},
    {0x28, "PSC", 0x0, 0xFFFF, 0xFFFF},
    {.offset = 0x2C, .name = "ARR", .reset = 0xFFFF, .defined = 0xFFFF, .writable = 0xFFFF,
     .write = hook<&Tim12::arr_write>},
    {.offset = 0x34, .name = "CCR1", .reset = 0x0, .defined = 0xFFFF, .writable = 0xFFFF,
     .write = hook<&Tim12::ccr1_write>},
    {.offset = 0x38, .name = "CCR2", .reset = 0x0, .defined = 0xFFFF, .writable = 0xFFFF,
     .write = hook<&Tim12::ccr2_write>},
};

Tim12::Tim12(Chip &c, const BlockDef &def) : RegBlock(c, def, TIM12_REGS, std::size(TIM12_REGS)) {}

} // namespace

std::unique_ptr<Device> make_tim12(Chip &chip, const BlockDef &def) {
    return std::make_unique<Tim12>(chip, def);
}

} // namespace kemu
