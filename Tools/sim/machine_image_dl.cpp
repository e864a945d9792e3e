// The emulated chip lives in a module of its own (korvel-sim-image.so, next
// to the program, linked with Unicorn): only --image loads it, so a run of
// the host build starts without Unicorn's 19 MB library.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "machine.h"

namespace korvel_sim {

std::unique_ptr<Machine> image_machine(const std::string &elf_path, std::string &err) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = KORVEL_SIM_IMAGE_MODULE;
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        path = dir + path;
    }
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        err = std::string("cannot load the emulated chip: ") + dlerror();
        return nullptr;
    }
    // The module stays loaded for the rest of the run.
    using Make = Machine *(*)(const std::string &, std::string &);
    const auto make = reinterpret_cast<Make>(dlsym(module, "korvel_sim_image_machine"));
    if (make == nullptr) {
        err = path + " has no emulated chip";
        return nullptr;
    }
    return std::unique_ptr<Machine>(make(elf_path, err));
}

} // namespace korvel_sim
