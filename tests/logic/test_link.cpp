// The panel link: items framed by chip select and command/data.
#include <gtest/gtest.h>

#include <cstdio>

#include "Pantric.h"
#include "main.h"
#include "testboard.h"

using tb::Ev;

namespace tb {
// Readable failure messages: the stream as the wire shows it.
inline void PrintTo(const Ev &e, std::ostream *os) {
    // Indexed by e.kind, so the order must follow the numeric values of CsLow, CsHigh, DcLow and
    // DcHigh. Byte has no entry and is handled before the lookup.
    static const char *const names[] = {"CS0", "CS1", "A0=0", "A0=1"};
    if (e.kind == Ev::Byte) {
        char b[8];
        snprintf(b, sizeof b, "%02X", e.b);
        *os << b;
    } else {
        *os << names[e.kind];
    }
}
} // namespace tb

namespace {
Ev B(uint8_t b) { return {Ev::Byte, b}; }
const Ev CSL{Ev::CsLow, 0}, CSH{Ev::CsHigh, 0}, DCL{Ev::DcLow, 0}, DCH{Ev::DcHigh, 0};

// Events of one command item followed by data items, as the link frames them.
std::vector<Ev> cmd(uint8_t c) { return {DCL, CSL, B(c), CSH}; }
// High byte first, both bytes inside one chip select frame.
std::vector<Ev> data16(uint16_t v) { return {DCH, CSL, B(v >> 8), B(v & 0xFF), CSH}; }
std::vector<Ev> cat(std::initializer_list<std::vector<Ev>> parts) {
    std::vector<Ev> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// The recorded stream drops level "changes" to the level a line already has,
// so compare against the expectation with repeated levels removed.
std::vector<Ev> squash(const std::vector<Ev> &in, bool cs_high, bool dc_high) {
    // cs_high and dc_high are the levels the lines hold before the first event. With true and
    // false, cmd(0x2C) loses its leading A0=0 and leaves CS0, 2C, CS1.
    std::vector<Ev> out;
    for (const auto &e : in) {
        if (e.kind == Ev::CsLow || e.kind == Ev::CsHigh) {
            const bool h = e.kind == Ev::CsHigh;
            if (h == cs_high) {
                continue;
            }
            cs_high = h;
        } else if (e.kind == Ev::DcLow || e.kind == Ev::DcHigh) {
            const bool h = e.kind == Ev::DcHigh;
            if (h == dc_high) {
                continue;
            }
            dc_high = h;
        }
        out.push_back(e);
    }
    return out;
}

class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::reset();
        tb::link_up();
        // Cleared last, so that traffic from bringing the link up does not count as the test's
        // own.
        tb::clear_link();
    }
};
} // namespace

TEST_F(Link, ItemsAreFramedByChipSelectAndCommandData) {
    TFT_ILI9163C_writecommand(0x2C);
    EXPECT_EQ(tb::link(), squash(cmd(0x2C), true, false));
    tb::clear_link();
    TFT_ILI9163C_writedata16(0x0080);
    // A0 rises here because the command above left it low, so DCH is expected without squash.
    EXPECT_EQ(tb::link(), (std::vector<Ev>{DCH, CSL, B(0x00), B(0x80), CSH}));
    tb::clear_link();
    TFT_ILI9163C_writedata(0x11);
    TFT_ILI9163C_writedata(0x22);
    // Each call frames its own byte. A0 is already high from the 16-bit item, so no DCH appears.
    EXPECT_EQ(tb::link(), (std::vector<Ev>{CSL, B(0x11), CSH, CSL, B(0x22), CSH}));
}

TEST_F(Link, AddressWindowIgnoresRotation) {
    for (uint8_t rot : {0, 3}) {
        SCOPED_TRACE(rot);
        TFT_ILI9163C_setRotation4dma(rot);
        tb::clear_link();
        TFT_ILI9163C_setAddrWindow(1, 2, 3, 4);
        EXPECT_EQ(tb::link_bytes(), (std::vector<uint8_t>{0x2A, 0, 1, 0, 3, 0x2B, 0, 2, 0, 4, 0x2C}));
        // Starting from A0 low also pins down the rotation call: if it left A0 high, an extra A0=0
        // would be recorded ahead of 0x2A.
        const auto expect = squash(cat({cmd(0x2A), data16(1), data16(3), cmd(0x2B), data16(2), data16(4), cmd(0x2C)}),
                                   true, false);
        EXPECT_EQ(tb::link(), expect);
    }
}

TEST_F(Link, SpiEnableSetsOnlyTheEnableBit) {
    const uint32_t before = SPI1->CR1;
    TFT_ILI9163C_SpiEnable();
    TFT_ILI9163C_SpiEnable();
    EXPECT_EQ(static_cast<uint32_t>(SPI1->CR1), before | SPI_CR1_SPE);
}

TEST_F(Link, CsInactiveRaisesChipSelectAndClearsBusy) {
    // Chip select has to be low first, since raising a line that is already high records no event.
    HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, GPIO_PIN_RESET);
    DmaLcdBusy = 1;
    tb::clear_link();
    TFT_ILI9163C_CsInactive();
    EXPECT_EQ(tb::link(), (std::vector<Ev>{CSH}));
    EXPECT_EQ(DmaLcdBusy, 0);
}

TEST_F(Link, SwapColorSwapsBytesAndUndoes) {
    for (uint16_t v : {0x1234, 0x00FF, 0xF800, 0x0000}) {
        uint16_t c = v;
        TFT_ILI9163C_SwapColor(&c);
        // v is widened to int before the shift, so 0x1234 gives 0x123400 | 0x12. The cast drops
        // the top bits and leaves 0x3412.
        EXPECT_EQ(c, static_cast<uint16_t>((v << 8) | (v >> 8)));
        TFT_ILI9163C_SwapColor(&c);
        EXPECT_EQ(c, v);
    }
}
