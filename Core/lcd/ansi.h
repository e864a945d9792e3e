// Palette indices of the 4-bit framebuffer, named after the ANSI colours.
#pragma once

enum {
    ANSI_BLACK = 0,
    ANSI_RED = 1,
    ANSI_GREEN = 2,
    ANSI_YELLOW = 3,
    ANSI_BLUE = 4,
    ANSI_MAGNETA = 5,
    ANSI_CYAN = 6,
    ANSI_WHITE = 7,
    ANSI_INVERSE = 8, // no colour of its own: shows as black
};
