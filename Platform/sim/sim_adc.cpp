// The converters on the simulated board: ADC1 (the measured input behind the
// divider) and SDADC1 (its continuous conversions pace ADC1).
//
// ADC1 converts channel 0 once per software start. A conversion takes the
// configured sampling time plus 12.5 ADC clock cycles (239.5 + 12.5 = 252
// cycles at 32 MHz: 7.875 us). The input is taken at the end of the sampling
// window, with the divider as the switches stand then, and quantised as an
// ideal converter would: the nearest code to volts * 4095 / ADC_VREF, clamped
// to 0..4095. No event marks the end of the window: the sample is taken when
// first needed at or after it (the result read, a divider switch about to
// move, the forced codes, noise or source about to change, the host about to
// get control), from the source's value at that end itself, so it is the
// sample taken on time; a result dropped unread is never taken. A start drops a finished but
// unread result and cuts a conversion under way short. HAL_ADC_Start holds
// the handle lock for a short cost in virtual time during which interrupts
// are delivered; a start from a handler in that window is refused.
//
// SDADC1 converts continuously: one regular conversion every 360 SDADC clock
// cycles (normal, not fast, mode), 67.5 us at 64 MHz / 12. Each end of
// conversion sets REOCF and raises the SDADC1 interrupt once; reading the
// result clears REOCF; a conversion that ends while REOCF is still set
// counts as an overrun. Nothing is wired to its input: the result reads 0.
#include <algorithm>
#include <cmath>

#include "board_internal.h"
#include "input.h"
#include "stm32f3xx_it.h"

