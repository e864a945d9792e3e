// Pantric: drawing primitives. Every shape goes through the pixel, the fast
// lines or the rectangle; each has a framebuffer path and a direct path.
#include "Pantric.h"

uint8_t TFT_ILI9163C_boundaryCheck(int16_t x, int16_t y) {
    return (x >= static_cast<int16_t>(TFT_ILI9163C_width) || y >= static_cast<int16_t>(TFT_ILI9163C_height)) ? 1 : 0;
}

void TFT_ILI9163C_drawPixel(int16_t x, int16_t y, uint16_t color) {
    if (TFT_ILI9163C_boundaryCheck(x, y)) {
        return;
    }
    if (x < 0 || y < 0) {
        return;
    }
    if (TFT_ILI9163C_dma != 0) {
        TFT_ILI9163C_writeBuf(static_cast<uint16_t>(x), static_cast<uint16_t>(y), color);
        return;
    }
    TFT_ILI9163C_setAddr(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(x + 1),
                         static_cast<uint16_t>(y + 1));
    TFT_ILI9163C_writedata16(color);
}
