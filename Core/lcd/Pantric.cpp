// Pantric: SPI link, controller set-up and modes, palette framebuffer and the
// frame transfer of the ILI9163C display driver.
#include "Pantric.h"
#include "Pantric_fb.h"

#include <string.h>

#include "main.h"

// ---- State -------------------------------------------------------------------
uint8_t TFT_ILI9163C_dma = 1;
// Stays within 0..3, since both setters mask with 3; setRotation uses it as a table index.
uint8_t TFT_ILI9163C_rotation = 0;
volatile uint8_t DmaLcdBusy = 0;
// Memory copy of the byte sent after CMD_MADCTL. Changing it has no effect on the panel until it
// is written out.
volatile uint8_t TFT_ILI9163C_Mactrl_Data = 0;
uint8_t TFT_ILI9163C_colorspaceData = __COLORSPC;
uint16_t TFT_ILI9163C_width = 0, TFT_ILI9163C_height = 0;
uint8_t TFT_ILI9163C_sleep = 0;
uint16_t TFT_ILI9163C_cursor_x = 0, TFT_ILI9163C_cursor_y = 0;

// Panel pixels of the palette, in the order the glass shows them with the
// colour-order bit clear: red in bits 4..0, green 10..5, blue 15..11.
const uint16_t tabKolor[16] = {
    0x0000, // ANSI_BLACK
    0x001F, // ANSI_RED
    0x07E0, // ANSI_GREEN
    0x07FF, // ANSI_YELLOW
    0xF800, // ANSI_BLUE
    0xF81F, // ANSI_MAGNETA
    0xFFE0, // ANSI_CYAN
    0xFFFF, // ANSI_WHITE
    0x0000, // ANSI_INVERSE and the rest: black
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};

// Both gamma tables are sent with a literal count of 15, so their length and that count must
// change together.
const uint8_t pGammaSet[15] = {0x36, 0x29, 0x12, 0x22, 0x1C, 0x15, 0x42, 0xB7,
                               0x2F, 0x13, 0x12, 0x0A, 0x11, 0x0B, 0x06};
const uint8_t nGammaSet[15] = {0x09, 0x16, 0x2D, 0x0D, 0x13, 0x15, 0x40, 0x48,
                               0x53, 0x0C, 0x1D, 0x25, 0x2E, 0x34, 0x39};

// Two 4-bit palette indices per byte, so 8192 bytes hold 16384 pixels.
uint8_t TFT_ILI9163C[_GRAMSIZE * ILI9163C_GLEBIA / 8];
static_assert(sizeof(TFT_ILI9163C) == 8192, "framebuffer is 8192 bytes");

// Hands out the live buffer, not a copy: later drawing shows through the pointer.
const uint8_t *TFT_ILI9163C_GetFrameBuffer(void) { return TFT_ILI9163C; }

// ---- Link ------------------------------------------------------------------------
// The body of TFT_ILI9163C_SendSPI, written out in line in the frame
// transfer's loop so that the burst pays no call per byte.
[[gnu::always_inline]] static inline void send_spi(uint8_t data) {
    // Waits for room in the transmit FIFO, so that a byte already queued is not overrun.
    while (!(HARD_SPI->SR & SPI_SR_TXE)) {
    }
    SPI_DR8(HARD_SPI) = data;
    // Room in the FIFO does not mean the byte has left the chip; CS_Disable does that wait before
    // it ends the transfer.
    while (!(HARD_SPI->SR & SPI_SR_TXE)) {
    }
}

void TFT_ILI9163C_SendSPI(uint8_t data) { send_spi(data); }

// Must come before the first transfer: with SPE clear nothing is shifted out, the FIFO never
// drains and CS_Disable would wait forever.
void TFT_ILI9163C_SpiEnable(void) { HARD_SPI->CR1 |= SPI_CR1_SPE; }

void TFT_ILI9163C_CS_Disable(void) {
    // Chip select may rise only once the last bit has left the shift
    // register: the transmit FIFO empty and the peripheral no longer busy.
    // Raising it when the transmitter merely has room would cut the last
    // byte of the item.
    while (HARD_SPI->SR & (SPI_SR_FTLVL | SPI_SR_BSY)) {
    }
    HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, GPIO_PIN_SET);
}

