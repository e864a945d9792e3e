// Start-up code of the STM32F373C8: the vector table at the start of flash,
// the reset handler that prepares memory and calls main, and the default
// handler.
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#include "stm32f3xx_hal.h"

extern "C" {
// Linker script symbols (STM32F373C8_FLASH.ld).
extern uint32_t _estack; // top of the 16 KB SRAM, 0x20004000
extern uint32_t _sidata; // initial values of .data, in flash
extern uint32_t _sdata, _edata, _sbss, _ebss;

void SystemInit(void);
void __libc_init_array(void);
int main(void);

void Reset_Handler(void);
void Default_Handler(void);

// Handlers the firmware provides (Core/Src/stm32f3xx_it.cpp). Until one is
// defined, its vector lands in Default_Handler.
#define KORVEL_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
KORVEL_WEAK_HANDLER(NMI_Handler);
KORVEL_WEAK_HANDLER(HardFault_Handler);
KORVEL_WEAK_HANDLER(MemManage_Handler);
KORVEL_WEAK_HANDLER(BusFault_Handler);
KORVEL_WEAK_HANDLER(UsageFault_Handler);
KORVEL_WEAK_HANDLER(SVC_Handler);
KORVEL_WEAK_HANDLER(DebugMon_Handler);
KORVEL_WEAK_HANDLER(PendSV_Handler);
KORVEL_WEAK_HANDLER(SysTick_Handler);
KORVEL_WEAK_HANDLER(DMA1_Channel3_IRQHandler);
KORVEL_WEAK_HANDLER(DMA1_Channel7_IRQHandler);
KORVEL_WEAK_HANDLER(SPI1_IRQHandler);
KORVEL_WEAK_HANDLER(USART2_IRQHandler);
KORVEL_WEAK_HANDLER(SDADC1_IRQHandler);
#undef KORVEL_WEAK_HANDLER
}

// Reset: the core has loaded SP from word 0 already; loading it again makes
// a jump to Reset_Handler (a debugger's restart) start from a clean stack.
// Then .data from its flash image and .bss to zero, word by word, before any
// C++ code runs; then the FPU and vector table (SystemInit), the static
// constructors and main. Written in assembly so that no compiler-generated
// code touches memory or the FPU before they are ready.
extern "C" __attribute__((naked, noreturn)) void Reset_Handler(void) {
    __asm volatile("    ldr   sp, =_estack\n"
                   "    ldr   r0, =_sdata\n"
                   "    ldr   r1, =_edata\n"
                   "    ldr   r2, =_sidata\n"
                   "1:  cmp   r0, r1\n"
                   "    bhs   2f\n"
                   "    ldr   r3, [r2], #4\n"
                   "    str   r3, [r0], #4\n"
                   "    b     1b\n"
                   "2:  ldr   r0, =_sbss\n"
                   "    ldr   r1, =_ebss\n"
                   "    movs  r3, #0\n"
                   "3:  cmp   r0, r1\n"
                   "    bhs   4f\n"
                   "    str   r3, [r0], #4\n"
                   "    b     3b\n"
                   "4:  bl    SystemInit\n"
                   "    bl    __libc_init_array\n"
                   "    bl    main\n"
                   "5:  b     5b\n"
                   "    .ltorg\n");
}

// Every vector without a handler of its own. It never returns: the system's
// interrupts (all at priority 0) stay blocked, the main loop stands still
// and the watchdog resets the chip.
extern "C" void Default_Handler(void) {
    for (;;) {
    }
}

// The C library calls these around the static constructors and destructors;
// there is nothing to do at either point here.
extern "C" void _init(void) {}
extern "C" void _fini(void) {}

