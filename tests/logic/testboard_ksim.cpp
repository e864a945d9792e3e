// The pure-logic suites' board on the host: the simulated board, observed.
#include "ksim.h"
#include "testboard.h"

namespace tb {
namespace {
std::vector<Ev> g_link;
std::vector<uint32_t> g_ccr2;
} // namespace

void reset() {
    ksim::reset_for_test();
    g_link.clear();
    g_ccr2.clear();
    ksim::Observer o;
    o.pin = [](ksim::ps_t, ksim::Line l, ksim::Level v) {
        const bool high = ksim::is_high(v);
        if (l == ksim::Line::LCD_CS) {
            g_link.push_back({high ? Ev::CsHigh : Ev::CsLow, 0});
        } else if (l == ksim::Line::LCD_A0) {
            g_link.push_back({high ? Ev::DcHigh : Ev::DcLow, 0});
        }
    };
    o.spi_byte = [](ksim::ps_t, ksim::ps_t, uint8_t b) { g_link.push_back({Ev::Byte, b}); };
    o.ccr2 = [](ksim::ps_t, uint32_t v) { g_ccr2.push_back(v); };
    ksim::set_observer(o);
    g_link.clear();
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
    const ksim::Line l = s == D10 ? ksim::Line::D10 : s == D100 ? ksim::Line::D100 : ksim::Line::D1000;
    return ksim::is_high(ksim::line_level(l)) ? 1 : 0;
}

uint32_t ms() { return ksim::hal_tick(); }

} // namespace tb
