// Scenario files: what happens to the meter when, and what must be seen.
//
// One statement a line (at most 4096 characters); '#' starts a comment; times are seconds ("2",
// "2.5", "2.5s") or milliseconds ("1500ms"), absolute from power-on.
//
//   until TIME                      length of the run (--until overrides it)
//   at TIME volts V                 the input becomes V volts
//   at TIME input DESCRIPTION       the input follows DESCRIPTION (as --input),
//                                   its own time counted from TIME; a CSV
//                                   file's relative name is taken from the
//                                   scenario's folder
//   at TIME fault NAME on|off       spi_stuck, stall, adc_dead, sdadc_dead
//   at TIME power cycle             power off and on again
//   at TIME reset pin               pulse the reset pin
//   at TIME png FILE                picture of the panel; FILE, like a CSV
//                                   file, relative to the scenario's folder
//   at TIME expect QUANTITY OP VALUE [tol X]
//   expect QUANTITY OP VALUE        checked when the run ends
//
// QUANTITY: range, divider, value (the last frame's normalised value), input
// (volts), readout ("5,50 V"), pin NAME (LCD_CS, LCD_A0, D10, D100, D1000,
// PWM; low, high, released, floating; high also matches released), boots,
// reset (power, pin, watchdog: the latest start's cause), panel_errors,
// frames, pwm (the heartbeat's compare value). OP: == != < <= > >=, and ~=
// with "tol X" for numbers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plan.h"

namespace korvel_sim {

struct ScenarioFile {
    std::vector<Action> actions; // in file order
    std::optional<ksim::ps_t> until;
    std::vector<std::string> inputs; // the CSV files its input statements read
};

// Statements the command line may add to a scenario's list without it
// growing (its input, pictures at times).
constexpr size_t ROOM_FOR_COMMAND_LINE = 16;

// Reads a scenario; false with "FILE:LINE: what is wrong" in err.
bool load_scenario(const std::string &path, uint64_t seed, ScenarioFile &out, std::string &err);

// Adds a scenario's statements to a plan and sets the run's length: `until`
// if given, else the scenario's own, else (with `have_file`) its last
// statement, else `fallback`. Statements without a time are checked at the
// end. The plan's actions are not sorted. False with a reason when a
// statement lies after the scenario's own end.
bool add_scenario(ScenarioFile sc, bool have_file, std::optional<ksim::ps_t> until,
                  ksim::ps_t fallback, Plan &plan, std::string &err);

// The one of `known` a mistyped `word` most likely meant (at most two
// letters inserted, dropped or changed, and fewer than half its letters),
// or "" when none is that close or two are equally close.
std::string closest_word(const std::string &word, const std::vector<std::string> &known);
// " (did you mean X?)" for closest_word's answer, "" without one.
std::string did_you_mean(const std::string &word, const std::vector<std::string> &known);

// A fault's or a reset cause's word; false if it names none.
bool parse_fault(const std::string &s, Fault &f);
bool parse_cause(const std::string &s, ksim::ResetCause &c);

// The latest time a run may name: half the range of ps_t, so that the
// board's events after any such instant are still within it.
constexpr ksim::ps_t MAX_TIME = ksim::NEVER / 2;

// A time as scenarios and the command line write it; false if it is not one.
enum class TimeParse { Ok, NotATime, TooFine, TooLate };
TimeParse parse_time_why(const std::string &s, ksim::ps_t &t);
bool parse_time(const std::string &s, ksim::ps_t &t);
// What is wrong with a time ("is finer than ... 1 ps"), "" for Ok.
std::string time_problem(TimeParse p);

} // namespace korvel_sim
