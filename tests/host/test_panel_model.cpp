// The panel model and the SPI link model: what the controller does with the
// byte stream, and the protocol errors it records.
#include <gtest/gtest.h>

#include <string>

#include "Pantric.h"
#include "ksim.h"
#include "main.h"

namespace {

// Every test starts from a reset simulator with the pins and SPI link up but the controller not
// yet initialised, so the drawing tests run chipInit themselves while the protocol tests send
// bytes straight away.
class PanelModel : public ::testing::Test {
  protected:
    void SetUp() override {
        ksim::reset_for_test();
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_SPI1_Init();
        TFT_ILI9163C_SpiEnable();
    }
    static ksim::Panel &panel() { return ksim::panel(); }
    // Matches a fragment anywhere in a recorded message, so the tests don't depend on its full
    // wording; an empty error list gives false.
    static bool has_error(const std::string &what) {
        for (const auto &e : panel().errors()) {
            if (e.what.find(what) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static void set_cs(GPIO_PinState s) { HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, s); }
    static void set_a0(GPIO_PinState s) { HAL_GPIO_WritePin(LCD_A0_GPIO_Port, LCD_A0_Pin, s); }
};

TEST_F(PanelModel, ChipSelectRaisedWhileShiftingCutsTheByte) {
    // Raising chip select as soon as the transmitter has room cuts the last
    // byte: it is still in the shift register.
    set_a0(GPIO_PIN_RESET);
    set_cs(GPIO_PIN_RESET);
    TFT_ILI9163C_SendSPI(CMD_DISPON);
    set_cs(GPIO_PIN_SET);
    EXPECT_TRUE(has_error("byte cut by chip select"));
    // A cut byte must have no effect at all: it isn't counted as a command, and the display stays
    // off.
    EXPECT_EQ(panel().commands_seen(CMD_DISPON), 0u);
    EXPECT_FALSE(panel().display_on());
}

TEST_F(PanelModel, TheDriversItemsArriveWhole) {
    TFT_ILI9163C_writecommand(CMD_DISPON);
    TFT_ILI9163C_writecommand(CMD_SLPOUT);
    EXPECT_EQ(panel().error_count(), 0u);
    EXPECT_TRUE(panel().display_on());
    EXPECT_FALSE(panel().asleep());
    EXPECT_EQ(ksim::spi_clock_hz(), 16000000u);
}

TEST_F(PanelModel, ProtocolErrorsAreRecorded) {
    const struct {
        const char *name;
        // Lambdas without captures convert to this plain function pointer, so the cases can't hold
        // state of their own.
        void (*send)();
        const char *error;
    } cases[] = {
        {"data without a command", [] { TFT_ILI9163C_writedata(0x55); }, "without a command"},
        {"extra parameter",
         [] {
             TFT_ILI9163C_writecommand(CMD_MADCTL);
             TFT_ILI9163C_writedata(0x00);
             TFT_ILI9163C_writedata(0x00);
         },
         "extra parameter"},
        {"pixels in 18-bit format",
         [] {
             // The case goes on to open a window and send a pixel, so it covers drawing in this
             // format and not just selecting it.
             TFT_ILI9163C_writecommand(CMD_PIXFMT);
             TFT_ILI9163C_writedata(0x06);
             TFT_ILI9163C_setAddrWindow(0, 0, 1, 1);
             TFT_ILI9163C_writedata16(0xFFFF);
         },
         "unsupported pixel format"},
        {"command cut short",
         [] {
             // The column address command takes four parameter bytes; writedata16 supplies two,
             // and the next command then ends it early.
             TFT_ILI9163C_writecommand(CMD_CLMADRS);
             TFT_ILI9163C_writedata16(0);
             TFT_ILI9163C_writecommand(CMD_NOP);
         },
         "cut short"},
        {"unknown command", [] { TFT_ILI9163C_writecommand(0xFE); }, "unknown command"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run this once, but each case needs a fresh link: a command
        // left over from one case would change what the next one's bytes mean.
        SetUp();
        c.send();
        EXPECT_TRUE(has_error(c.error));
    }
}

TEST_F(PanelModel, FullFrameLandsRowByRowAndEndPastMemoryIsOnlyANote) {
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(0);
    TFT_ILI9163C_clearScreen(4);
    TFT_ILI9163C_writeBuf(0, 0, 1);     // red at the first pixel
    TFT_ILI9163C_writeBuf(127, 0, 2);   // green at the end of row 0
    TFT_ILI9163C_writeBuf(0, 1, 7);     // white at the start of row 1
    TFT_ILI9163C_writeBuf(127, 127, 6); // cyan at the last pixel
    TFT_ILI9163C_Display();
    EXPECT_EQ(panel().error_count(), 0u);
    // The window's end of 128 is one past the last index, 127, and must be recorded as a note
    // while the error count stays zero.
    EXPECT_GT(panel().note_count(), 0u) << "the 0..128 window is noted";
    EXPECT_EQ(panel().pixel(0, 0), 0x001F);
    EXPECT_EQ(panel().pixel(127, 0), 0x07E0);
    EXPECT_EQ(panel().pixel(0, 1), 0xFFFF);
    EXPECT_EQ(panel().pixel(127, 127), 0xFFE0);
    // A pixel not written since the clear keeps palette entry 4, 0xF800, which is blue on this
    // glass because the top five bits drive blue.
    EXPECT_EQ(panel().pixel(64, 64), 0xF800);
}

TEST_F(PanelModel, GlassShowsColourOrderInversionIdleAndBlanking) {
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(0);
    TFT_ILI9163C_clearScreen(1); // palette red: 0x001F
    TFT_ILI9163C_Display();
    static ksim::Rgb px[128 * 128];
    // The lambda needs no capture because px is static, and it renders afresh on each call, so
    // every check sees the controller's current state.
    auto at0 = [] {
        ksim::panel().render_raw(px);
        return px[0];
    };
    EXPECT_EQ(at0(), (ksim::Rgb{255, 0, 0})) << "the Korvel glass shows bits 4..0 as red";
    TFT_ILI9163C_colorSpace(1);
    TFT_ILI9163C_writecommand(CMD_MADCTL);
    TFT_ILI9163C_writedata(TFT_ILI9163C_Mactrl_Data);
    EXPECT_EQ(at0(), (ksim::Rgb{0, 0, 255})) << "the colour-order bit swaps red and blue";
    TFT_ILI9163C_setRotation(0);
    TFT_ILI9163C_invertDisplay(1);
    // Inverting red gives 255-255, 255-0, 255-0, which also shows that setRotation put the colour
    // order back.
    EXPECT_EQ(at0(), (ksim::Rgb{0, 255, 255}));
    TFT_ILI9163C_invertDisplay(0);
    TFT_ILI9163C_idleMode(1);
    // Idle mode cuts the colour depth, but pure red has each channel at an extreme and comes
    // through unchanged.
    EXPECT_EQ(at0(), (ksim::Rgb{255, 0, 0}));
    TFT_ILI9163C_idleMode(0);
    TFT_ILI9163C_writecommand(CMD_DISPOFF);
    EXPECT_EQ(at0(), (ksim::Rgb{0, 0, 0}));
    // The display goes back on first, so that the black checked next can come only from sleep.
    TFT_ILI9163C_writecommand(CMD_DISPON);
    TFT_ILI9163C_sleepMode(1);
    EXPECT_EQ(at0(), (ksim::Rgb{0, 0, 0}));
    EXPECT_EQ(panel().error_count(), 0u);
}

TEST_F(PanelModel, ScrollingShowsMemoryFromTheStartLine) {
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(0);
    TFT_ILI9163C_clearScreen(0);
    TFT_ILI9163C_writeBuf(5, 3, 7); // memory row 3
    TFT_ILI9163C_Display();
    TFT_ILI9163C_defineScrollArea(0, 0);
    TFT_ILI9163C_scroll(3);
    static ksim::Rgb px[128 * 128];
    panel().render_raw(px);
    EXPECT_EQ(px[0 * 128 + 5], (ksim::Rgb{255, 255, 255})) << "row 3 shows as the first line";
    EXPECT_EQ(px[3 * 128 + 5], (ksim::Rgb{0, 0, 0}));
    EXPECT_EQ(panel().error_count(), 0u);
}

TEST_F(PanelModel, MountedViewStandsTheLogicalPictureUpright) {
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(3);
    TFT_ILI9163C_clearScreen(0);
    // Unequal, off-centre coordinates expose a wrong orientation: swapped axes would put the dot
    // at 20,10 and a left-right mirror at 117,20.
    TFT_ILI9163C_writeBuf(10, 20, 7);
    TFT_ILI9163C_Display();
    static ksim::Rgb px[128 * 128];
    panel().render_mounted(px);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            const bool white = x == 10 && y == 20;
            // ASSERT stops at the first wrong pixel, where EXPECT could report up to 16384 of
            // them.
            ASSERT_EQ(px[y * 128 + x], white ? (ksim::Rgb{255, 255, 255}) : (ksim::Rgb{0, 0, 0})) << x << "," << y;
        }
    }
}

} // namespace
