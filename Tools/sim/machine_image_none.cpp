// korvel-sim built without the emulated chip: the sim preset (make run's),
// or no Unicorn library found.
#include "machine.h"

namespace korvel_sim {

std::unique_ptr<Machine> image_machine(const std::string &elf_path, std::string &err) {
    (void)elf_path;
    err = "this korvel-sim was built without the emulated chip (make run's build leaves it out); "
          "build/host-release/bin/korvel-sim has it (make sim-image, with libunicorn-dev), as "
          "make run ARGS=\"--image FILE\" uses";
    return nullptr;
}

} // namespace korvel_sim
