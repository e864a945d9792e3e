// GPIO ports A to F: mode, output type, speed, pulls, input and output data,
// the set/reset registers, alternate functions and the configuration lock.
//
// The pins wired to the board's lines report their level to the chip when it
// changes, by the rule of pins.h: a push-pull output drives high or low, an
// open-drain output pulls low or releases the line; a released line stands
// where the pin's pulls and the board's put it (the divider switch lines PA6,
// PB2, PE8 have pull-ups on the board) and floats without any. PB15 in
// alternate function 9 carries TIM12's channel 2; no other alternate
// function drives a board line. The panel link's clock and data pins (PA5,
// PF6) are SPI1's to judge: the ports holding them tell SPI1 of every change.
#include "dev_internal.h"
#include "korvel_pins.h"

namespace kemu {

namespace {

using ksim::Level;
using ksim::Line;

enum GpioReg : unsigned {
    G_MODER,
    G_OTYPER,
    G_OSPEEDR,
    G_PUPDR,
    G_IDR,
    G_ODR,
    G_BSRR,
    G_LCKR,
    G_AFRL,
    G_AFRH,
    G_BRR
};

constexpr uint32_t LCKK = 1u << 16;
constexpr unsigned PWM_AF = 9;

struct LinePin {
    Line line;
    uint8_t pin;
    bool pulled_up; // a pull-up on the board
};

class Gpio final : public RegBlock, public GpioPort {
  public:
    Gpio(Chip &c, const BlockDef &def, unsigned port, const RegSpec *specs, unsigned n);

    // A reset of the chip: every port returns to its reset state in the same
    // instant, so port A reports all the board's lines at their reset levels
    // at once, in the board's line order (as the simulated board does); the
    // other ports then find them reported.
    void reset() override {
        reset_port_state();
        if (this->base == 0x48000000u) {
            report_reset_levels();
        }
        report_lines();
    }

    void reset_alone() override {
        reset_port_state();
        report_lines();
    }

    void offer(Links &l) override { l.gpio[port_] = this; }
    void connect(const Links &l) override {
        tim12_ = l.tim12_out;
        link_ = l.link;
    }

    bool pin_af(unsigned n, unsigned af) const override {
        const uint32_t mode = (r(G_MODER) >> (2 * n)) & 3u;
        const uint32_t afr = n < 8 ? r(G_AFRL) : r(G_AFRH);
        return mode == 2 && ((afr >> (4 * (n & 7))) & 0xFu) == af;
    }

    PinDrive pin_drive(unsigned n) const override {
        PinDrive d;
        d.mode = static_cast<uint8_t>((r(G_MODER) >> (2 * n)) & 3u);
        d.open_drain = ((r(G_OTYPER) >> n) & 1u) != 0;
        d.pull = static_cast<uint8_t>((r(G_PUPDR) >> (2 * n)) & 3u);
        d.odr = ((r(G_ODR) >> n) & 1u) != 0;
        const uint32_t afr = n < 8 ? r(G_AFRL) : r(G_AFRH);
        d.af = static_cast<uint8_t>((afr >> (4 * (n & 7))) & 0xFu);
        return d;
    }

    void af_output_changed() override { report_lines(); }

    // ---- Register hooks
    uint32_t idr_peek(unsigned) const { return input_data(); }
    uint32_t idr_read(unsigned i, uint32_t) { return idr_peek(i); }
    uint32_t lckr_peek(unsigned) const {
        const uint32_t locked = lock_step_ == 3 ? lock_pins_ : locked_;
        return locked != 0 ? LCKK | locked : regs_[idx(G_LCKR)] & 0xFFFFu;
    }
    uint32_t lckr_read(unsigned, uint32_t) { return lock_read(); }
    void lckr_write(unsigned, uint32_t v, uint32_t lanes) { lock_write(v & lanes); }
    // BSRR: set wins over reset.
    void bsrr_write(unsigned, uint32_t v, uint32_t lanes) {
        const uint32_t w = v & lanes;
        const uint32_t set = w & 0xFFFFu, clr = (w >> 16) & ~set;
        odr() = (odr() | set) & ~clr & 0xFFFFu;
        report_lines();
    }
    void brr_write(unsigned, uint32_t v, uint32_t lanes) {
        odr() &= ~(v & lanes) & 0xFFFFu;
        report_lines();
    }
    // MODER, OSPEEDR, PUPDR, AFRL, AFRH, OTYPER: a locked pin's fields stay.
    void config_write(unsigned i, uint32_t v, uint32_t lanes) {
        const uint32_t off = spec(i).offset;
        store(i, keep_locked(i, v, off == 0x04 ? locked_ : locked_fields(off)), lanes);
        if (off != 0x08) { // the speed changes no level
            report_lines();
        }
    }
    void odr_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        report_lines();
    }

