// What a run does and checks, in virtual time: input changes, faults,
// resets, pictures and expectations, from the command line and scenarios.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ksim.h"
#include "ksim_words.h"

namespace korvel_sim {

// Where a statement came from, for messages ("demo.scn:12").
struct Origin {
    std::string file;
    int line = 0;
    std::string text; // the statement as written
};

using ksim::Op;
using ksim::Quantity;

struct Expectation {
    Quantity what = Quantity::Range;
    ksim::Line line = ksim::Line::D10; // for Pin
    Op op = Op::Eq;
    double num = 0;   // numbers
    double tol = 0;   // for Near
    std::string text; // readout, pin level or reset cause
};

using ksim::Fault;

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

bool *fault_flag(Fault f); // the board's switch for it

} // namespace korvel_sim
