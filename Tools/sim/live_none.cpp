// Built without SDL2: there is no window.
#include "frontends.h"

namespace korvel_sim {

bool live_built_in() {
    return false;
}

std::unique_ptr<Frontend> make_live(double, const std::string &, const std::string &,
                                    std::string &err) {
    err = "--live: this korvel-sim was built without SDL2 (install libsdl2-dev and rebuild)";
    return nullptr;
}

} // namespace korvel_sim
