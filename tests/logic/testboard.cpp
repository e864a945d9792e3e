// The records of the pure-logic suites' board, the same on both machines; the
// boards (testboard_ksim.cpp, testboard_rec.cpp) feed them.
#include "testboard.h"

#include "Pantric.h"
#include "main.h"
#include "testboard_record.h"

namespace tb {
namespace {
std::vector<Ev> g_link;
std::vector<uint32_t> g_ccr2;
} // namespace

namespace record {
void clear() {
    g_link.clear();
    g_ccr2.clear();
}
void cs(bool high) { g_link.push_back({high ? Ev::CsHigh : Ev::CsLow, 0}); }
void dc(bool high) { g_link.push_back({high ? Ev::DcHigh : Ev::DcLow, 0}); }
void byte(uint8_t b) { g_link.push_back({Ev::Byte, b}); }
void ccr2(uint32_t v) { g_ccr2.push_back(v); }
} // namespace record

void link_up() {
    MX_GPIO_Init();
    MX_SPI1_Init();
    TFT_ILI9163C_SpiEnable();
}

void drawing_ready(uint8_t background) {
    reset();
    link_up();
    TFT_ILI9163C_width = 128;
    TFT_ILI9163C_height = 128;
    TFT_ILI9163C_setRotation4dma(3);
    TFT_ILI9163C_clearScreen(background);
    clear_link();
}

const std::vector<Ev> &link() { return g_link; }

std::vector<uint8_t> link_bytes() {
    std::vector<uint8_t> out;
    for (const auto &e : g_link) {
        if (e.kind == Ev::Byte) {
            out.push_back(e.b);
        }
    }
    return out;
}

void clear_link() { g_link.clear(); }

const std::vector<uint32_t> &ccr2_writes() { return g_ccr2; }

} // namespace tb
