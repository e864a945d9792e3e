// The emulator with the chip's block models, from a file or from bytes.
#include <fstream>
#include <iterator>

#include "core.h"

namespace kemu {

std::unique_ptr<Emulator> Emulator::open_bytes(std::vector<uint8_t> elf, std::string &err) {
    return make_emulator(std::move(elf), make_soc, err);
}

std::unique_ptr<Emulator> Emulator::open(const std::string &elf_path, std::string &err) {
    std::ifstream f(elf_path, std::ios::binary);
    if (!f) {
        err = elf_path + ": cannot open";
        return nullptr;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto e = open_bytes(std::move(bytes), err);
    if (!e) {
        err = elf_path + ": " + err;
    }
    return e;
}

} // namespace kemu
