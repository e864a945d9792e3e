// The simulated board's core: the firmware's execution context, the snapshot
// of its data, resets, power and runs. The pins and the link to the panel are
// in board_link.cpp, virtual time and its events in board_events.cpp, the
// back door's observations in board_backdoor.cpp.
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <new>
#include <cstdio>
#include <cstdlib>

#include "board_internal.h"
#include "korvel_pins.h"
#include "ksim_words.h"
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
Cycle cycle{CYCLE_NONE, g_world.feed.b, g_world.feed.b};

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

// ---- Execution contexts ----------------------------------------------------
constexpr size_t FW_STACK = 1u << 20;
char *g_fw_stack = nullptr;
ucontext_t g_host_ctx, g_fw_ctx;
bool g_fw_ready = false;   // a firmware context exists and may be resumed
[[maybe_unused]] const void *g_host_stack_bottom = nullptr;
[[maybe_unused]] size_t g_host_stack_size = 0;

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

} // namespace

// The run limit counts only on the firmware's side. On the plain paths
// nothing is ever quiet, so every move of time is served step by step.
void set_in_fw(bool in) {
    World &w = world();
    w.in_fw = in;
    w.stop_fw = w.plain ? 0 : in ? w.stop_at : NEVER;
    quiet_changed(g_chip, w);
    source_may_change();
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

void dbgmcu_write(int reg, uint32_t v) { (reg == 0 ? chip().dbg_cr : chip().dbg_apb1fz) = v; }
uint32_t dbgmcu_read(int reg) { return reg == 0 ? chip().dbg_cr : chip().dbg_apb1fz; }
uint32_t rcc_csr_read() { return world().csr | RCC_CSR_LSIRDY * (chip().iwdg_on ? 1u : 0u); }
void rcc_clear_reset_flags() { world().csr = 0; }

// ---- Back door -----------------------------------------------------------------
const char *reset_cause_name(ResetCause c) { return words::word_of(words::CAUSES, c); }

const char *line_name(Line l) { return words::word_of(words::LINES, l); }

void power_off() { power_off_keep_time(0); }

void power_off_keep_time(ps_t t) {
    g_fw_ready = false;
    feed_panel();
    // The observer stays; everything else starts afresh.
    const Observer obs = world().obs;
    const bool have = world().have_obs;
    const bool plain = world().plain;
    const uint8_t spi_last = world().spi_last;
    Faults kept = world().faults; // but for those that end with the power
    end_faults(kept, ResetCause::PowerOn);
    g_world.~World();
    new (&g_world) World();
    World &w = g_world;
    w.faults = kept;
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
