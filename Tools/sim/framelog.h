// The frame log: JSON Lines, one object per frame the firmware drew.
//
//   t_ms      virtual time of the frame's start (first chip-select fall after
//             the previous burst), ms, exact to the picosecond
//   end_ms    end of the frame's pixel burst, ms
//   frame     1, 2, ... over the run (start-up screens are not frames)
//   boot      which start of the firmware drew it, 1 = the first
//   range     Zakres, divider: dzielWej, value: wartDlaAuto after the frame
//             (%.9g, reads back to the same float; null when not a number);
//             each null when the run cannot know it (an image without the
//             symbols: a stripped ELF, a .bin or .hex)
//   volts_in  the input at the frame's start, volts (the shortest decimal
//             that reads back as the same double)
//   D10, D100, D1000  switch levels: "low", "released", "high", "floating"
//   readout   the text read back from the panel ("" when none reads there)
#pragma once

#include <stdio.h>

#include <string>

#include "ksim.h"

namespace korvel_sim {

struct FrameInfo;

// Exact decimal milliseconds of a picosecond time ("10016.384250125").
std::string format_ms(ksim::ps_t t);
std::string format_s(ksim::ps_t t); // seconds, the same way ("15.15")
const char *level_name(ksim::Level v);

class FrameLog {
  public:
    // Writes to `path`, or to standard output when `stream` (flushed after
    // every frame); messages name the file `name`.
    bool open(const std::string &path, const std::string &name, bool stream, std::string &err);
    // False with a reason once a write has failed.
    bool write(const FrameInfo &f, std::string &err);
    bool close(std::string &err);
    ~FrameLog();

  private:
    FILE *f_ = nullptr;
    std::string path_;
    bool stream_ = false;
};

// The shortest decimal that reads back as the same double ("0.3", "1e-07").
std::string shortest_double(double v);

} // namespace korvel_sim
