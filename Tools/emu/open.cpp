// The emulator with the chip's block models, from a file or from bytes.
#include "core.h"

namespace kemu {

std::unique_ptr<Emulator> make_emulator(const std::vector<uint8_t> &elf, const DeviceFactory &devices,
                                        std::string &err) {
    ElfImage img;
    if (!load_elf(elf, CHIP_MEMORY, img, err)) {
        return nullptr;
    }
    return make_emulator(std::move(img), devices, err);
}

std::unique_ptr<Emulator> Emulator::open_bytes(std::vector<uint8_t> elf, std::string &err) {
    return make_emulator(elf, make_soc, err);
}

std::unique_ptr<Emulator> Emulator::open(const std::string &path, std::string &err) {
    ElfImage img;
    if (!load_image_file(path, CHIP_MEMORY, img, err)) {
        return nullptr;
    }
    return make_emulator(std::move(img), make_soc, err);
}

} // namespace kemu
