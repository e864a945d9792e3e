// The palette framebuffer: mapping, fill and the frame transfer's bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "Pantric.h"
#include "main.h"
#include "testboard.h"

namespace {

// Checks a 128 x 128 picture held as two 4-bit palette indices per byte, and the bytes that leave
// for the panel. Tests draw through the driver, then either read the framebuffer back or inspect
// the traffic that testboard recorded. The driver's mode, its rotation and the link record are
// shared state, so the fixture resets them before each test. A test that draws first must clear
// the link before it measures a transfer.
class Framebuffer : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        tb::link_up();
        // Comes last, so traffic from bringing the link up is not counted in a test.
        tb::clear_link();
    }
    static const uint8_t *fb() { return TFT_ILI9163C_GetFrameBuffer(); }
    // Fills the framebuffer with one byte value through the fill.
    static void fill_bytes(uint8_t v) {
        // (v * 17) mod 256 gives both nibbles v & 15 only for v < 16: set the
        // nibbles pixel by pixel instead for mixed bytes.
        TFT_ILI9163C_setRotation4dma(0);
        for (uint16_t y = 0; y < 128; ++y) {
            for (uint16_t x = 0; x < 128; x += 2) {
                // Rotation 0 puts even x in the low nibble: 0x47 stores 7 at even x and 4 at odd
                // x.
                TFT_ILI9163C_writeBuf(x, y, v & 0x0F);
                TFT_ILI9163C_writeBuf(static_cast<uint16_t>(x + 1), y, v >> 4);
            }
        }
    }
    // The seven window items of a full-screen window.
    static std::vector<uint8_t> window() { return {0x2A, 0, 0, 0, 0x80, 0x2B, 0, 0, 0, 0x80, 0x2C}; }
};

struct Corner {
    uint8_t rotation;
    uint16_t x, y;
    unsigned byte;
    bool high;
};

TEST_F(Framebuffer, MappingPutsEachCornerInItsNibble) {
    // Rotation 3 turns the picture: the byte is (127 - x) * 64 + y / 2, so (0, 0) gives 127 * 64 =
    // 8128, and odd y takes the high nibble. The entries for rotations 0 to 2 all fit y * 64 + x /
    // 2, with odd x high.
    const Corner corners[] = {
        {3, 0, 0, 8128, false},   {3, 0, 1, 8128, true},   {3, 127, 0, 0, false},
        {3, 0, 127, 8191, true},  {3, 127, 127, 63, true}, {0, 1, 0, 0, true},
        {0, 0, 1, 64, false},     {0, 127, 127, 8191, true}, {1, 1, 0, 0, true},
        {1, 0, 1, 64, false},     {2, 127, 127, 8191, true}, {2, 0, 1, 64, false},
    };
    for (const auto &c : corners) {
        SCOPED_TRACE(::testing::Message() << "rotation " << int(c.rotation) << " (" << c.x << ", " << c.y << ")");
        TFT_ILI9163C_clearScreen(0);
        TFT_ILI9163C_setRotation4dma(c.rotation);
        TFT_ILI9163C_writeBuf(c.x, c.y, 0x1A); // only the low nibble counts: index 0xA
        for (unsigned k = 0; k < 8192; ++k) {
            const uint8_t want = k == c.byte ? (c.high ? 0xA0 : 0x0A) : 0x00;
            ASSERT_EQ(fb()[k], want) << "byte " << k;
        }
    }
}

TEST_F(Framebuffer, WritesOffThePictureChangeNothing) {
    for (uint8_t rot = 0; rot < 4; ++rot) {
        TFT_ILI9163C_clearScreen(5);
        TFT_ILI9163C_setRotation4dma(rot);
        // Without a bounds check, x = 128 in row 0 would run on into byte 64, the start of row 1.
        TFT_ILI9163C_writeBuf(128, 0, 1);
        TFT_ILI9163C_writeBuf(0, 128, 1);
        TFT_ILI9163C_writeBuf(65535, 0, 1);
        TFT_ILI9163C_writeBuf(0, 65535, 1);
        for (unsigned k = 0; k < 8192; ++k) {
            ASSERT_EQ(fb()[k], 0x55) << "rotation " << int(rot) << " byte " << k;
        }
    }
}

