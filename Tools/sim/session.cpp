#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framelog.h"
#include "readout.h"
#include "recorder.h"
#include "vcd.h"

namespace korvel_sim {

bool *fault_flag(Fault f) {
    ksim::Faults &b = machine().faults();
    for (const ksim::words::FaultWord &w : ksim::words::FAULTS) {
        if (w.what == f) {
            return &(b.*w.flag);
        }
    }
    return &b.stall;
}

Session::Session(SessionSetup setup) : setup_(std::move(setup)), stage_(std::make_shared<Stage>()) {
    // The input script is known in advance: the board asks the stage for the
    // input at its own instants, however the run is cut into stretches.
    for (const Action &a : setup_.plan.actions) {
        if (a.kind == Action::Input) {
            stage_->set_from(a.t, a.source);
        }
    }
}

Session::~Session() {
    machine().clear_observer();
}

OutPath Session::out(size_t i) const {
    return i != NO_OUTPUT && setup_.outputs != nullptr ? setup_.outputs->at(i) : OutPath{};
}

void Session::done(size_t i) {
    if (i != NO_OUTPUT && setup_.outputs != nullptr) {
        setup_.outputs->done(i);
    }
}

bool Session::open(std::string &err) {
    if (const OutPath o = out(setup_.record); !o.empty()) {
        recorder_ = open_recorder(o.path, o.name, setup_.scale, err);
        if (!recorder_) {
            return false;
        }
        want_pictures_ = true;
    }
    if (const OutPath o = out(setup_.log); !o.empty()) {
        log_ = std::make_unique<FrameLog>();
        if (!log_->open(o.path, o.name, o.stream, err)) {
            return false;
        }
    }
    if (const OutPath o = out(setup_.vcd); !o.empty()) {
        vcd_ = std::make_unique<VcdTrace>();
        if (!vcd_->open(o.path, o.name, o.stream, setup_.vcd_from, setup_.vcd_to, setup_.vcd_unit,
                        err)) {
            return false;
        }
    }
    return true;
}

void Session::attach_observer() {
    ksim::Observer o;
    VcdTrace *vcd = vcd_.get();
    o.pin = [this, vcd](ksim::ps_t t, ksim::Line l, ksim::Level v) {
        if (l == ksim::Line::LCD_CS && v == ksim::Level::Low && !have_start_) {
            have_start_ = true;
            start_ = t;
        }
        if (vcd != nullptr) {
            vcd->pin(t, l, v);
        }
    };
    o.frame = [this](ksim::ps_t t, size_t) { on_burst(t); };
    o.boot = [this, vcd](ksim::ps_t t, ksim::ResetCause c) {
        ++boots_;
        boot_at_ = t;
        last_cause_ = c;
        bursts_since_boot_ = 0;
        have_start_ = false;
        if (vcd != nullptr) {
            vcd->boot(t);
        }
    };
    if (vcd != nullptr) {
        o.ccr2 = [vcd](ksim::ps_t t, uint32_t v) { vcd->ccr2(t, v); };
        o.link_pin = [vcd](ksim::ps_t t, bool mosi, ksim::Level v) { vcd->link_pin(t, mosi, v); };
    }
    // The wire-level observers cost a call per byte and the board its fast
    // paths: only around the trace's window (follow_vcd_window).
    if (vcd != nullptr && vcd_wire_) {
        o.spi_byte = [vcd](ksim::ps_t start, ksim::ps_t period, uint8_t b) {
            vcd->spi_byte(start, period, b);
        };
        o.iwdg_refresh = [vcd](ksim::ps_t t) { vcd->refresh(t); };
    }
    machine().set_observer(o);
}

// The wire-level observers run from VcdTrace::WIRE_LEAD before the window
// opens to just after it closes. Returns when they next change.
ksim::ps_t Session::follow_vcd_window(ksim::ps_t now) {
    if (!vcd_) {
        return ksim::NEVER;
    }
    const ksim::ps_t lead = VcdTrace::WIRE_LEAD;
    const ksim::ps_t on_at = setup_.vcd_from > lead ? setup_.vcd_from - lead : 0;
    const ksim::ps_t off_at = setup_.vcd_to == ksim::NEVER ? ksim::NEVER : setup_.vcd_to + 1;
    const bool want = now >= on_at && now < off_at;
    if (want != vcd_wire_) {
        vcd_wire_ = want;
        if (want) {
            vcd_->wire_from(machine().spi_last_byte());
        }
        attach_observer();
    }
    return want ? off_at : now < on_at ? on_at : ksim::NEVER;
}

void Session::on_burst(ksim::ps_t t) {
    ++bursts_;
    if (explaining_ && !machine().faults().spi_stuck) {
        tally();
        explaining_ = false;
    }
    const bool startup = bursts_since_boot_++ == 0; // each start's first picture
    if (!startup) {
        ++frames_;
    }
    const bool want_frame = (log_ || setup_.sink != nullptr) && !startup;
    FrameInfo f;
    if (want_frame) {
        f.start = have_start_ ? start_ : t;
        f.end = t;
        f.frame = frames_;
        f.boot = boots_;
        f.boot_at = boot_at_;
        const Machine::State fw = machine().firmware_state();
        f.range = fw.range;
        f.divider = fw.divider;
        f.value = fw.value;
        f.volts_in = stage_->volts(f.start);
        f.d10 = machine().line_level(ksim::Line::D10);
        f.d100 = machine().line_level(ksim::Line::D100);
        f.d1000 = machine().line_level(ksim::Line::D1000);
        f.readout = korvel_sim::read_readout(machine().panel());
        f.chip_faults = machine().is_image() ? static_cast<int64_t>(machine().chip_fault_count()) : -1;
        f.warnings = static_cast<int64_t>(machine().warning_count());
    }
    have_start_ = false;
    if (setup_.sink != nullptr) {
        setup_.sink->picture(t, want_frame ? &f : nullptr, panel_picture(setup_.raw));
    }
    if (log_ && want_frame) {
        pending_frames_.push_back(std::move(f));
    }
    if (want_pictures_) {
        pending_shots_.push_back(Shot{t, panel_picture(setup_.raw)});
    }
}

bool Session::drain(std::string &err) {
    for (const FrameInfo &f : pending_frames_) {
        if (!log_->write(f, err)) {
            pending_frames_.clear();
            return false;
        }
    }
    pending_frames_.clear();
    if (vcd_ && out(setup_.vcd).stream) {
        vcd_->sync(machine().now());
    }
    if (vcd_ && !vcd_->ok()) {
        err = "cannot write " + out(setup_.vcd).name + ": " + strerror(errno);
        return false;
    }
    const ksim::ps_t from = setup_.record_from;
    for (Shot &s : pending_shots_) {
        if (s.t < from) {
            held_shot_ = std::move(s.img);
            have_held_shot_ = true;
            continue;
        }
        // The recording starts with the picture the panel showed at its start.
        if (!recorded_any_ && have_held_shot_ && s.t > from &&
            !recorder_->add(from, held_shot_, err)) {
            pending_shots_.clear();
            return false;
        }
        recorded_any_ = true;
        if (!recorder_->add(s.t, s.img, err)) {
            pending_shots_.clear();
            return false;
        }
    }
    pending_shots_.clear();
    return true;
}

double Session::input_volts() const {
    return stage_->volts(machine().now());
}

void Session::set_volts(double v) {
    stage_->set_from(machine().now(), std::make_shared<ConstVolts>(v));
}

void Session::set_input(std::shared_ptr<const ksim::Source> s) {
    stage_->set_from(machine().now(), std::move(s));
}

void Session::power_cycle() {
    disturbed();
    machine().power_cycle();
    seen_errors_ = machine().panel().error_count(); // the host board's records start afresh
}

void Session::reset_pin() {
    disturbed();
    machine().reset_pin();
}

void Session::disturbed() {
    tally();
    explaining_ = true;
}

// The errors recorded since the last tally (a power cycle of the host board
// starts its records afresh).
uint64_t Session::errors_since_tally() const {
    const uint64_t n = machine().panel().error_count();
    return n >= seen_errors_ ? n - seen_errors_ : n;
}

void Session::tally() {
    const uint64_t d = errors_since_tally();
    seen_errors_ = machine().panel().error_count();
    if (!explaining_) {
        unexplained_ += d;
    }
}

uint64_t Session::unexplained_panel_errors() const {
    return unexplained_ + (explaining_ ? 0 : errors_since_tally());
}

void Session::set_stall(bool on) {
    machine().faults().stall = on;
}
bool Session::stalled() const {
    return machine().faults().stall;
}

namespace {

std::string num_text(double v) {
    char b[40];
    snprintf(b, sizeof b, "%.9g", v);
    return b;
}

bool compare(double a, Op op, double b, double tol) {
    switch (op) {
    case Op::Eq:
        return a == b;
    case Op::Ne:
        return a != b;
    case Op::Lt:
        return a < b;
    case Op::Le:
        return a <= b;
    case Op::Gt:
        return a > b;
    case Op::Ge:
        return a >= b;
    case Op::Near:
        break;
    }
    return std::fabs(a - b) <= tol;
}

// "high" is what a released open-drain line reads too.
bool pin_matches(ksim::Level v, const std::string &want) {
    if (want == "high") {
        return ksim::is_high(v);
    }
    return want == ksim::words::word_of(ksim::words::LEVELS, v);
}

} // namespace

bool Session::check(const Action &a) {
    const Expectation &e = a.expect;
    bool is_text = false;
    bool known = true;
    double num = 0;
    std::string text;
    const Machine::State fw = machine().firmware_state();
    switch (e.what) {
    // Unknown in an image without symbols (korvel-sim refuses such an
    // expectation before the run): then it does not hold, whatever it says.
    case Quantity::Range:
        known = fw.range.has_value();
        num = fw.range.value_or(0);
        break;
    case Quantity::Divider:
        known = fw.divider.has_value();
        num = fw.divider.value_or(0);
        break;
    case Quantity::Value:
        known = fw.value.has_value();
        num = static_cast<double>(fw.value.value_or(0));
        break;
    case Quantity::Input:
        num = input_volts();
        break;
    case Quantity::Readout:
        is_text = true;
        text = korvel_sim::read_readout(machine().panel());
        break;
    case Quantity::Pin:
        is_text = true;
        text = level_name(machine().line_level(e.line));
        break;
    case Quantity::Boots:
        num = static_cast<double>(boots_);
        break;
    case Quantity::Reset:
        is_text = true;
        text = ksim::words::word_of(ksim::words::CAUSES, last_cause_);
        break;
    case Quantity::PanelErrors:
        num = static_cast<double>(machine().panel().error_count());
        break;
    case Quantity::Frames:
        num = static_cast<double>(frames_);
        break;
    case Quantity::Pwm:
        num = machine().ccr2();
        break;
    case Quantity::ChipFaults:
        num = static_cast<double>(machine().chip_fault_count());
        break;
    }
    std::string name = ksim::words::word_of(ksim::words::QUANTITIES, e.what);
    if (e.what == Quantity::Pin) {
        name += ' ';
        name += ksim::line_name(e.line);
    }
    bool ok = false;
    std::string actual, expected;
    if (is_text) {
        const bool same = e.what == Quantity::Pin ? pin_matches(machine().line_level(e.line), e.text)
                                                  : text == e.text;
        ok = same == (e.op == Op::Eq);
        actual = e.what == Quantity::Readout ? "\"" + text + "\"" : text;
        expected = name + " " + ksim::words::word_of(ksim::words::OPS, e.op) + " " +
                   (e.what == Quantity::Readout ? "\"" + e.text + "\"" : e.text);
    } else {
        ok = known && compare(num, e.op, e.num, e.tol);
        actual = known ? num_text(num) : "unknown";
        expected = name + " " + ksim::words::word_of(ksim::words::OPS, e.op) + " " + num_text(e.num);
        if (e.op == Op::Near) {
            expected += " tol " + num_text(e.tol);
        }
    }
    if (ok) {
        return true;
    }
    fprintf(stderr,
            "%s: expectation failed at %s s\n    %s\n  expected: %s\n  actual:   %s = %s\n",
            a.origin.where().c_str(), format_s(machine().now()).c_str(),
            a.origin.text.c_str(), expected.c_str(), name.c_str(), actual.c_str());
    return false;
}

bool Session::apply(const Action &a, std::string &err, int &status) {
    switch (a.kind) {
    case Action::Input:
        return true; // already on the stage
    case Action::SetFault:
        if (a.fault == Fault::SpiStuck) {
            disturbed();
        }
        *fault_flag(a.fault) = a.on;
        return true;
    case Action::PowerCycle:
        power_cycle();
        return true;
    case Action::ResetPin:
        reset_pin();
        return true;
    case Action::Png: {
        const OutPath o = out(a.output);
        if (o.empty()) {
            return true;
        }
        if (!write_png(o.path, o.name, scaled(panel_picture(setup_.raw), setup_.scale), err)) {
            output_failed_ = true;
            status = 1;
            return false;
        }
        done(a.output);
        return true;
    }
    case Action::Expect:
        // A failed expectation is reported and the run goes on, so that
        // every other one is checked too; the run's status is then 1.
        if (check(a)) {
            ++held_;
        } else {
            ++failed_;
            status = 1;
        }
        return true;
    }
    return true;
}

namespace {

// A long run's progress on standard error when it is a terminal: one line,
// rewritten at most four times a second, from a second into the run.
class Progress {
  public:
    Progress(bool wanted, ksim::ps_t end)
        : on_(wanted && end != ksim::NEVER && isatty(STDERR_FILENO) != 0), end_(end),
          wall0_(wall()) {}

