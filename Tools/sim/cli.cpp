#include "cli.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>

#include "recorder.h"
#include "scenario.h"

namespace korvel_sim {

namespace {

std::string time_error(const std::string &what, const std::string &v, const char *qualifier = "") {
    return what + ": '" + v + "' is not a time" + qualifier + " (seconds, as 11 or 0.25 or 1500ms)";
}

} // namespace

int parse_command_line(int argc, char **argv, Options &o) {
    CLI::App app{"korvel-sim: the Korvel panel voltmeter's firmware on a simulated board.\n"
                 "Runs the unchanged firmware in virtual time, with an input voltage at the\n"
                 "meter's terminals, and shows or writes what the panel displays.",
                 "korvel-sim"};
    app.footer("\nWith no options: a demonstration run (input 0.3 V, 3 V, 30 V over 25 s) in a\n"
               "window or the terminal, written to out/korvel.png and out/korvel.gif.\n"
               "\nExamples:\n"
               "  korvel-sim --volts 5 --until 12 --png meter.png --scale 3\n"
               "  korvel-sim --volts 0.5 --until 20 --record run.gif --log frames.jsonl\n"
               "  korvel-sim --until 0.1 --vcd link.vcd --vcd-from 0.03 --vcd-to 0.06\n"
               "  korvel-sim --scenario scenarios/autorange.scn\n"
               "  korvel-sim --live --volts 3\n"
               "\nExit status: 0 done (every expectation held), 1 an expectation failed or an\n"
               "output could not be written, 2 a usage or scenario error.");
    app.set_help_flag("-h,--help", "Show this help and exit");

    double volts = 0;
    std::string until, vcd_from, vcd_to, reset = "power";
    std::vector<std::string> png_at;
    double speed = 1;
    app.add_option("--volts", volts, "Fixed input voltage at the terminals (V)")->type_name("V");
    app.add_option("--input", o.input,
                   "Input voltage against time: a description (5, step:0.3@0,3@12, ramp:..., "
                   "sine:..., noise:...) or a CSV file of time_s,volts")
        ->type_name("DESC|FILE");
    app.add_option("--until", until,
                   "Virtual time to run to, in seconds (default 11; \"1500ms\" also works)")
        ->type_name("SECONDS");
    app.add_option("--seed", o.seed, "Seed of --input noise that names none of its own (default 1)")
        ->type_name("N");
    app.add_option("--png", o.png, "Picture of the panel at the end of the run")->type_name("FILE");
    app.add_option("--png-at", png_at, "Picture of the panel at a time (repeatable)")
        ->type_name("SECONDS=FILE");
    app.add_option("--scale", o.scale, "Pixel size of pictures and recordings (1-16, default 1)")
        ->type_name("N");
    app.add_option(
           "--record", o.record,
           "Animated recording of the panel (.gif or .webp), each frame held for its real duration")
        ->type_name("FILE");
    app.add_option("--log", o.log, "JSON Lines log, one object per frame drawn")->type_name("FILE");
    app.add_option("--vcd", o.vcd,
                   "Trace of the panel link at bit level, switches, PWM and refreshes")
        ->type_name("FILE");
    app.add_option("--vcd-from", vcd_from, "Start of the trace window (s, default 0)")
        ->type_name("SECONDS");
    app.add_option("--vcd-to", vcd_to, "End of the trace window (s, default the end)")
        ->type_name("SECONDS");
    app.add_flag("--raw", o.raw, "Show the panel's own scan order instead of the mounted view");
    app.add_flag("--term", o.term, "Preview in the terminal (truecolour, redrawn in place)");
    app.add_flag("--live", o.live,
                 "Show the meter in a window; keys and the wheel change the input");
    app.add_option("--live-png", o.live_png, "With --live: the window's last picture, as drawn")
        ->type_name("FILE");
    app.add_option("--speed", speed,
                   "Virtual seconds per real second in the window or terminal (default 1; 0 = as "
                   "fast as possible)")
        ->type_name("X");
    app.add_option("--reset", reset,
                   "Cause of the first start: power, pin or watchdog (default power)")
        ->type_name("CAUSE");
    app.add_option("--scenario", o.scenario,
                   "Script of inputs, faults and expectations (see the README)")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", o.quiet, "Print nothing but errors");
    app.add_option("--image", o.image,
                   "Run this firmware image (korvel.elf) on the emulated STM32F373C8 instead of the "
                   "host build")
        ->type_name("ELF");
    app.get_formatter()->column_width(30);

    auto usage = [](const std::string &msg) {
        fprintf(stderr, "korvel-sim: %s\nRun 'korvel-sim --help' for the options.\n", msg.c_str());
        return 2;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }

    if (app.count("--volts") != 0 && !o.input.empty()) {
        return usage("--volts and --input both set the input: give one of them");
    }
    if (o.term && o.live) {
        return usage("--term and --live: choose one way to show the run");
    }
    if (!o.live_png.empty() && !o.live) {
        return usage("--live-png is the window's picture: give --live with it");
    }
    if ((!vcd_from.empty() || !vcd_to.empty()) && o.vcd.empty()) {
        return usage(
            "--vcd-from and --vcd-to set the window of a trace: give --vcd FILE with them");
    }
    if (o.scale < 1 || o.scale > 16) {
        return usage("--scale: '" + std::to_string(o.scale) + "' is not a pixel size from 1 to 16");
    }
    if (app.count("--volts") != 0) {
        if (!std::isfinite(volts)) {
            return usage("--volts: '" + std::to_string(volts) + "' is not a voltage");
        }
        o.volts = volts;
    }
    if (!until.empty()) {
        ksim::ps_t t = 0;
        if (!parse_time(until, t) || t == 0) {
            return usage(time_error("--until", until, " after 0"));
        }
        o.until = t;
    }
    for (const std::string &p : png_at) {
        const size_t eq = p.find('=');
        ksim::ps_t t = 0;
        if (eq == std::string::npos || eq + 1 == p.size()) {
            return usage("--png-at: '" + p + "' is not SECONDS=FILE");
        }
        if (!parse_time(p.substr(0, eq), t)) {
            return usage(time_error("--png-at", p.substr(0, eq)));
        }
        o.png_at.emplace_back(t, p.substr(eq + 1));
    }
    if (!o.record.empty() && !recording_format_known(o.record)) {
        return usage("--record: '" + o.record + "' must end in .gif or .webp");
    }
    if (!vcd_from.empty()) {
        ksim::ps_t t = 0;
        if (!parse_time(vcd_from, t)) {
            return usage(time_error("--vcd-from", vcd_from));
        }
        o.vcd_from = t;
    }
    if (!vcd_to.empty()) {
        ksim::ps_t t = 0;
        if (!parse_time(vcd_to, t)) {
            return usage(time_error("--vcd-to", vcd_to));
        }
        o.vcd_to = t;
    }
    if (o.vcd_from && o.vcd_to && *o.vcd_to <= *o.vcd_from) {
        return usage("--vcd-to: " + vcd_to + " is not after --vcd-from " + vcd_from);
    }
    if (app.count("--speed") != 0) {
        if (!(speed >= 0) || !std::isfinite(speed)) {
            return usage("--speed: '" + app.get_option("--speed")->as<std::string>() +
                         "' must be a number of at least 0");
        }
        if (!o.term && !o.live) {
            return usage("--speed paces the window or the terminal: give --live or --term with it");
        }
        o.speed = speed;
    }
    if (!parse_cause(reset, o.reset)) {
        return usage("--reset: '" + reset + "' is not a reset cause (" +
                     ksim::words::list(ksim::words::CAUSES) + ")");
    }
    return -1;
}

} // namespace korvel_sim