TEST_F(Framebuffer, FillKeepsLowEightBitsOfTimesSeventeen) {
    const struct {
        uint16_t color;
        // For 0x1234, 0x34 * 17 = 884 = 0x374, which leaves 0x74.
        uint8_t byte;
    } cases[] = {{0, 0x00}, {4, 0x44}, {15, 0xFF}, {0xFF00, 0x00}, {16, 0x10}, {0x1234, 0x74}};
    for (const auto &c : cases) {
        TFT_ILI9163C_clearScreen(c.color);
        for (unsigned k = 0; k < 8192; ++k) {
            ASSERT_EQ(fb()[k], c.byte) << "colour " << c.color << " byte " << k;
        }
    }
}

TEST_F(Framebuffer, FillSendsTheWindowInBothModes) {
    TFT_ILI9163C_clearScreen(3);
    EXPECT_EQ(tb::link_bytes(), window());
    tb::clear_link();
    TFT_ILI9163C_dma = 0;
    TFT_ILI9163C_clearScreen(9);
    EXPECT_EQ(tb::link_bytes(), window());
    // 0x33 is still the first fill, 3 * 17; a stored 9 would read 0x99.
    EXPECT_EQ(fb()[0], 0x33) << "direct mode leaves the framebuffer alone";
}

TEST_F(Framebuffer, RotationForFramebufferSendsNothing) {
    TFT_ILI9163C_setRotation4dma(7);
    EXPECT_EQ(TFT_ILI9163C_rotation, 3);
    EXPECT_TRUE(tb::link().empty());
}

// The transfer: window items, then one burst of 32768 bytes in a single
// chip-select period with the command/data line high.
void expect_transfer(const std::vector<uint8_t> &pattern) {
    TFT_ILI9163C_Display();
    const auto bytes = tb::link_bytes();
    std::vector<uint8_t> want = {0x2A, 0, 0, 0, 0x80, 0x2B, 0, 0, 0, 0x80, 0x2C};
    // The pattern's length must divide 32768 (128 * 128 pixels of two bytes) and must not be zero.
    for (unsigned i = 0; i < 32768 / pattern.size(); ++i) {
        want.insert(want.end(), pattern.begin(), pattern.end());
    }
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(bytes.size(), want.size());
    EXPECT_TRUE(bytes == want);
    // The burst: the last chip-select period holds exactly 32768 bytes.
    const auto &ev = tb::link();
    size_t last_low = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind == tb::Ev::CsLow) {
            last_low = i;
        }
    }
    size_t n = 0;
    for (size_t i = last_low; i < ev.size(); ++i) {
        ASSERT_NE(ev[i].kind, tb::Ev::DcLow);
        n += ev[i].kind == tb::Ev::Byte;
    }
    EXPECT_EQ(n, 32768u);
    EXPECT_EQ(ev.back().kind, tb::Ev::CsHigh);
}

TEST_F(Framebuffer, TransferOfBlackFrame) {
    TFT_ILI9163C_clearScreen(0);
    // The fill sends a window of its own, which would otherwise precede the expected bytes.
    tb::clear_link();
    expect_transfer({0x00});
}

TEST_F(Framebuffer, TransferSendsLowNibbleFirstHighByteFirst) {
    fill_bytes(0x47);
    tb::clear_link();
    expect_transfer({0xFF, 0xFF, 0xF8, 0x00});
}

TEST_F(Framebuffer, TransferOfBlueFrameAndDarkIndices) {
    TFT_ILI9163C_clearScreen(4);
    tb::clear_link();
    expect_transfer({0xF8, 0x00});
    // These fills store non-zero bytes, 0x88 to 0xFF, yet must go out as zeros because palette
    // entries 8 to 15 are 0.
    for (uint8_t idx = 8; idx < 16; ++idx) {
        TFT_ILI9163C_clearScreen(idx);
        tb::clear_link();
        SCOPED_TRACE(int(idx));
        expect_transfer({0x00});
    }
}

TEST(Palette, MatchesThePanelColourOrder) {
    // Each index bit switches on one colour field: 1 gives 0x001F, 2 gives 0x07E0, 4 gives 0xF800,
    // so 5 is 0xF81F.
    const uint16_t want[16] = {0x0000, 0x001F, 0x07E0, 0x07FF, 0xF800, 0xF81F, 0xFFE0, 0xFFFF,
                               0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(tabKolor[i], want[i]) << i;
    }
}

} // namespace
