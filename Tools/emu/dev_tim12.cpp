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
// The compare flags CC1IF/CC2IF are not raised.
#include "dev_internal.h"

namespace kemu {

namespace {

using ksim::Level;

constexpr uint32_t CR1_CEN = 1u << 0, CR1_UDIS = 1u << 1, CR1_URS = 1u << 2, CR1_OPM = 1u << 3,
                   CR1_ARPE = 1u << 7;
constexpr uint32_t SR_UIF = 1u << 0;
constexpr uint32_t EGR_UG = 1u << 0;
constexpr uint32_t CCMR1_OC1PE = 1u << 3, CCMR1_OC2PE = 1u << 11;
constexpr uint32_t CCER_CC2E = 1u << 4, CCER_CC2P = 1u << 5;
constexpr int TIM12_IRQN = 43;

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

constexpr RegSpec TIM12_REGS[] = {
    {0x00, "CR1", 0x0, 0x38F, 0x38F},
    {0x08, "SMCR", 0x0, 0xF7, 0xF7},
    {0x0C, "DIER", 0x0, 0x47, 0x47},
    {0x10, "SR", 0x0, 0x647, 0x647, RegKind::ClearBy0},
    {0x14, "EGR", 0x0, 0x47, 0x0, RegKind::WriteOnly},
    {0x18, "CCMR1", 0x0, 0xFFFF, 0xFFFF},
    {0x20, "CCER", 0x0, 0xBB, 0xBB},
    {0x24, "CNT", 0x0, 0xFFFF, 0xFFFF},
    {0x28, "PSC", 0x0, 0xFFFF, 0xFFFF},
    {0x2C, "ARR", 0xFFFF, 0xFFFF, 0xFFFF},
    {0x34, "CCR1", 0x0, 0xFFFF, 0xFFFF},
    {0x38, "CCR2", 0x0, 0xFFFF, 0xFFFF},
};

class Tim12 final : public RegBlock, public Tim12View, public Tim12Output {
  public:
    explicit Tim12(Chip &c)
        : RegBlock(c, "TIM12", 0x40001800, 0x400, {APB1ENR, 6}, TIM12_REGS, std::size(TIM12_REGS)) {
    }

    void reset() override {
        RegBlock::reset();
        psc_ = 0;
        arr_ = 0xFFFF;
        ccr1_ = ccr2_ = 0;
        ccr2_written_ = false;
        cnt_ = 0;
        t0_ = 0;
        uev_at_ = NEVER;
        irq_ = false;
        chip_.irq(TIM12_IRQN, false);
        level_ = Level::Floating;
    }

    ps_t next_event() const override { return uev_at_; }

    void advance(ps_t t) override {
        while (uev_at_ <= t) {
            const ps_t at = uev_at_;
            t0_ = at;
            cnt_ = 0;
            if (!(regs_[T_CR1] & CR1_UDIS)) {
                update_event(at, true);
            }
            if (regs_[T_CR1] & CR1_OPM) {
                regs_[T_CR1] &= ~CR1_CEN;
                uev_at_ = NEVER;
                output_changed();
                return;
            }
            uev_at_ = at + period();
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

  protected:
    uint32_t read_reg(unsigned i) override {
        if (i == T_CNT) {
            return counter_now();
        }
        return regs_[i];
    }

    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        const ps_t now = chip_.now();
        switch (i) {
        case T_CR1: {
            const bool was = (regs_[T_CR1] & CR1_CEN) != 0;
            if (was) {
                cnt_ = counter_now();
            }
            store(i, v, bytes);
            const bool on = (regs_[T_CR1] & CR1_CEN) != 0;
            if (!(regs_[T_CR1] & CR1_ARPE)) {
                arr_ = regs_[T_ARR];
            }
            if (on && !was) {
                run_from(now, cnt_);
            } else if (!on && was) {
                uev_at_ = NEVER;
            }
            output_changed();
            return;
        }
        case T_SR:
            regs_[T_SR] &= v | ~bytes;
            update_irq();
            return;
        case T_DIER:
            store(i, v, bytes);
            update_irq();
            return;
        case T_EGR:
            if (v & bytes & EGR_UG) {
                generate_update(now);
            }
            return;
        case T_CNT:
            store(i, v, bytes);
            cnt_ = regs_[T_CNT];
            if (regs_[T_CR1] & CR1_CEN) {
                run_from(now, cnt_);
            }
            return;
        case T_ARR:
            store(i, v, bytes);
            if (!(regs_[T_CR1] & CR1_ARPE)) {
                arr_ = regs_[T_ARR];
                if (regs_[T_CR1] & CR1_CEN) {
                    run_from(now, counter_now());
                }
            }
            return;
        case T_CCR1:
            store(i, v, bytes);
            if (!(regs_[T_CCMR1] & CCMR1_OC1PE)) {
                ccr1_ = regs_[T_CCR1];
            }
            return;
        case T_CCR2: {
            store(i, v, bytes);
            World &w = chip_.world();
            w.ccr2_history.push_back({now, regs_[T_CCR2]});
            if (w.observer.ccr2) {
                w.observer.ccr2(now, regs_[T_CCR2]);
            }
            ccr2_written_ = true;
            if (!(regs_[T_CCMR1] & CCMR1_OC2PE)) {
                load_ccr2(now);
            }
            return;
        }
        default:
            store(i, v, bytes);
            output_changed();
            return;
        }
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
        chip_.events_changed();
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
        if (gpiob_ == nullptr) {
            gpiob_ = dynamic_cast<GpioPort *>(chip_.device("GPIOB"));
        }
        if (gpiob_ != nullptr) {
            gpiob_->af_output_changed();
        }
    }

    void update_irq() {
        const bool level = (regs_[T_SR] & regs_[T_DIER] & 0x47u) != 0;
        if (level != irq_) {
            irq_ = level;
            chip_.irq(TIM12_IRQN, level);
        }
    }

    uint32_t psc_ = 0, arr_ = 0xFFFF, ccr1_ = 0, ccr2_ = 0; // shadow registers in force
    bool ccr2_written_ = false; // CCR2 written since its value came into force
    uint32_t cnt_ = 0;          // counter at t0_ (and while stopped)
    ps_t t0_ = 0;
    ps_t uev_at_ = NEVER; // next overflow
    bool irq_ = false;
    Level level_ = Level::Floating;
    GpioPort *gpiob_ = nullptr;
};

} // namespace

std::unique_ptr<Device> make_tim12(Chip &chip) {
    return std::make_unique<Tim12>(chip);
}

} // namespace kemu