    void show(ksim::ps_t now) {
        if (!on_) {
            return;
        }
        const double w = wall();
        if (w - wall0_ < 1.0 || w - last_ < 0.25) {
            return;
        }
        last_ = w;
        const double virt = static_cast<double>(now) / 1e12;
        const double speed = virt / (w - wall0_);
        const double left = speed > 0 ? static_cast<double>(end_ - now) / 1e12 / speed : 0.0;
        fprintf(stderr, "\rkorvel-sim: %.1f of %.1f s, %.0fx real time, ends in about %s\x1b[K",
                virt, static_cast<double>(end_) / 1e12, speed, duration(left).c_str());
        fflush(stderr);
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            fputs("\r\x1b[K", stderr);
            fflush(stderr);
            shown_ = false;
        }
    }

  private:
    static double wall() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static std::string duration(double s) {
        char b[48];
        if (s < 60) {
            snprintf(b, sizeof b, "%.0f s", s);
        } else if (s < 3600) {
            snprintf(b, sizeof b, "%d min %02d s", static_cast<int>(s / 60),
                     static_cast<int>(s) % 60);
        } else {
            snprintf(b, sizeof b, "%d h %02d min", static_cast<int>(s / 3600),
                     static_cast<int>(s / 60) % 60);
        }
        return b;
    }

