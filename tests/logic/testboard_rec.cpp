// The pure-logic suites' board on the Cortex-M4F: the recording board.
#include "krec.h"
#include "testboard.h"
#include "testboard_record.h"

namespace tb {

void reset() {
    krec::reset();
    record::clear();
    krec::Observer o;
    o.pin = [](krec::Line l, bool high) {
        if (l == krec::Line::LCD_CS) {
            record::cs(high);
        } else if (l == krec::Line::LCD_A0) {
            record::dc(high);
        }
    };
    o.spi_byte = [](uint8_t b) { record::byte(b); };
    o.ccr2 = [](uint32_t v) { record::ccr2(v); };
    krec::set_observer(o);
}

int switch_level(Switch s) {
    const krec::Line l = s == D10 ? krec::Line::D10 : s == D100 ? krec::Line::D100 : krec::Line::D1000;
    return krec::line_high(l) ? 1 : 0;
}

uint32_t ms() { return krec::hal_tick(); }

} // namespace tb
