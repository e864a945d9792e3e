// Pantric: the display driver for the ILI9163C 128 x 128 panel.
//
// Layers, bottom up: the SPI link (bytes framed as commands or data with the
// chip-select and command/data lines), the controller set-up and modes, the
// 4-bit palette framebuffer with its frame transfer, the drawing primitives
// and text. All drawing lands in the framebuffer (framebuffer mode, the mode
// the firmware runs in); the panel changes only when TFT_ILI9163C_Display
// sends the framebuffer. Direct mode (TFT_ILI9163C_dma = 0) sends pixels
// straight to the controller instead.
//
// Coordinates are logical pixels: x 0 (left) .. 127, y 0 (top) .. 127. Colours
// are palette indices 0..15 in framebuffer mode, 16-bit panel pixels in direct
// mode.
#pragma once

#include <stdint.h>

#include "def.h"

// Panel geometry
#define _TFTWIDTH 128
#define _TFTHEIGHT 128
#define _GRAMWIDTH 128
#define _GRAMHEIGH 128
#define _GRAMSIZE (_GRAMWIDTH * _GRAMHEIGH)
#define ILI9163C_GLEBIA 4 // bits per framebuffer pixel
#define __COLORSPC 0      // colour-order bit of MADCTL stays clear
#define __OFFSET 0

// Controller commands
#define CMD_NOP 0x00
#define CMD_SWRESET 0x01
#define CMD_SLPIN 0x10
#define CMD_SLPOUT 0x11
#define CMD_PTLON 0x12
#define CMD_NORML 0x13
#define CMD_DINVOF 0x20
#define CMD_DINVON 0x21
#define CMD_GAMMASET 0x26
#define CMD_DISPOFF 0x28
#define CMD_DISPON 0x29
#define CMD_IDLEON 0x39
#define CMD_IDLEOF 0x38
#define CMD_CLMADRS 0x2A
#define CMD_PGEADRS 0x2B
#define CMD_RAMWR 0x2C
#define CMD_VSCLLDEF 0x33
#define CMD_MADCTL 0x36
#define CMD_VSSTADRS 0x37
#define CMD_PIXFMT 0x3A
#define CMD_FRMCTR1 0xB1
#define CMD_DINVCTR 0xB4
#define CMD_DFUNCTR 0xB6
#define CMD_PWCTR1 0xC0
#define CMD_PWCTR2 0xC1
#define CMD_VCOMCTR1 0xC5
#define CMD_VCOMOFFS 0xC7
#define CMD_PGAMMAC 0xE0
#define CMD_NGAMMAC 0xE1
#define CMD_GAMRSEL 0xF2

// The SPI peripheral of the panel link.
#define HARD_SPI SPI1

// Circle quadrants (y grows downward).
#define DRAW_UPPER_RIGHT 0x01
#define DRAW_UPPER_LEFT 0x02
#define DRAW_LOWER_LEFT 0x04
#define DRAW_LOWER_RIGHT 0x08
#define DRAW_ALL 0x0F

// Text mode bits.
#define TFT_MODE_PROP 1     // proportional spacing in the 16x16 font
#define TFT_MODE_TXT_BACK 2 // paint each glyph cell's background

// ---- State -------------------------------------------------------------------
extern uint8_t TFT_ILI9163C_dma;                // 1: framebuffer mode, 0: direct mode
extern uint8_t TFT_ILI9163C_rotation;           // framebuffer mapping, 0..3
extern volatile uint8_t DmaLcdBusy;
extern volatile uint8_t TFT_ILI9163C_Mactrl_Data; // MADCTL parameter as last built
extern uint8_t TFT_ILI9163C_colorspaceData;
extern uint16_t TFT_ILI9163C_width, TFT_ILI9163C_height; // drawable size, 0 x 0 before set-up
extern uint8_t TFT_ILI9163C_sleep;
extern uint16_t TFT_ILI9163C_cursor_x, TFT_ILI9163C_cursor_y;
extern const uint16_t tabKolor[16];               // palette index -> panel pixel
extern const uint8_t pGammaSet[15], nGammaSet[15];
extern uint16_t font_TFT_ILI9163C;                // 0x1010 selects the 16x16 font
extern uint8_t fontX_TFT_ILI9163C, fontY_TFT_ILI9163C;

// Read-only view of the 8192-byte framebuffer (two pixels a byte, scan order).
const uint8_t *TFT_ILI9163C_GetFrameBuffer(void);

