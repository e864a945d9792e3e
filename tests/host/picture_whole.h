// Whether the panel shows the frame as sent: awake, display on, neither
// inverted nor idle, the set-up's orientation and pixel format, and its
// memory equal to the framebuffer through the palette (the controller in
// rotation 0 takes the burst row by row). The whole-system suites ask it
// after each frame.
#pragma once

#include <stdint.h>

#include "Pantric.h"
#include "ksim.h"

inline bool picture_whole() {
    const ksim::Panel &p = ksim::panel();
    if (p.asleep() || !p.display_on() || p.inverted() || p.idle() || p.madctl() != 0x00 || p.colmod() != 0x05) {
        return false;
    }
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    for (int s = 0; s < 16384; ++s) {
        const uint8_t b = fb[s / 2];
        if (p.pixel(s % 128, s / 128) != tabKolor[(s & 1) ? b >> 4 : b & 0x0F]) {
            return false;
        }
    }
    return true;
}
