// The panel's serial input at its four pins (CSX, D/CX, SCL, SDA), as the
// board's lines drive them: the controller samples SDA on every rising edge
// of SCL while CSX is low, most significant bit first, and takes a byte
// after its eighth bit with the D/CX level of that moment. It knows nothing
// of SPI1: whatever the pins do is what it reads.
//
// Levels it cannot know (a floating line, or SDA changing at the very
// instant SCL rises: set-up or hold time broken) are protocol errors when
// they matter to a transfer: a byte with an unknown bit, or taken while D/CX
// floats, is dropped; SCL floating inside a byte loses it; CSX floating
// after the panel was selected leaves it selected (it sees no rising edge),
// an error while SCL is driven (the link may clock at any moment), and
// clocks while CSX floats are errors too. A line floating while nothing
// clocks and no byte is under way (a reset of the chip releases them all)
// costs nothing: the controller ignores its inputs then.
#pragma once

#include <tuple>

#include "chip.h"

namespace kemu {

class PanelInput {
  public:
    explicit PanelInput(World &w) : w_(w) {}

    // Power applied: the lines as they stand, the panel not selected.
    void power_on(ksim::Level cs, ksim::Level dc, ksim::Level scl, ksim::Level sda);

    // A line changed level at t; calls come in time order.
    void cs(ps_t t, ksim::Level v);
    void dc(ps_t t, ksim::Level v);
    void scl(ps_t t, ksim::Level v);
    void sda(ps_t, ksim::Level v) { sda_ = v; }

    // A rising edge of SCL driven by the link at `rise`, SDA sampled as
    // `bit` (`known` false: SDA was unknown at the edge); a byte it
    // completes is taken at `take` (at or after `rise`).
    void clock(ps_t rise, ps_t take, bool bit, bool known) {
        if (cs_ == ksim::Level::Low && n_ < 7 && known) {
            shift_ = static_cast<uint8_t>(shift_ << 1 | (bit ? 1u : 0u));
            ++n_;
            return;
        }
        clock_slow(rise, take, bit, known);
    }
    // A whole byte clocked by the link, every bit known, its last edge
    // before `take`: the same as eight calls of clock().
    void byte(ps_t take, uint8_t b) {
        if (takes_whole()) {
            deliver(take, b);
            return;
        }
        for (int k = 7; k >= 0; --k) {
            clock(take, take, ((b >> k) & 1) != 0, true);
        }
    }

    // byte()'s first case, for a caller that knows the input is in it
    // (selected, no byte under way, D/CX driven: takes_whole()): a byte
    // delivered at t, and a run of them, each at its time, as that many
    // calls of take() deliver them.
    bool takes_whole() const { return cs_ == ksim::Level::Low && n_ == 0 && !bad_ && dc_ != ksim::Level::Floating; }
    void take(ps_t t, uint8_t b) { deliver(t, b); }
    void take_run(const ps_t *t, const uint16_t *b, size_t n) {
        if (w_.observer.panel_byte) {
            for (size_t i = 0; i < n; ++i) {
                deliver(t[i], static_cast<uint8_t>(b[i]));
            }
            return;
        }
        w_.panel_changes += n;
        w_.panel.bytes(t, b, n, ksim::is_high(dc_));
    }

    // The link sent a frame at t that never reached SCL (its clock is not
    // on the pin): with the panel selected and SCL floating, an input
    // floating during a transfer (reported once while the panel stays selected).
    void unclocked(ps_t t) {
        if (cs_ == ksim::Level::Low && scl_ == ksim::Level::Floating && !floating_reported_) {
            floating_reported_ = true;
            panel().link_error(t, "clock line floating while the panel is selected for a transfer");
        }
    }

    ksim::Level cs_level() const { return cs_; }
    ksim::Level dc_level() const { return dc_; }
    ksim::Level scl_level() const { return scl_; }
    ksim::Level sda_level() const { return sda_; }
    bool mid_byte() const { return n_ != 0 || bad_; }

  private:
    void clock_slow(ps_t rise, ps_t take, bool bit, bool known);
    void deliver(ps_t t, uint8_t b) {
        const bool data = ksim::is_high(dc_);
        panel().byte(t, b, data);
        if (w_.observer.panel_byte) {
            w_.observer.panel_byte(t, b, data);
        }
    }
    void lose_byte() {
        n_ = 0;
        bad_ = false;
        shift_ = 0;
    }

  public:
    // The input's state, for the debugger's checkpoints.
    using State = std::tuple<ksim::Level, ksim::Level, ksim::Level, ksim::Level, bool, uint8_t, uint8_t, bool, uint8_t,
                             bool>;
    State state() const { return {cs_, dc_, scl_, sda_, selected_, shift_, n_, bad_, floating_clocks_, floating_reported_}; }
    void set_state(const State &s) {
        std::tie(cs_, dc_, scl_, sda_, selected_, shift_, n_, bad_, floating_clocks_, floating_reported_) = s;
    }

  private:
    // The panel, for a call that may change it.
    ksim::Panel &panel() {
        ++w_.panel_changes;
        return w_.panel;
    }
    World &w_;
    ksim::Level cs_ = ksim::Level::Floating, dc_ = ksim::Level::Floating;
    ksim::Level scl_ = ksim::Level::Floating, sda_ = ksim::Level::Floating;
    bool selected_ = false; // the panel's own view: the last CSX edge it saw
    uint8_t shift_ = 0;
    uint8_t n_ = 0;         // bits of the byte under way
    bool bad_ = false;      // the byte under way has an unknown bit
    uint8_t floating_clocks_ = 0;
    bool floating_reported_ = false; // unclocked() reported since the panel was selected
};

} // namespace kemu
