// The core's System Control Space (0xE000E000..0xE000EFFF) as a block
// declared by its register table, as the peripheral blocks are: the NVIC's
// enable, pending, active and priority registers, the SCB (ICSR, VTOR,
// AIRCR, SCR, CCR, SHPR, SHCSR, the fault status and address registers,
// CPACR), SysTick and the FPU's context registers.
//
// The state of the SCB lives in ScbState, which the core's exception model
// reads and sets (a fault's status bits, VTOR for the vector table); the
// NVIC and SysTick are the core's too (nvic.h, systick.h). The block holds
// no state of its own: its hooks read and write those.
#pragma once

#include "dev_internal.h"
#include "nvic.h"
#include "systick.h"

namespace kemu {

constexpr uint32_t SCS_BASE = 0xE000E000, SCS_SIZE = 0x1000;

// SCB bits the core's exception model uses.
constexpr uint32_t CCR_UNALIGN_TRP = 1u << 3, CCR_DIV_0_TRP = 1u << 4, CCR_STKALIGN = 1u << 9;
constexpr uint32_t FPCCR_LSPEN = 1u << 30;
constexpr uint32_t HFSR_VECTTBL = 1u << 1, HFSR_FORCED = 1u << 30;
constexpr uint32_t CFSR_IBUSERR = 1u << 8, CFSR_PRECISERR = 1u << 9, CFSR_STKERR = 1u << 12,
                   CFSR_UNSTKERR = 1u << 11, CFSR_BFARVALID = 1u << 15;
constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16, CFSR_INVSTATE = 1u << 17, CFSR_INVPC = 1u << 18,
                   CFSR_NOCP = 1u << 19, CFSR_UNALIGNED = 1u << 24, CFSR_DIVBYZERO = 1u << 25;

struct ScbState {
    uint32_t vtor = 0, scr = 0, ccr = CCR_STKALIGN, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    uint32_t cpacr = 0, actlr = 0, fpccr = 0xC0000000, fpcar = 0, fpdscr = 0;
    bool fp_granted = false; // CPACR grants CP10 and CP11
    void reset() { *this = ScbState{}; }
};

// What the SCS asks of the core it belongs to.
class ScsHost {
  public:
    virtual ~ScsHost() = default;
    virtual uint32_t xpsr() const = 0;    // for ICSR's VECTACTIVE
    virtual void systick_changed() = 0;   // SysTick's next event may have moved
    virtual void want_div_trap() = 0;     // CCR.DIV_0_TRP set: the hooks go in
};

std::unique_ptr<RegBlock> make_scs(Chip &chip, ScsHost &host, ScbState &scb, Nvic &nvic, SysTick &systick);

} // namespace kemu