namespace ksim {

HeldCode g_held_code;

namespace {

// Sampling times of the SMPx codes, in half ADC clock cycles (1.5 .. 239.5).
constexpr uint32_t SMP_HALF_CYCLES[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr uint32_t CONVERSION_HALF_CYCLES = 25; // successive approximation: 12.5 cycles
constexpr uint64_t SDADC_CYCLES = 360;          // per regular conversion, normal continuous mode
// What HAL_ADC_Start does under its lock (enable check, state and flag
// bookkeeping, the SWSTART write over the bus): about 64 core cycles.
constexpr uint64_t START_COST_HCLK = 64;

// Test settings: outside the chip, kept across power cycles.
std::vector<uint16_t> g_codes;
bool g_codes_repeat = false;
double g_noise_sd = 0.0;
uint64_t g_noise_seed = 0;

// The last quantised input without noise: the same volts behind the same
// switches give the same code.
struct LastCode {
    bool valid = false;
    uint64_t volts_bits = 0;
    uint8_t low = 0;
    uint16_t code = 0;
};
LastCode g_last_code;

uint8_t switches_low() {
    World &w_ = world();
    uint8_t m = 0;
    if (w_.lines[static_cast<int>(Line::D10)] == Level::Low) {
        m |= 1;
    }
    if (w_.lines[static_cast<int>(Line::D100)] == Level::Low) {
        m |= 2;
    }
    if (w_.lines[static_cast<int>(Line::D1000)] == Level::Low) {
        m |= 4;
    }
    return m;
}

// The code of conversion n, its input taken at the end of its sampling
// window (at), behind the divider as the switches stand now; outside the
// stretch of a held code (sample_code).
[[gnu::noinline]] uint16_t sample_code_slow(ps_t at, uint64_t n) {
    if (!g_codes.empty() && (g_codes_repeat || n < g_codes.size())) {
        return std::min<uint16_t>(g_codes[n % g_codes.size()], 4095);
    }
    const double volts = source_volts(at);
    const uint8_t low = switches_low();
    if (g_noise_sd > 0.0) {
        double lsb = volts / divider_ratio_of(low) * 4095.0 / ADC_VREF;
        lsb += g_noise_sd * gauss_from(mix64(g_noise_seed) ^ n);
        return converter_code(lsb);
    }
    const uint64_t bits = std::bit_cast<uint64_t>(volts);
    LastCode &c = g_last_code;
    if (!c.valid || c.volts_bits != bits || c.low != low) {
        c.valid = true;
        c.volts_bits = bits;
        c.low = low;
        c.code = converter_code(volts / divider_ratio_of(low) * 4095.0 / ADC_VREF);
    }
    // The input holds over its stretch: so does the code, until the stretch,
    // the switches, the forced codes or the noise change.
    if (at >= g_held.from && at < g_held.until && g_codes.empty()) {
        g_held_code = HeldCode{g_held.from, g_held.until, c.code};
    }
    return c.code;
}

// The same, in line while the input and the switches hold.
inline uint16_t sample_code(ps_t at, uint64_t n) {
    if (at >= g_held_code.from && at < g_held_code.until) {
        return g_held_code.code;
    }
    return sample_code_slow(at, n);
}

void latch_sample() {
    Chip &c_ = chip();
    AdcChip &a = c_.adc;
    a.sampled = true;
    a.code = sample_code(a.sample_at, a.index);
}

// The data register's result, should its sample still be due.
void resolve_dr() {
    Chip &c_ = chip();
    AdcChip &a = c_.adc;
    if (a.dr_pending) {
        a.dr_pending = false;
        a.dr = sample_code(a.dr_sample_at, a.dr_index);
    }
}

// The sample is due (its window ended at or before t) and not yet taken.
inline bool sample_due(const AdcChip &a, ps_t t) {
    return a.converting && !a.sampled && a.sample_at <= t;
}

// Brings ADC1 up to the present: the sample and the end of a conversion that
// are due. An ended conversion whose sample nobody needed yet leaves it to
// the data register (resolve_dr).
inline void adc_update(AdcChip &a, ps_t now) {
    if (!a.converting) {
        return;
    }
    if (now >= a.end) {
        // A result nobody reads (a restart drops it) costs no sample.
        a.converting = false;
        a.eoc = true;
        if (a.sampled) {
            a.dr_pending = false;
            a.dr = a.code;
        } else {
            a.dr_pending = true;
            a.dr_sample_at = a.sample_at;
            a.dr_index = a.index;
        }
    } else if (sample_due(a, now)) {
        latch_sample();
    }
}

inline void adc_begin_conversion(Chip &c, World &w) {
    AdcChip &a = c.adc;
    adc_update(a, w.now);
    if (a.eoc) {
        a.eoc = false;
        ++w.adc.dropped;
    }
    if (a.converting) {
        ++w.adc.aborted;
    }
    a.converting = true;
    a.sampled = false;
    a.index = w.adc.started++;
    if (c.in_isr) {
        ++w.adc.started_in_isr;
    }
    a.hung = w.faults.adc_dead;
    if (a.hung) {
        a.sample_at = a.end = NEVER;
    } else {
        a.sample_at = w.now + a.t_sample;
        a.end = w.now + a.t_total;
    }
}

ps_t sdadc_period_now() {
    const Chip &c_ = chip();
    if (c_.sdadcclk == 0 || c_.sysclk == 0) {
        return NEVER;
    }
    // The SDADC clock is SYSCLK over an integer prescaler: count in SYSCLK
    // cycles so the period is exact (360 x 12 / 64 MHz = 67.5 us).
    const uint64_t div = (c_.sysclk + c_.sdadcclk / 2) / c_.sdadcclk;
    return SDADC_CYCLES * div * PS_PER_S / c_.sysclk;
}

bool adc_handle_ok(const ADC_HandleTypeDef *hadc) {
    return hadc != nullptr && hadc->Instance == ADC1 && hadc->State != HAL_ADC_STATE_RESET;
}

} // namespace

void adc_times_changed(Chip &c) {
    AdcChip &a = c.adc;
    const auto half_cycles = [&](uint64_t half) -> ps_t { return half * PS_PER_S / (2ull * c.adcclk); };
    a.t_sample = half_cycles(a.smp_half_cycles);
    a.t_total = half_cycles(a.smp_half_cycles + CONVERSION_HALF_CYCLES);
    a.t_start = START_COST_HCLK * PS_PER_S / c.hclk;
}

void adc_reset_chip() {
    chip().adc = AdcChip{};
    adc_times_changed(chip());
    set_event(chip(), SLOT_SDADC, NEVER);
}

void adc_take_sample() { latch_sample(); }

void adc_take_due_sample() {
    const Chip &c_ = chip();
    const World &w_ = world();
    resolve_dr();
    const AdcChip &a = c_.adc;
    if (!a.converting || a.sampled) {
        return;
    }
    // A handler runs within one instant of the board's events: the window's
    // end counts as served before it if it came earlier, or at the same
    // instant for SDADC1's handler (SysTick's comes first), and otherwise
    // only after it returns.
    const bool due = !c_.in_isr ? a.sample_at <= w_.now
                                  : a.sample_at < c_.isr_entered ||
                                        (a.sample_at == c_.isr_entered && c_.isr_irqn == SDADC1_IRQn);
    if (due) {
        latch_sample();
    }
}

bool adc_service() {
    Chip &c_ = chip();
    World &w_ = world();
    AdcChip &a = c_.adc;
    if (!a.sd_running || w_.now < c_.next[SLOT_SDADC]) {
        return false;
    }
    // Conversions that ended by now (more than one only while the interrupt
    // line was off and time ran past them).
    const ps_t late = w_.now - c_.next[SLOT_SDADC];
    const uint64_t k = late < a.sd_period ? 1 : late / a.sd_period + 1;
    w_.adc.sd_conversions += k;
    w_.adc.sd_overruns += a.sd_eoc ? k : k - 1;
    a.sd_eoc = true;
    if (a.sd_continuous) {
        set_event(c_, SLOT_SDADC, c_.next[SLOT_SDADC] + k * a.sd_period);
    } else {
        a.sd_running = false;
        sd_wakes_changed(c_);
        set_event(c_, SLOT_SDADC, NEVER);
    }
    if (a.sd_eocie && !w_.faults.sdadc_dead && irq_enabled(c_, SDADC1_IRQn)) {
        ++w_.adc.sd_interrupts;
        run_irq(SDADC1_IRQn, SDADC1_IRQHandler);
        return true;
    }
    return false;
}

// ---- Back door ---------------------------------------------------------------------
double divider_ratio() {
    return divider_ratio_of(switches_low());
}

double converter_volts() {
    return input_volts() / divider_ratio();
}

void set_adc_codes(std::vector<uint16_t> codes, bool repeat) {
    adc_take_due_sample();
    adc_code_may_change();
    g_codes = std::move(codes);
    g_codes_repeat = repeat;
}

void set_adc_noise(double sd_lsb, uint64_t seed) {
    adc_take_due_sample();
    adc_code_may_change();
    g_noise_sd = sd_lsb;
    g_noise_seed = seed;
}

AdcStats adc_stats() {
    return world().adc;
}

ps_t adc_conversion_time() {
    return chip().adc.t_total;
}

ps_t sdadc_conversion_period() {
    return sdadc_period_now();
}

void idle_for(ps_t d) {
    advance_to(world().now + d);
}

} // namespace ksim

using namespace ksim;

// ---- ADC1 --------------------------------------------------------------------------

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
    if (hadc == nullptr || sConfig == nullptr ||
        sConfig->SamplingTime > ADC_SAMPLETIME_239CYCLES_5) {
        return HAL_ERROR;
    }
    if (sConfig->Channel == ADC_CHANNEL_0) {
        chip().adc.smp_half_cycles = SMP_HALF_CYCLES[sConfig->SamplingTime];
        adc_times_changed(chip());
    }
    return HAL_OK;
}

