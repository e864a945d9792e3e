// The only source in the simulator and the board layers that names the
// firmware's variables and tables (see probe.h).
#include "probe.h"

#include "Pantric.h"
#include "graph.h"
#include "korvel_app.h"

namespace korvel_sim::probe {

Measurement measurement() {
    Measurement m;
    m.range = Zakres;
    m.divider = dzielWej;
    m.value = wartDlaAuto;
    return m;
}

unsigned small_last() { return FONT5X7_LAST; }
uint8_t small_row(unsigned code, unsigned row) { return Font5x7[FONT5X7_GLYPH_BYTES * code + row]; }
int small_width(unsigned code) { return lenFont5x7[code]; }
unsigned small_code(char c) { return static_cast<unsigned char>(LcdWin2Lcd(c)); }
bool small_has_glyph(unsigned code) { return font5x7_has_glyph(code); }

unsigned large_first() { return FONT16X16_FIRST; }
unsigned large_last() { return FONT16X16_LAST; }
uint16_t large_row(unsigned code, unsigned row) {
    const unsigned at = 32u * (code - FONT16X16_FIRST) + 2u * row;
    return static_cast<uint16_t>((Font16x16[at] << 8) | Font16x16[at + 1]);
}

int space_setting() { return LenFontSpc; }
uint16_t palette(unsigned index) { return tabKolor[index & 15u]; }

} // namespace korvel_sim::probe