namespace {

using Handler = void (*)(void);

enum class Vec : uint8_t {
    Zero, // reserved word
    Default,
    Reset,
    Nmi,
    HardFault,
    MemManage,
    BusFault,
    UsageFault,
    SvCall,
    DebugMon,
    PendSv,
    Tick,
    Dma1Ch3,
    Dma1Ch7,
    Spi1,
    Usart2,
    Sdadc1,
};

constexpr size_t CORE_WORDS = 16; // word 0 (SP) and exceptions 1..15
constexpr size_t IRQ_LINES = 82;  // interrupt lines 0..81
constexpr size_t WORDS = CORE_WORDS + IRQ_LINES;

constexpr bool reserved_line(size_t line) {
    return (line >= 46 && line <= 49) || line == 52 || line == 53 || (line >= 65 && line <= 73) || line == 77 ||
           line == 79 || line == 80;
}

constexpr Vec line_vector(size_t line) {
    switch (line) {
    case DMA1_Channel3_IRQn:
        return Vec::Dma1Ch3;
    case DMA1_Channel7_IRQn:
        return Vec::Dma1Ch7;
    case SPI1_IRQn:
        return Vec::Spi1;
    case USART2_IRQn:
        return Vec::Usart2;
    case SDADC1_IRQn:
        return Vec::Sdadc1;
    default:
        return reserved_line(line) ? Vec::Zero : Vec::Default;
    }
}

// What each word of the table holds. Word 0 is the initial stack pointer,
// filled in separately; words 7..10 and 13 are reserved by the architecture.
constexpr std::array<Vec, WORDS> LAYOUT = [] {
    std::array<Vec, WORDS> t{};
    constexpr Vec core[CORE_WORDS] = {
        Vec::Zero,       Vec::Reset,  Vec::Nmi,      Vec::HardFault, Vec::MemManage, Vec::BusFault,
        Vec::UsageFault, Vec::Zero,   Vec::Zero,     Vec::Zero,      Vec::Zero,      Vec::SvCall,
        Vec::DebugMon,   Vec::Zero,   Vec::PendSv,   Vec::Tick,
    };
    for (size_t i = 0; i < CORE_WORDS; ++i) {
        t[i] = core[i];
    }
    for (size_t line = 0; line < IRQ_LINES; ++line) {
        t[CORE_WORDS + line] = line_vector(line);
    }
    return t;
}();

constexpr size_t count(Vec v) {
    size_t n = 0;
    for (size_t i = 1; i < WORDS; ++i) {
        n += LAYOUT[i] == v ? 1u : 0u;
    }
    return n;
}

// 5 architecturally reserved words and 18 reserved interrupt lines.
static_assert(count(Vec::Zero) == 5 + 18);
static_assert(count(Vec::Default) == IRQ_LINES - 18 - 5);
static_assert(LAYOUT[1] == Vec::Reset && LAYOUT[15] == Vec::Tick);
static_assert(LAYOUT[CORE_WORDS + 13] == Vec::Dma1Ch3 && LAYOUT[CORE_WORDS + 17] == Vec::Dma1Ch7);
static_assert(LAYOUT[CORE_WORDS + 35] == Vec::Spi1 && LAYOUT[CORE_WORDS + 38] == Vec::Usart2);
static_assert(LAYOUT[CORE_WORDS + 61] == Vec::Sdadc1);
static_assert(LAYOUT[CORE_WORDS + TIM12_IRQn] == Vec::Default, "TIM12 has no handler of its own");
static_assert(LAYOUT[CORE_WORDS + 81] == Vec::Default, "FPU, the last line");

constexpr Handler handler(Vec v) {
    switch (v) {
    case Vec::Zero:
        return nullptr;
    case Vec::Reset:
        return &Reset_Handler;
    case Vec::Nmi:
        return &NMI_Handler;
    case Vec::HardFault:
        return &HardFault_Handler;
    case Vec::MemManage:
        return &MemManage_Handler;
    case Vec::BusFault:
        return &BusFault_Handler;
    case Vec::UsageFault:
        return &UsageFault_Handler;
    case Vec::SvCall:
        return &SVC_Handler;
    case Vec::DebugMon:
        return &DebugMon_Handler;
    case Vec::PendSv:
        return &PendSV_Handler;
    case Vec::Tick:
        return &SysTick_Handler;
    case Vec::Dma1Ch3:
        return &DMA1_Channel3_IRQHandler;
    case Vec::Dma1Ch7:
        return &DMA1_Channel7_IRQHandler;
    case Vec::Spi1:
        return &SPI1_IRQHandler;
    case Vec::Usart2:
        return &USART2_IRQHandler;
    case Vec::Sdadc1:
        return &SDADC1_IRQHandler;
    case Vec::Default:
        break;
    }
    return &Default_Handler;
}

} // namespace

struct VectorTable {
    const void *initial_sp;
    Handler vectors[WORDS - 1];
};
static_assert(sizeof(VectorTable) == 98 * 4 && offsetof(VectorTable, vectors) == 4);

namespace {
template <size_t... I> constexpr VectorTable make_table(std::index_sequence<I...>) {
    return {&_estack, {handler(LAYOUT[I + 1])...}};
}
} // namespace

// At 0x08000000 (.isr_vector, first in flash): the table SystemInit points
// VTOR at.
extern "C" {
extern const VectorTable g_pfnVectors;
__attribute__((section(".isr_vector"), used)) constinit const VectorTable g_pfnVectors =
    make_table(std::make_index_sequence<WORDS - 1>{});
}