  private:
    uint32_t r(GpioReg g) const { return regs_[static_cast<unsigned>(reg_of_[reg_offset(g) / 4])]; }
    unsigned idx(GpioReg g) const {
        const int8_t k = reg_of_[reg_offset(g) / 4];
        return k < 0 ? ~0u : static_cast<unsigned>(k);
    }
    uint32_t &odr() { return regs_[idx(G_ODR)]; }
    static uint32_t reg_offset(GpioReg g) {
        static constexpr uint32_t OFF[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14,
                                           0x18, 0x1C, 0x20, 0x24, 0x28};
        return OFF[g];
    }

    // Bits of a register whose fields belong to locked pins.
    uint32_t locked_fields(uint32_t off) const {
        uint32_t m = 0;
        for (unsigned n = 0; n < 16; ++n) {
            if (!((locked_ >> n) & 1u)) {
                continue;
            }
            if (off == 0x20 || off == 0x24) {
                if ((off == 0x20) == (n < 8)) {
                    m |= 0xFu << (4 * (n & 7));
                }
            } else {
                m |= 3u << (2 * n);
            }
        }
        return m;
    }
    uint32_t keep_locked(unsigned i, uint32_t v, uint32_t locked_bits) const {
        return (v & ~locked_bits) | (regs_[i] & locked_bits);
    }

    // The lock sequence: LCKK=1, LCKK=0, LCKK=1 with the same pin mask, then
    // a read; from then on LCKK reads 1 and the pins' set-up stands until a
    // reset.
    void lock_write(uint32_t v) {
        if (!has_lock_ || locked_ != 0) {
            return;
        }
        const uint32_t pins = v & 0xFFFFu;
        const bool k = (v & LCKK) != 0;
        if (lock_step_ == 0 && k) {
            lock_pins_ = pins;
            lock_step_ = 1;
        } else if (lock_step_ == 1 && !k && pins == lock_pins_) {
            lock_step_ = 2;
        } else if (lock_step_ == 2 && k && pins == lock_pins_) {
            lock_step_ = 3;
        } else {
            lock_step_ = k ? 1 : 0;
            lock_pins_ = pins;
        }
        regs_[idx(G_LCKR)] = pins;
    }
    uint32_t lock_read() {
        if (lock_step_ == 3) {
            locked_ = lock_pins_;
            lock_step_ = 0;
        }
        return (locked_ != 0 ? LCKK | locked_ : regs_[idx(G_LCKR)] & 0xFFFFu);
    }

    Level pin_level(const LinePin &lp) const {
        const unsigned n = lp.pin;
        Level af_out = Level::Floating;
        if (lp.line == Line::PWM && pin_af(n, PWM_AF)) {
            if (tim12_ != nullptr) {
                af_out = tim12_->ch2_level();
            }
        }
        return line_level(pin_drive(n), lp.pulled_up, af_out);
    }

    void reset_port_state() {
        RegBlock::reset();
        lock_step_ = 0;
        locked_ = 0;
    }

    // Every board line as the ports leave it at reset: the panel lines and
    // PB15 float (PB3 is a debug pin in alternate-function mode), the divider
    // switches read released through their pull-ups.
    void report_reset_levels() {
        static constexpr Level RESET_LEVEL[] = {Level::Floating, Level::Floating, Level::Released,
                                                Level::Released, Level::Released, Level::Floating};
        static_assert(std::size(RESET_LEVEL) == static_cast<size_t>(Line::Count));
        for (unsigned k = 0; k < std::size(RESET_LEVEL); ++k) {
            const Line l = static_cast<Line>(k);
            if (chip_.world().lines[k] != RESET_LEVEL[k]) {
                chip_.line_changed(l, RESET_LEVEL[k]);
            }
        }
    }

    void report_lines() {
        if (has_link_pin_) {
            if (link_ != nullptr) {
                link_->link_pins_changed();
            }
        }
        for (unsigned k = 0; k < n_lines_; ++k) {
            const LinePin &lp = lines_[k];
            const Level v = pin_level(lp);
            if (chip_.world().lines[static_cast<int>(lp.line)] != v) {
                chip_.line_changed(lp.line, v);
            }
        }
    }

    uint32_t input_data() const {
        uint32_t v = 0;
        for (unsigned n = 0; n < 16; ++n) {
            const uint32_t mode = (r(G_MODER) >> (2 * n)) & 3u;
            const uint32_t pupd = (r(G_PUPDR) >> (2 * n)) & 3u;
            bool high = false;
            if (mode == 1) {
                high = ((r(G_ODR) >> n) & 1u) != 0;
            } else if (mode == 0) {
                high = pupd == 1;
            }
            for (unsigned k = 0; k < n_lines_; ++k) {
                if (lines_[k].pin == n && mode != 3) {
                    high = ksim::is_high(pin_level(lines_[k]));
                }
            }
            v |= high ? 1u << n : 0u;
        }
        return v;
    }

    // Lines reported in the board's line order when several change at once.
    void sort_lines() {
        for (unsigned a = 0; a < n_lines_; ++a) {
            for (unsigned b = a + 1; b < n_lines_; ++b) {
                if (lines_[b].line < lines_[a].line) {
                    std::swap(lines_[a], lines_[b]);
                }
            }
        }
    }

