// The window lives in a module of its own (korvel-sim-live.so, next to the
// program, linked with SDL2): only --live loads it, so a batch run starts
// without SDL and the sound, X11 and Wayland libraries behind it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "frontends.h"

#if defined(__SANITIZE_ADDRESS__)
// SDL's session-bus connection keeps its buffers for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif

namespace korvel_sim {

namespace {

std::string module_path() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return KORVEL_SIM_LIVE_MODULE;
    }
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    return dir + KORVEL_SIM_LIVE_MODULE;
}

} // namespace

bool live_built_in() {
    return access(module_path().c_str(), R_OK) == 0;
}

std::unique_ptr<Frontend> make_live(double speed, const std::string &shot_png,
                                    const std::string &what, std::string &err) {
    const std::string path = module_path();
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        err = std::string("--live: cannot load the window: ") + dlerror();
        return nullptr;
    }
    // The module stays loaded for the rest of the run.
    using Make = Frontend *(*)(double, const std::string &, const std::string &, std::string &);
    const auto make = reinterpret_cast<Make>(dlsym(module, "korvel_sim_make_live"));
    if (make == nullptr) {
        err = "--live: " + path + " has no window";
        return nullptr;
    }
    return std::unique_ptr<Frontend>(make(speed, shot_png, what, err));
}

} // namespace korvel_sim