namespace {
// HAL_ADC_Start from the lock on, stepping time through the board's events.
[[gnu::noinline]] HAL_StatusTypeDef adc_start_locked(ADC_HandleTypeDef *hadc) {
    hosted::try_lock(hadc); // found free by the caller
    // Only the foreground can be interrupted while it works under the lock;
    // a handler runs to its end, so its start costs no time here.
    Chip *c = &chip();
    World *w = &world();
    if (!c->in_isr) {
        advance_to(w->now + c->adc.t_start);
        c = &chip(); // handlers may have run
        w = &world();
    }
    adc_begin_conversion(*c, *w);
    hadc->State = (hadc->State & ~HAL_ADC_STATE_EOC) | HAL_ADC_STATE_BUSY;
    hosted::unlock(hadc);
    return HAL_OK;
}
} // namespace

namespace ksim {
HAL_StatusTypeDef adc_start_model(ADC_HandleTypeDef *hadc) {
    if (!adc_handle_ok(hadc)) {
        return HAL_ERROR;
    }
    if (hosted::locked(hadc)) {
        ++world().adc.refused;
        return HAL_BUSY;
    }
    // The wake-up's starts, in line: nothing falls due during the time under
    // the lock (so no handler can find the lock taken), the conversion
    // before, if any, has ended (its sample not yet due, or it would be due
    // inside the time under the lock), and ADC1 is not faulted dead.
    if (!adc_start_quick(chip(), g_world, hadc)) { // the cycle has ended with chip()
        return adc_start_locked(hadc);
    }
    return HAL_OK;
}
} // namespace ksim

