// What a run does and checks, in virtual time: input changes, faults,
// resets, pictures and expectations, from the command line and scenarios.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ksim.h"

namespace korvel_sim {

// Where a statement came from, for messages ("demo.scn:12").
struct Origin {
    std::string file;
    int line = 0;
    std::string text; // the statement as written
};

enum class Quantity {
    Range,       // Zakres
    Divider,     // dzielWej
    Value,       // wartDlaAuto
    Input,       // volts at the input terminals
    Readout,     // the number and unit read back from the panel
    Pin,         // a board line's level
    Boots,       // firmware starts in the run
    Reset,       // cause of the latest start
    PanelErrors, // protocol errors the panel recorded since it was powered
    Frames,      // frames drawn in the run (start-up screens not counted)
    Pwm,         // the heartbeat's compare value
    ChipFaults,  // chip faults of the emulated chip so far (0 on the host build)
};

enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Near };

struct Expectation {
    Quantity what = Quantity::Range;
    ksim::Line line = ksim::Line::D10; // for Pin
    Op op = Op::Eq;
    double num = 0;   // numbers
    double tol = 0;   // for Near
    std::string text; // readout, pin level or reset cause
};

enum class Fault { SpiStuck, Stall, AdcDead, SdadcDead };

struct Action {
    enum Kind { Input, SetFault, PowerCycle, ResetPin, Png, Expect } kind = Input;
    ksim::ps_t t = 0;
    std::shared_ptr<const ksim::Source> source; // Input
    Fault fault = Fault::Stall;                 // SetFault
    bool on = false;
    std::string path;    // Png
    Expectation expect;  // Expect
    bool at_end = false; // Expect: when the run ends
    Origin origin;
};

struct Plan {
    ksim::ps_t until = 0;
    std::vector<Action> actions; // in time order; equal times keep their order
};

const char *quantity_name(Quantity q);
const char *cause_word(ksim::ResetCause c); // power, pin, watchdog
const char *fault_name(Fault f);
bool *fault_flag(Fault f); // the board's switch for it

} // namespace korvel_sim
