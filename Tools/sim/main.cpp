// korvel-sim: the Korvel panel voltmeter's firmware on the simulated board,
// for people (a window, the terminal, pictures, recordings) and for checks
// (scenarios, frame logs, traces).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "cli.h"
#include "framelog.h"
#include "frontends.h"
#include "input.h"
#include "outputs.h"
#include "picture.h"
#include "scenario.h"
#include "session.h"
#include "stage.h"

using namespace korvel_sim;

namespace {

constexpr ksim::ps_t DEFAULT_UNTIL =
    11 * ksim::PS_PER_S; // the first frame comes about 10 s after power-on

// What runs, for the summary and the front ends: "host build" or "image FILE".
std::string machine_name(const std::string &image) {
    return image.empty() ? "host build" : "image " + image;
}

int usage_error(const std::string &msg) {
    fprintf(stderr, "korvel-sim: %s\n", msg.c_str());
    return 2;
}

Action input_at(ksim::ps_t t, std::shared_ptr<const ksim::Source> src) {
    Action a;
    a.kind = Action::Input;
    a.t = t;
    a.source = std::move(src);
    return a;
}

// The demonstration: the input climbs through the three ranges the meter
// selects by itself. The steps come between frames (those start at 10 s and
// every 150 ms after), so a frame never takes its value from a step's instant.
// What the command line gives of it replaces that part: an input (--volts,
// --input, a scenario) its input, --until its length, an output its output.
void demo_options(Options &o, Plan &plan) {
    const bool own_input = o.volts || !o.input.empty() || !o.scenario.empty();
    if (!own_input) {
        plan.actions.push_back(input_at(0, std::make_shared<ConstVolts>(0.3)));
        plan.actions.push_back(input_at(12900 * ksim::PS_PER_MS, std::make_shared<ConstVolts>(3.0)));
        plan.actions.push_back(input_at(18900 * ksim::PS_PER_MS, std::make_shared<ConstVolts>(30.0)));
    }
    // A scenario's own length, else 25 s.
    if (!o.until && o.scenario.empty()) {
        o.until = 25 * ksim::PS_PER_S;
    }
    if (o.png.empty()) {
        o.png = "out/korvel.png";
    }
    if (o.record.empty()) {
        o.record = "out/korvel.gif";
    }
    if (!o.scale_given) {
        o.scale = 2;
    }
    if (o.live || o.term) {
        return;
    }
    // A window when one can be opened (main falls back when it cannot).
    if (live_built_in()) {
        o.live = true;
    } else if (isatty(STDOUT_FILENO)) {
        o.term = true;
    }
}

// The debugger's monitor commands that act on the run around the chip: the
// input from now on, and a picture of the panel as it is.
bool gdb_monitor(Session &session, const Options &o, const std::string &cmd, std::string &out) {
    std::istringstream in(cmd);
    std::string word, arg;
    in >> word;
    std::getline(in >> std::ws, arg);
    const std::string at = " from " + format_s(machine().now()) + " s\n";
    std::string err;
    if (word == "volts") {
        char *end = nullptr;
        const double v = strtod(arg.c_str(), &end);
        if (arg.empty() || end != arg.c_str() + arg.size()) {
            out = "volts: '" + arg + "' is not a voltage\n";
            return true;
        }
        session.set_volts(v);
        out = "input " + arg + " V" + at;
        return true;
    }
    if (word == "input") {
        auto src = parse_input(arg, o.seed, err);
        if (!src) {
            out = "input: " + err + "\n";
            return true;
        }
        session.set_input(std::move(src));
        out = "input " + arg + at;
        return true;
    }
    if (word == "png") {
        if (arg.empty()) {
            out = "png: give a file\n";
        } else if (!write_png(arg, arg, scaled(panel_picture(o.raw), o.scale), err)) {
            out = "png: " + err + "\n";
        } else {
            out = "wrote " + arg + "\n";
        }
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    Plan plan;
    {
        const int rc = parse_command_line(argc, argv, o);
        if (rc >= 0) {
            return rc;
        }
    }
    // No options, or only those of how it is shown and how long it runs, or
    // --demo: the demonstration.
    const bool demo = o.demo;
    // A window or a terminal asked for by name is not fallen back from.
    const bool shown_as_asked = o.live || o.term;
    if (demo) {
        demo_options(o, plan);
    }

    Outputs outputs;
    if (o.volts) {
        plan.actions.push_back(input_at(0, std::make_shared<ConstVolts>(*o.volts)));
    } else if (!o.input.empty()) {
        std::string err;
        auto src = parse_input(o.input, o.seed, err);
        if (!src) {
            return usage_error("--input: " + err);
        }
        plan.actions.push_back(input_at(0, std::move(src)));
        if (const std::string f = ksim::source_file(o.input); !f.empty()) {
            outputs.add_input("--input", f);
        }
    }

    ScenarioFile sc;
    if (!o.scenario.empty()) {
        std::string err;
        if (!load_scenario(o.scenario, o.seed, sc, err)) {
            return usage_error(err);
        }
        outputs.add_input("--scenario", o.scenario);
        for (const std::string &f : sc.inputs) {
            outputs.add_input(o.scenario + " (input)", f);
        }
        // The command line's input and the scenario's at 0 s would both be
        // the start's: one of them must go.
        if (!plan.actions.empty()) {
            for (const Action &a : sc.actions) {
                if (a.kind == Action::Input && !a.at_end && a.t == 0) {
                    return usage_error(std::string(o.volts ? "--volts" : "--input") + " and " +
                                       a.origin.where() +
                                       " both set the input at 0 s: give one of them");
                }
            }
        }
    }
    if (!o.image.empty()) {
        outputs.add_input("--image", o.image);
    }
    const bool have_scenario_until = sc.until.has_value();
    {
        std::string err;
        if (!add_scenario(std::move(sc), !o.scenario.empty(), o.until, DEFAULT_UNTIL, plan, err)) {
            return usage_error(err);
        }
    }
    // In time order, equal times as given: a scenario mostly is already, and
    // the pictures at times go in their places (no sorting buffer then).
    const auto earlier = [](const Action &a, const Action &b) { return a.t < b.t; };
    if (!std::is_sorted(plan.actions.begin(), plan.actions.end(), earlier)) {
        std::stable_sort(plan.actions.begin(), plan.actions.end(), earlier);
    }
    for (const auto &[t, path] : o.png_at) {
        Action a;
        a.kind = Action::Png;
        a.t = t;
        a.path = path;
        plan.actions.insert(std::upper_bound(plan.actions.begin(), plan.actions.end(), a, earlier),
                            std::move(a));
    }
    // A window without a set end runs until it is closed.
    const bool open_ended = o.live && !o.until && !have_scenario_until && o.scenario.empty() && !demo;
    if (o.vcd_from && !open_ended && *o.vcd_from >= plan.until) {
        return usage_error("--vcd-from: " + format_s(*o.vcd_from) +
                           " s is not before the end of the run (" + format_s(plan.until) + " s)");
    }
    if (o.record_from && !open_ended && *o.record_from >= plan.until) {
        return usage_error("--record-from: " + format_s(*o.record_from) +
                           " s is not before the end of the run (" + format_s(plan.until) + " s)");
    }
    // A picture the run would never reach is a mistake in the command, found now.
    for (const Action &a : plan.actions) {
        if (a.kind == Action::Png && !open_ended && a.t > plan.until) {
            return usage_error((a.origin.file ? a.origin.where() + ": png " : "--png-at ") +
                               format_s(a.t) + "=" + a.path + ": after the end of the run (" +
                               format_s(plan.until) + " s)");
        }
    }

    // The image, loaded (and so checked) before any output is touched; an
    // expectation on what it cannot show is a mistake in the command.
    if (!o.image.empty()) {
        std::string err;
        std::unique_ptr<Machine> m = image_machine(o.image, err);
        if (!m) {
            return usage_error("--image " + o.image + ": " + err);
        }
        m->set_panel_clock_limit(o.panel_max_clock);
        if (o.lsi_hz) {
            m->set_lsi_hz(*o.lsi_hz);
        }
        use_machine(std::move(m));
        for (const Action &a : plan.actions) {
            if (a.kind != Action::Expect) {
                continue;
            }
            if (const std::string why = machine().unknowable(a.expect.what); !why.empty()) {
                return usage_error(a.origin.where() + ": expect " +
                                   ksim::words::word_of(ksim::words::QUANTITIES, a.expect.what) +
                                   ": unknown with --image " + o.image + ": " + why);
            }
        }
    }

    // Every output, checked and given its temporary before the run starts.
    SessionSetup setup;
    const auto output = [&](const char *option, const std::string &path, const char *suffixes,
                            bool stream = false) {
        return path.empty() ? NO_OUTPUT : outputs.add(option, path, suffixes, stream);
    };
    setup.png_end = output("--png", o.png, "png");
    setup.record = output("--record", o.record, "gif webp");
    setup.log = output("--log", o.log, "jsonl json", true);
    setup.vcd = output("--vcd", o.vcd, "vcd", true);
    const size_t trace_out = output("--trace-regs", o.trace_regs, "", true);
    const size_t coverage_out = output("--coverage", o.coverage, "info");
    const size_t live_png = output("--live-png", o.live_png, "png");
    // With an output on standard output, the summary and messages go to standard error.
    FILE *const report = o.log == STDOUT_TARGET || o.vcd == STDOUT_TARGET ? stderr : stdout;
    bool faults_expected = false, panel_errors_expected = false;
    for (Action &a : plan.actions) {
        if (a.kind == Action::Png) {
            a.output = outputs.add(a.origin.file ? a.origin.where() + ": png" : "--png-at", a.path,
                                   "png");
        }
        // A chip fault fails the run unless a scenario says what it expects of them.
        faults_expected = faults_expected ||
                          (a.kind == Action::Expect && a.expect.what == Quantity::ChipFaults);
        // So do panel protocol errors nothing injected explains.
        panel_errors_expected = panel_errors_expected ||
                                (a.kind == Action::Expect && a.expect.what == Quantity::PanelErrors);
    }
    install_stop_handlers();
    // The demonstration's folder, made for it and taken away again when the
    // run does not start.
    const bool made_out = demo && mkdir("out", 0777) == 0;
    {
        std::string err;
        const int rc = outputs.prepare(err);
        if (rc != 0) {
            if (made_out) {
                rmdir("out");
            }
            fprintf(stderr, "korvel-sim: %s\n", err.c_str());
            return rc;
        }
    }

    setup.outputs = &outputs;
    setup.plan = std::move(plan);
    setup.first_boot = o.reset;
    setup.raw = o.raw;
    setup.scale = o.scale;
    setup.vcd_from = o.vcd_from.value_or(0);
    setup.vcd_to = o.vcd_to.value_or(ksim::NEVER);
    setup.vcd_unit = o.vcd_unit;
    setup.record_from = o.record_from.value_or(0);
    setup.open_ended = open_ended;
    setup.progress = !o.quiet;

    const double speed = o.speed.value_or(1.0);
    std::unique_ptr<Frontend> fe;
    if (o.live) {
        std::string err;
        fe = make_live(speed, o.live_png, machine_name(o.image), err);
        if (!fe && demo && !shown_as_asked) {
            // The demonstration shows itself where it can: a window, else the
            // terminal, else the run alone.
            o.live = false;
            o.term = isatty(STDOUT_FILENO) != 0;
        } else if (!fe) {
            outputs.discard();
            if (made_out) {
                rmdir("out");
            }
            return usage_error(err);
        }
    }
    if (demo && !o.live && !o.term && o.speed && *o.speed != 0) {
        outputs.discard();
        if (made_out) {
            rmdir("out");
        }
        return usage_error("--speed paces the window or the terminal, and here the demonstration "
                           "has neither (no display, standard output not a terminal): give "
                           "--live or --term with it (a run without them goes as fast as it can, "
                           "--speed 0)");
    }
    Session session(std::move(setup));
    {
        std::string err;
        if (!session.open(err)) {
            fprintf(stderr, "korvel-sim: %s\n", err.c_str());
            return 1;
        }
    }
    if (o.term) {
        fe = make_term(speed);
    }
    if (coverage_out != NO_OUTPUT) {
        std::string err;
        if (!machine().start_coverage(err)) {
            fprintf(stderr, "korvel-sim: --coverage: %s\n", err.c_str());
            return 2;
        }
    }
    FILE *trace_file = nullptr;
    if (trace_out != NO_OUTPUT) {
        std::string err;
        const OutPath p = outputs.at(trace_out);
        trace_file = p.stream ? stdout : fopen(p.path.c_str(), "w");
        if (!trace_file) {
            fprintf(stderr, "korvel-sim: --trace-regs %s: cannot be written\n", p.name.c_str());
            return 1;
        }
        if (!machine().trace_regs(trace_file, o.trace_from.value_or(0), o.trace_to.value_or(ksim::NEVER),
                                  o.trace_blocks, err)) {
            fprintf(stderr, "korvel-sim: %s\n", err.c_str());
            return 2;
        }
    }
    if (o.gdb_port) {
        std::string err;
        const auto extra = [&session, &o](const std::string &cmd, std::string &out) {
            return gdb_monitor(session, o, cmd, out);
        };
        if (!machine().serve_gdb(*o.gdb_port, o.gdb_wait, o.gdb_reverse, extra, err)) {
            fprintf(stderr, "korvel-sim: --gdb: %s\n", err.c_str());
            return 2;
        }
    }

    const auto wall0 = std::chrono::steady_clock::now();
    int status = session.run(fe.get());
    machine().end_gdb(status);
    if (coverage_out != NO_OUTPUT) {
        const OutPath p = outputs.at(coverage_out);
        FILE *f = fopen(p.path.c_str(), "w");
        const bool ok = f && machine().write_coverage(f);
        if (f && fclose(f) == 0 && ok) {
            outputs.done(coverage_out);
        } else {
            fprintf(stderr, "korvel-sim: --coverage %s: cannot be written\n", p.name.c_str());
            status = 1;
        }
    }
    if (trace_file) {
        machine().end_trace();
        const bool ok = fflush(trace_file) == 0 && !ferror(trace_file);
        if (trace_file != stdout && fclose(trace_file) != 0) {
            status = 1;
        } else if (ok) {
            outputs.done(trace_out);
        } else {
            status = 1;
        }
    }
    // A signal in the run's last stretch (or a debugger's kill) ends it as well.
    if (session.interrupted() || stop_signal() != 0) {
        fe.reset();
        outputs.discard();
        fprintf(stderr, "korvel-sim: stopped by signal %d at %s s of virtual time: nothing written\n",
                stop_signal(), format_s(machine().now()).c_str());
        return session.interrupted() ? status : 128 + stop_signal();
    }
    if (status == 0 && machine().chip_fault_count() > 0 && !faults_expected) {
        status = 1;
    }
    const uint64_t unexplained = session.unexplained_panel_errors();
    if (status == 0 && unexplained > 0 && !panel_errors_expected) {
        status = 1;
    }
    bool output_failed = session.output_failed();
    if (live_png != NO_OUTPUT && !output_failed) {
        Image shot;
        std::string err;
        const OutPath p = outputs.at(live_png);
        if (!fe || !fe->window_picture(shot)) {
            err = "--live-png " + p.name + ": the window was never drawn";
        } else if (write_png(p.path, p.name, shot, err)) {
            outputs.done(live_png);
            err.clear();
        }
        if (!err.empty()) {
            fprintf(stderr, "korvel-sim: %s\n", err.c_str());
            output_failed = true;
            status = 1;
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    fe.reset();
    // All or nothing: once one output failed, none is put in place.
    std::vector<std::string> wrote;
    if (output_failed) {
        outputs.discard();
        fprintf(stderr, "korvel-sim: nothing written\n");
    } else {
        std::string err;
        if (!outputs.commit(wrote, err)) {
            fprintf(stderr, "korvel-sim: %s\n", err.c_str());
            status = 1;
        }
    }

    if (!o.quiet) {
        const double virt = static_cast<double>(machine().now()) / 1e12;
        fprintf(report, "korvel-sim: %s: %.3f s of virtual time in %.2f s (%.0fx real time): %llu boot%s, %llu "
               "frame%s, "
               "%llu panel protocol error%s\n",
               machine_name(o.image).c_str(), virt, wall, wall > 0 ? virt / wall : 0.0,
               static_cast<unsigned long long>(session.boots()), session.boots() == 1 ? "" : "s",
               static_cast<unsigned long long>(session.frames()), session.frames() == 1 ? "" : "s",
               static_cast<unsigned long long>(machine().panel().error_count()),
               machine().panel().error_count() == 1 ? "" : "s");
        const auto &errs = machine().panel().errors();
        for (size_t i = 0; i < errs.size() && i < 5; ++i) {
            fprintf(report, "  %s ms: %s\n", std::to_string(ksim::to_ms(errs[i].t_ps)).c_str(),
                   errs[i].what.c_str());
        }
        if (unexplained > 0) {
            fprintf(report, "korvel-sim: %llu of them explained by no injected fault%s\n",
                   static_cast<unsigned long long>(unexplained),
                   panel_errors_expected ? " (the scenario expects panel errors)" : "");
        }
        if (machine().is_image()) {
            const uint64_t n = machine().chip_fault_count();
            const size_t nw = machine().warnings().size();
            fprintf(report, "korvel-sim: image %s: %llu chip fault%s, %zu warning%s\n", o.image.c_str(),
                    static_cast<unsigned long long>(n), n == 1 ? "" : "s", nw, nw == 1 ? "" : "s");
            for (const std::string &t : machine().chip_fault_texts(5)) {
                fprintf(report, "  %s\n", t.c_str());
            }
            std::string unknown;
            for (const Quantity q : {Quantity::Range, Quantity::Divider, Quantity::Value}) {
                if (!machine().unknowable(q).empty()) {
                    unknown += (unknown.empty() ? "" : ", ") +
                               std::string(ksim::words::word_of(ksim::words::QUANTITIES, q));
                }
            }
            if (!unknown.empty()) {
                fprintf(report,
                        "korvel-sim: image %s has no symbols of the firmware's state: %s unknown "
                        "(null in the frame log)\n",
                        o.image.c_str(), unknown.c_str());
            }
            for (const std::string &w : machine().warnings()) {
                fprintf(report, "korvel-sim: warning: %s\n", w.c_str());
            }
        }
        if (session.expectations_failed() > 0) {
            const uint64_t all = session.expectations_held() + session.expectations_failed();
            fprintf(report, "korvel-sim: %s: %llu of %llu expectation%s failed\n", o.scenario.c_str(),
                    static_cast<unsigned long long>(session.expectations_failed()),
                    static_cast<unsigned long long>(all), all == 1 ? "" : "s");
        } else if (!o.scenario.empty() && status == 0 && session.expectations_held() == 0) {
            fprintf(report, "korvel-sim: %s: no expectations to check\n", o.scenario.c_str());
        } else if (!o.scenario.empty() && status == 0) {
            fprintf(report, "korvel-sim: %s: all %llu expectation%s held\n", o.scenario.c_str(),
                   static_cast<unsigned long long>(session.expectations_held()),
                   session.expectations_held() == 1 ? "" : "s");
        }
        std::string list;
        for (const std::string &p : wrote) {
            list += (list.empty() ? "" : ", ") + p;
        }
        if (!list.empty()) {
            fprintf(report, "korvel-sim: wrote %s\n", list.c_str());
        }
        if (demo && !o.live) {
            fprintf(report, "korvel-sim: korvel-sim --help lists the options; korvel-sim --live opens the "
                   "meter to play with\n");
        }
    }
    return status;
}
