#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include <unistd.h>

#include "machine.h"
#include "recorder.h"
#include "scenario.h"
#include "version.h"

namespace korvel_sim {

namespace {

// A time of an option; false with the reason in err.
bool option_time(const std::string &what, const std::string &v, ksim::ps_t &t, std::string &err) {
    const TimeParse p = parse_time_why(v, t);
    if (p != TimeParse::Ok) {
        err = what + ": '" + v + "' " + time_problem(p);
        return false;
    }
    return true;
}

// A decimal number (no hexadecimal, no inf or nan).
bool decimal(const std::string &s, double &v) {
    if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    return errno == 0 && end == s.c_str() + s.size() && std::isfinite(v);
}

// A decimal integer from 0 to 2^64 - 1.
bool unsigned64(const std::string &s, uint64_t &v) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    uint64_t n = 0;
    for (const char c : s) {
        const auto d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) {
            return false;
        }
        n = n * 10 + d;
    }
    v = n;
    return true;
}

} // namespace

int parse_command_line(int argc, char **argv, Options &o) {
    CLI::App app{"korvel-sim: the Korvel panel voltmeter's firmware on a simulated board.\n"
                 "Runs the unchanged firmware in virtual time, with an input voltage at the\n"
                 "meter's terminals, and shows or writes what the panel displays.",
                 "korvel-sim"};
    app.footer("\nWith no options: a demonstration run (input 0.3 V, 3 V, 30 V over 25 s) in a\n"
               "window or the terminal, written to out/korvel.png and out/korvel.gif; --until,\n"
               "--speed, --scale, --live, --term and --image keep it, any other option does not\n"
               "unless --demo is given (make run gives it).\n"
               "\nExamples:\n"
               "  korvel-sim --volts 5 --until 12 --png meter.png --scale 3\n"
               "  korvel-sim --volts 0.5 --until 20 --record run.gif --log frames.jsonl\n"
               "  korvel-sim --until 0.1 --vcd link.vcd --vcd-from 0.03 --vcd-to 0.06\n"
               "  korvel-sim --scenario scenarios/autorange.scn\n"
               "  korvel-sim --live --volts 3\n"
               "\nExit status: 0 done (every expectation held), 1 an expectation failed or an\n"
               "output could not be written, 2 a usage or scenario error, 128 + the signal\n"
               "after SIGINT or SIGTERM. Outputs are put in place only when the run has ended\n"
               "and all of them could be written; otherwise every target is left as it was.");
    app.set_help_flag("-h,--help", "Show this help and exit");
    bool version = false;
    app.add_flag("--version", version, "Show the version, the commit and the firmware's build time");

    // Every value is taken as text and checked here, so that an empty or
    // malformed one is named rather than read as 0.
    std::string volts, seed, scale, speed;
    std::string until, vcd_from, vcd_to, vcd_timescale, record_from;
    std::string reset = ksim::words::word_of(ksim::words::CAUSES, o.reset);
    std::vector<std::string> png_at;
    app.add_option("--volts", volts, "Fixed input voltage at the terminals (V)")->type_name("V");
    app.add_option("--input", o.input,
                   "Input voltage against time: a description (5, step:0.3@0,3@12, ramp:..., "
                   "sine:..., noise:...) or a CSV file of time_s,volts")
        ->type_name("DESC|FILE");
    app.add_option("--until", until,
                   "Virtual time to run to, in seconds (default 11, the demonstration 25; "
                   "\"1500ms\" also works)")
        ->type_name("SECONDS");
    app.add_option("--seed", seed, "Seed of --input noise that names none of its own (default 1)")
        ->type_name("N");
    app.add_option("--png", o.png, "Picture of the panel at the end of the run")->type_name("FILE");
    app.add_option("--png-at", png_at, "Picture of the panel at a time (repeatable)")
        ->type_name("SECONDS=FILE");
    app.add_option("--scale", scale,
                   "Pixel size of pictures and recordings (1-16, default 1, the demonstration 2)")
        ->type_name("N");
    app.add_option(
           "--record", o.record,
           "Animated recording of the panel (.gif or .webp), each frame held for its real duration")
        ->type_name("FILE");
    app.add_option("--record-from", record_from,
                   "Start of the recording: the picture shown then comes first (s, default 0)")
        ->type_name("SECONDS");
    app.add_option("--log", o.log,
                   "JSON Lines log, one object per frame drawn (.jsonl or .json; - for standard "
                   "output)")
        ->type_name("FILE");
    app.add_option("--vcd", o.vcd,
                   "Trace of the panel link at bit level, switches, PWM and refreshes (.vcd; - for "
                   "standard output)")
        ->type_name("FILE");
    app.add_option("--vcd-from", vcd_from,
                   "Start of the trace window, the trace's time 0 (s, default 0)")
        ->type_name("SECONDS");
    app.add_option("--vcd-timescale", vcd_timescale,
                   "Unit of the trace's times: 1ps (exact), 1ns or 10ns (default 1ps)")
        ->type_name("UNIT");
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
                   "Cause of the first start: " + ksim::words::list(ksim::words::CAUSES) +
                       " (default " + ksim::words::word_of(ksim::words::CAUSES, o.reset) + ")")
        ->type_name("CAUSE");
    app.add_option("--scenario", o.scenario,
                   "Script of inputs, faults and expectations (see the README)")
        ->type_name("FILE");
    bool demo = false;
    app.add_flag("--demo", demo,
                 "The demonstration (make run): its window or terminal, its 25 s and its outputs "
                 "out/korvel.png and out/korvel.gif, each part replaced by what other options give "
                 "(--volts, --input or --scenario its input)");
    app.add_flag("-q,--quiet", o.quiet, "Print nothing but errors");
    app.add_option("--image", o.image,
                   "Run this firmware image (korvel.elf, korvel.bin at 0x08000000 or korvel.hex) on "
                   "the emulated STM32F373C8 instead of the host build")
        ->type_name("FILE");
    std::string panel_max_clock;
    app.add_option("--panel-max-clock", panel_max_clock,
                   "With --image: warn when SPI1 clocks the panel faster than this (Hz; default "
                   "none: the controller's pages at hand give no limit)")
        ->type_name("HZ");
    std::string lsi_hz;
    app.add_option("--lsi-hz", lsi_hz,
                   "With --image: the chip's LSI, the watchdog's clock, 30000 to 50000 Hz (default "
                   "40000)")
        ->type_name("HZ");
    std::string gdb_port;
    app.add_option("--gdb", gdb_port,
                   "With --image: a GDB server on 127.0.0.1:PORT (0 picks a free port, printed)")
        ->type_name("PORT");
    app.add_flag("--gdb-wait", o.gdb_wait, "With --gdb: hold the chip at reset until gdb attaches");
    app.add_flag("--reverse", o.gdb_reverse,
                 "With --gdb: keep the run's history for reverse execution (reverse-step, reverse-continue, "
                 "monitor goto)");
    std::string trace_from, trace_to, trace_blocks;
    app.add_option("--trace-regs", o.trace_regs,
                   "With --image: every register access of the image, one line each")
        ->type_name("FILE");
    app.add_option("--coverage", o.coverage,
                   "With --image: an lcov tracefile (.info) of what the image executed")
        ->type_name("FILE.info");
    app.add_option("--trace-from", trace_from, "Start of the register trace (s, default 0)")
        ->type_name("SECONDS");
    app.add_option("--trace-to", trace_to, "End of the register trace (s, default the end)")
        ->type_name("SECONDS");
    app.add_option("--trace-blocks", trace_blocks,
                   "The blocks the register trace shows, as SPI1,ADC1 (default all)")
        ->type_name("LIST");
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
    } catch (const CLI::ExtrasError &e) {
        // An unknown option: name the one it most likely meant.
        std::vector<std::string> names;
        for (const CLI::Option *opt : app.get_options()) {
            for (const std::string &n : opt->get_lnames()) {
                names.push_back("--" + n);
            }
        }
        for (const std::string &a : app.remaining()) {
            if (a.size() > 1 && a[0] == '-') {
                const std::string name = a.substr(0, a.find('='));
                return usage("unknown option '" + name + "'" + did_you_mean(name, names));
            }
        }
        return usage(e.what());
    } catch (const CLI::ParseError &e) {
        return usage(e.what());
    }
    if (version) {
        printf("korvel-sim %s\ncommit %s\nfirmware built %s\n", KORVEL_SIM_VERSION, version_commit(),
               firmware_build_time().c_str());
        return 0;
    }

    o.demo = true;
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->count() != 0 &&
            std::none_of(std::begin(DEMO_OPTIONS), std::end(DEMO_OPTIONS),
                         [opt](const char *n) { return opt->check_lname(n + 2); })) {
            o.demo = false;
        }
    }
    o.demo = demo || (o.demo && app.remaining().empty());

    // An option given an empty value names nothing: an error, not a default.
    for (const CLI::Option *opt : app.get_options()) {
        if (opt->count() == 0 || opt->get_expected_min() == 0) {
            continue;
        }
        for (const std::string &v : opt->results()) {
            if (v.empty()) {
                return usage(opt->get_name() + ": an empty value");
            }
        }
    }
    if (app.count("--volts") != 0 && app.count("--input") != 0) {
        return usage("--volts and --input both set the input: give one of them");
    }
    if (o.term && o.live) {
        return usage("--term and --live: choose one way to show the run");
    }
    if (app.count("--live-png") != 0 && !o.live) {
        return usage("--live-png is the window's picture: give --live with it");
    }
    if ((app.count("--vcd-from") != 0 || app.count("--vcd-to") != 0 ||
         app.count("--vcd-timescale") != 0) &&
        app.count("--vcd") == 0) {
        return usage("--vcd-from, --vcd-to and --vcd-timescale shape a trace: give --vcd FILE "
                     "with them");
    }
    if (app.count("--record-from") != 0 && app.count("--record") == 0) {
        return usage("--record-from sets the start of a recording: give --record FILE with it");
    }
    if (app.count("--vcd-timescale") != 0) {
        if (vcd_timescale == "1ps") {
            o.vcd_unit = 1;
        } else if (vcd_timescale == "1ns") {
            o.vcd_unit = 1000;
        } else if (vcd_timescale == "10ns") {
            o.vcd_unit = 10000;
        } else {
            return usage("--vcd-timescale: '" + vcd_timescale + "' is not 1ps, 1ns or 10ns");
        }
    }
    // Standard output is one stream: the preview's picture or one output.
    for (const auto &[name, target] : {std::pair<const char *, const std::string *>{"--png", &o.png},
                                       {"--record", &o.record},
                                       {"--live-png", &o.live_png}}) {
        if (*target == "-") {
            return usage(std::string(name) +
                         ": '-' (standard output) is only for --log and --vcd; give a file");
        }
    }
    if (o.term && (o.log == "-" || o.vcd == "-")) {
        return usage(std::string("--term draws on standard output: ") +
                     (o.log == "-" ? "--log -" : "--vcd -") + " cannot write there too");
    }
    if (app.count("--scale") != 0) {
        uint64_t n = 0;
        if (!unsigned64(scale, n) || n < 1 || n > 16) {
            return usage("--scale: '" + scale + "' is not a pixel size from 1 to 16");
        }
        o.scale = static_cast<int>(n);
        o.scale_given = true;
    }
    if (app.count("--seed") != 0 && !unsigned64(seed, o.seed)) {
        return usage("--seed: '" + seed + "' is not a whole number from 0 to 18446744073709551615");
    }
    if (app.count("--volts") != 0) {
        double v = 0;
        if (!decimal(volts, v)) {
            return usage("--volts: '" + volts + "' is not a voltage (a decimal number, as 5 or -0.25)");
        }
        o.volts = v;
    }
    std::string err;
    if (app.count("--until") != 0) {
        ksim::ps_t t = 0;
        if (!option_time("--until", until, t, err)) {
            return usage(err);
        }
        if (t == 0) {
            return usage("--until: '" + until + "' is not a time after 0");
        }
        o.until = t;
    }
    for (const std::string &p : png_at) {
        const size_t eq = p.find('=');
        ksim::ps_t t = 0;
        if (eq == std::string::npos || eq + 1 == p.size()) {
            return usage("--png-at: '" + p + "' is not SECONDS=FILE");
        }
        if (!option_time("--png-at", p.substr(0, eq), t, err)) {
            return usage(err);
        }
        if (p.substr(eq + 1) == "-") {
            return usage("--png-at: '-' (standard output) is only for --log and --vcd; give a file");
        }
        o.png_at.emplace_back(t, p.substr(eq + 1));
    }
    if (app.count("--record-from") != 0) {
        ksim::ps_t t = 0;
        if (!option_time("--record-from", record_from, t, err)) {
            return usage(err);
        }
        if (o.until && t >= *o.until) {
            return usage("--record-from: " + record_from +
                         " is not before the end of the run (--until " + until + ")");
        }
        o.record_from = t;
    }
    if (!o.record.empty() && !recording_format_known(o.record)) {
        return usage("--record: '" + o.record + "' must end in .gif or .webp");
    }
    if (app.count("--vcd-from") != 0) {
        ksim::ps_t t = 0;
        if (!option_time("--vcd-from", vcd_from, t, err)) {
            return usage(err);
        }
        o.vcd_from = t;
    }
    if (app.count("--vcd-to") != 0) {
        ksim::ps_t t = 0;
        if (!option_time("--vcd-to", vcd_to, t, err)) {
            return usage(err);
        }
        o.vcd_to = t;
    }
    if (o.vcd_from && o.vcd_to && *o.vcd_to <= *o.vcd_from) {
        return usage("--vcd-to: " + vcd_to + " is not after --vcd-from " + vcd_from);
    }
    if (o.vcd_from && o.until && *o.vcd_from >= *o.until) {
        return usage("--vcd-from: " + vcd_from + " is not before the end of the run (--until " +
                     until + ")");
    }
    if (app.count("--speed") != 0) {
        double x = 0;
        if (!decimal(speed, x) || x < 0) {
            return usage("--speed: '" + speed + "' must be a number of at least 0");
        }
        // 0, as fast as possible, is what a run without a front end does anyway;
        // the demonstration chooses its front end later (main).
        if (!o.term && !o.live && x != 0 && !o.demo) {
            return usage("--speed paces the window or the terminal: give --live or --term with it "
                         "(a run without them goes as fast as it can, --speed 0)");
        }
        o.speed = x;
    }
    if (app.count("--panel-max-clock") != 0) {
        if (!unsigned64(panel_max_clock, o.panel_max_clock) || o.panel_max_clock == 0) {
            return usage("--panel-max-clock: '" + panel_max_clock + "' is not a clock in Hz (a whole number above 0)");
        }
        if (o.image.empty()) {
            return usage("--panel-max-clock rates the emulated chip's link: give --image with it");
        }
    }
    if (app.count("--lsi-hz") != 0) {
        char *end = nullptr;
        const unsigned long hz = strtoul(lsi_hz.c_str(), &end, 10);
        if (lsi_hz.empty() || *end != '\0' || !isdigit(static_cast<unsigned char>(lsi_hz[0])) ||
            hz < LSI_MIN_HZ || hz > LSI_MAX_HZ) {
            return usage("--lsi-hz: '" + lsi_hz + "' is not a frequency from 30000 to 50000 Hz");
        }
        if (o.image.empty()) {
            return usage("--lsi-hz sets the emulated chip's LSI: give --image with it");
        }
        o.lsi_hz = static_cast<uint32_t>(hz);
    }
    if (app.count("--gdb") != 0) {
        uint64_t n = 0;
        if (!unsigned64(gdb_port, n) || n > 65535) {
            return usage("--gdb: '" + gdb_port + "' is not a TCP port (0 to 65535)");
        }
        if (o.image.empty()) {
            return usage("--gdb debugs the flashed image: give --image FILE with it");
        }
        o.gdb_port = static_cast<int>(n);
    }
    if (o.gdb_wait && !o.gdb_port) {
        return usage("--gdb-wait holds the chip for gdb: give --gdb PORT with it");
    }
    if (o.gdb_reverse && !o.gdb_port) {
        return usage("--reverse keeps the history for gdb: give --gdb PORT with it");
    }
    if (!o.coverage.empty() && o.image.empty()) {
        return usage("--coverage covers the flashed image: give --image FILE with it");
    }
    if (!o.trace_regs.empty() && o.image.empty()) {
        return usage("--trace-regs traces the flashed image: give --image FILE with it");
    }
    if ((app.count("--trace-from") || app.count("--trace-to") || app.count("--trace-blocks")) &&
        o.trace_regs.empty()) {
        return usage("--trace-from, --trace-to and --trace-blocks shape a register trace: give "
                     "--trace-regs FILE with them");
    }
    if (app.count("--trace-from") != 0) {
        ksim::ps_t t = 0;
        if (!option_time("--trace-from", trace_from, t, err)) {
            return usage(err);
        }
        o.trace_from = t;
    }
    if (app.count("--trace-to") != 0) {
        ksim::ps_t t = 0;
        if (!option_time("--trace-to", trace_to, t, err)) {
            return usage(err);
        }
        o.trace_to = t;
    }
    if (o.trace_from && o.trace_to && *o.trace_to <= *o.trace_from) {
        return usage("--trace-to: " + trace_to + " is not after --trace-from " + trace_from);
    }
    for (size_t at = 0; app.count("--trace-blocks") != 0 && at <= trace_blocks.size();) {
        const size_t comma = std::min(trace_blocks.find(',', at), trace_blocks.size());
        const std::string b = trace_blocks.substr(at, comma - at);
        if (b.empty()) {
            return usage("--trace-blocks: '" + trace_blocks + "' has an empty block name");
        }
        o.trace_blocks.push_back(b);
        at = comma + 1;
    }
    if (!parse_cause(reset, o.reset)) {
        return usage("--reset: '" + reset + "' is not a reset cause (" +
                     ksim::words::list(ksim::words::CAUSES) + ")");
    }
    if (o.term && isatty(STDOUT_FILENO) == 0) {
        return usage("--term: standard output is not a terminal (the preview draws on it); "
                     "leave out --term for a run without one");
    }
    return -1;
}

} // namespace korvel_sim
