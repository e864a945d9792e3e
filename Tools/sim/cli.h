// korvel-sim's command line.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ksim.h"

namespace korvel_sim {

struct Options {
    std::optional<double> volts;
    std::string input;
    std::optional<ksim::ps_t> until;
    uint64_t seed = 1;
    std::string png;
    std::vector<std::pair<ksim::ps_t, std::string>> png_at;
    int scale = 1;
    bool scale_given = false;
    std::string record;
    std::string log;
    std::string vcd;
    std::optional<ksim::ps_t> vcd_from, vcd_to;
    ksim::ps_t vcd_unit = 1; // --vcd-timescale, in ps
    std::optional<ksim::ps_t> record_from;
    bool raw = false;
    bool term = false;
    bool live = false;
    std::optional<double> speed;
    ksim::ResetCause reset = ksim::ResetCause::PowerOn;
    std::string scenario;
    std::string live_png; // the window's last picture
    bool quiet = false;
    std::string image; // the flashed image to run on the emulated chip
    std::optional<uint32_t> lsi_hz; // the emulated chip's LSI
    std::optional<int> gdb_port; // --gdb: serve gdb on 127.0.0.1 (0: a free port)
    bool gdb_wait = false;       // --gdb-wait: hold the chip at reset until gdb attaches
    bool gdb_reverse = false;    // --reverse: the history for reverse execution kept
    std::string trace_regs;      // --trace-regs: every register access of the image
    std::optional<ksim::ps_t> trace_from, trace_to;
    std::vector<std::string> trace_blocks; // empty: every block
    std::string coverage;                  // --coverage: an lcov tracefile of the image
    uint64_t panel_max_clock = 0; // --panel-max-clock (Hz), 0: none
    // The demonstration: --demo, or no option but those of how the run is
    // shown and how long it runs (DEMO_OPTIONS).
    bool demo = false;
};

// The options that keep the demonstration: without --demo, any other (an
// input, an output, a scenario) makes the run the command line's own.
inline constexpr const char *DEMO_OPTIONS[] = {"--until", "--speed", "--scale", "--live",
                                               "--term",  "--image", "--demo"};

// Fills `o` from the arguments. Returns -1 to go on, or the exit status to
// leave with at once (0 after --help or --version, 2 after a usage error,
// reported).
int parse_command_line(int argc, char **argv, Options &o);

} // namespace korvel_sim
