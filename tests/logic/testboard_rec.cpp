// The pure-logic suites' board on the Cortex-M4F: the recording board.
#include "krec.h"
#include "testboard.h"

namespace tb {
namespace {
std::vector<Ev> g_link;
std::vector<uint32_t> g_ccr2;
} // namespace

void reset() {
    krec::reset();
    g_link.clear();
    g_ccr2.clear();
    krec::Observer o;
    o.pin = [](krec::Line l, bool high) {
        if (l == krec::Line::LCD_CS) {
            g_link.push_back({high ? Ev::CsHigh : Ev::CsLow, 0});
        } else if (l == krec::Line::LCD_A0) {
            g_link.push_back({high ? Ev::DcHigh : Ev::DcLow, 0});
        }
    };
    o.spi_byte = [](uint8_t b) { g_link.push_back({Ev::Byte, b}); };
    o.ccr2 = [](uint32_t v) { g_ccr2.push_back(v); };
    krec::set_observer(o);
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

int switch_level(Switch s) {
    const krec::Line l = s == D10 ? krec::Line::D10 : s == D100 ? krec::Line::D100 : krec::Line::D1000;
    return krec::line_high(l) ? 1 : 0;
}

uint32_t ms() { return krec::hal_tick(); }

} // namespace tb
