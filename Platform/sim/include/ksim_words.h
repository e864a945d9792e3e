// The words for the board's conditions and a scenario's checks, spelled once:
// scenario files, the command line, the frame log, the front ends and the
// board's back door all take them from these tables.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "ksim.h"

namespace ksim {

// A faults switch of the board.
enum class Fault : uint8_t { SpiStuck, Stall, AdcDead, SdadcDead };

// What a scenario's expectation looks at.
enum class Quantity : uint8_t {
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

enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Near };

namespace words {

template <typename T> struct Word {
    T what;
    const char *word;
};

struct FaultWord {
    Fault what;
    const char *word;
    bool Faults::*flag;
};

inline constexpr Word<ResetCause> CAUSES[] = {
    {ResetCause::PowerOn, "power"}, {ResetCause::Pin, "pin"}, {ResetCause::Watchdog, "watchdog"}};
// Also taken for the power-on cause.
inline constexpr const char *POWER_ON_ALIAS = "power-on";

inline constexpr FaultWord FAULTS[] = {{Fault::SpiStuck, "spi_stuck", &Faults::spi_stuck},
                                       {Fault::Stall, "stall", &Faults::stall},
                                       {Fault::AdcDead, "adc_dead", &Faults::adc_dead},
                                       {Fault::SdadcDead, "sdadc_dead", &Faults::sdadc_dead}};

// Every fault the board ends at a reset has its word, and the other way round.
constexpr bool faults_match_their_ends() {
    return std::equal(std::begin(FAULTS), std::end(FAULTS), std::begin(FAULT_ENDS),
                      std::end(FAULT_ENDS),
                      [](const FaultWord &w, const FaultEnd &e) { return w.flag == e.flag; });
}
static_assert(faults_match_their_ends(), "FAULTS and ksim::FAULT_ENDS name the same switches");

inline constexpr Word<Level> LEVELS[] = {{Level::Low, "low"},
                                         {Level::High, "high"},
                                         {Level::Released, "released"},
                                         {Level::Floating, "floating"}};

inline constexpr Word<Line> LINES[] = {{Line::LCD_CS, "LCD_CS"}, {Line::LCD_A0, "LCD_A0"},
                                       {Line::D10, "D10"},       {Line::D100, "D100"},
                                       {Line::D1000, "D1000"},   {Line::PWM, "PWM"}};

inline constexpr Word<Quantity> QUANTITIES[] = {{Quantity::Range, "range"},
                                                {Quantity::Divider, "divider"},
                                                {Quantity::Value, "value"},
                                                {Quantity::Input, "input"},
                                                {Quantity::Readout, "readout"},
                                                {Quantity::Pin, "pin"},
                                                {Quantity::Boots, "boots"},
                                                {Quantity::Reset, "reset"},
                                                {Quantity::PanelErrors, "panel_errors"},
                                                {Quantity::Frames, "frames"},
                                                {Quantity::Pwm, "pwm"},
                                                {Quantity::ChipFaults, "chip_faults"}};

// Two-character operators before their one-character prefixes.
inline constexpr Word<Op> OPS[] = {{Op::Eq, "=="}, {Op::Ne, "!="}, {Op::Le, "<="}, {Op::Ge, ">="},
                                   {Op::Lt, "<"},  {Op::Gt, ">"},  {Op::Near, "~="}};

// The word of a value ("?" for one the table lacks).
template <typename T, size_t N> constexpr const char *word_of(const Word<T> (&table)[N], T v) {
    const auto *w = std::find_if(std::begin(table), std::end(table),
                                 [v](const Word<T> &e) { return e.what == v; });
    return w != std::end(table) ? w->word : "?";
}
constexpr const char *word_of(Fault f) {
    const auto *w = std::find_if(std::begin(FAULTS), std::end(FAULTS),
                                 [f](const FaultWord &e) { return e.what == f; });
    return w != std::end(FAULTS) ? w->word : "?";
}

// The value a word names; false when it names none.
template <typename T, size_t N>
constexpr bool lookup(const Word<T> (&table)[N], std::string_view s, T &out) {
    const auto *w = std::find_if(std::begin(table), std::end(table),
                                 [s](const Word<T> &e) { return s == e.word; });
    if (w == std::end(table)) {
        return false;
    }
    out = w->what;
    return true;
}

// The table's words, "a, b, c", for messages.
template <typename Table> std::string list(const Table &table, const char *sep = ", ") {
    std::string s;
    for (const auto &w : table) {
        if (!s.empty()) {
            s += sep;
        }
        s += w.word;
    }
    return s;
}

} // namespace words
} // namespace ksim
