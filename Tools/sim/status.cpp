// The status both front ends show beside the panel, made in one place.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framelog.h"
#include "frontends.h"
#include "ksim_words.h"

#include <vector>

namespace korvel_sim {

double input_step(double v, bool coarse) {
    const double decade = std::pow(10.0, std::floor(std::log10(std::max(std::fabs(v), 0.01))));
    return coarse ? decade / 10.0 : decade / 100.0;
}

int led_percent(bool pwm_running, uint32_t ccr2) {
    if (!pwm_running) {
        return 0;
    }
    // The compare over the 256-count period, capped at full on.
    const uint32_t c = std::min<uint32_t>(ccr2, 256);
    return static_cast<int>((c * 100 + 128) / 256);
}

StatusText status_text(const Session &s) {
    StatusText t;
    char b[96];
    snprintf(b, sizeof b, "%.3f s", static_cast<double>(s.now()) / 1e12);
    t.time = b;
    snprintf(b, sizeof b, "%.4g V", s.input_volts());
    t.input = b;
    const Machine::State fw = machine().firmware_state();
    t.range = fw.range ? std::to_string(*fw.range) + " (" + range_text(*fw.range) + ")" : "unknown";
    t.divider = fw.divider ? std::to_string(*fw.divider) : "unknown";
    t.d10 = level_name(machine().line_level(ksim::Line::D10));
    t.d100 = level_name(machine().line_level(ksim::Line::D100));
    t.d1000 = level_name(machine().line_level(ksim::Line::D1000));
    snprintf(b, sizeof b, "%3d %%", led_percent(machine().pwm_running(), machine().ccr2()));
    t.led = b;
    t.boots = std::to_string(s.boots());
    t.cause = ksim::words::word_of(ksim::words::CAUSES, s.last_cause());
    t.frames = std::to_string(s.frames());
    t.panel_errors = std::to_string(machine().panel().error_count());
    if (machine().is_image()) {
        t.chip_faults = std::to_string(machine().chip_fault_count());
    }
    return t;
}

namespace {

// The forms of the line, longest first; the last is the narrowest.
std::vector<std::string> status_forms(const StatusText &t) {
    const std::string chip = t.chip_faults.empty() ? "" : "  chip faults " + t.chip_faults;
    const std::string chip_short = t.chip_faults.empty() ? "" : " cf " + t.chip_faults;
    const auto sw = [](const std::string &w) { return w.substr(0, 1); }; // l, r, h, f
    std::string led = t.led;
    led.erase(0, led.find_first_not_of(' '));
    return {
        "t " + t.time + "  input " + t.input + "  range " + t.range + "  D10 " + t.d10 + " D100 " +
            t.d100 + " D1000 " + t.d1000 + "  LED " + t.led + "  boots " + t.boots + " (" +
            t.cause + ")  frames " + t.frames + "  panel errors " + t.panel_errors + chip,
        "t " + t.time + "  input " + t.input + "  range " + t.range + "  D " + sw(t.d10) +
            sw(t.d100) + sw(t.d1000) + "  LED " + led + "  boots " + t.boots + "  frames " +
            t.frames + "  errors " + t.panel_errors + chip,
        t.time + "  " + t.input + "  range " + t.range + "  boots " + t.boots + "  frames " +
            t.frames + chip_short,
        t.time + "  " + t.input + "  r" + t.range.substr(0, t.range.find(' ')) + chip_short,
    };
}

} // namespace

std::string status_line(const StatusText &t, size_t width) {
    const std::vector<std::string> forms = status_forms(t);
    for (const std::string &f : forms) {
        if (f.size() <= width) {
            return f;
        }
    }
    return forms.back();
}

size_t status_line_min_width(const StatusText &t) {
    return status_forms(t).back().size();
}

} // namespace korvel_sim
