// The simulated board's core: virtual time, the firmware's execution context,
// interrupts, resets, the pins and the SPI link to the panel.
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <bit>
#include <new>
#include <cstdio>
#include <cstdlib>

#include "board_internal.h"
#include "korvel_pins.h"
#include "stm32f3xx_it.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KSIM_ASAN 1
#else
#define KSIM_ASAN 0
#endif

// The firmware's entry point, renamed by the host build so it does not clash
// with the host program's own main.
int korvel_firmware_main();

// Bounds of the firmware's initialised and zeroed data, placed by the host
// link script (cmake/host-firmware-sections.ld) around the firmware library's
// .data and .bss so a reset can restore them.
extern "C" char __korvel_fw_data_start[], __korvel_fw_data_end[];
extern "C" char __korvel_fw_bss_start[], __korvel_fw_bss_end[];

// Register blocks the firmware sees.
GPIO_TypeDef ksim_gpio[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
SPI_TypeDef ksim_spi1;
TIM_TypeDef ksim_tim12;
DBGMCU_TypeDef ksim_dbgmcu;
RCC_TypeDef ksim_rcc;
ADC_TypeDef ksim_adc1{1};
SDADC_TypeDef ksim_sdadc1{1};
USART_TypeDef ksim_usart2{2};
IWDG_TypeDef ksim_iwdg{0};
DMA_Channel_TypeDef ksim_dma1_ch[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
SCB_Type ksim_scb;

namespace ksim {

Chip g_chip;
World g_world;
Cycle cycle{CYCLE_NONE, 0, g_world.feed.b};

namespace {

// ---- Firmware data snapshot ------------------------------------------------
std::vector<char> g_data_snapshot;

// Plain byte loops: the sections hold the sanitizer's red zones as well, which
// the instrumented memcpy would refuse to touch.
__attribute__((no_sanitize_address)) void copy_bytes(char *d, const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
}
__attribute__((no_sanitize_address)) void zero_bytes(char *d, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = 0;
    }
}

__attribute__((constructor(101))) void snapshot_firmware_data() {
    const size_t n = static_cast<size_t>(__korvel_fw_data_end - __korvel_fw_data_start);
    g_data_snapshot.resize(n);
    copy_bytes(g_data_snapshot.data(), __korvel_fw_data_start, n);
}

void restore_firmware_data() {
    copy_bytes(__korvel_fw_data_start, g_data_snapshot.data(), g_data_snapshot.size());
    zero_bytes(__korvel_fw_bss_start,
               static_cast<size_t>(__korvel_fw_bss_end - __korvel_fw_bss_start));
}

void feed_panel();

// ---- Execution contexts ----------------------------------------------------
constexpr size_t FW_STACK = 1u << 20;
char *g_fw_stack = nullptr;
ucontext_t g_host_ctx, g_fw_ctx;
bool g_fw_ready = false;   // a firmware context exists and may be resumed
[[maybe_unused]] const void *g_host_stack_bottom = nullptr;
[[maybe_unused]] size_t g_host_stack_size = 0;

// The run limit counts only on the firmware's side. On the plain paths
// nothing is ever quiet, so every move of time is served step by step.
void set_in_fw(bool in) {
    World &w = world();
    w.in_fw = in;
    w.stop_fw = w.plain ? 0 : in ? w.stop_at : NEVER;
    source_may_change();
}

void fw_entry() {
#if KSIM_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &g_host_stack_bottom, &g_host_stack_size);
#endif
    korvel_firmware_main();
    // main never returns on the chip; should it, the core spins for ever.
    for (;;) {
        advance_to(world().stop_at > world().now ? world().stop_at : world().now + PS_PER_MS);
    }
}

void switch_to_host() {
#if KSIM_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, g_host_stack_bottom, g_host_stack_size);
#endif
    set_in_fw(false);
    feed_panel();
    swapcontext(&g_fw_ctx, &g_host_ctx);
    set_in_fw(true);
#if KSIM_ASAN
    __sanitizer_finish_switch_fiber(fake, &g_host_stack_bottom, &g_host_stack_size);
#endif
}

void switch_to_firmware() {
#if KSIM_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, g_fw_stack, FW_STACK);
#endif
    swapcontext(&g_host_ctx, &g_fw_ctx);
#if KSIM_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void new_firmware_context() {
    if (g_fw_stack == nullptr) {
        void *p = mmap(nullptr, FW_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            fprintf(stderr, "ksim: cannot map the firmware stack\n");
            abort();
        }
        g_fw_stack = static_cast<char *>(p);
    }
#if KSIM_ASAN
    // An abandoned context leaves its frames' red zones poisoned.
    __asan_unpoison_memory_region(g_fw_stack, FW_STACK);
#endif
    getcontext(&g_fw_ctx);
    g_fw_ctx.uc_stack.ss_sp = g_fw_stack;
    g_fw_ctx.uc_stack.ss_size = FW_STACK;
    g_fw_ctx.uc_link = nullptr;
    makecontext(&g_fw_ctx, fw_entry, 0);
    g_fw_ready = true;
}

// ---- Lines -------------------------------------------------------------------
static_assert(korvel_pins::LINE_COUNT == static_cast<unsigned>(Line::Count), "the wiring names every line");

// More than one divider switch low is a board fault: its stretch opens at
// the change that makes it and closes at the change that ends it.
void divider_changed(World &w, Line l, Level v) {
    const uint8_t bit = l == Line::D10 ? 1 : l == Line::D100 ? 2 : 4;
    const uint8_t low = v == Level::Low ? static_cast<uint8_t>(w.divider_low | bit)
                                        : static_cast<uint8_t>(w.divider_low & ~bit);
    const bool was = std::popcount(w.divider_low) > 1;
    const bool is = std::popcount(low) > 1;
    if (is && !was) {
        w.divider_faults.push_back({w.now, NEVER, low});
    } else if (is) {
        w.divider_faults.back().mask |= low;
    } else if (was) {
        w.divider_faults.back().to = w.now;
    }
    w.divider_low = low;
}

void record_line(Line l, Level v) {
    Level &cur = world().lines[static_cast<int>(l)];
    if (cur == v) {
        return;
    }
    if (l == Line::D10 || l == Line::D100 || l == Line::D1000) {
        adc_take_due_sample(); // the divider as the sampling window ended
    }
    cur = v;
    World &w = world();
    w.pins.push_back({w.now, l, v});
    if (l == Line::D10 || l == Line::D100 || l == Line::D1000) {
        divider_changed(w, l, v);
    }
    if (world().have_obs && world().obs.pin) {
        feed_panel();
        world().obs.pin(world().now, l, v);
    }
}

bool cs_low() { return world().lines[static_cast<int>(Line::LCD_CS)] == Level::Low; }
// The run of bytes waiting in the feed goes to the panel. Every byte in it
// arrived since the link's last edge, so with the command/data level as it
// stands now.
void feed_panel() {
    World &w = world();
    PanelFeed &f = w.feed;
    if (f.n != 0) {
        const uint32_t n = f.n;
        const bool data = is_high(w.lines[static_cast<int>(Line::LCD_A0)]);
        f.n = 0;
        if (data && w.panel.takes_pixels()) {
            f.n_even = 0; // pixels: their times are not looked at
        } else {
            f.fill_even_times();
        }
        w.panel.bytes(f.t, f.b, n, data);
    }
}

// Data bytes join a run while chip select is low, unless an observer takes
// every byte the panel receives; commands go to the panel one by one (a
// command can end a memory write, which observers see at once).
void feed_follow_link() {
    World &w = world();
    const bool takes = !w.plain && cs_low() && is_high(w.lines[static_cast<int>(Line::LCD_A0)]) &&
                       !(w.have_obs && w.obs.panel_byte);
    w.feed.take_from = takes ? w.cs_low_since : NEVER;
}

// The cycle of a burst runs in line only for bytes that join a run, and not
// while an observer takes every byte written.
bool cycle_allowed() {
    const World &w = world();
    return w.feed.take_from != NEVER && !w.spi_byte_observed;
}

// ---- SPI -----------------------------------------------------------------------
ps_t spi_period() {
    // Kept from the last byte while the prescaler and the bus clock stand.
    SpiTx &s = chip().spi;
    if (s.period_cr1 != chip().spi_cr1 || s.period_pclk2 != chip().pclk2) {
        const uint32_t div = 2u << ((chip().spi_cr1 & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
        s.period_ps = static_cast<ps_t>(1000000000000ull * div / chip().pclk2);
        s.period_cr1 = chip().spi_cr1;
        s.period_pclk2 = chip().pclk2;
    }
    return s.period_ps;
}

} // namespace

// Bytes whose last bit has left by time t go to the panel with the
// command/data level latched at that bit.
void spi_deliver(ps_t t) {
    SpiTx &s = chip().spi;
    while (s.n != 0 && s.q[s.head].end <= t) {
        const SpiByte sb = s.q[s.head];
        s.head = (s.head + 1) % SpiTx::CAP;
        --s.n;
        if (sb.start == NEVER) {
            continue; // cut by chip select; already reported
        }
        if (sb.start >= world().feed.take_from) {
            if (world().feed.n == PanelFeed::CAP) {
                feed_panel();
            }
            world().feed.t[world().feed.n] = sb.end;
            world().feed.b[world().feed.n] = static_cast<uint16_t>(sb.b);
            ++world().feed.n;
            continue;
        }
        if (cs_low() && world().cs_low_since <= sb.start) {
            feed_panel();
            const bool data = is_high(world().lines[static_cast<int>(Line::LCD_A0)]);
            world().panel.byte(sb.end, static_cast<uint8_t>(sb.b), data);
            if (world().have_obs && world().obs.panel_byte) {
                world().obs.panel_byte(sb.end, static_cast<uint8_t>(sb.b), data);
            }
        } else {
            ++world().spi_deselected;
        }
    }
}

void panel_catch_up() { feed_panel(); }

namespace {

// A chip-select or command/data edge at the current time.
void link_edge(Line l, Level v) {
    spi_deliver(world().now);
    feed_panel();
    for (unsigned i = 0; i < chip().spi.n; ++i) {
        SpiByte &sb = chip().spi.q[(chip().spi.head + i) % SpiTx::CAP];
        if (sb.start <= world().now && sb.end > world().now && sb.start != NEVER) {
            if (l == Line::LCD_CS) {
                if (cs_low() || v == Level::Low) {
                    world().panel.cut_byte(world().now);
                }
                sb.start = NEVER;
            } else if (cs_low()) {
                world().panel.dc_changed_in_byte(world().now);
            }
        }
    }
    const bool was_low = cs_low();
    record_line(l, v);
    if (l == Line::LCD_CS) {
        if (!was_low && cs_low()) {
            world().cs_low_since = world().now;
            world().panel.cs_fall(world().now);
        } else if (was_low && !cs_low()) {
            world().panel.cs_rise(world().now);
        }
    }
    feed_follow_link();
}

Level pin_level(int port, int pin) {
    const hosted::GpioBook &g = chip().gpio;
    const uint8_t m = g.mode[port][pin];
    const bool odr = g.output_high(port, pin);
    switch (m) {
    case GPIO_MODE_OUTPUT_PP:
        return odr ? Level::High : Level::Low;
    case GPIO_MODE_OUTPUT_OD:
        return odr ? Level::Released : Level::Low;
    default:
        return Level::Floating;
    }
}

void panel_burst(uint64_t t, size_t pixels, void *) {
    if (world().have_obs && world().obs.frame) {
        world().obs.frame(t, pixels);
    }
}

void reset_chip_state() {
    // Pins return to inputs: the divider switches are pulled up on the board,
    // the panel lines float (the panel sees them as deselected).
    chip() = Chip{};
    for (int i = 0; i < 6; ++i) {
        ksim_gpio[i].port = i;
    }
    link_edge(Line::LCD_CS, Level::Floating);
    record_line(Line::LCD_A0, Level::Floating);
    record_line(Line::D10, Level::Released);
    record_line(Line::D100, Level::Released);
    record_line(Line::D1000, Level::Released);
    record_line(Line::PWM, Level::Floating);
    adc_reset_chip();
}

void boot(ResetCause c) {
    world().reset_pending = false;
    end_faults(world().faults, c);
    restore_firmware_data();
    reset_chip_state();
    switch (c) {
    case ResetCause::PowerOn:
        world().csr |= RCC_CSR_PORRSTF | RCC_CSR_PINRSTF;
        break;
    case ResetCause::Pin:
        world().csr |= RCC_CSR_PINRSTF;
        break;
    case ResetCause::Watchdog:
        world().csr |= RCC_CSR_IWDGRSTF | RCC_CSR_PINRSTF;
        break;
    }
    world().boots.push_back({world().now, c, world().csr});
    if (world().have_obs && world().obs.boot) {
        feed_panel();
        world().obs.boot(world().now, c);
    }
    new_firmware_context();
}

void update_pwm_line() {
    if (!(chip().tim_counting && chip().tim_pwm)) {
        return;
    }
    // The output's level at this instant: high while the counter is below
    // the compare value. Traces rebuild the waveform from the compare history.
    record_line(Line::PWM, chip().tim_ccr2 > 0 ? Level::High : Level::Low);
}

} // namespace

// ---- Time and events -----------------------------------------------------------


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

[[noreturn]] void request_reset(ResetCause c) {
    world().reset_pending = true;
    world().pending_cause = c;
    if (!world().in_fw) {
        fprintf(stderr, "ksim: reset requested outside the firmware\n");
        abort();
    }
    g_fw_ready = false;
    switch_to_host();
    // The host never resumes an abandoned context.
    abort();
}

void set_line(Line l, Level v) {
    if (l == Line::LCD_CS || l == Line::LCD_A0) {
        link_edge(l, v);
    } else {
        record_line(l, v);
    }
}

// ---- Register hooks used by the firmware -------------------------------------
void spi1_cr1_write(uint32_t v) {
    chip().spi.sr_last_valid = false;
    chip().spi_cr1 = v;
}
uint32_t spi1_cr1_read() { return chip().spi_cr1; }

namespace {

// A second identical status read in a row is a poll loop: nothing changes
// until the link's next event (or, without one, the next interrupt), so time
// moves there at once. False when there is nothing to wait for.
bool sr_poll_wait(ps_t change, ps_t t) {
    const ps_t w = change != NEVER ? change : next_wake();
    if (w != NEVER && w > t) {
        advance_to(w);
        chip().spi.sr_last_valid = false;
        return true;
    }
    if (w == NEVER) {
        advance_to(std::max(world().stop_at, world().now + PS_PER_MS));
        chip().spi.sr_last_valid = false;
        return true;
    }
    return false;
}

// The byte at the head of the FIFO goes to the panel's run when it ends.
bool joins_run(const SpiByte &sb) { return sb.start != NEVER && sb.start >= world().feed.take_from; }

// The cycle of a burst from phase c on (korvel_board.h), for a link that
// stands as the in-line paths take it: the transmitter enabled and not
// stuck, the SCK period current. In CYCLE_SENT and CYCLE_POLLED the byte
// shifting becomes the cycle's first. Its byte limit: the bytes that end
// before the board's next event (nothing else can need the board until
// then) and fit the panel's run.
void enter_cycle(uint32_t c) {
    Chip &ch = chip();
    World &w = world();
    SpiTx &s = ch.spi;
    if (!(ch.spi_cr1 & SPI_CR1_SPE) || w.faults.spi_stuck || spi_period() == 0) {
        return;
    }
    const ps_t horizon = quiet_here();
    CycleEntry &e = w.entry;
    PanelFeed &f = w.feed;
    e.bt = 8 * s.period_ps;
    e.now = w.now;
    e.f0 = f.n;
    if (c == CYCLE_EMPTY) {
        // Every byte has left by now: the next one starts at once.
        s.free = std::max(s.free, w.now);
        e.e0 = s.free + e.bt;
        e.carried = 0;
        cycle.at = f.b + f.n;
    } else {
        const SpiByte &sb = s.q[s.head];
        e.e0 = sb.end;
        e.carried = 1;
        f.b[f.n] = static_cast<uint16_t>(sb.b);
        cycle.at = f.b + f.n + 1;
        s.n = 0;
    }
    const ps_t ends = horizon > e.e0 ? (horizon - 1 - e.e0) / e.bt + 1 : 0;
    const uint32_t room = PanelFeed::CAP - f.n;
    cycle.left = ends < room ? static_cast<uint32_t>(ends) : room;
    cycle.phase = c; // the last word: any access to the state from here on ends it
}

} // namespace

// What the cycle did, as the model keeps it: the bytes that ended went to the
// panel's run with their times, virtual time stands at the last end, the byte
// still shifting (in CYCLE_SENT and CYCLE_POLLED) goes back to the queue, and
// the last status read is what the phase says.
void cycle_end_slow() {
    const uint32_t phase = cycle.phase;
    cycle.phase = CYCLE_NONE;
    World &w = g_world;
    SpiTx &s = g_chip.spi;
    PanelFeed &f = w.feed;
    const CycleEntry &e = w.entry;
    const uint32_t k = static_cast<uint32_t>(cycle.at - f.b); // the place after the last byte written
    const uint32_t written = k - e.f0;
    const uint32_t flying = phase == CYCLE_EMPTY ? 0 : 1;
    const uint32_t done = written - flying;
    if (done != 0) {
        if (f.n_even == PanelFeed::EVEN_CAP) {
            f.fill_even_times();
        }
        f.even[f.n_even++] = {e.f0, done, e.e0, e.bt};
    }
    f.n = e.f0 + done;
    if (done != 0) {
        w.now = e.e0 + (done - 1) * e.bt;
        s.free = w.now;
    }
    w.spi_sent += written - e.carried;
    if (written > e.carried) {
        w.spi_last = static_cast<uint8_t>(f.b[k - 1]);
    }
    if (flying != 0) {
        const ps_t end = e.e0 + done * e.bt;
        s.q[s.head] = {end - e.bt, end, f.b[k - 1]};
        s.n = 1;
        s.free = end;
    }
    s.sr_last_valid = phase != CYCLE_SENT;
    s.sr_last = SR_FOR_QUEUED[phase == CYCLE_EMPTY ? 0 : 1];
}

uint32_t spi1_sr_read_model() {
    SpiTx &s = chip().spi;
    for (;;) {
        const ps_t t = world().now;
        const bool stuck = world().faults.spi_stuck;
        uint32_t v;
        ps_t change = NEVER;
        if (stuck) {
            v = SPI_SR_BSY | SPI_SR_FTLVL;
        } else {
            spi_deliver(t);
            // Every byte left ends after t: the oldest is shifting (or was
            // cut), the others wait in the FIFO and the first of them starts
            // as the oldest ends. So the link next changes when the oldest
            // ends.
            v = SR_FOR_QUEUED[s.n];
            if (s.n != 0) {
                change = s.q[s.head].end;
            }
        }
        if (s.sr_last_valid && s.sr_last == v && sr_poll_wait(change, t)) {
            continue;
        }
        s.sr_last_valid = true;
        s.sr_last = v;
        if (!stuck && cycle_allowed()) {
            if (s.n == 0) {
                enter_cycle(CYCLE_EMPTY);
            } else if (s.n == 1 && joins_run(s.q[s.head])) {
                enter_cycle(CYCLE_POLLED);
            }
        }
        return v;
    }
}

void spi1_dr_write8_model(uint8_t b) {
    SpiTx &s = chip().spi;
    s.sr_last_valid = false;
    if (world().faults.spi_stuck) {
        return;
    }
    if (!(chip().spi_cr1 & SPI_CR1_SPE)) {
        return; // disabled: nothing moves on the wire
    }
    spi_deliver(world().now);
    // Bytes that have not started shifting; a byte cut by chip select holds
    // its FIFO place until its time is up.
    const unsigned n = s.n;
    const unsigned level = n == 0 ? 0 : n - 1 + (s.q[s.head].start == NEVER ? 1 : 0);
    if (level >= 4) {
        return; // transmit FIFO full: the byte is lost
    }
    const ps_t period = spi_period();
    const ps_t start = std::max(world().now, s.free);
    const ps_t end = start + 8 * period;
    s.free = end;
    s.q[(s.head + n) % SpiTx::CAP] = {start, end, b};
    s.n = n + 1;
    ++world().spi_sent;
    world().spi_last = b;
    if (world().have_obs && world().obs.spi_byte) {
        feed_panel();
        world().obs.spi_byte(start, period, b);
    }
    if (n == 0 && end > world().now && joins_run(s.q[s.head]) && cycle_allowed()) {
        enter_cycle(CYCLE_SENT);
    }
}

void spi1_dr_write16(uint16_t v) {
    // With 8-bit frames a half-word store queues two frames, low byte first.
    spi1_dr_write8(static_cast<uint8_t>(v));
    spi1_dr_write8(static_cast<uint8_t>(v >> 8));
}

void tim12_ccr2_write(uint32_t v) {
    chip().tim_ccr2 = v & 0xFFFFu;
    world().ccr2s.push_back({world().now, chip().tim_ccr2});
    if (world().have_obs && world().obs.ccr2) {
        feed_panel();
        world().obs.ccr2(world().now, chip().tim_ccr2);
    }
    update_pwm_line();
}
uint32_t tim12_ccr2_read() { return chip().tim_ccr2; }

namespace {
// The wake-up the meter spends its time in: the next of the board's events is
// the end of one of SDADC1's continuous conversions, with its interrupt on,
// before anything else is due and before the run limit. Served here in line
// as advance_to and the converter's service would serve it: time moves to the
// conversion's end, the conversion is counted, the next one is set and the
// handler runs. False (nothing done) in any other case.
bool sdadc_wake_in_line(Chip &c, World &w) {
    const ps_t e = c.next[SLOT_SDADC];
    const AdcChip &a = c.adc;
    if (e != c.first_event || e <= w.now || e >= w.stop_fw || c.next[SLOT_TICK] == e ||
        c.next[SLOT_IWDG] == e || !a.sd_running || !a.sd_continuous || !a.sd_eocie ||
        w.faults.sdadc_dead || !irq_enabled(c, SDADC1_IRQn)) {
        return false;
    }
    w.now = e;
    ++w.adc.sd_conversions;
    w.adc.sd_overruns += a.sd_eoc ? 1 : 0;
    c.adc.sd_eoc = true;
    set_event(c, SLOT_SDADC, e + a.sd_period);
    ++w.adc.sd_interrupts;
    run_irq(SDADC1_IRQn, SDADC1_IRQHandler);
    // Whatever the handler made due at this instant is served as the board's
    // service would after a handler.
    if (g_world.now >= quiet_here()) {
        advance_to_slow(g_world.now);
    }
    return true;
}
} // namespace

void wfi() {
    // Sleep until an interrupt is taken. A stalled core never comes back:
    // only the watchdog (or the run limit) ends it.
    const uint64_t taken = world().irq_total;
    for (;;) {
        Chip &c = chip();
        World &w = world();
        if (w.irq_total != taken && !w.faults.stall) {
            return;
        }
        if (sdadc_wake_in_line(c, w)) {
            continue;
        }
        const ps_t wake = next_wake(c);
        advance_to(wake == NEVER || wake <= w.now ? w.now + PS_PER_MS : wake);
    }
}

void dbgmcu_write(int reg, uint32_t v) { (reg == 0 ? chip().dbg_cr : chip().dbg_apb1fz) = v; }
uint32_t dbgmcu_read(int reg) { return reg == 0 ? chip().dbg_cr : chip().dbg_apb1fz; }
uint32_t rcc_csr_read() { return world().csr | RCC_CSR_LSIRDY * (chip().iwdg_on ? 1u : 0u); }
void rcc_clear_reset_flags() { world().csr = 0; }

// GPIO writes and configuration come here from the HAL.
void gpio_changed(int port) {
    chip().spi.sr_last_valid = false;
    for (int i = 0; i < static_cast<int>(Line::Count); ++i) {
        const korvel_pins::Wire &lp = korvel_pins::LINES[i];
        if (lp.port != port || i == static_cast<int>(Line::PWM)) {
            continue;
        }
        const Level v = pin_level(lp.port, lp.pin);
        if (v != world().lines[i]) {
            set_line(static_cast<Line>(i), v);
        }
    }
}

void pwm_changed() { update_pwm_line(); }

// ---- Back door -----------------------------------------------------------------
const char *reset_cause_name(ResetCause c) {
    switch (c) {
    case ResetCause::PowerOn:
        return "power-on";
    case ResetCause::Pin:
        return "reset pin";
    case ResetCause::Watchdog:
        return "watchdog";
    }
    return "?";
}

const char *line_name(Line l) {
    static const char *const names[] = {"LCD_CS", "LCD_A0", "D10", "D100", "D1000", "PWM"};
    return names[static_cast<int>(l)];
}

void power_off() { power_off_keep_time(0); }

void power_off_keep_time(ps_t t) {
    g_fw_ready = false;
    feed_panel();
    // The observer stays; everything else starts afresh.
    const Observer obs = world().obs;
    const bool have = world().have_obs;
    const bool plain = world().plain;
    const uint8_t spi_last = world().spi_last;
    Faults faults = world().faults;
    end_faults(faults, ResetCause::PowerOn);
    g_world.~World();
    new (&g_world) World();
    World &w = g_world;
    w.faults = faults;
    w.plain = plain;
    w.spi_last = spi_last;
    w.now = t;
    w.obs = obs;
    w.have_obs = have;
    w.spi_byte_observed = have && static_cast<bool>(obs.spi_byte);
    w.panel.on_burst = panel_burst;
    chip() = Chip{};
    set_in_fw(false);
    feed_follow_link();
    restore_firmware_data();
}

void power_on() { power_on_at(0); }

void power_cycle() { power_on_at(world().now); }

namespace {
void power_up(ps_t t, ResetCause c) {
    power_off_keep_time(t);
    world().panel.power_on(world().now);
    world().panel.on_burst = panel_burst;
    world().powered = true;
    boot(c);
}
} // namespace

void power_on_at(ps_t t) { power_up(t, ResetCause::PowerOn); }

void power_on_with(ResetCause c) { power_up(0, c); }

void reset_pin() { boot(ResetCause::Pin); }

void run_until(ps_t t) {
    if (!g_fw_ready) {
        if (!world().powered) {
            power_on();
        } else {
            boot(ResetCause::Pin);
        }
    }
    world().stop_at = t;
    while (world().now < t) {
        set_in_fw(true);
        switch_to_firmware();
        set_in_fw(false);
        if (world().reset_pending) {
            boot(world().pending_cause);
        }
    }
}

void run_for(ps_t d) { run_until(world().now + d); }
ps_t now() { return world().now; }

Faults &faults() { return world().faults; }
void set_observer(const Observer &o) {
    feed_panel();
    world().obs = o;
    world().have_obs = true;
    world().spi_byte_observed = static_cast<bool>(world().obs.spi_byte);
    feed_follow_link();
}
void set_plain_paths(bool on) {
    feed_panel();
    world().plain = on;
    set_in_fw(world().in_fw);
    feed_follow_link();
}
void clear_observer() {
    world().obs = Observer{};
    world().have_obs = false;
    world().spi_byte_observed = false;
    feed_follow_link();
}

Level line_level(Line l) { return world().lines[static_cast<int>(l)]; }
const std::vector<PinChange> &pin_history() { return world().pins.items(); }
const std::vector<Ccr2Write> &ccr2_history() { return world().ccr2s.items(); }
const std::vector<Boot> &boots() { return world().boots.items(); }
uint64_t pin_changes_total() { return world().pins.total(); }
uint64_t ccr2_writes_total() { return world().ccr2s.total(); }
uint64_t boots_total() { return world().boots.total(); }
std::vector<DividerFault> divider_faults() { return world().divider_faults.items(); }
uint32_t ccr2() { return chip().tim_ccr2; }
bool pwm_running() { return chip().tim_counting && chip().tim_pwm; }
PwmTiming pwm_timing() {
    // The APB1 timers run on twice the bus clock whenever the bus is divided.
    const uint32_t timclk = chip().pclk1 == chip().hclk ? chip().pclk1 : 2 * chip().pclk1;
    return PwmTiming{timclk / (chip().tim_psc + 1), chip().tim_arr + 1};
}
uint64_t iwdg_refresh_count() { return world().iwdg_refreshes; }
ps_t iwdg_last_refresh() { return world().iwdg_last; }
uint64_t spi_bytes_sent() { return world().spi_sent; }
uint64_t spi_bytes_deselected() { return world().spi_deselected; }
uint8_t spi_last_byte() { return world().spi_last; }
Panel &panel() {
    feed_panel();
    return world().panel;
}
uint32_t spi_clock_hz() {
    const uint32_t div = 2u << ((chip().spi_cr1 & SPI_CR1_BR) >> SPI_CR1_BR_Pos);
    return chip().pclk2 / div;
}
uint32_t hal_tick() { return chip().tick; }
uint32_t rcc_csr() { return world().csr; }
uint32_t dbgmcu_cr() { return chip().dbg_cr; }
uint32_t dbgmcu_apb1fz() { return chip().dbg_apb1fz; }
uint64_t irq_count(int irqn) { return world().irqs[irqn + 1]; }

void reset_for_test() {
    power_off();
    world().powered = true;
    world().panel.power_on(0);
    world().panel.on_burst = panel_burst;
    reset_chip_state();
    world().pins.clear();
    world().ccr2s.clear();
    world().divider_faults.clear();
    world().stop_at = NEVER;
}

} // namespace ksim
