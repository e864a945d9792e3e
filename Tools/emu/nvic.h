// Exception state of the ARMv7-M core as far as priorities go: enable,
// pending and active state of every exception (1..97: the core's and the
// chip's 82 interrupt lines), their priorities (4 bits implemented, the low
// nibble reads 0), PRIGROUP, and the choice of what is taken next.
//
// Priorities are numbers, lower is more urgent: Reset -3, NMI -2, HardFault
// -1, the rest 0..255 from SHPR and IPR. An exception pre-empts when its
// group priority is below the execution priority (the most urgent active
// exception, PRIMASK, FAULTMASK, BASEPRI). Among pending ones the lowest
// group priority wins, then the lowest sub-priority, then the lowest number.
#pragma once

#include <stdint.h>

namespace kemu {

enum Exc : int {
    EXC_NONE = 0,
    EXC_RESET = 1,
    EXC_NMI = 2,
    EXC_HARDFAULT = 3,
    EXC_MEMMANAGE = 4,
    EXC_BUSFAULT = 5,
    EXC_USAGEFAULT = 6,
    EXC_SVCALL = 11,
    EXC_DEBUGMON = 12,
    EXC_PENDSV = 14,
    EXC_SYSTICK = 15,
    EXC_IRQ0 = 16,
};

class Nvic {
  public:
    static constexpr int IRQS = 82;
    static constexpr int EXCEPTIONS = 16 + IRQS;
    static constexpr int NO_PRIORITY = 256; // thread mode, nothing masked

    void reset();

    bool pending(int e) const { return bit(pend_, e); }
    bool active(int e) const { return bit(act_, e); }
    bool enabled(int e) const;
    void set_pending(int e) {
        set(pend_, e, true);
        changed();
    }
    void clear_pending(int e);
    // A level-sensitive interrupt line: latched pending while high.
    void line(int irq, bool high);
    bool line_high(int irq) const { return bit(level_, EXC_IRQ0 + irq); }

    void set_enabled_irq(int irq, bool on) {
        set(en_, EXC_IRQ0 + irq, on);
        changed();
    }
    // SHCSR's MEMFAULTENA, BUSFAULTENA, USGFAULTENA.
    void set_fault_enables(bool mem, bool bus, bool usage);

    int priority(int e) const;
    void set_priority_byte(int e, uint8_t v) { prio_[e] = v & 0xF0; }
    uint8_t priority_byte(int e) const { return prio_[e]; }
    int group(int prio) const;
    uint32_t prigroup = 0;
    // Zeroed when something becomes pending and enabled (the core's
    // deadline for its blocks' common path; wiring, not state).
    uint64_t *alarm = nullptr;

    // The execution priority from the active set and the masks.
    int execution_priority(bool primask, bool faultmask, uint32_t basepri) const;
    // The most urgent pending and enabled exception, EXC_NONE if none.
    int best_pending() const;
    // Whether e would pre-empt at execution priority xp.
    bool preempts(int e, int xp) const { return group(priority(e)) < xp; }
    // Kept as the pending and enabled sets change: the core asks at the
    // start of every block.
    bool any_pending_enabled() const { return pending_enabled_; }

    void activate(int e);
    // e returns: inactive, and pending again if its line is still high.
    void deactivate(int e);
    int active_count() const;

    // Raw words for the NVIC registers (IRQ n is bit n % 32 of word n / 32).
    uint32_t irq_word(const uint32_t *w, int k) const;
    const uint32_t *pend_words() const { return pend_; }
    const uint32_t *act_words() const { return act_; }
    const uint32_t *en_words() const { return en_; }

  private:
    static bool bit(const uint32_t *w, int e) { return (w[e >> 5] >> (e & 31)) & 1u; }
    static void set(uint32_t *w, int e, bool on) {
        if (on) {
            w[e >> 5] |= 1u << (e & 31);
        } else {
            w[e >> 5] &= ~(1u << (e & 31));
        }
    }
    void changed() {
        pending_enabled_ =
            ((pend_[0] & en_[0]) | (pend_[1] & en_[1]) | (pend_[2] & en_[2]) | (pend_[3] & en_[3])) != 0;
        if (pending_enabled_ && alarm != nullptr) {
            *alarm = 0;
        }
    }
    // Bit e of each word set: exception number e (not IRQ number).
    uint32_t pend_[4] = {}, act_[4] = {}, en_[4] = {}, level_[4] = {};
    bool pending_enabled_ = false;
    uint8_t prio_[EXCEPTIONS] = {};
};

} // namespace kemu
