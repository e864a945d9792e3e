// The emulator built around a given set of block models: what
// Emulator::open does with make_soc(), and what the core's own tests use
// with small stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "elf.h"

namespace kemu {

using DeviceFactory = std::function<Soc(Chip &)>;

// The chip's flash and SRAM, which an image must fit.
extern const MemoryMap CHIP_MEMORY;

// An image already loaded, or an ELF file's bytes (nullptr with the reason
// when they are not a loadable image).
std::unique_ptr<Emulator> make_emulator(ElfImage img, const DeviceFactory &devices, std::string &err);
std::unique_ptr<Emulator> make_emulator(const std::vector<uint8_t> &elf, const DeviceFactory &devices,
                                        std::string &err);

} // namespace kemu
