// The pure-logic suites' board on the host: the simulated board, observed.
#include "ksim.h"
#include "testboard.h"
#include "testboard_record.h"

namespace tb {

void reset() {
    ksim::reset_for_test();
    ksim::Observer o;
    o.pin = [](ksim::ps_t, ksim::Line l, ksim::Level v) {
        if (l == ksim::Line::LCD_CS) {
            record::cs(ksim::is_high(v));
        } else if (l == ksim::Line::LCD_A0) {
            record::dc(ksim::is_high(v));
        }
    };
    o.spi_byte = [](ksim::ps_t, ksim::ps_t, uint8_t b) { record::byte(b); };
    o.ccr2 = [](ksim::ps_t, uint32_t v) { record::ccr2(v); };
    ksim::set_observer(o);
    record::clear();
}

int switch_level(Switch s) {
    const ksim::Line l = s == D10 ? ksim::Line::D10 : s == D100 ? ksim::Line::D100 : ksim::Line::D1000;
    return ksim::is_high(ksim::line_level(l)) ? 1 : 0;
}

uint32_t ms() { return ksim::hal_tick(); }

} // namespace tb