    bool on_;
    ksim::ps_t end_;
    double wall0_;
    double last_ = 0;
    bool shown_ = false;
};

} // namespace

int Session::run(Frontend *fe) {
    attach_observer();
    follow_vcd_window(0);
    machine().set_source(stage_);
    machine().power_on_with(setup_.first_boot);
    const std::vector<Action> &acts = setup_.plan.actions;
    const ksim::ps_t end = setup_.plan.until;
    int status = 0;
    std::string err;
    bool stopped = false;
    Progress progress(setup_.progress && fe == nullptr, end);
    for (;;) {
        const ksim::ps_t now = machine().now();
        while (next_action_ < acts.size() && acts[next_action_].t <= now) {
            if (!apply(acts[next_action_], err, status)) {
                stopped = true;
                break;
            }
            ++next_action_;
        }
        if (stopped || (!setup_.open_ended && now >= end)) {
            break;
        }
        if (stop_signal() != 0) {
            interrupted_ = true;
            break;
        }
        progress.show(now);
        // Stretches of at most a second, so the outputs keep up with the run.
        ksim::ps_t target = setup_.open_ended ? ksim::NEVER : end;
        if (next_action_ < acts.size()) {
            target = std::min(target, acts[next_action_].t);
        }
        target = std::min(target, now + std::min(ksim::PS_PER_S, ksim::NEVER - now));
        target = std::min(target, follow_vcd_window(now));
        if (fe != nullptr) {
            target = fe->next_stop(*this, target);
        }
        machine().run_until(target);
        tally();
        if (!drain(err)) {
            output_failed_ = true;
            status = 1;
            break;
        }
        if (fe != nullptr && !fe->update(*this)) {
            // A front end that stopped on a signal ends the run as the batch run does.
            interrupted_ = stop_signal() != 0;
            break;
        }
    }
    progress.clear();
    if (interrupted_) {
        machine().clear_observer();
        return 128 + stop_signal();
    }
    // Expectations the run never reached did not hold either, and pictures
    // it never reached were not taken.
    for (size_t i = next_action_; i < acts.size() && !output_failed_; ++i) {
        const Action &a = acts[i];
        if (a.kind != Action::Expect && a.kind != Action::Png) {
            continue;
        }
        const std::string where = a.origin.where();
        fprintf(stderr, "%s: %s: the run ended at %s s, before %s s\n", where.c_str(),
                a.kind == Action::Expect ? "expectation not checked"
                                         : ("no picture " + a.path).c_str(),
                format_s(machine().now()).c_str(), format_s(a.t).c_str());
        if (!a.origin.text.empty()) {
            fprintf(stderr, "    %s\n", a.origin.text.c_str());
        }
        output_failed_ = output_failed_ || a.kind == Action::Png;
        failed_ += a.kind == Action::Expect ? 1 : 0;
        status = 1;
    }
    // Once an output has failed the others are not finished: none of them
    // will be put in place.
    if (!output_failed_ && !finish(err)) {
        output_failed_ = true;
        status = 1;
    }
    machine().clear_observer();
    if (!err.empty()) {
        fprintf(stderr, "korvel-sim: %s\n", err.c_str());
    }
    return status;
}

bool Session::finish(std::string &err) {
    if (!drain(err)) {
        return false;
    }
    const ksim::ps_t t = machine().now();
    if (recorder_ && !recorded_any_) {
        // No picture reached the panel in the recording's time: it showed
        // the last one before (or, with none at all, the same all along).
        const ksim::ps_t from = std::min(setup_.record_from, t);
        if (!recorder_->add(from, have_held_shot_ ? held_shot_ : panel_picture(setup_.raw), err)) {
            return false;
        }
    }
    if (const OutPath o = out(setup_.png_end); !o.empty()) {
        if (!write_png(o.path, o.name, scaled(panel_picture(setup_.raw), setup_.scale), err)) {
            return false;
        }
        done(setup_.png_end);
    }
    if (recorder_) {
        if (!recorder_->finish(t, err)) {
            return false;
        }
        done(setup_.record);
    }
    if (vcd_) {
        if (!vcd_->finish(t, err)) {
            return false;
        }
        done(setup_.vcd);
    }
    if (log_) {
        if (!log_->close(err)) {
            return false;
        }
        done(setup_.log);
    }
    return true;
}

} // namespace korvel_sim
