// The status both front ends show beside the panel, made in one place.
#include <algorithm>
#include <cstdio>

#include "framelog.h"
#include "frontends.h"
#include "ksim_words.h"

namespace korvel_sim {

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
    return t;
}

std::string status_line(const StatusText &t) {
    return "t " + t.time + "  input " + t.input + "  range " + t.range + "  D10 " + t.d10 +
           " D100 " + t.d100 + " D1000 " + t.d1000 + "  LED " + t.led + "  boots " + t.boots +
           " (" + t.cause + ")  frames " + t.frames + "  panel errors " + t.panel_errors;
}

} // namespace korvel_sim
