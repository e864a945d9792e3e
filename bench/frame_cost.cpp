// korvel_frame_cost.elf: what a frame costs on the Cortex-M4F, counted in
// ARM instructions under QEMU (mps2-an386, -icount shift=0, over the
// recording board like the logic suites).
//
// With -icount shift=0 QEMU advances its virtual clock by 1 ns per executed
// instruction, so the SysTick counter (clocked from the 25 MHz system clock)
// steps once per 40 instructions. The count is calibrated at the start
// against a loop of known length, and every figure is the counter's steps
// times that ratio, less the cost of reading the counter: deterministic, to
// within one step (40 instructions) per measurement. Short paths (the tick,
// a loop pass) are repeated and averaged.
//
// What runs is the firmware as compiled for the chip (same compiler, flags
// and C library), over the recording board's stand-ins for the HAL: SPI
// status reads cost nothing there and each byte stored to the data register
// is a call into the board, so the frame transfer's figure here is not the
// chip's loop; tools/bench.sh counts that loop in the image itself. A
// frame's drawing is the firmware's own RysujRamke, the procedure the main
// loop calls, measured for the first frame after a reset and for a later one.
//
// Output: one line per figure, "cost <name> <instructions>", for
// tools/bench.sh to gather.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "Pantric.h"
#include "Pantric_text.h"
#include "ansi.h"
#include "korvel_app.h"
#include "krec.h"
#include "main.h"
#include "stm32f3xx_it.h"

namespace {

// ---- The counter: SysTick, free running, no interrupt -------------------------
volatile uint32_t &syst_csr = *reinterpret_cast<volatile uint32_t *>(0xE000E010u);
volatile uint32_t &syst_rvr = *reinterpret_cast<volatile uint32_t *>(0xE000E014u);
volatile uint32_t &syst_cvr = *reinterpret_cast<volatile uint32_t *>(0xE000E018u);
constexpr uint32_t SYST_ENABLE = 1u, SYST_CPU_CLOCK = 4u;
constexpr uint32_t SYST_MASK = 0x00FFFFFFu; // 24-bit down counter

void counter_start() {
    syst_csr = 0;
    syst_rvr = SYST_MASK;
    syst_cvr = 0;
    syst_csr = SYST_ENABLE | SYST_CPU_CLOCK;
}

// Counter steps taken by fn, the counter read once before and once after.
// A path must stay under 2^24 steps (671 million instructions).
template <class F> uint32_t steps(F fn) {
    const uint32_t a = syst_cvr;
    fn();
    const uint32_t b = syst_cvr;
    return (a - b) & SYST_MASK;
}

uint32_t g_instr_per_step = 0;
uint32_t g_overhead_steps = 0;

// A loop of exactly two instructions per turn.
__attribute__((noinline)) void spin(uint32_t n) {
    __asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc");
}

void calibrate() {
    constexpr uint32_t TURNS = 1000000;
    const uint32_t s = steps([] { spin(TURNS); });
    g_instr_per_step = (2 * TURNS + s / 2) / s;
    g_overhead_steps = steps([] {});
    printf("cost counter_instructions_per_step %lu\n", static_cast<unsigned long>(g_instr_per_step));
}

// Instructions of fn, run `times` times in a row, per run.
template <class F> uint32_t instructions(F fn, uint32_t times = 1) {
    uint32_t s = steps([&] {
        for (uint32_t i = 0; i < times; ++i) {
            fn();
        }
    });
    s = s > g_overhead_steps ? s - g_overhead_steps : 0;
    return (s * g_instr_per_step + times / 2) / times;
}

void report(const char *name, uint32_t n) { printf("cost %s %lu\n", name, static_cast<unsigned long>(n)); }

// ---- The board and the panel as the firmware finds them after start-up ---------
void board_up() {
    krec::reset();
    HAL_Init();
    MX_GPIO_Init();
    MX_SPI1_Init();
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(3);
}

char g_txt[50];

// A frame on range z with the converter volts that give the normalised value
// w: the firmware's own picture procedure (RysujRamke, as the main loop calls
// it) straight after a reset of every global, which is the first frame after
// a boot, then once more, a later frame, then its steps one by one.
struct Case {
    const char *name;
    uint8_t zakres;
    float napiecie; // NapiecieAdc1, volts at the converter
};

void frame_steps(const Case &c) {
    board_up();
    // As the autoranging and the averaging leave them.
    dzielnikWejsciowy(c.zakres);
    NapiecieAdc1 = c.napiecie;
    char name[96];
    const auto figure = [&](const char *part, uint32_t n) {
        snprintf(name, sizeof name, "frame.%s.%s", c.name, part);
        report(name, n);
    };
    figure("first", instructions([] { RysujRamke(); }));
    figure("drawing", instructions([] { RysujRamke(); }));
    // The steps, for the breakdown only: what each of the picture's parts
    // costs on its own.
    float wartosc = 0;
    figure("clear", instructions([] { TFT_ILI9163C_clearScreen(ANSI_BLUE); }));
    figure("label", instructions([&] {
               TFT_ILI9163C_SetFont(16, 16);
               PrintZakres(Zakres);
           }));
    figure("value", instructions([&] { wartosc = WartoscRamki(); }));
    figure("maker", instructions([] {
               TFT_ILI9163C_SetFont(5, 7);
               TFT_ILI9163C_PrintString_P(60, 103, _auth, ANSI_YELLOW);
           }));
    figure("gauge", instructions([&] { PrintWskaznik(wartosc); }));
    figure("readout", instructions([&] {
               FormatOdczyt(g_txt, Zakres, dzielWej, wartosc);
               TFT_ILI9163C_SetFont(16, 16);
               TFT_ILI9163C_PrintString_BP(50, 70, g_txt, ANSI_WHITE, ANSI_BLACK);
           }));
    figure("transfer", instructions([] { TFT_ILI9163C_Display(); }));
}

// What the drawing is made of: the pixel and the framebuffer writer, a line,
// a quarter circle of the arc band, the C library's double sine (soft
// floating point on this core), one 16x16 glyph with and without its cell
// painted and its proportional trimming, one 5x7 glyph, the readout's
// formatting.
volatile float g_angle = 0.7618f;
volatile double g_sink = 0;
void parts() {
    board_up();
    report("part.writeBuf", instructions([] { TFT_ILI9163C_writeBuf(40, 50, 7); }, 1000));
    report("part.drawPixel", instructions([] { TFT_ILI9163C_drawPixel(40, 50, 7); }, 1000));
    report("part.drawLine_100px_diagonal", instructions([] { TFT_ILI9163C_drawLine(10, 10, 109, 60, 7); }, 10));
    report("part.drawLine_100px_horizontal", instructions([] { TFT_ILI9163C_drawLine(10, 10, 109, 10, 7); }, 10));
    report("part.drawCircleKolor_r120", instructions([] { drawCircleKolor(123, 127, 120, 7); }, 10));
    report("part.sin_double", instructions([] { g_sink = sin(static_cast<double>(g_angle)); }, 100));
    TFT_ILI9163C_SetFont(16, 16);
    report("part.glyph16_M_fg", instructions([] { TFT_ILI9163C_DrawFont(20, 20, 'M', 3, 0, TFT_MODE_PROP); }, 10));
    report("part.glyph16_M_cell", instructions([] {
               TFT_ILI9163C_DrawFont(20, 20, 'M', 7, 0, TFT_MODE_PROP | TFT_MODE_TXT_BACK);
           }, 10));
    static uint16_t rows[16] = {0x0000, 0x6006, 0x700E, 0x781E, 0x6C36, 0x6666, 0x63C6, 0x6186,
                                0x6006, 0x6006, 0x6006, 0x6006, 0x6006, 0x0000, 0x0000, 0x0000};
    report("part.TrimGlyph16", instructions([] { (void)TFT_ILI9163C_TrimGlyph16(rows, false); }, 10));
    TFT_ILI9163C_SetFont(5, 7);
    report("part.glyph5x7_M_fg", instructions([] { TFT_ILI9163C_DrawFont(20, 20, 'M', 3, 0, TFT_MODE_PROP); }, 10));
    report("part.format_readout_range1", instructions([] { FormatOdczyt(g_txt, 1, 11, 0.5f); }, 10));
}

// One pass of the main loop that draws no frame: refresh, wait, the
// averaging step with a conversion ready (the block's volts every 8th pass),
// the autoranging, the frame gate. The HAL calls are the recording board's.
uint8_t g_cnt = L_POM_ADC;
uint32_t g_mem = 0;
void loop_pass() {
    HAL_IWDG_Refresh(&hiwdg);
    __WFI();
    g_mem += HAL_ADC_GetValue(&hadc1);
    HAL_ADC_Start(&hadc1);
    g_cnt = static_cast<uint8_t>(g_cnt - 1);
    if (g_cnt == 0) {
        g_cnt = L_POM_ADC;
        const uint16_t pomiar = static_cast<uint16_t>(g_mem >> 3);
        PomiarAdc1 = pomiar;
        g_mem = 0;
        NapiecieAdc1 = NapiecieZPomiaru(pomiar);
    }
    AutoZakres();
    if (timPomiar != 0) {
        return;
    }
}

} // namespace

