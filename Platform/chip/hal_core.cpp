// Core of the chip layer: the millisecond tick, delays, SysTick and the
// interrupt controller (PM0214: SysTick timer, NVIC, system control block).
#include "chip_internal.h"

namespace {
// Milliseconds since HAL_Init, advanced by SysTick_Handler through
// HAL_IncTick.
volatile uint32_t uwTick = 0;

// Encodes a pre-emption/sub-priority pair for the 4 implemented priority
// bits under the grouping in AIRCR.PRIGROUP (PM0214, "Binary point").
uint32_t encode_priority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7u;
    const uint32_t preempt_bits = (7u - g) > kchip::NVIC_PRIO_BITS ? kchip::NVIC_PRIO_BITS : 7u - g;
    const uint32_t sub_bits = (g + kchip::NVIC_PRIO_BITS) < 7u ? 0u : g + kchip::NVIC_PRIO_BITS - 7u;
    return ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) | (sub & ((1u << sub_bits) - 1u));
}

void set_priority_byte(IRQn_Type irq, uint32_t prio) {
    const auto byte = static_cast<uint8_t>((prio << (8u - kchip::NVIC_PRIO_BITS)) & 0xFFu);
    if (irq >= 0) {
        NVIC->IP[irq] = byte;
    } else {
        // System handlers: SHPR byte n holds exception n + 4.
        SCB->SHPR[(static_cast<uint32_t>(irq) & 0xFu) - 4u] = byte;
    }
}
} // namespace

namespace kchip {
void spin_us(uint32_t us) {
    // A turn of this loop takes at least four core cycles, so this waits at
    // least us microseconds.
    const uint32_t turns = us * (hclk_hz() / 4000000u + 1u);
    for (uint32_t i = 0; i < turns; ++i) {
        __asm volatile("" ::: "memory");
    }
}
} // namespace kchip

HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
    FLASH->ACR |= kchip::FLASH_ACR_PRFTBE;
#endif
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    // The tick starts at the reset clock (HSI, 8 MHz); SystemClock_Config
    // re-arms it at the new clock.
    const HAL_StatusTypeDef st = HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return st;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    const uint32_t reload = kchip::hclk_hz() / 1000u - 1u;
    if (reload > kchip::SysTick_LOAD_MAX || TickPriority >= (1u << kchip::NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    SysTick->LOAD = reload;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
    SysTick->VAL = 0u;
    SysTick->CTRL = kchip::SysTick_CTRL_CLKSOURCE | kchip::SysTick_CTRL_TICKINT | kchip::SysTick_CTRL_ENABLE;
    return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + 1u; }

uint32_t HAL_GetTick(void) { return uwTick; }

void HAL_Delay(uint32_t Delay) {
    // The first tick edge may come at once, so wait one more to make the
    // delay at least Delay whole milliseconds.
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) {
        wait += 1u;
    }
    while (HAL_GetTick() - start < wait) {
        KORVEL_POLL_POINT();
    }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    const uint32_t keep = SCB->AIRCR & ~(kchip::SCB_AIRCR_VECTKEY_MASK | kchip::SCB_AIRCR_PRIGROUP);
    SCB->AIRCR = keep | kchip::SCB_AIRCR_VECTKEY | ((PriorityGroup & 7u) << kchip::SCB_AIRCR_PRIGROUP_Pos);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    const uint32_t group = (SCB->AIRCR & kchip::SCB_AIRCR_PRIGROUP) >> kchip::SCB_AIRCR_PRIGROUP_Pos;
    set_priority_byte(IRQn, encode_priority(group, PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (IRQn < 0) {
        return;
    }
    const auto n = static_cast<uint32_t>(IRQn);
    NVIC->ISER[n >> 5] = 1u << (n & 31u);
}
