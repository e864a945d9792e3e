// What the tests that run the firmware image share: the image's bytes and
// the inputs they put behind the divider.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "ksim.h"

namespace kemu_test {

inline std::vector<uint8_t> image_bytes() {
    std::ifstream f(KORVEL_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// 0.3 V, then 30 V from `at` on: the range changes while the meter runs.
struct StepInput final : ksim::Source {
    explicit StepInput(ksim::ps_t at) : at(at) {}
    double volts(ksim::ps_t t) const override { return t < at ? 0.3 : 30.0; }
    ksim::ps_t held_until(ksim::ps_t t) const override { return t < at ? at : ksim::NEVER; }
    ksim::ps_t at;
};

// One voltage, for ever.
struct ConstantInput final : ksim::Source {
    explicit ConstantInput(double v) : v(v) {}
    double volts(ksim::ps_t) const override { return v; }
    ksim::ps_t held_until(ksim::ps_t) const override { return ksim::NEVER; }
    double v;
};

} // namespace kemu_test
