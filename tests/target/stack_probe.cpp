// Stack high-water marks of the firmware's heaviest paths, measured on the
// Cortex-M4F (QEMU mps2-an386, over the recording board): the stack below the
// caller is painted with a pattern, the path runs, and the lowest word that
// no longer holds the pattern marks the deepest point it reached. Also the
// heap that the C library's number formatting takes for the readout.
//
//   korvel_stack_probe.elf [--limit BYTES]
// Prints one line per path; exits 1 when a path reaches deeper than the
// limit (default 1024, the stack the firmware image reserves).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" void *_sbrk(ptrdiff_t incr); // the C library's heap break

#include "Pantric.h"
#include "ansi.h"
#include "korvel_app.h"
#include "krec.h"
#include "main.h"
#include "stm32f3xx_it.h"

namespace {

constexpr uint32_t PATTERN = 0xC5A5E1F0u;
constexpr uint32_t PAINTED = 8192; // bytes below the caller

char readout[50]; // the frame's readout buffer

uint32_t stack_pointer() {
    uint32_t sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

// Depth in bytes that path() reaches below this function's stack pointer.
__attribute__((noinline)) uint32_t measure(void (*path)()) {
    const uint32_t sp = stack_pointer();
    volatile uint32_t *const lo = reinterpret_cast<volatile uint32_t *>(sp - PAINTED);
    volatile uint32_t *const hi = reinterpret_cast<volatile uint32_t *>(sp - 8);
    for (volatile uint32_t *p = lo; p < hi; ++p) {
        *p = PATTERN;
    }
    path();
    volatile uint32_t *p = lo;
    while (p < hi && *p == PATTERN) {
        ++p;
    }
    return sp - reinterpret_cast<uint32_t>(p);
}

void board_up() {
    krec::reset();
    HAL_Init();
    MX_GPIO_Init();
    MX_SPI1_Init();
}

void cold_start() { TFT_ILI9163C_chipInit(0); }

void reinitialisation() {
    TFT_ILI9163C_chipInit(1);
    TFT_ILI9163C_setRotation4dma(3);
}

// A frame as the main loop draws it (the firmware's own frame procedure), on
// range r with the converter's voltage at volts.
void frame(uint8_t r, float volts) {
    static const uint16_t ratio[4] = {1, 11, 101, 1001};
    Zakres = r;
    dzielWej = ratio[r & 3];
    NapiecieAdc1 = volts;
    RysujRamke();
    TFT_ILI9163C_Display();
}

// The converter's top code on each range: the longest readouts (3476 mV,
// 39,36 V, 333,1 V) and the widest needle angles the measurement gives.
void frame_top_0() { frame(0, 3.2984f); }
void frame_top_1() { frame(1, 3.2984f); }
void frame_top_2() { frame(2, 3.2984f); }
void frame_mid_3() { frame(3, 0.5f); }

void readout_all_ranges() {
    const float top[4] = {3.4761f, 3.5781f, 3.2984f, 3.2984f};
    for (uint8_t r = 0; r < 4; ++r) {
        static const uint16_t ratio[4] = {1, 11, 101, 1001};
        FormatOdczyt(readout, r, ratio[r], top[r]);
    }
}

void autoranging() {
    timAutoZakres = 0;
    wartDlaAuto = 1.5f;
    AutoZakres();
}

void startup_screen() {
    TFT_ILI9163C_clearScreen(0);
    TFT_ILI9163C_SetFont(16, 16);
    const int x = TFT_ILI9163C_PrintString_BP(0, 0, _name1, ANSI_WHITE, ANSI_BLUE);
    TFT_ILI9163C_PrintString_BP(x, 0, _name2, ANSI_BLUE, ANSI_WHITE);
    TFT_ILI9163C_SetFont(5, 7);
    TFT_ILI9163C_PrintString_P(0, 32, _date_time, ANSI_WHITE);
    char txt[30];
    sprintf(txt, "Rst=%%%d%d", 1, 0);
    TFT_ILI9163C_SetFont(16, 16);
    TFT_ILI9163C_PrintString_BP(0, 101, txt, ANSI_RED, ANSI_BLACK);
    TFT_ILI9163C_Display();
}

// Interrupt handlers, called as plain functions: the hardware's entry frame
// comes on top of these marks.
void tick_handler() {
    init_fine = 1;
    SysTick_Handler();
}
void sdadc_handler() { SDADC1_IRQHandler(); }

// Outside the firmware's arguments: a needle angle large enough for the
// C library's long argument reduction.
void needle_far_beyond_scale() { PrintWskaznik(1.0e30f); }

} // namespace

// Called by main (stack_probe_main.cpp, away from the firmware's own
// declaration of main).
int stack_probe(int argc, char **argv) {
    uint32_t limit = 1024;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--limit") == 0) {
            limit = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
        }
    }
    board_up();
    const struct {
        const char *name;
        void (*path)();
        bool firmware; // a path the firmware takes (held to the limit)
    } paths[] = {
        {"panel cold start (chipInit 0)", cold_start, true},
        {"panel re-initialisation (chipInit 1)", reinitialisation, true},
        {"start-up screen", startup_screen, true},
        {"frame, range 0 at the top code", frame_top_0, true},
        {"frame, range 1 at the top code", frame_top_1, true},
        {"frame, range 2 at the top code", frame_top_2, true},
        {"frame, range 3", frame_mid_3, true},
        {"readout formatting, every range", readout_all_ranges, true},
        {"autoranging step", autoranging, true},
        {"SysTick handler (without entry frame)", tick_handler, true},
        {"SDADC1 handler (without entry frame)", sdadc_handler, true},
        {"needle at 1e30 (not a firmware argument)", needle_far_beyond_scale, false},
    };
    // The console's own buffer is taken at its first use; from then on the
    // heap grows only for the number formatting.
    printf("stack probe: %u paths, %lu bytes painted below each\n", static_cast<unsigned>(sizeof paths / sizeof paths[0]),
           static_cast<unsigned long>(PAINTED));
    char *const brk0 = static_cast<char *>(_sbrk(0));
    uint32_t deepest = 0;
    int over = 0;
    for (const auto &p : paths) {
        const uint32_t d = measure(p.path);
        printf("stack high-water: %-44s %5lu bytes\n", p.name, static_cast<unsigned long>(d));
        if (p.firmware) {
            deepest = d > deepest ? d : deepest;
            if (d > limit) {
                printf("  over the limit of %lu bytes\n", static_cast<unsigned long>(limit));
                over = 1;
            }
        }
    }
    char *const brk1 = static_cast<char *>(_sbrk(0));
    printf("stack high-water: deepest firmware path %lu bytes (limit %lu)\n", static_cast<unsigned long>(deepest),
           static_cast<unsigned long>(limit));
    printf("heap taken by the number formatting: %ld bytes\n", static_cast<long>(brk1 - brk0));
    return over;
}
