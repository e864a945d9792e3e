// Front ends that show a run as it goes: the window and the terminal.
#pragma once

#include <memory>
#include <string>

#include "session.h"

namespace korvel_sim {

// Paces virtual time against the wall clock: `speed` virtual seconds per
// real second, or (speed 0) as fast as the board runs, in stretches short
// enough for the screen to follow.
class Pacer {
  public:
    explicit Pacer(double speed) : speed_(speed) {}
    ksim::ps_t next_stop(ksim::ps_t now, ksim::ps_t limit);
    // Sleeps until the wall clock has caught up with virtual time `now`.
    void wait(ksim::ps_t now);
    double speed() const { return speed_; }
    void set_speed(double s);
    void hold(); // paused: time stands still, the pace starts afresh after

  private:
    double wall_now() const;
    double speed_;
    bool anchored_ = false;
    double wall0_ = 0;
    ksim::ps_t v0_ = 0;
    ksim::ps_t chunk_ = 20 * ksim::PS_PER_MS; // speed 0
    double slice_start_ = 0;
};

constexpr double UI_FPS = 30.0;

bool live_built_in();
// `what`: what runs ("host build", "image FILE"), for the header. Null with
// the reason in err when no window can be seen: no DISPLAY or
// WAYLAND_DISPLAY, or SDL chose a driver that shows nothing (offscreen, dummy).
std::unique_ptr<Frontend> make_live(double speed, const std::string &shot_png,
                                    const std::string &what, std::string &err);
std::unique_ptr<Frontend> make_term(double speed);

// A step of the input from `v`: a hundredth (fine) or a tenth (coarse) of
// its decade, so values stay round as they change.
double input_step(double v, bool coarse);

// Text for the status lines of both front ends.
std::string range_text(int range);

// What both front ends show beside the panel, as text: each field on its
// own ("12.345 s", "5 V", "1 (10 V)", "low", "50 %"), for the window's rows
// and the terminal's line alike.
struct StatusText {
    std::string time, input, range, divider, d10, d100, d1000, led, boots, cause, frames,
        panel_errors;
    std::string chip_faults; // the emulated chip's; empty on the host build
};
StatusText status_text(const Session &s);
// The heartbeat LED's brightness in whole per cent of full, rounded.
int led_percent(bool pwm_running, uint32_t ccr2);
// The terminal's one line, in at most `width` columns: the longest form that
// fits, shortened word by word rather than cut.
std::string status_line(const StatusText &t, size_t width);
// The narrowest form of that line, for the smallest legible terminal.
size_t status_line_min_width(const StatusText &t);

} // namespace korvel_sim
