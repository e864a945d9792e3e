// The flashed image as a programmer writes it: the bytes of every loadable
// segment at its load (physical) address in flash, the symbol table, and the
// address ranges of executable code.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace kemu {

struct ElfSymbol {
    uint32_t addr = 0; // Thumb bit cleared for functions
    uint32_t size = 0;
};

struct ElfImage {
    std::vector<uint8_t> flash; // flash_size bytes, erased (0xFF) where nothing is loaded
    std::map<std::string, ElfSymbol> symbols;
    std::vector<std::pair<uint32_t, uint32_t>> code; // [begin, end) of executable sections
};

// Parses a 32-bit little-endian ARM executable. Every segment with bytes in
// the file must lie in [flash_base, flash_base + flash_size) by its physical
// address (RAM contents come from the image's own start-up code). False with
// a reason otherwise.
bool load_elf(const std::vector<uint8_t> &bytes, uint32_t flash_base, uint32_t flash_size,
              ElfImage &out, std::string &err);

} // namespace kemu
