// Input sources for the simulated board: the voltage at the meter's input
// terminals as a function of virtual time (ksim::Source, see ksim.h).
//
// Compact description, as the simulator's --input option and scenario files
// take it (numbers are decimal, with a point; times in seconds, voltages in
// volts; spaces are not allowed):
//
//   desc  := NUMBER                       constant, e.g. "5", "-0.25", "1e3"
//          | "const:" V                   constant V
//          | "step:" V@T {"," V@T}        V from time T on; the first V also
//                                          before the first T
//          | "ramp:" V@T {"," V@T}        straight lines between the points,
//                                          the end values held outside them
//          | "sine:" OFFSET "," AMP "," FREQ_HZ ["," PHASE_DEG]
//                                          OFFSET + AMP sin(2 pi FREQ t + PHASE)
//          | "noise:" MEAN "," SD ["," SEED]
//                                          Gaussian, independent at every
//                                          instant, the same for the same seed
//                                          (default seed 1)
//          | "csv:" PATH | PATH            a CSV file, below
//
//   step and ramp times must be >= 0 and strictly increasing; FREQ_HZ and SD
//   must be >= 0; every number must be finite.
//
// CSV file: one "time_s,volts" row per line (at most 4096 characters), times
// strictly increasing.
// Blank lines and lines starting with '#' are skipped; the first row may be
// the header "time_s,volts". Between rows the voltage is interpolated
// linearly (a recorded waveform, not a staircase: repeat a time-adjacent row
// for a step); before the first row and after the last the end value holds.
//
// A description or file that does not fit gives an error naming the
// description, or the file and line, and what was wrong; nothing falls back
// to a default.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ksim.h"

namespace ksim {

struct SourcePoint {
    double t_s; // seconds
    double volts;
};

std::shared_ptr<const Source> make_const(double volts);
// points: times >= 0, strictly increasing, at least one point.
std::shared_ptr<const Source> make_steps(std::vector<SourcePoint> points);
std::shared_ptr<const Source> make_ramp(std::vector<SourcePoint> points);
std::shared_ptr<const Source> make_sine(double offset, double amp, double freq_hz,
                                        double phase_deg);
std::shared_ptr<const Source> make_noise(double mean, double sd, uint64_t seed);

// A source, or why there is none.
struct SourceResult {
    std::shared_ptr<const Source> source; // null on error
    std::string error;                    // empty on success
    explicit operator bool() const { return source != nullptr; }
};

SourceResult parse_source(const std::string &desc);
// The CSV file a description names ("csv:PATH" or a bare PATH), or "".
std::string source_file(const std::string &desc);
SourceResult load_csv_source(const std::string &path);

// Splitmix64 finaliser: the board's deterministic noise is drawn from it.
uint64_t mix64(uint64_t x);
// A standard normal deviate from a 64-bit key (Box-Muller on two mixes).
double gauss_from(uint64_t key);

} // namespace ksim