// ---- Link ------------------------------------------------------------------------
void TFT_ILI9163C_SendSPI(uint8_t data);
void TFT_ILI9163C_SpiEnable(void);
void TFT_ILI9163C_CS_Disable(void);
void TFT_ILI9163C_CsInactive(void);
void TFT_ILI9163C_writecommand(uint8_t c);
void TFT_ILI9163C_writedata(uint8_t c);
void TFT_ILI9163C_writedata16(uint16_t d);
void TFT_ILI9163C_setAddrWindow(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1);
void TFT_ILI9163C_setAddr(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1);
void TFT_ILI9163C_SwapColor(uint16_t *color);

// ---- Controller set-up and modes -------------------------------------------------
void TFT_ILI9163C_chipInit(uint8_t mode); // 0: cold start with reset, else re-initialisation
void TFT_ILI9163C_setRotation(uint8_t m);
void TFT_ILI9163C_colorSpace(uint8_t cspace);
void TFT_ILI9163C_invertDisplay(uint8_t i);
void TFT_ILI9163C_idleMode(uint8_t onOff);
void TFT_ILI9163C_sleepMode(uint8_t mode);
void TFT_ILI9163C_defineScrollArea(uint16_t tfa, uint16_t bfa);
void TFT_ILI9163C_scroll(uint16_t adrs);
void TFT_ILI9163C_startPushData(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1);
void TFT_ILI9163C_pushData(uint16_t color);
void TFT_ILI9163C_pushColor(uint16_t color);
uint16_t TFT_ILI9163C_Color24To565(uint32_t color24); // 0xRRGGBB -> panel pixel
void TFT_ILI9163C_writeScreen24(const uint32_t *bitmap, uint16_t size);
void TFT_ILI9163C_drawRGBBitmap(int16_t x, int16_t y, uint16_t *bitmap, int16_t w, int16_t h);
void TFT_ILI9163C_homeAddress(void);
void TFT_ILI9163C_setCursor(int16_t x, int16_t y);

// ---- Framebuffer and frame transfer -------------------------------------------------
void TFT_ILI9163C_writeBuf(uint16_t x, uint16_t y, uint16_t color);
void TFT_ILI9163C_clearScreen(uint16_t color);
void TFT_ILI9163C_fillScreen(uint16_t color);
void TFT_ILI9163C_setRotation4dma(uint8_t m);
void TFT_ILI9163C_Display(void);

// ---- Drawing primitives ----------------------------------------------------------------
uint8_t TFT_ILI9163C_boundaryCheck(int16_t x, int16_t y);
void TFT_ILI9163C_drawPixel(int16_t x, int16_t y, uint16_t color);
void TFT_ILI9163C_drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color);
void TFT_ILI9163C_drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color);
void swap(int16_t *a, int16_t *b);
void TFT_ILI9163C_drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color);
void TFT_ILI9163C_fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color);
// The circle outline of radius rad (px) about (x0, y0), in the quadrants of
// option (DRAW_*): drawCircle with the points on the axes (straight above,
// below, left and right of the centre), drawArc without them.
void TFT_ILI9163C_drawCircle(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color);
void TFT_ILI9163C_drawArc(int x0, int y0, uint8_t rad, uint8_t option, uint16_t color);
void TFT_ILI9163C_draw_circle_section(int x, int y, int x0, int y0, uint8_t option, uint16_t color);

// ---- Text ----------------------------------------------------------------------------------
void TFT_ILI9163C_SetFont(uint8_t x, uint8_t y);
uint8_t TFT_ILI9163C_GetFontSizeX(void);
uint8_t TFT_ILI9163C_GetFontSizeY(void);
int TFT_ILI9163C_DrawFont(int x, int y, char znak, uint16_t color, uint16_t tlo, uint8_t mode);
int TFT_ILI9163C_PrintString_(int x, int y, const char *text, uint16_t color, uint16_t tlo, uint8_t mode);
int TFT_ILI9163C_PrintString(int x, int y, const char *text, uint16_t color);
int TFT_ILI9163C_PrintString_B(int x, int y, const char *text, uint16_t color, uint16_t tlo);
int TFT_ILI9163C_PrintString_P(int x, int y, const char *text, uint16_t color);
int TFT_ILI9163C_PrintString_BP(int x, int y, const char *text, uint16_t color, uint16_t tlo);
