// One run of the firmware on the simulated board with everything the
// simulator shows or writes about it: the input script, faults, resets,
// pictures, the recording, the frame log, the trace, the expectations.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ksim.h"
#include "machine.h"
#include "outputs.h"
#include "picture.h"
#include "plan.h"
#include "stage.h"

namespace korvel_sim {

class Recorder;
class VcdTrace;
class FrameLog;

// A frame the firmware drew, as seen when its burst ended.
struct FrameInfo {
    ksim::ps_t start = 0; // first chip-select fall after the previous burst
    ksim::ps_t end = 0;   // chip select rose after the pixel data
    uint64_t frame = 0;   // 1, 2, ... over the run
    uint64_t boot = 0;    // boots so far in the run, 1 = the first
    ksim::ps_t boot_at = 0; // when that start began
    // Zakres, dzielWej, wartDlaAuto after the frame (empty: unknown, an image without symbols)
    std::optional<int> range, divider;
    std::optional<float> value;
    double volts_in = 0;  // the input at `start`
    ksim::Level d10 = ksim::Level::Floating, d100 = ksim::Level::Floating,
                d1000 = ksim::Level::Floating;
    std::string readout; // read back from the panel
    int64_t chip_faults = -1; // the emulated chip's faults so far; -1 on the host build
    int64_t warnings = 0;     // and its warnings (each distinct one once)
};

class Session;

// Every picture the panel receives, as it comes (start-up screens too): for
// checks that follow a run picture by picture.
class PictureSink {
  public:
    virtual ~PictureSink() = default;
    // frame: the frame drawn, or nullptr for a start-up screen.
    virtual void picture(ksim::ps_t t, const FrameInfo *frame, const Image &img) = 0;
};

// A window or terminal that shows the run as it goes and paces it.
class Frontend {
  public:
    virtual ~Frontend() = default;
    // How far the board may run before the front end looks again (at most
    // `limit`).
    virtual ksim::ps_t next_stop(Session &s, ksim::ps_t limit) = 0;
    // After each stretch: draw, take input. False ends the run.
    virtual bool update(Session &s) = 0;
    // The window's last picture as drawn, when the front end keeps one.
    virtual bool window_picture(Image &) { return false; }
};

struct SessionSetup {
    Plan plan;
    ksim::ResetCause first_boot = ksim::ResetCause::PowerOn;
    bool raw = false;
    int scale = 1;
    // The files written, as places in `outputs` (NO_OUTPUT: none).
    Outputs *outputs = nullptr;
    size_t png_end = NO_OUTPUT;
    size_t record = NO_OUTPUT;
    size_t log = NO_OUTPUT;
    size_t vcd = NO_OUTPUT;
    ksim::ps_t vcd_from = 0, vcd_to = ksim::NEVER;
    ksim::ps_t vcd_unit = 1; // ps per time unit of the trace: 1, 1000, 10000
    ksim::ps_t record_from = 0; // the recording starts with the picture shown then
    bool open_ended = false; // a front end decides when the run ends
    bool progress = false;   // show a long run's progress on a terminal's standard error
    PictureSink *sink = nullptr;
};

class Session {
  public:
    explicit Session(SessionSetup setup);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens the outputs; false with a reason when one cannot be written.
    bool open(std::string &err);
    // Runs to the end of the plan (or until the front end stops it). Returns
    // the exit status: 0 done and every expectation held, 1 an expectation
    // failed or an output could not be written. Every output completed is
    // marked done in the setup's Outputs; none is put in place here.
    int run(Frontend *fe);
    // The run stopped because an output failed (then nothing may be put in
    // place), or on SIGINT/SIGTERM (stop_signal()).
    bool output_failed() const { return output_failed_; }
    bool interrupted() const { return interrupted_; }

    // ---- For front ends ----
    ksim::ps_t now() const { return machine().now(); }
    ksim::ps_t end() const { return setup_.plan.until; }
    bool open_ended() const { return setup_.open_ended; }
    double input_volts() const;
    void set_volts(double v); // from now on
    void set_input(std::shared_ptr<const ksim::Source> s); // from now on
    void power_cycle();
    void reset_pin();
    void set_stall(bool on);
    bool stalled() const;
    uint64_t frames() const { return frames_; }
    uint64_t bursts() const { return bursts_; }
    uint64_t boots() const { return boots_; }
    ksim::ResetCause last_cause() const { return last_cause_; }
    uint64_t expectations_held() const { return held_; }
    // Panel protocol errors that nothing injected explains: a stuck link,
    // a power cycle or a pin reset explains those from its moment to the
    // end of the first picture the panel receives after it (after the
    // fault is turned off, for a stuck link).
    uint64_t unexplained_panel_errors() const;
    uint64_t expectations_failed() const { return failed_; } // also those never reached
    bool raw() const { return setup_.raw; }

  private:
    void attach_observer();
    ksim::ps_t follow_vcd_window(ksim::ps_t now);
    void on_burst(ksim::ps_t t);
    bool drain(std::string &err);
    bool apply(const Action &a, std::string &err, int &status);
    bool check(const Action &a);
    OutPath out(size_t i) const;
    void done(size_t i);
    bool finish(std::string &err);

    SessionSetup setup_;
    std::shared_ptr<Stage> stage_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<VcdTrace> vcd_;
    std::unique_ptr<FrameLog> log_;
    bool vcd_wire_ = false; // the wire-level observers are attached

    // Burst bookkeeping, kept by the observer.
    bool have_start_ = false;
    ksim::ps_t start_ = 0;
    uint64_t bursts_since_boot_ = 0;
    uint64_t frames_ = 0, bursts_ = 0, boots_ = 0;
    void disturbed();
    void tally();
    uint64_t errors_since_tally() const;
    bool explaining_ = false;     // inside a stretch a disturbance explains
    uint64_t seen_errors_ = 0;    // the panel's error count at the last tally
    uint64_t unexplained_ = 0;    // errors tallied outside such stretches
    ksim::ps_t boot_at_ = 0;
    ksim::ResetCause last_cause_ = ksim::ResetCause::PowerOn;
    std::vector<FrameInfo> pending_frames_;
    struct Shot {
        ksim::ps_t t;
        Image img;
    };
    std::vector<Shot> pending_shots_;
    // Before the recording's start: the last picture, shown when it starts.
    Image held_shot_;
    bool have_held_shot_ = false;
    bool recorded_any_ = false;
    bool want_pictures_ = false;
    size_t next_action_ = 0;
    bool output_failed_ = false;
    bool interrupted_ = false;
    uint64_t held_ = 0, failed_ = 0;
};

} // namespace korvel_sim