// Ends a transfer and only then clears the busy flag, so a reader that sees 0 finds chip select
// already high.
void TFT_ILI9163C_CsInactive(void) {
    TFT_ILI9163C_CS_Disable();
    DmaLcdBusy = 0;
}

// A0 tells the controller whether a byte is a command (low) or data (high). It is set while chip
// select is still high, so the level is settled before the first clock.
static void select_for(GPIO_PinState a0) {
    HAL_GPIO_WritePin(LCD_A0_GPIO_Port, LCD_A0_Pin, a0);
    HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, GPIO_PIN_RESET);
}

void TFT_ILI9163C_writecommand(uint8_t c) {
    select_for(GPIO_PIN_RESET);
    TFT_ILI9163C_SendSPI(c);
    TFT_ILI9163C_CS_Disable();
}

void TFT_ILI9163C_writedata(uint8_t c) {
    select_for(GPIO_PIN_SET);
    TFT_ILI9163C_SendSPI(c);
    TFT_ILI9163C_CS_Disable();
}

// High byte first, with chip select held low across both bytes: 0x07E0 goes out as 07, E0.
void TFT_ILI9163C_writedata16(uint16_t d) {
    select_for(GPIO_PIN_SET);
    TFT_ILI9163C_SendSPI(static_cast<uint8_t>(d >> 8));
    TFT_ILI9163C_SendSPI(static_cast<uint8_t>(d & 0xFF));
    TFT_ILI9163C_CS_Disable();
}

// Columns, then pages, both as inclusive start and end. The closing CMD_RAMWR opens the memory
// write, so data sent next lands as pixels from the window's start; another command in between
// would end that write.
void TFT_ILI9163C_setAddrWindow(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    TFT_ILI9163C_writecommand(CMD_CLMADRS);
    TFT_ILI9163C_writedata16(x0);
    TFT_ILI9163C_writedata16(x1);
    TFT_ILI9163C_writecommand(CMD_PGEADRS);
    TFT_ILI9163C_writedata16(y0);
    TFT_ILI9163C_writedata16(y1);
    TFT_ILI9163C_writecommand(CMD_RAMWR);
}

void TFT_ILI9163C_setAddr(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    TFT_ILI9163C_setAddrWindow(x0, y0, x1, y1);
}

void TFT_ILI9163C_SwapColor(uint16_t *color) {
    *color = static_cast<uint16_t>((*color << 8) | (*color >> 8));
}

// ---- Controller set-up and modes -------------------------------------------------
static void command_with(uint8_t c, const uint8_t *params, unsigned n) {
    TFT_ILI9163C_writecommand(c);
    for (unsigned i = 0; i < n; ++i) {
        TFT_ILI9163C_writedata(params[i]);
    }
}

