#include "nvic.h"

#include <bit>
#include <initializer_list>

namespace kemu {

void Nvic::reset() {
    for (int k = 0; k < 4; ++k) {
        pend_[k] = act_[k] = en_[k] = 0;
        // The lines' levels belong to the blocks driving them, which reset too.
        level_[k] = 0;
    }
    for (uint8_t &p : prio_) {
        p = 0;
    }
    prigroup = 0;
    for (int e : {EXC_NMI, EXC_HARDFAULT, EXC_SVCALL, EXC_DEBUGMON, EXC_PENDSV, EXC_SYSTICK}) {
        set(en_, e, true);
    }
    changed();
}

bool Nvic::enabled(int e) const { return bit(en_, e); }

void Nvic::clear_pending(int e) {
    set(pend_, e, false);
    if (bit(level_, e)) {
        set(pend_, e, true);
    }
    changed();
}

void Nvic::line(int irq, bool high) {
    const int e = EXC_IRQ0 + irq;
    set(level_, e, high);
    if (high && !active(e)) {
        set(pend_, e, true);
        changed();
    }
}

void Nvic::set_fault_enables(bool mem, bool bus, bool usage) {
    set(en_, EXC_MEMMANAGE, mem);
    set(en_, EXC_BUSFAULT, bus);
    set(en_, EXC_USAGEFAULT, usage);
    changed();
}

int Nvic::priority(int e) const {
    switch (e) {
    case EXC_RESET:
        return -3;
    case EXC_NMI:
        return -2;
    case EXC_HARDFAULT:
        return -1;
    default:
        return prio_[e];
    }
}

int Nvic::group(int prio) const {
    if (prio < 0) {
        return prio;
    }
    const unsigned mask = (0xFFu << (prigroup + 1)) & 0xFFu;
    return static_cast<int>(static_cast<unsigned>(prio) & mask);
}

int Nvic::execution_priority(bool primask, bool faultmask, uint32_t basepri) const {
    int xp = NO_PRIORITY;
    for (int k = 0; k < 4; ++k) {
        uint32_t w = act_[k];
        while (w) {
            const int e = k * 32 + std::countr_zero(w);
            w &= w - 1;
            const int g = group(priority(e));
            xp = g < xp ? g : xp;
        }
    }
    if (basepri & 0xF0) {
        const int g = group(static_cast<int>(basepri & 0xF0));
        xp = g < xp ? g : xp;
    }
    if (primask && xp > 0) {
        xp = 0;
    }
    if (faultmask && xp > -1) {
        xp = -1;
    }
    return xp;
}

int Nvic::best_pending() const {
    int best = EXC_NONE, best_g = 0, best_p = 0;
    for (int k = 0; k < 4; ++k) {
        uint32_t w = pend_[k] & en_[k];
        while (w) {
            const int e = k * 32 + std::countr_zero(w);
            w &= w - 1;
            const int p = priority(e), g = group(p);
            if (best == EXC_NONE || g < best_g || (g == best_g && p < best_p)) {
                best = e;
                best_g = g;
                best_p = p;
            }
        }
    }
    return best;
}

void Nvic::activate(int e) {
    set(pend_, e, false);
    set(act_, e, true);
    changed();
}

void Nvic::deactivate(int e) {
    set(act_, e, false);
    if (bit(level_, e)) {
        set(pend_, e, true);
    }
    changed();
}

int Nvic::active_count() const {
    return std::popcount(act_[0]) + std::popcount(act_[1]) + std::popcount(act_[2]) +
           std::popcount(act_[3]);
}

uint32_t Nvic::irq_word(const uint32_t *w, int k) const {
    // IRQ 32k + b is exception 16 + 32k + b: bits straddle two words.
    const int e = EXC_IRQ0 + 32 * k;
    const uint64_t both = w[e >> 5] | (static_cast<uint64_t>((e >> 5) + 1 < 4 ? w[(e >> 5) + 1] : 0) << 32);
    uint32_t v = static_cast<uint32_t>(both >> (e & 31));
    const int valid = IRQS - 32 * k;
    if (valid <= 0) {
        return 0;
    }
    if (valid < 32) {
        v &= (1u << valid) - 1;
    }
    return v;
}

} // namespace kemu
