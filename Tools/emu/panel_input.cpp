#include "panel_input.h"

namespace kemu {

using ksim::Level;

void PanelInput::power_on(Level cs, Level dc, Level scl, Level sda) {
    cs_ = cs;
    dc_ = dc;
    scl_ = scl;
    sda_ = sda;
    lose_byte();
    floating_clocks_ = 0;
    floating_reported_ = false;
    selected_ = false;
}

void PanelInput::clock_slow(ps_t rise, ps_t take, bool bit, bool known) {
    if (cs_ == Level::High || cs_ == Level::Released) {
        return; // not selected: the interface ignores SCL
    }
    if (cs_ == Level::Floating) {
        // Once a byte's worth of clocks: the panel may or may not be taking them.
        if (++floating_clocks_ == 8) {
            floating_clocks_ = 0;
            panel().link_error(rise, "clocked while chip select floats");
        }
        return;
    }
    bad_ = bad_ || !known;
    shift_ = static_cast<uint8_t>(shift_ << 1 | (bit ? 1u : 0u));
    if (++n_ < 8) {
        return;
    }
    if (bad_) {
        panel().link_error(take, "data line unknown at a rising clock edge");
    } else if (dc_ == Level::Floating) {
        panel().link_error(take, "command/data line floating when a byte was taken");
    } else {
        deliver(take, shift_);
    }
    lose_byte();
}

void PanelInput::cs(ps_t t, Level v) {
    if (v == cs_) {
        return;
    }
    const Level was = cs_;
    cs_ = v;
    floating_clocks_ = 0;
    floating_reported_ = false;
    if (v == Level::Low) {
        lose_byte();
        if (!selected_) {
            selected_ = true;
            panel().cs_fall(t);
        }
        return;
    }
    if (was == Level::Low && (n_ != 0 || bad_)) {
        panel().cut_byte(t);
    }
    lose_byte();
    if (v == Level::Floating) {
        // With its clock driven the link may clock at any moment, and the
        // panel cannot tell whether the clocks are its own.
        if (selected_ && scl_ != Level::Floating) {
            panel().link_error(t, "chip select floating while the panel is selected and its clock driven");
        }
        return;
    }
    if (selected_) {
        selected_ = false;
        panel().cs_rise(t);
    }
}

void PanelInput::dc(ps_t t, Level v) {
    if (v == dc_) {
        return;
    }
    if (cs_ == Level::Low && n_ != 0) {
        panel().dc_changed_in_byte(t);
    }
    dc_ = v;
}

void PanelInput::scl(ps_t t, Level v) {
    if (v == scl_) {
        return;
    }
    const Level was = scl_;
    scl_ = v;
    if (v == Level::Floating) {
        if (cs_ == Level::Low && (n_ != 0 || bad_)) {
            lose_byte();
            panel().link_error(t, "clock line floating inside a byte");
        }
        return;
    }
    if (was == Level::Low && ksim::is_high(v)) {
        clock(t, t, ksim::is_high(sda_), sda_ != Level::Floating);
    }
}

} // namespace kemu
