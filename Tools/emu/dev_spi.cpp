// SPI1 as the panel's link: master transmitter with the 32-bit (4-byte)
// transmit FIFO and the shift register, the receive FIFO filled by the
// frames it clocks in (MISO is not wired: they read 0), status as the FIFO
// levels give it, and the panel on the other end.
//
// Each frame starts when the shifter is free and takes (DS + 1) SCK periods,
// SCK = PCLK2 / 2^(BR + 1). A frame reaches the panel when its last bit has
// left, with the command/data level at that instant, provided chip select
// was low from before its first bit. A chip-select edge while a frame is
// shifting cuts it: the panel records a cut byte (when it was or becomes
// selected) and never sees it. A command/data edge inside a selected byte is
// recorded by the panel too.
//
// Data register packing: with frames of at most 8 bits a byte access moves
// one frame and a half-word (or word) access two, low byte first; with
// longer frames every access moves one frame. A write that does not fit in
// the transmit FIFO is lost.
//
// TXE: at most half the FIFO (2 bytes) waiting; FTLVL: bytes waiting (3 or
// more read as full); BSY while any frame is queued or shifting. The fault
// spi_stuck makes the transmitter report a full FIFO for ever and drop
// every write; frames already queued still leave.
#include "dev_internal.h"

namespace kemu {

namespace {

using ksim::Level;
using ksim::Line;

constexpr uint32_t CR1_MSTR = 1u << 2, CR1_BR = 7u << 3, CR1_SPE = 1u << 6, CR1_LSBFIRST = 1u << 7,
                   CR1_SSI = 1u << 8, CR1_SSM = 1u << 9;
constexpr uint32_t CR2_ERRIE = 1u << 5, CR2_RXNEIE = 1u << 6, CR2_TXEIE = 1u << 7,
                   CR2_DS = 0xFu << 8, CR2_FRXTH = 1u << 12;
constexpr uint32_t SR_RXNE = 1u << 0, SR_TXE = 1u << 1, SR_CRCERR = 1u << 4, SR_MODF = 1u << 5,
                   SR_OVR = 1u << 6, SR_BSY = 1u << 7, SR_FTLVL_FULL = 3u << 11;
constexpr int SPI1_IRQN = 35;
constexpr unsigned FIFO_BYTES = 4;

enum SpiReg : unsigned {
    S_CR1,
    S_CR2,
    S_SR,
    S_DR,
    S_CRCPR,
    S_RXCRCR,
    S_TXCRCR,
    S_I2SCFGR,
    S_I2SPR
};

constexpr RegSpec SPI1_REGS[] = {
    {0x00, "CR1", 0x0, 0xFFFF, 0xFFFF},
    // The data size resets to 8 bits (DS = 0111), as the reference manual
    // gives it; the register table's 0 would be a size the peripheral refuses.
    {0x04, "CR2", 0x0700, 0x7FFF, 0x7FFF},
    {0x08, "SR", 0x2, 0x1FFF, SR_CRCERR},
    {0x0C, "DR", 0x0, 0xFFFF, 0xFFFF},
    {0x10, "CRCPR", 0x7, 0xFFFF, 0xFFFF},
    {0x14, "RXCRCR", 0x0, 0xFFFF, 0x0},
    {0x18, "TXCRCR", 0x0, 0xFFFF, 0x0},
    {0x1C, "I2SCFGR", 0x0, 0x0FBF, 0x0FBF},
    {0x20, "I2SPR", 0x10, 0x03FF, 0x03FF},
};

struct Frame {
    ps_t start = NEVER, end = NEVER; // NEVER while waiting for the transmitter to be enabled
    uint16_t data = 0;
    uint8_t bits = 8;
    bool cut = false;
    bool scheduled() const { return end != NEVER; }
    unsigned bytes() const { return bits > 8 ? 2u : 1u; }
};

uint8_t reverse8(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
    b = static_cast<uint8_t>((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
    return static_cast<uint8_t>((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
}

class Spi1 final : public RegBlock {
  public:
    Spi1(Chip &c, const BlockDef &def) : RegBlock(c, def, SPI1_REGS, std::size(SPI1_REGS)) {}

    void reset() override {
        RegBlock::reset();
        head_ = n_ = 0;
        free_ = 0;
        rx_bytes_ = 0;
        modf_ = ovr_ = false;
        ovr_read_armed_ = false;
        period_cr1_ = period_pclk2_ = 0;
        period_ = 0;
        const World &w = chip_.world();
        cs_ = w.lines[static_cast<int>(Line::LCD_CS)];
        a0_ = w.lines[static_cast<int>(Line::LCD_A0)];
        cs_low_since_ = 0;
        set_irq(false);
    }

    // SR's every lane reads the live status; DR takes 8- and 16-bit accesses
    // at its own address (data packing), its upper lane alone is no access
    // the reference manual defines.
    uint32_t read(uint32_t offset, unsigned size) override {
        if ((offset & ~3u) == 0x08) {
            const uint32_t mask = size >= 4 ? ~0u : (1u << (8 * size)) - 1u;
            return (status_read() >> (8 * (offset & 3))) & mask;
        }
        if (offset == 0x0C) {
            return dr_read(size);
        }
        if ((offset & ~3u) == 0x0C) {
            fault_at(offset, 0, "read of SPI1 DR's upper lane alone");
            return 0;
        }
        return RegBlock::read(offset, size);
    }

    void write(uint32_t offset, uint32_t value, unsigned size) override {
        if (offset == 0x0C) {
            dr_write(value, size);
            return;
        }
        if ((offset & ~3u) == 0x0C) {
            fault_at(offset, value, "write to SPI1 DR's upper lane alone");
            return;
        }
        RegBlock::write(offset, value, size);
    }

    ps_t next_event() const override { return n_ != 0 ? q_[head_].end : NEVER; }

    void advance(ps_t t) override { deliver_until(t); }

    void line_changed(Line l, Level v) override {
        if (l != Line::LCD_CS && l != Line::LCD_A0) {
            return;
        }
        const ps_t now = chip_.now();
        deliver_until(now);
        ksim::Panel &panel = chip_.world().panel;
        Frame *shifting = n_ != 0 ? &q_[head_] : nullptr;
        if (shifting != nullptr && !(shifting->scheduled() && shifting->start <= now &&
                                     shifting->end > now && !shifting->cut)) {
            shifting = nullptr;
        }
        if (l == Line::LCD_CS) {
            const bool was_low = cs_ == Level::Low;
            if (shifting != nullptr) {
                if (was_low || v == Level::Low) {
                    panel.cut_byte(now);
                }
                shifting->cut = true;
            }
            cs_ = v;
            if (!was_low && v == Level::Low) {
                cs_low_since_ = now;
                panel.cs_fall(now);
            } else if (was_low && v != Level::Low) {
                panel.cs_rise(now);
            }
            return;
        }
        if (shifting != nullptr && cs_ == Level::Low) {
            panel.dc_changed_in_byte(now);
        }
        a0_ = v;
    }

  protected:
    void write_reg(unsigned i, uint32_t v, uint32_t bytes) override {
        switch (i) {
        case S_CR1:
            cr1_write(v, bytes);
            return;
        case S_CR2: {
            store(i, v, bytes);
            // Data sizes below 4 bits are not used: the peripheral forces 8.
            if (((regs_[S_CR2] & CR2_DS) >> 8) < 3) {
                regs_[S_CR2] = (regs_[S_CR2] & ~CR2_DS) | (7u << 8);
            }
            update_irq();
            return;
        }
        case S_SR:
            // CRCERR is cleared by writing 0; nothing else is written.
            if ((bytes & 0xFF) && !(v & SR_CRCERR)) {
                regs_[S_SR] &= ~SR_CRCERR;
            }
            return;
        default:
            store(i, v, bytes);
            return;
        }
    }

  private:
    uint32_t cr1() const { return regs_[S_CR1]; }
    unsigned frame_bits() const { return ((regs_[S_CR2] & CR2_DS) >> 8) + 1u; }

    void cr1_write(uint32_t v, uint32_t bytes) {
        const bool was_on = (cr1() & CR1_SPE) != 0;
        store(S_CR1, v, bytes);
        // A master with software slave management and SSI low sees itself
        // deselected: mode fault, the peripheral drops out of master mode and
        // is disabled.
        if ((cr1() & (CR1_MSTR | CR1_SPE)) == (CR1_MSTR | CR1_SPE) && (cr1() & CR1_SSM) &&
            !(cr1() & CR1_SSI)) {
            modf_ = true;
            regs_[S_CR1] &= ~(CR1_MSTR | CR1_SPE);
        }
        if (!was_on && transmitting()) {
            schedule_waiting();
        }
        update_irq();
    }

    bool transmitting() const { return (cr1() & (CR1_SPE | CR1_MSTR)) == (CR1_SPE | CR1_MSTR); }

    ps_t period() {
        const uint32_t pclk2 = chip_.clocks().pclk2;
        const uint32_t br = cr1() & CR1_BR;
        if (br != period_cr1_ || pclk2 != period_pclk2_ || period_ == 0) {
            period_cr1_ = br;
            period_pclk2_ = pclk2;
            period_ = cycles_ps(2ull << (br >> 3), pclk2);
        }
        return period_;
    }

    // Bytes waiting in the transmit FIFO (not in the shifter). A frame cut by
    // chip select keeps its place until its time is up.
    unsigned tx_level(ps_t now) const {
        unsigned level = 0;
        for (unsigned k = 0; k < n_; ++k) {
            const Frame &f = q_[(head_ + k) % CAP];
            const bool in_shifter = k == 0 && f.scheduled() && f.start <= now;
            if (!in_shifter) {
                level += f.bytes();
            }
        }
        return level;
    }

    uint32_t status_read() {
        if (chip_.world().faults.spi_stuck) {
            return SR_BSY | SR_FTLVL_FULL;
        }
        const ps_t now = chip_.now();
        deliver_until(now);
        const unsigned level = tx_level(now);
        uint32_t sr = (level <= FIFO_BYTES / 2 ? SR_TXE : 0u) | (level < 3 ? level : 3u) << 11;
        sr |= n_ != 0 && q_[head_].scheduled() ? SR_BSY : 0u;
        sr |=
            rx_status() | (regs_[S_SR] & SR_CRCERR) | (modf_ ? SR_MODF : 0u) | (ovr_ ? SR_OVR : 0u);
        if (ovr_read_armed_) {
            // A read of DR then of SR clears the overrun.
            ovr_read_armed_ = false;
            ovr_ = false;
            update_irq();
        }
        return sr;
    }

    uint32_t rx_status() const {
        const unsigned need = (regs_[S_CR2] & CR2_FRXTH) ? 1u : 2u;
        return (rx_bytes_ >= need ? SR_RXNE : 0u) | (rx_bytes_ < 3 ? rx_bytes_ : 3u) << 9;
    }

    uint32_t dr_read(unsigned size) {
        deliver_until(chip_.now());
        const unsigned take = (size >= 2 || frame_bits() > 8) ? 2u : 1u;
        rx_bytes_ = rx_bytes_ > take ? rx_bytes_ - take : 0u;
        ovr_read_armed_ = ovr_;
        update_irq();
        return 0; // nothing is wired to MISO
    }

    void dr_write(uint32_t value, unsigned size) {
        if (chip_.world().faults.spi_stuck) {
            return;
        }
        deliver_until(chip_.now());
        const unsigned bits = frame_bits();
        if (bits <= 8 && size >= 2) {
            push(static_cast<uint16_t>(value & 0xFFu), bits);
            push(static_cast<uint16_t>((value >> 8) & 0xFFu), bits);
        } else {
            push(static_cast<uint16_t>(value & ((1u << bits) - 1u)), bits);
        }
        update_irq();
    }

    void push(uint16_t data, unsigned bits) {
        const ps_t now = chip_.now();
        unsigned level = tx_level(now);
        if (n_ != 0 && q_[head_].cut && q_[head_].scheduled() && q_[head_].start <= now) {
            level += q_[head_].bytes();
        }
        Frame f;
        f.data = data;
        f.bits = static_cast<uint8_t>(bits);
        if (level + f.bytes() > FIFO_BYTES || n_ == CAP) {
            return; // transmit FIFO full: the frame is lost
        }
        q_[(head_ + n_) % CAP] = f;
        ++n_;
        if (transmitting()) {
            schedule(q_[(head_ + n_ - 1) % CAP], now);
        }
    }

    void schedule(Frame &f, ps_t now) {
        place(f, now);
        if (n_ == 1) {
            chip_.events_changed();
        }
    }

    // The frame's place on the wire: after everything scheduled before it.
    void place(Frame &f, ps_t now) {
        const ps_t p = period();
        f.start = free_ > now ? free_ : now;
        f.end = f.start + f.bits * p;
        free_ = f.end;
        announce(f, p);
    }

    // A frame's bytes as they go on the wire: the trace's observer and the
    // wire's resting level.
    void announce(const Frame &f, ps_t p) {
        World &w = chip_.world();
        const uint8_t last = wire_byte(static_cast<uint8_t>(f.data));
        w.spi_last_byte = last;
        const ksim::Observer &o = w.observer;
        if (o.spi_byte) {
            if (f.bits > 8) {
                o.spi_byte(f.start, p, wire_byte(static_cast<uint8_t>(f.data >> 8)));
                o.spi_byte(f.start + 8 * p, p, last);
            } else {
                o.spi_byte(f.start, p, last);
            }
        }
    }

    void schedule_waiting() {
        const ps_t now = chip_.now();
        bool any = false;
        for (unsigned k = 0; k < n_; ++k) {
            Frame &f = q_[(head_ + k) % CAP];
            if (!f.scheduled()) {
                place(f, now);
                any = true;
            }
        }
        if (any) {
            chip_.events_changed();
        }
    }

    // The byte as the panel samples it, most significant bit first.
    uint8_t wire_byte(uint8_t b) const { return (cr1() & CR1_LSBFIRST) ? reverse8(b) : b; }

    // Every access calls this; frames end far less often.
    void deliver_until(ps_t t) {
        if (n_ != 0 && q_[head_].end <= t) {
            deliver_due(t);
        }
    }

    void deliver_due(ps_t t) {
        bool changed = false;
        while (n_ != 0 && q_[head_].end <= t) {
            const Frame f = q_[head_];
            head_ = (head_ + 1) % CAP;
            --n_;
            changed = true;
            receive(f);
            if (f.cut) {
                continue;
            }
            if (f.bits > 8) {
                const ps_t p = (f.end - f.start) / f.bits;
                to_panel(f, f.start + 8 * p, wire_byte(static_cast<uint8_t>(f.data >> 8)));
                to_panel(f, f.end, wire_byte(static_cast<uint8_t>(f.data)));
            } else {
                to_panel(f, f.end, wire_byte(static_cast<uint8_t>(f.data)));
            }
        }
        if (changed) {
            update_irq();
        }
    }

    void to_panel(const Frame &f, ps_t at, uint8_t b) {
        if (cs_ != Level::Low || cs_low_since_ > f.start) {
            return; // not selected for the whole byte
        }
        World &w = chip_.world();
        const bool data = ksim::is_high(a0_);
        w.panel.byte(at, b, data);
        if (w.observer.panel_byte) {
            w.observer.panel_byte(at, b, data);
        }
    }

    // Every frame clocked out clocks one in.
    void receive(const Frame &f) {
        if (rx_bytes_ + f.bytes() > FIFO_BYTES) {
            ovr_ = true;
            return;
        }
        rx_bytes_ += f.bytes();
    }

    void update_irq() {
        const uint32_t cr2 = regs_[S_CR2];
        if (!(cr2 & (CR2_TXEIE | CR2_RXNEIE | CR2_ERRIE))) {
            set_irq(false);
            return;
        }
        const ps_t now = chip_.now();
        const bool txe = tx_level(now) <= FIFO_BYTES / 2 && !chip_.world().faults.spi_stuck;
        const bool rxne = (rx_status() & SR_RXNE) != 0;
        const bool err = modf_ || ovr_ || (regs_[S_SR] & SR_CRCERR);
        set_irq(((cr2 & CR2_TXEIE) && txe) || ((cr2 & CR2_RXNEIE) && rxne) ||
                ((cr2 & CR2_ERRIE) && err));
    }

    void set_irq(bool level) {
        if (level != irq_) {
            irq_ = level;
            chip_.irq(SPI1_IRQN, level);
        }
    }

    static constexpr unsigned CAP = 8;
    Frame q_[CAP];
    unsigned head_ = 0, n_ = 0;
    ps_t free_ = 0; // when the shifter has sent everything scheduled
    unsigned rx_bytes_ = 0;
    bool modf_ = false, ovr_ = false, ovr_read_armed_ = false;
    bool irq_ = false;
    uint32_t period_cr1_ = 0, period_pclk2_ = 0;
    ps_t period_ = 0;
    Level cs_ = Level::Floating, a0_ = Level::Floating;
    ps_t cs_low_since_ = 0;
};

} // namespace

std::unique_ptr<Device> make_spi1(Chip &chip, const BlockDef &def) {
    return std::make_unique<Spi1>(chip, def);
}

} // namespace kemu
