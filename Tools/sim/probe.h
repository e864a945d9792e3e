// The simulator's one window into the firmware's own data. Everything else in
// korvel-sim (and in the board layers under Platform/) sees the firmware only
// through the board's back door (ksim.h) and the panel's pixels; what the
// frame log, the scenarios' expectations, the status lines and the text
// reader need from the firmware itself comes from here:
//   - the measurement the frame log shows: the range, the divider's ratio
//     and the value (the host build's, read from its variables);
//   - the names of the same variables as ELF symbols, by which the emulated
//     image's copies are read from its RAM (machine_image.cpp);
//   - the fonts and the palette, with which the reader rebuilds the glyphs
//     it matches against the picture, and the window writes its own text;
//   - where and in which colours the firmware draws its readout.
#pragma once

#include <stdint.h>

namespace korvel_sim::probe {

// The firmware's measurement after its last frame.
struct Measurement {
    int range = 0;   // the range, 0..3 (2 at power-up)
    int divider = 0; // the range's divider ratio (1, 10, 100, 1000; 0 before the first selection)
    float value = 0; // the calibrated reading, 1.0 = full scale
};
// The host build's, as its variables stand now.
Measurement measurement();
// The variables' symbols in the flashed image: range (uint8_t), divider
// (uint16_t), value (float).
inline constexpr const char *RANGE_SYMBOL = "Zakres";
inline constexpr const char *DIVIDER_SYMBOL = "dzielWej";
inline constexpr const char *VALUE_SYMBOL = "wartDlaAuto";

// The 5x7 font: glyph codes 1..small_last(), 8 rows a glyph, each glyph's
// width w of ink in columns (a row's column k is bit w - 1 - k); the code
// the firmware draws for a character of its texts, and whether the font has
// a glyph for a code.
unsigned small_last();
uint8_t small_row(unsigned code, unsigned row);
int small_width(unsigned code);
unsigned small_code(char c);
bool small_has_glyph(unsigned code);
// The 16x16 font: codes large_first()..large_last(), 16 rows of 16 bits a
// glyph (bit 15 the leftmost column).
unsigned large_first();
unsigned large_last();
uint16_t large_row(unsigned code, unsigned row);
// The space's advance setting of the text renderer, as it stands now.
int space_setting();
// The panel pixel of a palette index (0..15) of the framebuffer.
uint16_t palette(unsigned index);

// The readout: in the 16x16 font from (50, 70) of the logical picture, ink
// of palette index 7 (white) on paper of index 0 (black).
inline constexpr int READOUT_X = 50;
inline constexpr int READOUT_Y = 70;
inline constexpr unsigned READOUT_INK = 7;
inline constexpr unsigned READOUT_PAPER = 0;

} // namespace korvel_sim::probe
