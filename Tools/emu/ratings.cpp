#include "ratings.h"

#include <stdio.h>

#include <iterator>
#include <string>

namespace kemu {

namespace {

// Sources: the bus limits and SYSCLK's from the chip's facts (72/36/72 MHz),
// SPI1's master clock from its datasheet's SPI characteristics as the facts
// cite it (18 MHz), ADC1's 0.6 to 14 MHz and SDADC's 0.5 to 6 MHz from the
// same. ADC1 stays a warning: the design clocks it at 32 MHz knowingly
// (README, "ADC1's clock"). The panel's write clock has no figure in the
// controller's pages at hand: no limit unless one is given
// (Emulator::set_panel_clock_limit), and then a warning.
constexpr RatingSpec RATINGS[] = {
    {"SYSCLK", 0, 72000000, true, 0x40021004},
    {"HCLK", 0, 72000000, true, 0x40021004},
    {"PCLK1 (APB1)", 0, 36000000, true, 0x40021004},
    {"PCLK2 (APB2)", 0, 72000000, true, 0x40021004},
    {"SPI1 SCK", 0, 18000000, true, 0x40013000},
    {"ADC1 clock", 600000, 14000000, false, 0x40021004},
    {"SDADC clock", 500000, 6000000, true, 0x40021004},
    {"panel write clock (SCL)", 0, 0, false, 0x40013000},
};
static_assert(std::size(RATINGS) == static_cast<size_t>(Rating::Count));

std::string mhz(uint64_t hz) {
    char b[32];
    snprintf(b, sizeof b, "%.6g MHz", static_cast<double>(hz) / 1e6);
    return b;
}

} // namespace

const RatingSpec &rating_spec(Rating r) { return RATINGS[static_cast<size_t>(r)]; }

bool check_rating(Chip &chip, Rating r, uint64_t hz) {
    const RatingSpec &s = rating_spec(r);
    World &w = chip.world();
    const uint64_t max = r == Rating::PanelSck ? w.panel_sck_max_hz : s.max_hz;
    const bool low = s.min_hz != 0 && hz < s.min_hz;
    const bool high = max != 0 && hz > max;
    if (!low && !high) {
        return true;
    }
    const uint32_t bit = 1u << static_cast<unsigned>(r);
    if (w.ratings_reported & bit) {
        return false;
    }
    w.ratings_reported |= bit;
    const std::string text = std::string(s.what) + " " + mhz(hz) + (high ? " above its limit of " : " below its minimum of ") +
                             mhz(high ? max : s.min_hz) + " (rating)";
    if (s.fault) {
        chip.chip_fault(s.addr, static_cast<uint32_t>(hz), text);
    } else {
        chip.warning(text);
    }
    return false;
}

} // namespace kemu
