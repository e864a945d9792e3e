// korvel-sim built without the emulated chip (no Unicorn library found).
#include "machine.h"

namespace korvel_sim {

std::unique_ptr<Machine> image_machine(const std::string &elf_path, std::string &err) {
    (void)elf_path;
    err = "this korvel-sim was built without the emulated chip (libunicorn-dev)";
    return nullptr;
}

} // namespace korvel_sim
