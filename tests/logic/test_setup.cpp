// Controller set-up, orientation and the further controller operations:
// what reaches the wire.
#include <gtest/gtest.h>

#include "Pantric.h"
#include "main.h"
#include "testboard.h"

namespace {

// Runs the display driver on a simulated board and compares the recorded link traffic with literal
// byte streams. The fixture resets the board, brings the link up and then clears the recording, so
// a test starts with an empty stream. Later clears inside a test cut off the bytes of preparatory
// calls. link_bytes shows the order of the bytes, while items counts chip-select periods and so
// shows how they were grouped. The driver's global state is checked next to the traffic, because
// some calls change only that state.
class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        HAL_Init();
        tb::link_up();
        tb::clear_link();
    }
    // Number of chip-select periods in the recorded stream.
    static size_t items() {
        size_t n = 0;
        for (const auto &e : tb::link()) {
            n += e.kind == tb::Ev::CsLow;
        }
        return n;
    }
};

// Expected stream of chipInit(1), 92 bytes from sleep out to the window of the closing screen
// fill. The cold-start test puts one byte in front of it, so a change to the set-up sequence is
// made here once.
std::vector<uint8_t> reinit_bytes() {
    std::vector<uint8_t> b = {0x11, 0x3A, 0x05, 0x26, 0x04, 0xF2, 0x01, 0x13, 0xB6, 0xFF, 0x06, 0xE0};
    const uint8_t pg[] = {0x36, 0x29, 0x12, 0x22, 0x1C, 0x15, 0x42, 0xB7, 0x2F, 0x13, 0x12, 0x0A, 0x11, 0x0B, 0x06};
    const uint8_t ng[] = {0x09, 0x16, 0x2D, 0x0D, 0x13, 0x15, 0x40, 0x48, 0x53, 0x0C, 0x1D, 0x25, 0x2E, 0x34, 0x39};
    b.insert(b.end(), pg, pg + 15);
    b.push_back(0xE1);
    b.insert(b.end(), ng, ng + 15);
    const uint8_t rest[] = {0xB1, 0x08, 0x02, 0xB4, 0x07, 0xC0, 0x0A, 0x02, 0xC1, 0x02, 0xC5, 0x50, 0x63,
                            0xC7, 0x00, 0x2A, 0, 0, 0, 0x80, 0x2B, 0, 0, 0, 0x80, 0x33, 0, 0, 0, 0x80,
                            0, 0, 0x36, 0x00, 0x36, 0x00, 0x29, 0x2C,
                            // the screen fill's window
                            0x2A, 0, 0, 0, 0x80, 0x2B, 0, 0, 0, 0x80, 0x2C};
    b.insert(b.end(), rest, rest + sizeof rest);
    return b;
}

// Items: 21 commands of the set-up, their 8-bit parameters one item each,
// 16-bit parameters one item each, the fill's 7 window items.
constexpr size_t REINIT_ITEMS = 21 + (1 + 1 + 1 + 2 + 15 + 15 + 2 + 1 + 2 + 1 + 2 + 1 + 1 + 1) + (2 + 2 + 3) + 7;

TEST_F(Setup, ReinitialisationStartsWithSleepOut) {
    // Rotation and framebuffer are made non-zero first; otherwise the zero checks below could pass
    // without chipInit doing anything.
    TFT_ILI9163C_rotation = 3;
    TFT_ILI9163C_clearScreen(7);
    tb::clear_link();
    TFT_ILI9163C_chipInit(1);
    EXPECT_EQ(tb::link_bytes(), reinit_bytes());
    // A 16-bit parameter is two bytes but one item, so 92 bytes make 21 + 46 + 7 + 7 = 81 items. A
    // parameter split into two transfers would pass the byte comparison and fail here.
    EXPECT_EQ(items(), REINIT_ITEMS);
    EXPECT_EQ(TFT_ILI9163C_rotation, 0);
    EXPECT_EQ(TFT_ILI9163C_width, 128);
    EXPECT_EQ(TFT_ILI9163C_height, 128);
    // Two 4-bit pixels share a byte, hence 128 * 128 / 2 = 8192.
    for (unsigned k = 0; k < 8192; ++k) {
        ASSERT_EQ(TFT_ILI9163C_GetFrameBuffer()[k], 0) << k;
    }
}

TEST_F(Setup, ColdStartResetsFirst) {
    // Set beforehand so that the zero expected below proves the cold start clears the flag.
    DmaLcdBusy = 1;
    TFT_ILI9163C_chipInit(0);
    auto want = reinit_bytes();
    want.insert(want.begin(), 0x01);
    EXPECT_EQ(tb::link_bytes(), want);
    EXPECT_EQ(items(), REINIT_ITEMS + 1);
    EXPECT_EQ(DmaLcdBusy, 0);
    EXPECT_TRUE(SPI1->CR1 & SPI_CR1_SPE);
}

TEST_F(Setup, RotationSendsMadctlAndClearsColourOrder) {
    const struct {
        uint8_t m, madctl;
    } cases[] = {{0, 0x00}, {1, 0x60}, {2, 0xC0}, {3, 0xA0}, {5, 0x60}, {7, 0xA0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.m));
        tb::clear_link();
        // Sets bit 0x08 before each rotation; the expected bytes lack it, which shows that
        // setRotation drops the colour order. Only the low two bits of m count: 5 acts as 1 and
        // gives 0x60.
        TFT_ILI9163C_colorSpace(1);
        EXPECT_TRUE(TFT_ILI9163C_Mactrl_Data & 0x08);
        EXPECT_TRUE(tb::link().empty()) << "the colour order alone sends nothing";
        TFT_ILI9163C_setRotation(c.m);
        EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x36, c.madctl}));
        EXPECT_EQ(TFT_ILI9163C_rotation, c.m & 3);
        EXPECT_EQ(TFT_ILI9163C_width, 128);
        EXPECT_EQ(TFT_ILI9163C_height, 128);
    }
}

