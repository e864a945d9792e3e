// What the core needs to know about a run of Thumb-2 code without executing
// it: instruction lengths, the cycle cost of a translated block, whether it
// uses the floating-point unit, and which instruction made a given load or
// store (Unicorn reports the PC of a block's start only).
#pragma once

#include <stdint.h>

#include <array>

namespace kemu {

// The cycle model, per instruction (Cortex-M4 timings, simplified; the run's
// figures are only as good as this):
//   1 cycle an instruction; a single load or store 2; LDM/STM/PUSH/POP
//   1 + registers; VLDM/VSTM/VPUSH/VPOP 1 + registers; VLDR/VSTR 2;
//   SDIV/UDIV 7 (2 to 12 on the chip, by operand); VDIV/VSQRT 14;
//   a literal load (PC-relative) from flash also pays the wait states.
// Per block entered by a taken branch (not by falling through): 2 cycles of
// pipeline refill plus the flash wait states when the code is in flash.
struct BlockInfo {
    uint32_t addr = 0;         // first instruction
    uint32_t size = 0;         // bytes
    uint32_t instructions = 0; // in the block
    uint32_t cycles = 0;       // base cost, wait states not included
    uint32_t literal_loads = 0;
    uint32_t first_fp = 0; // offset of the first FP instruction, or size if none
    bool has_fp() const { return first_fp < size; }
};

inline bool thumb_is_32bit(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// Decodes size bytes of code at addr (code points at the first byte).
BlockInfo decode_block(uint32_t addr, const uint8_t *code, uint32_t size);

// The memory access an instruction makes, from the register values at its
// start: base address and access size; ok false when the instruction does
// not access memory (or the form is not one the core follows).
struct Access {
    bool ok = false;
    uint32_t addr = 0;
    uint32_t bytes = 0; // bytes covered from addr (a multiple-register access covers all)
};
Access thumb_access(const uint8_t *insn, uint32_t pc, const std::array<uint32_t, 16> &r);

} // namespace kemu
