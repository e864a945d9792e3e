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
    std::shared_ptr<const std::string> file; // shared by a file's statements; null: the command line
    int line = 0;
    std::string text; // the statement as written
    // "FILE:LINE", or "korvel-sim" for the command line's.
    std::string where() const {
        return file ? *file + ":" + std::to_string(line) : std::string("korvel-sim");
    }
};

using ksim::Op;
using ksim::Quantity;

constexpr size_t NO_OUTPUT = ~size_t{0};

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
    enum Kind : uint8_t { Input, SetFault, PowerCycle, ResetPin, Png, Expect } kind = Input;
    Fault fault = Fault::Stall; // SetFault
    bool on = false;
    bool at_end = false; // Expect: when the run ends
    ksim::ps_t t = 0;
    std::shared_ptr<const ksim::Source> source; // Input
    std::string path;                           // Png: the target
    size_t output = NO_OUTPUT;                  // Png: its place in the run's Outputs
    Expectation expect;                         // Expect
    Origin origin;
};

struct Plan {
    ksim::ps_t until = 0;
    std::vector<Action> actions; // in time order; equal times keep their order
};

bool *fault_flag(Fault f); // the board's switch for it

} // namespace korvel_sim
