// The simulated board's virtual time: the events of its sources served as
// time moves (SysTick, SDADC1, the watchdog, the run limit), the core's sleep
// and the wake-up served in line.
#include <algorithm>

#include "board_internal.h"
#include "stm32f3xx_it.h"

namespace ksim {

namespace {
// Serves what is due now. In line in advance_to_slow, its one caller.
[[gnu::always_inline]] inline void service() {
    // The state is taken afresh after each handler and each visit to the host.
    for (;;) {
        const Chip &c = chip();
        const World &w = world();
        if (c.in_isr) {
            return; // handlers run to completion; nothing nests
        }
        const ps_t t = w.now;
        if (t < quiet_here(c, w)) {
            return; // nothing of any source is due
        }
        if (c.iwdg_on && t >= c.next[SLOT_IWDG]) {
            // Refreshed since that expiry was set: the real one is later.
            const ps_t expiry = c.iwdg_fed + c.iwdg_period;
            if (t < expiry) {
                set_event(chip(), SLOT_IWDG, expiry);
                continue;
            }
            request_reset(ResetCause::Watchdog);
        }
        if (c.systick_on && t >= c.next[SLOT_TICK]) {
            Chip &cw = chip();
            set_event(cw, SLOT_TICK, cw.next[SLOT_TICK] + PS_PER_MS);
            run_irq(-1, SysTick_Handler);
            continue;
        }
        if (t >= c.next[SLOT_SDADC] && adc_service()) {
            continue;
        }
        if (t >= w.stop_at && w.in_fw) {
            adc_sample_before(t + 1);
            switch_to_host();
            continue;
        }
        return;
    }
}
} // namespace

void advance_to_slow(ps_t t) {
    // Nothing due before t (no event of any source, gated or not, and not
    // the run limit): service() would find nothing to do on the way, so time
    // simply moves, and what falls due at t itself is served there.
    {
        const Chip &c = chip();
        World &w = world();
        const ps_t quiet = quiet_here(c, w);
        if (t > w.now && t <= quiet) {
            w.now = t;
            if (t == quiet) {
                service();
            }
            return;
        }
    }
    for (;;) {
        service();
        const Chip &c = chip();
        World &w = world();
        if (w.now >= t) {
            return;
        }
        ps_t next = std::min(t, next_wake(c));
        if (w.in_fw) {
            next = std::min(next, w.stop_at);
        }
        w.now = next > w.now ? next : w.now + 1;
    }
}

namespace {
// The same for a SysTick: its event the earliest, alone, before the run
// limit and outside a handler. Served as the board's service serves it.
bool tick_wake_in_line(Chip &c, World &w) {
    const ps_t e = c.next[SLOT_TICK];
    if (!c.systick_on || e >= c.next[SLOT_SDADC] || e >= c.next[SLOT_IWDG] || e <= w.now ||
        e >= w.stop_fw || c.in_isr) {
        return false;
    }
    w.now = e;
    set_event(c, SLOT_TICK, e + PS_PER_MS);
    run_irq(-1, SysTick_Handler);
    if (g_world.now >= quiet_here()) {
        advance_to_slow(g_world.now);
    }
    return true;
}
} // namespace

void advance_serving(ps_t t, bool first_served) {
    // Each step as advance_to would take it: time moves where nothing is due
    // up to t, an end of SDADC1's conversion or a tick that is the earliest
    // event and no later than t is served in line, anything else by
    // advance_to_slow.
    for (bool served = first_served;; served = true) {
        Chip &c = chip();
        World &w = g_world; // the cycle has ended with chip()
        if (t <= w.now) {
            // Once a wake-up was served, what fell due at its instant was
            // served with it (sdadc_wake_in_line).
            if (!served) {
                advance_to_slow(t);
            }
            return;
        }
        if (t < quiet_here(c, w)) {
            w.now = t;
            return;
        }
        // (A handler runs to its end: nothing is served inside one.)
        if (c.in_isr || !((c.next[SLOT_SDADC] <= t && sdadc_wake_in_line(c, w)) ||
                          (c.next[SLOT_TICK] <= t && tick_wake_in_line(c, w)))) {
            advance_to_slow(t);
            return;
        }
    }
}

void wfi_model() {
    // Sleep until an interrupt is taken. A stalled core never comes back:
    // only the watchdog (or the run limit) ends it.
    const uint64_t taken = world().irq_total;
    for (;;) {
        Chip &c = chip();
        World &w = world();
        if (w.irq_total != taken && !w.faults.stall) {
            return;
        }
        if (sdadc_wake_in_line(c, w) || tick_wake_in_line(c, w)) {
            // Its handler was taken: the sleep ends unless the core stalls.
            if (!g_world.faults.stall) {
                return;
            }
            continue;
        }
        const ps_t wake = next_wake(c);
        advance_to(wake == NEVER || wake <= w.now ? w.now + PS_PER_MS : wake);
    }
}

} // namespace ksim