    KEMU_BLOCK_STATE(lock_step_, lock_pins_, locked_)
    unsigned port_;
    bool has_lock_;
    int8_t reg_of_[11];
    LinePin lines_[3] = {};
    unsigned n_lines_ = 0;
    unsigned lock_step_ = 0;
    uint32_t lock_pins_ = 0;
    uint32_t locked_ = 0;
    const Tim12Output *tim12_ = nullptr;
    bool has_link_pin_ = false;
    LinkPins *link_ = nullptr;
};

// Reset values of the ports with debug pins (A: PA13..PA15, B: PB3, PB4).
// The register table gives port A's as 0xA800, 0xC00 and 0x6400: the upper
// halves of the values, whose fields (pins 13 to 15) sit in bits 31..26.
// Ports C to F have no lock register in the chip's register table.
std::vector<RegSpec> gpio_regs(uint32_t moder, uint32_t ospeedr, uint32_t pupdr, bool lock) {
    const WriteHook config = hook<&Gpio::config_write>;
    std::vector<RegSpec> t = {
        {.offset = 0x00, .name = "MODER", .reset = moder, .defined = ALL_BITS, .writable = ALL_BITS, .write = config},
        {.offset = 0x04, .name = "OTYPER", .reset = 0, .defined = 0xFFFF, .writable = 0xFFFF, .write = config},
        {.offset = 0x08, .name = "OSPEEDR", .reset = ospeedr, .defined = ALL_BITS, .writable = ALL_BITS,
         .write = config},
        {.offset = 0x0C, .name = "PUPDR", .reset = pupdr, .defined = ALL_BITS, .writable = ALL_BITS, .write = config},
        {.offset = 0x10, .name = "IDR", .reset = 0, .defined = 0xFFFF, .writable = 0, .read = hook<&Gpio::idr_read>,
         .peek = hook<&Gpio::idr_peek>},
        {.offset = 0x14, .name = "ODR", .reset = 0, .defined = 0xFFFF, .writable = 0xFFFF,
         .write = hook<&Gpio::odr_write>},
        {.offset = 0x18, .name = "BSRR", .reset = 0, .defined = ALL_BITS, .writable = 0, .kind = RegKind::W,
         .write = hook<&Gpio::bsrr_write>},
    };
    if (lock) {
        t.push_back({.offset = 0x1C, .name = "LCKR", .reset = 0, .defined = 0x1FFFF, .writable = 0,
                     .read = hook<&Gpio::lckr_read>, .peek = hook<&Gpio::lckr_peek>,
                     .write = hook<&Gpio::lckr_write>});
    }
    t.push_back({.offset = 0x20, .name = "AFRL", .reset = 0, .defined = ALL_BITS, .writable = ALL_BITS, .write = config});
    t.push_back({.offset = 0x24, .name = "AFRH", .reset = 0, .defined = ALL_BITS, .writable = ALL_BITS, .write = config});
    t.push_back({.offset = 0x28, .name = "BRR", .reset = 0, .defined = 0xFFFF, .writable = 0, .kind = RegKind::W,
                 .write = hook<&Gpio::brr_write>});
    return t;
}

const std::vector<RegSpec> GPIOA_REGS = gpio_regs(0xA8000000, 0x0C000000, 0x64000000, true);
const std::vector<RegSpec> GPIOB_REGS = gpio_regs(0x00000280, 0x000000C0, 0x00000100, true);
const std::vector<RegSpec> GPIO_NOLOCK_REGS = gpio_regs(0, 0, 0, false);

const std::vector<RegSpec> &gpio_table(unsigned port) {
    return port == 0 ? GPIOA_REGS : port == 1 ? GPIOB_REGS : GPIO_NOLOCK_REGS;
}

Gpio::Gpio(Chip &c, const BlockDef &def, unsigned port, const RegSpec *specs, unsigned n)
    : RegBlock(c, def, specs, n), port_(port), has_lock_(port <= 1) {
    // Every table lists the same registers in the same order up to the
    // lock register, which only ports A and B have.
    for (unsigned r = 0; r < std::size(reg_of_); ++r) {
        reg_of_[r] = -1;
    }
    for (unsigned i = 0; i < n; ++i) {
        reg_of_[specs[i].offset / 4] = static_cast<int8_t>(i);
    }
    // The board's lines on this port, from the wiring.
    for (unsigned l = 0; l < korvel_pins::LINE_COUNT; ++l) {
        const korvel_pins::Wire &w = korvel_pins::LINES[l];
        if (w.port == port) {
            lines_[n_lines_++] = {static_cast<Line>(l), w.pin, w.pulled_up};
        }
    }
    sort_lines();
    has_link_pin_ = port == korvel_pins::LCD_SCK.port || port == korvel_pins::LCD_SDA.port;
}

} // namespace

std::unique_ptr<Device> make_gpio(Chip &chip, const BlockDef &def) {
    const unsigned port = (def.base - 0x48000000u) / 0x400u;
    const std::vector<RegSpec> &t = gpio_table(port);
    return std::make_unique<Gpio>(chip, def, port, t.data(), static_cast<unsigned>(t.size()));
}

} // namespace kemu
