// The input the simulator applies to the meter: a sequence of sources, each
// taking over at its start time (a script's steps, the live window's knob).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ksim.h"

namespace korvel_sim {

// A fixed voltage.
struct ConstVolts final : ksim::Source {
    explicit ConstVolts(double v_) : v(v_) {}
    double volts(ksim::ps_t) const override { return v; }
    ksim::ps_t held_until(ksim::ps_t) const override { return ksim::NEVER; }
    double v;
};

// Each source is asked for its value in its own time, counted from the
// moment it took over; before the first one the input is 0 V.
class Stage final : public ksim::Source {
  public:
    void set_from(ksim::ps_t t, std::shared_ptr<const ksim::Source> s);
    double volts(ksim::ps_t t) const override;
    // A piece's own stretch, cut at the start of the next piece.
    ksim::ps_t held_until(ksim::ps_t t) const override;

  private:
    // The piece in force at t (pieces_.size() before the first one).
    size_t piece_at(ksim::ps_t t) const;
    struct Piece {
        ksim::ps_t from;
        std::shared_ptr<const ksim::Source> src;
    };
    std::vector<Piece> pieces_; // by start time; a later entry at the same time wins
    mutable size_t last_ = 0;   // the piece of the last value asked for
};

// An input description (the compact form or a CSV file of time and volts);
// empty with a reason in err when it cannot be read.
std::shared_ptr<const ksim::Source> parse_input(const std::string &text, uint64_t seed,
                                                std::string &err);

} // namespace korvel_sim
