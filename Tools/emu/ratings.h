// The chip's and the board's limits in one table: each a clock (Hz) with
// its range, and what going outside it is: a chip fault (the part is out of
// its ratings and nothing it does can be trusted) or a warning (a condition
// the chip takes, chosen knowingly or not backed by a datasheet figure).
// Each rating is reported once a run, with the value and the limit, the
// first time it is found broken.
#pragma once

#include <stdint.h>

#include "chip.h"

namespace kemu {

enum class Rating : uint8_t { Sysclk, Hclk, Pclk1, Pclk2, Spi1Sck, Adc1Clock, SdadcClock, PanelSck, Count };

struct RatingSpec {
    const char *what;   // e.g. "SPI1 SCK"
    uint64_t min_hz;    // 0: none
    uint64_t max_hz;    // 0: none (the panel's: World::panel_sck_max_hz)
    bool fault;         // a chip fault, else a warning
    uint32_t addr;      // the register that sets it, for the fault record
};

const RatingSpec &rating_spec(Rating r);

// `hz` against rating r: outside it, a chip fault or a warning (once a run
// for each rating). Returns whether it is within.
bool check_rating(Chip &chip, Rating r, uint64_t hz);

} // namespace kemu