// Mode 0 is the cold start, which enables the SPI and resets the controller; other values skip
// both and only send the settings again. It blocks in HAL_Delay throughout, so the tick must be
// running.
void TFT_ILI9163C_chipInit(uint8_t mode) {
    if (mode == 0) {
        TFT_ILI9163C_SpiEnable();
        TFT_ILI9163C_writecommand(CMD_SWRESET);
        // The controller needs this time to reload its defaults before it accepts further
        // commands.
        HAL_Delay(10);
    }
    TFT_ILI9163C_writecommand(CMD_SLPOUT);
    HAL_Delay(5);
    TFT_ILI9163C_writecommand(CMD_PIXFMT);
    TFT_ILI9163C_writedata(0x05); // 16 bits per pixel
    HAL_Delay(5);
    TFT_ILI9163C_writecommand(CMD_GAMMASET);
    TFT_ILI9163C_writedata(0x04);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_GAMRSEL);
    TFT_ILI9163C_writedata(0x01);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_NORML);
    static const uint8_t dfunctr[] = {0xFF, 0x06};
    command_with(CMD_DFUNCTR, dfunctr, 2);
    command_with(CMD_PGAMMAC, pGammaSet, 15);
    command_with(CMD_NGAMMAC, nGammaSet, 15);
    static const uint8_t frmctr1[] = {0x08, 0x02};
    command_with(CMD_FRMCTR1, frmctr1, 2);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_DINVCTR);
    TFT_ILI9163C_writedata(0x07);
    HAL_Delay(1);
    static const uint8_t pwctr1[] = {0x0A, 0x02};
    command_with(CMD_PWCTR1, pwctr1, 2);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_PWCTR2);
    TFT_ILI9163C_writedata(0x02);
    HAL_Delay(1);
    static const uint8_t vcomctr1[] = {0x50, 0x63};
    command_with(CMD_VCOMCTR1, vcomctr1, 2);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_VCOMOFFS);
    TFT_ILI9163C_writedata(0x00);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_CLMADRS);
    TFT_ILI9163C_writedata16(0x0000);
    TFT_ILI9163C_writedata16(_GRAMWIDTH);
    TFT_ILI9163C_writecommand(CMD_PGEADRS);
    TFT_ILI9163C_writedata16(0x0000);
    TFT_ILI9163C_writedata16(_GRAMHEIGH);
    TFT_ILI9163C_writecommand(CMD_VSCLLDEF);
    TFT_ILI9163C_writedata16(0);
    TFT_ILI9163C_writedata16(_GRAMHEIGH);
    TFT_ILI9163C_writedata16(0);
    TFT_ILI9163C_setRotation(0);
    // Applies the colour-order bit to the memory copy only; the CMD_MADCTL write that follows
    // sends it.
    TFT_ILI9163C_colorSpace(TFT_ILI9163C_colorspaceData);
    TFT_ILI9163C_writecommand(CMD_MADCTL);
    TFT_ILI9163C_writedata(TFT_ILI9163C_Mactrl_Data);
    TFT_ILI9163C_writecommand(CMD_DISPON);
    HAL_Delay(1);
    TFT_ILI9163C_writecommand(CMD_RAMWR);
    HAL_Delay(1);
    // Only the low four bits select a palette entry, so 0xFF00 gives index 0, black.
    TFT_ILI9163C_fillScreen(0xFF00);
    DmaLcdBusy = 0;
}

// Wraps the argument to 0..3, so 5 acts as 1. Width and height are the same for every rotation.
void TFT_ILI9163C_setRotation(uint8_t m) {
    static const uint8_t madctl[4] = {0x00, 0x60, 0xC0, 0xA0};
    TFT_ILI9163C_rotation = m & 3;
    TFT_ILI9163C_Mactrl_Data = madctl[TFT_ILI9163C_rotation];
    TFT_ILI9163C_width = _TFTWIDTH;
    TFT_ILI9163C_height = _TFTHEIGHT;
    // The table value has just overwritten the whole byte, colour-order bit included, so that bit
    // must be put back before sending. Rotation 1 with a nonzero colour space gives 0x60 | 0x08 =
    // 0x68.
    TFT_ILI9163C_colorSpace(TFT_ILI9163C_colorspaceData);
    TFT_ILI9163C_writecommand(CMD_MADCTL);
    TFT_ILI9163C_writedata(TFT_ILI9163C_Mactrl_Data);
}

// Edits bit 3 of the memory copy and leaves the rotation bits alone. The caller must send
// CMD_MADCTL afterwards for the panel to follow.
void TFT_ILI9163C_colorSpace(uint8_t cspace) {
    if (cspace != 0) {
        TFT_ILI9163C_Mactrl_Data = static_cast<uint8_t>(TFT_ILI9163C_Mactrl_Data | 0x08);
    } else {
        TFT_ILI9163C_Mactrl_Data = static_cast<uint8_t>(TFT_ILI9163C_Mactrl_Data & ~0x08);
    }
}

void TFT_ILI9163C_invertDisplay(uint8_t i) {
    TFT_ILI9163C_writecommand(i != 0 ? CMD_DINVON : CMD_DINVOF);
}

void TFT_ILI9163C_idleMode(uint8_t onOff) {
    TFT_ILI9163C_writecommand(onOff != 0 ? CMD_IDLEON : CMD_IDLEOF);
}

