// The register file the chip layer runs against in the host tests: RAM for
// every register block the firmware and the chip layer touch, a log of every
// store in order, and a small model of the hardware's reactions to stores
// (write-1-to-clear and write-0-to-clear flags, set/reset and enable
// registers, the ready bits of oscillators and converters).
#pragma once

#include <stdint.h>

#include <vector>

namespace regfile {

struct Store {
    uint32_t addr;
    uint32_t value;
    unsigned bits;
};

// Which ready bits the model raises when asked to; a test clears one to play
// a part that never answers.
struct Hardware {
    bool hsi_starts = true;
    bool lsi_starts = true;
    bool pll_locks = true;
    bool clock_switches = true;
    bool sdadc_enters_init = true;
    bool usart_acknowledges = true;
};

// All registers to their reset values, the log empty, the hardware model
// answering, every firmware global and static of the firmware and the chip
// layer back to its initial value (tick count 0 included).
void reset();

Hardware &hardware();

// The register at a chip address (32-bit and 8-bit views); writes through
// these bypass the log and the model.
uint32_t &word(uint32_t addr);
uint8_t &byte(uint32_t addr);

const std::vector<Store> &stores();
void clear_stores();
// Index of the first logged store to addr (with value & mask == want & mask),
// or -1.
long find_store(uint32_t addr, uint32_t mask = 0, uint32_t want = 0);

// Every byte of the register file, to compare before and after.
std::vector<uint8_t> snapshot();

} // namespace regfile
