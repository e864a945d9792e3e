// Reading text back from the picture: readouts drawn by the firmware, read
// from its framebuffer and from the panel after the frame transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pantric.h"
#include "graph.h"
#include "korvel_app.h"
#include "ksim.h"
#include "main.h"
#include "readout.h"

namespace {

class Decoder : public ::testing::Test {
  protected:
    void SetUp() override {
        ksim::reset_for_test();
        HAL_Init();
        MX_GPIO_Init();
        MX_SPI1_Init();
        TFT_ILI9163C_chipInit(0);
        TFT_ILI9163C_setRotation4dma(3);
        TFT_ILI9163C_clearScreen(4);
    }
    static const uint8_t *fb() { return TFT_ILI9163C_GetFrameBuffer(); }
    static std::vector<ksim::Rgb> mounted() {
        std::vector<ksim::Rgb> pic(128 * 128);
        ksim::panel().render_mounted(pic.data());
        return pic;
    }
    static ksim::Rgb colour(uint8_t index) {
        return ksim::panel_colour(tabKolor[index], (ksim::panel().madctl() & 0x08) != 0);
    }
};

// The readouts of the four ranges, over a needle-like line that crosses the
// readout's band to its right.
TEST_F(Decoder, ReadsReadoutsFromTheFramebufferAndThePanel) {
    const struct {
        uint8_t zakres;
        uint16_t dziel;
        float wartosc;
    } cases[] = {{0, 1, 0.52693206f}, {1, 11, 0.5f},   {2, 101, 0.3f},  {3, 1001, 0.5f},
                 {0, 1, 3.476f},      {1, 11, 3.578f}, {2, 101, 0.0f}, {1, 11, 0.0f}};
    for (const auto &c : cases) {
        char txt[50] = {};
        FormatOdczyt(txt, c.zakres, c.dziel, c.wartosc);
        SCOPED_TRACE(txt);
        TFT_ILI9163C_clearScreen(4);
        TFT_ILI9163C_drawLine(20, 127, 127, 60, 7);
        TFT_ILI9163C_drawLine(20, 120, 127, 74, 0);
        TFT_ILI9163C_SetFont(16, 16);
        TFT_ILI9163C_PrintString_BP(50, 70, txt, 7, 0);
        EXPECT_EQ(korvel_sim::read_readout_framebuffer(fb()), txt);
        TFT_ILI9163C_Display();
        EXPECT_EQ(korvel_sim::read_readout(ksim::panel()), txt);
    }
}

TEST_F(Decoder, NothingToReadWhereNoReadoutIsDrawn) {
    EXPECT_EQ(korvel_sim::read_readout_framebuffer(fb()), "");
    TFT_ILI9163C_SetFont(16, 16);
    TFT_ILI9163C_PrintString_BP(51, 70, "123 V", 7, 0); // one column off
    EXPECT_EQ(korvel_sim::read_readout_framebuffer(fb()), "");
    TFT_ILI9163C_clearScreen(4);
    TFT_ILI9163C_PrintString_BP(50, 70, "123 V", 7, 0);
    TFT_ILI9163C_drawPixel(75, 80, 1); // a red pixel in the cell of "3"
    EXPECT_EQ(korvel_sim::read_readout_framebuffer(fb()), "12");
}

// Every glyph of both fonts is told apart from every other, in lines that
// run to the panel's edge; a glyph the edge cuts is not read.
TEST_F(Decoder, TellsEveryGlyphApart) {
    struct Font {
        uint8_t x, y;
        korvel_sim::TextFont which;
        std::string glyphs;
    };
    std::string small, large;
    for (unsigned c = 0x21; c <= FONT5X7_LAST; ++c) {
        small += static_cast<char>(c);
    }
    for (const char c : std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x11\x12\x13\x14\x15\x16\x17\x18\x19")) {
        small += c;
    }
    for (unsigned c = 0x21; c <= FONT16X16_LAST; ++c) {
        large += static_cast<char>(c);
    }
    const Font fonts[] = {{5, 7, korvel_sim::TextFont::Small5x7, small}, {16, 16, korvel_sim::TextFont::Large16x16, large}};
    for (const Font &f : fonts) {
        SCOPED_TRACE(int(f.x));
        std::string rest = f.glyphs;
        while (!rest.empty()) {
            TFT_ILI9163C_clearScreen(4);
            TFT_ILI9163C_SetFont(f.x, f.y);
            const int end = TFT_ILI9163C_PrintString_BP(1, 20, rest.c_str(), 6, 0);
            const auto read = korvel_sim::read_text(
                [](int x, int y) {
                    const uint8_t v = korvel_sim::framebuffer_index(TFT_ILI9163C_GetFrameBuffer(), x, y);
                    return v == 6 ? 1 : v == 0 ? 0 : -1;
                },
                f.which, 1, 20);
            ASSERT_FALSE(read.text.empty()) << rest;
            // The small font's tails lie only in the row stacked lines share,
            // which is not read: those four letters read as their plain twins.
            std::string want = rest.substr(0, read.text.size());
            if (f.which == korvel_sim::TextFont::Small5x7) {
                for (char &c : want) {
                    c = c == '\x01' ? 'A' : c == '\x03' ? 'E' : c == '\x11' ? 'a' : c == '\x13' ? 'e' : c;
                }
            }
            ASSERT_EQ(read.text, want);
            if (read.text.size() == rest.size()) {
                EXPECT_EQ(read.end_x, end);
            } else {
                // Stopped only where the next glyph's cell runs past the edge.
                const int at = TFT_ILI9163C_PrintString_BP(1, 200, read.text.c_str(), 6, 0);
                EXPECT_EQ(read.end_x, at);
                const int n = TFT_ILI9163C_DrawFont(at, 200, rest[read.text.size()], 6, 0, 3) - at;
                const int last_column = f.which == korvel_sim::TextFont::Large16x16 ? at + n - 2 : at + n - 1;
                EXPECT_GT(last_column, 127) << "stopped before " << rest.substr(read.text.size());
            }
            rest = rest.substr(read.text.size());
        }
    }
}

// Text drawn without background on a ground of the paper colour reads the
// same; its trailing blanks cannot be seen and are not reported.
TEST_F(Decoder, ForegroundTextOnItsGround) {
    TFT_ILI9163C_clearScreen(0);
    TFT_ILI9163C_SetFont(5, 7);
    TFT_ILI9163C_PrintString_P(0, 10, "lab 1,5 V  ", 1);
    TFT_ILI9163C_PrintString_P(0, 17, "y,", 1); // its top row shares the line above's bottom row
    TFT_ILI9163C_Display();
    const auto pic = mounted();
    const auto read = korvel_sim::read_text(pic.data(), korvel_sim::TextFont::Small5x7, 0, 10, colour(1), colour(0));
    EXPECT_EQ(read.text, "lab 1,5 V");
    TFT_ILI9163C_SetFont(5, 7);
    EXPECT_EQ(read.end_x, TFT_ILI9163C_PrintString_P(0, 10, "lab 1,5 V", 1));
    EXPECT_EQ(korvel_sim::read_text(pic.data(), korvel_sim::TextFont::Small5x7, 0, 17, colour(1), colour(0)).text, "y,");
}

} // namespace