// The flag makes repeated requests return at once, without a command or a delay. A real wake-up
// blocks the caller for 120 ms, going to sleep for 5 ms.
void TFT_ILI9163C_sleepMode(uint8_t mode) {
    if (mode != 0) {
        if (TFT_ILI9163C_sleep == 1) {
            return;
        }
        TFT_ILI9163C_sleep = 1;
        TFT_ILI9163C_writecommand(CMD_SLPIN);
        HAL_Delay(5);
    } else {
        if (TFT_ILI9163C_sleep == 0) {
            return;
        }
        TFT_ILI9163C_sleep = 0;
        TFT_ILI9163C_writecommand(CMD_SLPOUT);
        HAL_Delay(120);
    }
}

void TFT_ILI9163C_defineScrollArea(uint16_t tfa, uint16_t bfa) {
    // The middle area is whatever the fixed top and bottom leave. If they exceed the height by one
    // line, the 16-bit difference is 0xFFFF, read as -1, and the request is dropped before
    // anything is sent.
    const int16_t vsa = static_cast<int16_t>(static_cast<uint16_t>(_GRAMHEIGH - tfa - bfa));
    if (vsa < 0) {
        return;
    }
    TFT_ILI9163C_writecommand(CMD_VSCLLDEF);
    TFT_ILI9163C_writedata16(tfa);
    TFT_ILI9163C_writedata16(static_cast<uint16_t>(vsa));
    TFT_ILI9163C_writedata16(bfa);
}

void TFT_ILI9163C_scroll(uint16_t adrs) {
    if (adrs > _GRAMHEIGH) {
        return;
    }
    TFT_ILI9163C_writecommand(CMD_VSSTADRS);
    TFT_ILI9163C_writedata16(adrs);
}

void TFT_ILI9163C_startPushData(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    TFT_ILI9163C_setAddr(x0, y0, x1, y1);
}

void TFT_ILI9163C_pushData(uint16_t color) { TFT_ILI9163C_writedata16(color); }

void TFT_ILI9163C_pushColor(uint16_t color) { TFT_ILI9163C_writedata16(color); }

uint16_t TFT_ILI9163C_Color24To565(uint32_t color24) {
    // 0xRRGGBB, each channel truncated to the panel's 5-6-5 fields, in the
    // palette's order: red in bits 4..0, blue in bits 15..11.
    const uint32_t r = (color24 >> 16) & 0xFF, g = (color24 >> 8) & 0xFF, b = color24 & 0xFF;
    // Example: 0xFF8000 has r = 255, g = 128, b = 0, giving 31 | (32 << 5) | 0 = 0x041F.
    return static_cast<uint16_t>(((b >> 3) << 11) | ((g >> 2) << 5) | (r >> 3));
}

// Here size counts pixels, not bytes. The pixels fill whatever address window was set last, from
// its start.
void TFT_ILI9163C_writeScreen24(const uint32_t *bitmap, uint16_t size) {
    TFT_ILI9163C_writecommand(CMD_RAMWR);
    for (uint16_t i = 0; i < size; ++i) {
        TFT_ILI9163C_writedata16(TFT_ILI9163C_Color24To565(bitmap[i]));
    }
    TFT_ILI9163C_homeAddress();
}

void TFT_ILI9163C_drawRGBBitmap(int16_t x, int16_t y, uint16_t *bitmap, int16_t w, int16_t h) {
    TFT_ILI9163C_writecommand(CMD_RAMWR);
    // The window's ends are inclusive, hence the -1: x = 10 with w = 20 covers columns 10 to 29.
    TFT_ILI9163C_setAddrWindow(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                               static_cast<uint16_t>(x + w - 1), static_cast<uint16_t>(y + h - 1));
    // The count is cut to 16 bits, so w * h must stay below 65536; 128 by 128 gives 16384.
    const uint16_t n = static_cast<uint16_t>(w * h);
    for (uint16_t i = 0; i < n; ++i) {
        TFT_ILI9163C_writedata16(bitmap[i]);
    }
    TFT_ILI9163C_homeAddress();
}