TEST_F(Setup, ScrollAreaAndStart) {
    const struct {
        uint16_t tfa, bfa;
        std::vector<uint8_t> bytes;
    } areas[] = {
        {100, 50, {}},
        {0, 0, {0x33, 0, 0, 0, 0x80, 0, 0}},
        {10, 20, {0x33, 0, 10, 0, 98, 0, 20}},
        {128, 0, {0x33, 0, 128, 0, 0, 0, 0}},
        {200, 0, {}},
    };
    for (const auto &a : areas) {
        tb::clear_link();
        // The middle field is 128 minus both margins: 10 and 20 leave 98. A sum of exactly 128 is
        // still sent with a middle of 0, while 100 + 50 = 150 sends nothing.
        TFT_ILI9163C_defineScrollArea(a.tfa, a.bfa);
        EXPECT_EQ(tb::link_bytes(), a.bytes) << a.tfa << "/" << a.bfa;
    }
    tb::clear_link();
    // The limit is inclusive: 129 is dropped, 128 goes out as 0x00 0x80.
    TFT_ILI9163C_scroll(129);
    EXPECT_TRUE(tb::link_bytes().empty());
    TFT_ILI9163C_scroll(128);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x37, 0x00, 0x80}));
}

TEST_F(Setup, SleepIsSentOnlyOnChange) {
    TFT_ILI9163C_sleepMode(0);
    EXPECT_TRUE(tb::link_bytes().empty());
    TFT_ILI9163C_sleepMode(1);
    TFT_ILI9163C_sleepMode(1);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x10}));
    tb::clear_link();
    const uint32_t t0 = tb::ms();
    TFT_ILI9163C_sleepMode(0);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x11}));
    EXPECT_GE(tb::ms() - t0, 120u);
    // A set-up sends sleep out but leaves the driver's sleep record alone.
    TFT_ILI9163C_sleepMode(1);
    TFT_ILI9163C_chipInit(1);
    EXPECT_EQ(TFT_ILI9163C_sleep, 1);
}

TEST_F(Setup, InversionAndIdle) {
    // The 5 shows that a non-zero value other than 1 also selects inversion.
    TFT_ILI9163C_invertDisplay(5);
    TFT_ILI9163C_invertDisplay(0);
    TFT_ILI9163C_idleMode(1);
    TFT_ILI9163C_idleMode(0);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x21, 0x20, 0x39, 0x38}));
}

TEST_F(Setup, CursorAndHomeDependOnMode) {
    TFT_ILI9163C_setRotation(0);
    // setRotation has just sent its own command, which must not count against the empty stream
    // expected below.
    tb::clear_link();
    TFT_ILI9163C_homeAddress();
    TFT_ILI9163C_setCursor(5, 6);
    EXPECT_TRUE(tb::link_bytes().empty()) << "framebuffer mode sends nothing";
    EXPECT_EQ(TFT_ILI9163C_cursor_x, 5);
    EXPECT_EQ(TFT_ILI9163C_cursor_y, 6);

    TFT_ILI9163C_dma = 0;
    TFT_ILI9163C_setCursor(130, 1);
    EXPECT_TRUE(tb::link_bytes().empty()) << "a point off the screen is dropped";
    EXPECT_EQ(TFT_ILI9163C_cursor_x, 5);
    TFT_ILI9163C_setCursor(7, 9);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x2A, 0, 0, 0, 7, 0x2B, 0, 0, 0, 9, 0x2C}));
    EXPECT_EQ(TFT_ILI9163C_cursor_x, 7);
    tb::clear_link();
    TFT_ILI9163C_homeAddress();
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x2A, 0, 0, 0, 0x80, 0x2B, 0, 0, 0, 0x80, 0x2C}));
}

TEST_F(Setup, PixelPushingOperations) {
    TFT_ILI9163C_startPushData(1, 2, 3, 4);
    TFT_ILI9163C_pushData(0x1234);
    TFT_ILI9163C_pushColor(0xABCD);
    EXPECT_EQ(tb::link_bytes(),
              (std::vector<uint8_t>{0x2A, 0, 1, 0, 3, 0x2B, 0, 2, 0, 4, 0x2C, 0x12, 0x34, 0xAB, 0xCD}));
    tb::clear_link();
    // Red moves from the top byte to the low five bits, so 0xFF0000 becomes 0x001F; green stays in
    // the middle as 0x07E0.
    const uint32_t px[] = {0xFF0000, 0x00FF00, 0x0000FF};
    TFT_ILI9163C_writeScreen24(px, 3);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x2C, 0x00, 0x1F, 0x07, 0xE0, 0xF8, 0x00}))
        << "framebuffer mode: no home window after the pixels";
    tb::clear_link();
    uint16_t bmp[] = {1, 2, 3, 4, 5, 6};
    // Window ends are inclusive: columns 10 to 10 + 3 - 1 = 12, rows 20 to 21. Six pixels follow,
    // high byte first.
    TFT_ILI9163C_drawRGBBitmap(10, 20, bmp, 3, 2);
    EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x2C, 0x2A, 0, 10, 0, 12, 0x2B, 0, 20, 0, 21, 0x2C, 0, 1,
                                                       0, 2, 0, 3, 0, 4, 0, 5, 0, 6}));
}

} // namespace