// (The start-up code passes the command line; nothing here takes it.)
int main(void) {
    counter_start();
    calibrate();

    // Frames at a few values and ranges: the worked readouts, a full scale,
    // the converter's top code on range 0 (the longest readout, the needle
    // far past the scale).
    const Case cases[] = {
        {"r0_526mV", 0, 0.5f},        // 0.52693206 of range 0: "526 mV"
        {"r1_5V50", 1, 0.4609160f},   // 0.5 of range 1: "5,50 V"
        {"r2_30V3", 2, 0.3f},         // "30,3 V"
        {"r2_full", 2, 1.0f},         // the needle upright
        {"r0_top", 0, 3.2984f},       // "3476 mV"
    };
    for (const Case &c : cases) {
        frame_steps(c);
    }

    parts();

    // The transfer on its own: the window, then 32768 bytes.
    board_up();
    report("transfer.window", instructions([] { TFT_ILI9163C_setAddrWindow(0, 0, 128, 128); }));

    // The tick: two whole heartbeat cycles (2 x 2040 ms) after start-up.
    board_up();
    init_fine = 1;
    timPomiar = 150;
    timinitLcd = 5000;
    timAutoZakres = 1000;
    report("tick.handler", instructions([] { SysTick_Handler(); }, 4080));

    // Loop passes without a frame: 100 blocks of 8 samples, the frame gate
    // closed, the autoranging's hold running.
    board_up();
    timPomiar = 10000;
    timAutoZakres = 1000;
    report("loop.pass", instructions(loop_pass, 800));

    report("sdadc.handler", instructions([] { SDADC1_IRQHandler(); }, 100));

    // QEMU's own speed on the firmware's drawing, beside the emulated chip's:
    // the instructions of 5000 frames (counted under -icount) and the host
    // time they take (the semihosting clock, read in a run without -icount).
    board_up();
    dzielnikWejsciowy(1);
    NapiecieAdc1 = 0.4609160f;
    const clock_t c0 = clock();
    report("speed.frame", instructions([] { RysujRamke(); }, 5000));
    printf("clock speed.frames5000 %ld %ld\n", static_cast<long>(clock() - c0),
           static_cast<long>(CLOCKS_PER_SEC));
    return 0;
}
