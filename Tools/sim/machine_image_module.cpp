// korvel-sim-image.so: the emulated chip in a module of its own, loaded by
// korvel-sim only for --image (machine_image_dl.cpp).
#include "machine.h"

extern "C" korvel_sim::Machine *korvel_sim_image_machine(const std::string &elf_path, std::string &err) {
    return korvel_sim::emulated_image_machine(elf_path, err).release();
}