// Does nothing while the dma flag is set, its initial state; TFT_ILI9163C_Display sets the full
// window itself before each frame.
void TFT_ILI9163C_homeAddress(void) {
    if (TFT_ILI9163C_dma == 0) {
        TFT_ILI9163C_setAddrWindow(0x0000, 0x0000, _GRAMWIDTH, _GRAMHEIGH);
    }
}

void TFT_ILI9163C_setCursor(int16_t x, int16_t y) {
    if (TFT_ILI9163C_dma == 0) {
        // A nonzero result leaves both the window and the stored cursor unchanged. With the dma
        // flag set, the position is stored without this check.
        if (TFT_ILI9163C_boundaryCheck(x, y)) {
            return;
        }
        TFT_ILI9163C_setAddrWindow(0x0000, 0x0000, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    }
    TFT_ILI9163C_cursor_x = static_cast<uint16_t>(x);
    TFT_ILI9163C_cursor_y = static_cast<uint16_t>(y);
}

// ---- Framebuffer and frame transfer -------------------------------------------------
void TFT_ILI9163C_writeBuf(uint16_t x, uint16_t y, uint16_t color) {
    // Coordinates are unsigned, so a negative value from a caller arrives as a large one (-1 as
    // 65535) and is dropped here too.
    if (x > _TFTWIDTH - 1 || y > _TFTHEIGHT - 1) {
        return;
    }
    // Keeps the index within the 16 palette entries: 0x12 is stored as 2.
    const uint8_t c = static_cast<uint8_t>(color & 0x0F);
    // The rotation test happens once here and picks the index calculation as a template argument;
    // the stored colour is the same either way.
    if (pantric_fb::rot3()) {
        pantric_fb::put(pantric_fb::index<true>(x, y), c);
    } else {
        pantric_fb::put(pantric_fb::index<false>(x, y), c);
    }
}

void TFT_ILI9163C_clearScreen(uint16_t color) {
    TFT_ILI9163C_setAddr(0x0000, 0x0000, _GRAMWIDTH, _GRAMHEIGH);
    if (TFT_ILI9163C_dma != 0) {
        // Multiplying by 17 copies a palette index of 0..15 into both nibbles: 3 becomes 0x33, two
        // pixels of colour 3. Only memory changes; the glass follows at the next
        // TFT_ILI9163C_Display.
        memset(TFT_ILI9163C, static_cast<uint8_t>(color * 17u), sizeof(TFT_ILI9163C));
    }
}

void TFT_ILI9163C_fillScreen(uint16_t color) { TFT_ILI9163C_clearScreen(color); }

// Changes the software rotation alone: no command is sent, and the MADCTL copy keeps its value.
void TFT_ILI9163C_setRotation4dma(uint8_t m) { TFT_ILI9163C_rotation = m & 3; }

// Sends the whole framebuffer by polling and returns only when the last bit is out. Drawing from
// an interrupt during the loop can therefore show up in part of the frame.
void TFT_ILI9163C_Display(void) {
    TFT_ILI9163C_setAddrWindow(0x0000, 0x0000, _GRAMWIDTH, _GRAMHEIGH);
    // The window set-up ended with chip select high, so data mode is selected again here; chip
    // select then stays low for the entire burst.
    HAL_GPIO_WritePin(LCD_A0_GPIO_Port, LCD_A0_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, GPIO_PIN_RESET);
    // One burst of 32768 bytes: each byte's two pixels, low nibble first,
    // each pixel high byte first.
    for (unsigned k = 0; k < sizeof(TFT_ILI9163C); ++k) {
        // Example: 0x21 has index 1 in the low nibble and 2 in the high one, so 00 1F (red) goes
        // out first, then 07 E0 (green).
        const uint8_t b = TFT_ILI9163C[k];
        const uint16_t lo = tabKolor[b & 0x0F];
        const uint16_t hi = tabKolor[b >> 4];
        send_spi(static_cast<uint8_t>(lo >> 8));
        send_spi(static_cast<uint8_t>(lo & 0xFF));
        send_spi(static_cast<uint8_t>(hi >> 8));
        send_spi(static_cast<uint8_t>(hi & 0xFF));
    }
    TFT_ILI9163C_CS_Disable();
}