namespace {
// HAL_ADC_PollForConversion's loop: time stepped through the board's events
// until the conversion ends or the timeout passes.
[[gnu::noinline]] HAL_StatusTypeDef adc_poll_loop(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
    const uint32_t tickstart = chip().tick;
    for (;;) {
        // Taken afresh after each move of time: the board's events move it.
        Chip &c = chip();
        World &w = world();
        AdcChip &a = c.adc;
        adc_update(a, w.now);
        if (a.eoc) {
            hadc->State = (hadc->State & ~HAL_ADC_STATE_BUSY) | HAL_ADC_STATE_EOC;
            ++w.adc.polls_ok;
            return HAL_OK;
        }
        if (Timeout != HAL_MAX_DELAY && (Timeout == 0 || c.tick - tickstart > Timeout)) {
            ++w.adc.timeouts;
            return HAL_TIMEOUT;
        }
        // Nothing changes before the end of the conversion or the next
        // interrupt (a tick, or a handler's restart); when the end comes
        // before anything else is due, time simply moves there.
        if (a.converting && a.end > w.now && a.end < quiet_here(c, w)) {
            w.now = a.end;
            continue;
        }
        ps_t wake = next_wake(c);
        if (a.converting) {
            wake = std::min(wake, a.end);
        }
        advance_to(wake == NEVER || wake <= w.now ? w.now + PS_PER_MS : wake);
    }
}
} // namespace

namespace ksim {
HAL_StatusTypeDef adc_poll_model(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
    if (!adc_handle_ok(hadc)) {
        return HAL_ERROR;
    }
    // The wake-up's poll: the conversion under way, its sample not yet due,
    // ends before anything else is due. The loop would find nothing on its
    // first round and move time to the end; here in one step. The ended
    // conversion is brought up to date where it is next looked at (every
    // look does so first).
    {
        const Chip &c = chip();
        World &w = g_world; // the cycle has ended with chip()
        const AdcChip &a = c.adc;
        if (Timeout != 0 && a.converting && a.end > w.now && a.sample_at > w.now &&
            a.end < quiet_here(c, w)) {
            w.now = a.end;
            hadc->State = (hadc->State & ~HAL_ADC_STATE_BUSY) | HAL_ADC_STATE_EOC;
            ++w.adc.polls_ok;
            return HAL_OK;
        }
    }
    return adc_poll_loop(hadc, Timeout);
}

uint32_t adc_get_value_model(ADC_HandleTypeDef *hadc) {
    (void)hadc;
    Chip &c = chip();
    World &w = g_world; // the cycle has ended with chip()
    AdcChip &a = c.adc;
    if (a.converting && w.now >= a.end && !a.sampled) {
        // Ended, its sample not yet taken: taken now for the data register.
        a.converting = false;
        a.dr_pending = false;
        a.dr = sample_code(a.sample_at, a.index);
    } else {
        adc_update(a, w.now);
        resolve_dr();
    }
    c.adc.eoc = false; // reading the data register clears EOC
    ++w.adc.reads;
    if (w.have_obs && w.obs.adc_read) {
        w.obs.adc_read(w.now, c.adc.dr);
    }
    return c.adc.dr;
}
} // namespace ksim

// ---- SDADC1 ------------------------------------------------------------------------


HAL_StatusTypeDef HAL_SDADC_PrepareChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t ConfIndex,
                                                 SDADC_ConfParamTypeDef *ConfParamStruct) {
    (void)hsdadc;
    (void)ConfIndex;
    (void)ConfParamStruct;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_AssociateChannelConfig(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                                   uint32_t ConfIndex) {
    (void)hsdadc;
    (void)Channel;
    (void)ConfIndex;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_ConfigChannel(SDADC_HandleTypeDef *hsdadc, uint32_t Channel,
                                          uint32_t ContinuousMode) {
    hsdadc->RegularChannel = Channel;
    hsdadc->RegularContMode = ContinuousMode;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SDADC_Start_IT(SDADC_HandleTypeDef *hsdadc) {
    if (hsdadc == nullptr || hsdadc->Instance != SDADC1) {
        return HAL_ERROR;
    }
    if (hsdadc->State != HAL_SDADC_STATE_READY) {
        return HAL_ERROR;
    }
    const ps_t period = sdadc_period_now();
    if (period == NEVER) {
        return HAL_ERROR;
    }
    AdcChip &a = chip().adc;
    a.sd_running = true;
    a.sd_continuous = hsdadc->RegularContMode == SDADC_CONTINUOUS_CONV_ON;
    a.sd_eocie = true;
    a.sd_eoc = false;
    a.sd_period = period;
    sd_wakes_changed(chip());
    set_event(chip(), SLOT_SDADC, world().now + period);
    hsdadc->State = HAL_SDADC_STATE_REG;
    return HAL_OK;
}

// (HAL_SDADC_GetValue and HAL_SDADC_IRQHandler: in line, board_internal.h.)
