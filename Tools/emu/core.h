// The emulator built around a given set of block models: what
// Emulator::open does with make_soc(), and what the core's own tests use
// with small stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"

namespace kemu {

using DeviceFactory = std::function<Soc(Chip &)>;

std::unique_ptr<Emulator> make_emulator(std::vector<uint8_t> elf, const DeviceFactory &devices,
                                        std::string &err);

} // namespace kemu
