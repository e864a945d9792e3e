// Reading text back from the picture, as a person reads the panel: the glyph
// cells are matched against the firmware's own font tables (taken through
// probe.h), spaced by the proportional rules of the text renderer, honestly
// from the pixels.
//
// Coordinates are the logical picture's (x 0 left .. 127, y 0 top .. 127),
// i.e. the panel as mounted in the meter (Panel::render_mounted).
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>

#include "panel.h"

namespace korvel_sim {

using ksim::Panel;
using ksim::Rgb;

enum class TextFont { Small5x7, Large16x16 };

// What a pixel of the picture is to the reader: 1 ink, 0 paper, -1 neither
// (another colour: the text ends or is covered there).
using PixelClass = std::function<int(int x, int y)>;

struct TextRead {
    std::string text; // glyph codes read, trailing blanks dropped
    int end_x;        // x just past the last glyph read (as the drawing returned it)
};

// Reads proportional text (the 16x16 font trimmed; the 5x7 font as always)
// drawn from (x, y): greedily, left to right, the widest glyph whose whole
// cell matches the picture exactly. Reading stops at the first cell that no
// glyph explains and at a cell the right edge cuts. Blanks at the end cannot
// be told from the paper and are dropped. Lines of the 5x7 font stacked one
// font height apart share a row, so there the top row of a cell may hold more
// ink than its glyph and the bottom row is not read: the tails of the 5x7
// letters Ą Ę ą ę, which lie only in that row, go unseen and those letters
// read as A E a e.
TextRead read_text(const PixelClass &cls, TextFont font, int x, int y);

// The same on a mounted picture (128 x 128, row by row), ink and paper given
// as the glass shows them.
TextRead read_text(const Rgb *mounted, TextFont font, int x, int y, Rgb ink, Rgb paper);

// The frame's readout, where and as the firmware draws it (probe.h).
// Empty when no glyph is readable there.
std::string read_readout(const Rgb *mounted);
std::string read_readout(const Panel &panel);

// A framebuffer of the firmware (8192 bytes, two palette indices a byte,
// mapped as the firmware maps it, rotation 3) at logical (x, y).
uint8_t framebuffer_index(const uint8_t *fb, int x, int y);
// The readout read from such a framebuffer: its ink index on its paper index.
std::string read_readout_framebuffer(const uint8_t *fb);

} // namespace korvel_sim
