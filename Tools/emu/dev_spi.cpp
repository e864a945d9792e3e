// SPI1 as the panel's link: master transmitter with the 32-bit (4-byte)
// transmit FIFO and the shift register, the receive FIFO filled by the
// frames it clocks in (MISO is not wired: they read 0), status as the FIFO
// levels give it, and the panel on the other end.
//
// Each frame starts when the shifter is free and takes (DS + 1) SCK periods,
// SCK = PCLK2 / 2^(BR + 1), its bits on the wire most significant first
// (LSBFIRST: least). The frames reach the panel through the pins: SCK and
// MOSI exist on a pin only while it is in alternate function 5 (pins.h) and
// SPI1 is an enabled master; otherwise the pin drives what its port sets,
// or nothing. The panel's input (panel_input.h) samples SDA at each rising
// edge of SCL: with CPHA = 0 the first edge of a bit is mid-bit (mode 0's
// rising edge), with CPHA = 1 it comes with the bit's change; CPOL = 1 idles
// high, so its rising edges are the second ones. An edge at the instant
// MOSI changes leaves the bit unknown. A byte is taken at the end of the
// clock period of its eighth rising edge (or at a chip-select or
// command/data edge that comes before). CPOL or CPHA written while SPE = 1
// is a chip fault (they may change only while the peripheral is off); SCK
// above its rating is one too (ratings.h).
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
//
// Modelled: CR1's mode, clock, enable, bit order and software slave
// management; CR2's interrupt enables, data size, FIFO threshold and NSSP
// (a pulse on NSS between frames, which shows only with SSOE on the NSS pin:
// not wired). Not modelled (a warning once when set): CRC, bidirectional
// and receive-only modes, DMA, SSOE, TI mode; I2S.
#include <array>

#include "dev_internal.h"
#include "korvel_pins.h"
#include "panel_input.h"
#include "ratings.h"

namespace kemu {

namespace {

using ksim::Level;
using ksim::Line;

constexpr uint32_t CR1_CPHA = 1u << 0, CR1_CPOL = 1u << 1, CR1_MSTR = 1u << 2, CR1_BR = 7u << 3, CR1_SPE = 1u << 6, CR1_LSBFIRST = 1u << 7,
                   CR1_SSI = 1u << 8, CR1_SSM = 1u << 9;
constexpr uint32_t CR2_ERRIE = 1u << 5, CR2_RXNEIE = 1u << 6, CR2_TXEIE = 1u << 7,
                   CR2_DS = 0xFu << 8, CR2_FRXTH = 1u << 12;
constexpr uint32_t SR_RXNE = 1u << 0, SR_TXE = 1u << 1, SR_CRCERR = 1u << 4, SR_MODF = 1u << 5,
                   SR_OVR = 1u << 6, SR_BSY = 1u << 7, SR_FTLVL_FULL = 3u << 11;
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

struct Frame {
    ps_t start = NEVER, end = NEVER; // NEVER while waiting for the transmitter to be enabled
    uint16_t wire = 0;               // the frame's bits in wire order, the first as the top bit
    uint8_t bits = 8;
    uint8_t fed = 0; // bits the panel's input has been clocked with
    bool scheduled() const { return end != NEVER; }
    unsigned bytes() const { return bits > 8 ? 2u : 1u; }
    bool bit(unsigned k) const { return ((wire >> (bits - 1 - k)) & 1u) != 0; }
};

uint16_t reverse(uint16_t v, unsigned bits) {
    uint16_t r = 0;
    for (unsigned k = 0; k < bits; ++k) {
        r = static_cast<uint16_t>(r << 1 | ((v >> k) & 1u));
    }
    return r;
}

// One of the link's pins as SPI1 finds it: whether SPI1's signal is routed
// to it, the level it gives the line for SPI1's 0 and 1 there, and the level
// it has without SPI1 (its port's own drive, or the pulls).
struct LinkPin {
    bool routed = false;
    Level zero = Level::Floating, one = Level::Floating, own = Level::Floating;
    bool clean() const { return zero == Level::Low && one == Level::High; }
};

class Spi1 final : public RegBlock, public LinkPins {
  public:
    Spi1(Chip &c, const BlockDef &def);

    void offer(Links &l) override { l.link = this; }
    void connect(const Links &l) override {
        for (unsigned p = 0; p < 6; ++p) {
            ports_[p] = l.gpio[p];
        }
    }

    void power_on() override {
        const World &w = chip_.world();
        in_.power_on(w.lines[static_cast<int>(Line::LCD_CS)], w.lines[static_cast<int>(Line::LCD_A0)],
                     Level::Floating, Level::Floating);
        // Nothing reported yet: the first levels go to the trace whatever they are.
        reported_sck_ = reported_sda_ = UNREPORTED;
        sck_ = sda_ = LinkPin{};
        reset();
    }

    void reset() override {
        RegBlock::reset();
        head_ = n_ = 0;
        free_ = 0;
        rx_bytes_ = 0;
        modf_ = ovr_ = false;
        ovr_read_armed_ = false;
        period_cr1_ = period_pclk2_ = 0;
        period_ = 0;
        mosi_ = false;
        set_irq(false);
        link_pins_changed();
    }

    // A port holding SCK's or SDA's pin changed: the lines as they now stand.
    void link_pins_changed() override {
        const ps_t now = chip_.now();
        feed(now, true);
        sck_ = link_pin(korvel_pins::LCD_SCK, Spi1Signal::Sck);
        sda_ = link_pin(korvel_pins::LCD_SDA, Spi1Signal::Mosi);
        set_lines(now);
    }

    ps_t next_event() const override { return n_ != 0 ? q_[head_].end : NEVER; }

    // SR changes only with an access or at a frame's end (an event): a
    // frame enters the shifter when it is written to an idle shifter or
    // when the frame before it ends; the read after a DR read that clears
    // an overrun is the first one, never its repeat.
    bool repeats_read(uint32_t offset, unsigned size) const override { return offset == 0x08 && size == 4; }

    void advance(ps_t t) override { deliver_until(t); }

    // SR read as a word and DR written as a byte, what the register table
    // does for them: SR's read hook's value whole; DR's byte (no reserved or
    // unmodelled bits in its low lane, its stored value never changes) to
    // its write hook with the low lane.
    bool loop_path(uint32_t sr, uint32_t dr) const override { return sr == 0x08 && dr == 0x0C; }
    uint32_t loop_read(uint32_t) override { return status_read(); }
    void loop_write(uint32_t, uint32_t v) override { dr_write(v & 0xFFu, 1); }

    // A run of the loop's byte writes (Device::loop_run) where every one of
    // them does the same few things: an enabled master sending 8-bit frames,
    // its interrupts off, both link pins routed and driving clean levels in
    // mode 0 or 3 (a whole frame reaches the panel as one byte, at its end),
    // the panel's input taking whole bytes, the rates as last checked, and
    // the trace, if any, told of bytes, not of pin edges. The phase is what
    // the status reads and the frames' times depend on: the queue's times,
    // the receive FIFO and the error flags, the configuration.
    bool loop_phase(ps_t now, LoopPhase &p) const override {
        const uint32_t c1 = cr1(), c2 = regs_[S_CR2];
        const World &w = chip_.world();
        const bool cpha = (c1 & CR1_CPHA) != 0, cpol = (c1 & CR1_CPOL) != 0;
        const Level idle = cpol ? sck_.one : sck_.zero;
        if (w.faults.spi_stuck || !transmitting() || frame_bits() != 8 || (c2 & (CR2_TXEIE | CR2_RXNEIE | CR2_ERRIE)) ||
            irq_ || cpha != cpol || !sck_.routed || !sda_.routed || !sda_.clean() || !sck_.clean() ||
            in_.cs_level() != Level::Low || in_.mid_byte() ||
            in_.dc_level() == Level::Floating || in_.scl_level() != idle || period_ == 0 ||
            period_cr1_ != (c1 & CR1_BR) || period_pclk2_ != chip_.clocks().pclk2 ||
            (w.observer.spi_byte ? cpha : static_cast<bool>(w.observer.link_pin))) {
            return false;
        }
        unsigned i = 0;
        p.w[i++] = c1;
        p.w[i++] = c2 | uint64_t{regs_[S_SR]} << 32;
        p.w[i++] = period_;
        p.w[i++] = n_ | rx_bytes_ << 8 | unsigned{modf_} << 16 | unsigned{ovr_} << 17 | unsigned{ovr_read_armed_} << 18;
        // What has started by now counts only as started (a frame placed
        // after the wire's end starts at its write; the first frame's start
        // tells whether it is shifting); an end is when its byte arrives.
        p.w[i++] = free_ > now ? free_ - now : 0;
        for (unsigned k = 0; k < n_; ++k) {
            const Frame &f = q_[(head_ + k) % CAP];
            if (!f.scheduled() || f.bits != 8 || f.fed != 0) {
                return false;
            }
            p.w[i++] = f.start > now ? f.start - now : 0;
            p.w[i++] = f.end - now;
        }
        while (i < LoopPhase::WORDS) {
            p.w[i++] = 0;
        }
        p.queued = n_;
        return true;
    }

    void loop_run(const uint8_t *b, const ps_t *t, size_t n) override {
        // push() and the frames' ends as the writes and the looks before
        // them make them: the frames ended by a write's time delivered
        // before it, each write a frame placed after everything before it
        // (lost if the FIFO is full). With an observer of the wire's bytes
        // the two are told in that order, byte by byte; with none, the
        // frames are placed first and then delivered in their order (what
        // a frame's end does does not depend on when it is looked at), one
        // by one to an observer of the panel's bytes, else as one run.
        if (chip_.world().observer.spi_byte) {
            for (size_t j = 0; j < n; ++j) {
                while (n_ != 0 && q_[head_].end <= t[j]) {
                    end_frame_whole();
                }
                place_whole(b[j], t[j]);
            }
            return;
        }
        constexpr size_t MOST = CAP + 512;
        ps_t start[MOST], end[MOST];
        uint16_t wire[MOST];
        if (n > MOST - CAP) {
            loop_run(b, t, MOST - CAP);
            loop_run(b + (MOST - CAP), t + (MOST - CAP), n - (MOST - CAP));
            return;
        }
        // The queue (frame 0 is the oldest), then the frames placed.
        const unsigned head = head_;
        size_t total = n_, done = 0;
        ps_t free = free_;
        for (size_t k = 0; k < total; ++k) {
            start[k] = q_[(head + k) % CAP].start;
            end[k] = q_[(head + k) % CAP].end;
            wire[k] = q_[(head + k) % CAP].wire;
        }
        const ps_t frame = 8 * period_;
        const bool lsb = (cr1() & CR1_LSBFIRST) != 0;
        uint16_t w = 0;
        for (size_t j = 0; j < n; ++j) {
            const ps_t now = t[j];
            while (done < total && end[done] <= now) {
                ++done;
            }
            // The shifter's frame is the first not ended: started by now.
            const size_t queued = total - done;
            const bool shifting = queued != 0 && start[done] <= now;
            if (queued - shifting + 1 > FIFO_BYTES || queued == CAP) {
                continue;
            }
            w = lsb ? reverse(b[j], 8) : b[j];
            start[total] = free > now ? free : now;
            free = start[total] + frame;
            end[total] = free;
            wire[total++] = w;
        }
        // Into the queue: each frame in its slot as push() leaves it, the
        // ended ones as their end leaves them.
        const size_t placed = total - n_;
        for (size_t k = total > CAP ? total - CAP : 0; k < total; ++k) {
            Frame &f = q_[(head + k) % CAP];
            if (k >= n_) {
                f.wire = wire[k];
                f.bits = 8;
                f.start = start[k];
                f.end = end[k];
            }
            f.fed = k < done ? 8 : 0;
        }
        if (placed != 0) {
            chip_.world().spi_last_byte = static_cast<uint8_t>(w);
        }
        head_ = static_cast<unsigned>((head + done) % CAP);
        n_ = static_cast<unsigned>(total - done);
        free_ = free;
        deliver_run(end, wire, done);
    }

    // The frames ended, in a run loop_phase allowed: each clocks one in
    // (the receive FIFO full, an overrun) and reaches the panel, MOSI rests
    // at the last one's last bit.
    void deliver_run(const ps_t *end, const uint16_t *wire, size_t n) {
        if (n == 0) {
            return;
        }
        if (chip_.world().observer.panel_byte) {
            for (size_t k = 0; k < n; ++k) {
                in_.take(end[k], static_cast<uint8_t>(wire[k]));
            }
        } else {
            in_.take_run(end, wire, n);
        }
        ovr_ = ovr_ || rx_bytes_ + n > FIFO_BYTES;
        rx_bytes_ = rx_bytes_ + n > FIFO_BYTES ? FIFO_BYTES : static_cast<unsigned>(rx_bytes_ + n);
        mosi_ = (wire[n - 1] & 1u) != 0;
        in_.sda(end[n - 1], mosi_ ? sda_.one : sda_.zero);
    }

    // push() of a byte at `now` in a run loop_phase allowed.
    void place_whole(uint8_t b, ps_t now) {
        const unsigned level = n_ - (n_ != 0 && q_[head_].start <= now ? 1u : 0u);
        if (level + 1 > FIFO_BYTES || n_ == CAP) {
            return;
        }
        Frame &f = q_[(head_ + n_) % CAP];
        f = Frame{};
        f.wire = (cr1() & CR1_LSBFIRST) ? reverse(b, 8) : b;
        f.start = free_ > now ? free_ : now;
        f.end = f.start + 8 * period_;
        free_ = f.end;
        ++n_;
        World &w = chip_.world();
        w.spi_last_byte = static_cast<uint8_t>(f.wire);
        if (w.observer.spi_byte) {
            w.observer.spi_byte(f.start, period_, static_cast<uint8_t>(f.wire));
            reported_sck_ = Level::Low;
            reported_sda_ = (f.wire & 1u) ? Level::High : Level::Low;
        }
    }

    // feed() of the queue's first frame, ended, in a run loop_phase allowed.
    void end_frame_whole() {
        Frame &f = q_[head_];
        f.fed = 8;
        head_ = (head_ + 1) % CAP;
        --n_;
        const ps_t e = f.end;
        const uint16_t w = f.wire;
        deliver_run(&e, &w, 1);
    }

    void loop_settle(uint64_t queued) override {
        while (n_ > queued) {
            end_frame_whole();
        }
    }

    void line_changed(Line l, Level v) override {
        if (l != Line::LCD_CS && l != Line::LCD_A0) {
            return;
        }
        const ps_t now = chip_.now();
        feed(now, true);
        if (l == Line::LCD_CS) {
            in_.cs(now, v);
        } else {
            in_.dc(now, v);
        }
    }

    // ---- Register hooks
    void cr1_hook(unsigned, uint32_t v, uint32_t lanes) { cr1_write(v, lanes); }
    void cr2_write(unsigned i, uint32_t v, uint32_t lanes) {
        store(i, v, lanes);
        // Data sizes below 4 bits are not used: the peripheral forces 8.
        if (((regs_[S_CR2] & CR2_DS) >> 8) < 3) {
            regs_[S_CR2] = (regs_[S_CR2] & ~CR2_DS) | (7u << 8);
        }
        update_irq();
    }
    // SR: every lane reads the live status; CRCERR is cleared by writing 0,
    // nothing else is written.
    uint32_t sr_read(unsigned, uint32_t) { return status_read(); }
    uint32_t sr_peek(unsigned) const { return status_now(); }
    void sr_write(unsigned, uint32_t v, uint32_t lanes) {
        if ((lanes & 0xFF) && !(v & SR_CRCERR)) {
            regs_[S_SR] &= ~SR_CRCERR;
        }
    }
    // DR takes 8- and 16-bit accesses at its own address (data packing);
    // its upper lane alone is no access the reference manual defines.
    uint32_t dr_hook(unsigned i, uint32_t lanes) {
        if (!(lanes & 0xFF)) {
            fault_at(spec(i).offset + lane_offset(lanes), 0, "read of SPI1 DR's upper lane alone");
            return 0;
        }
        return dr_read(lane_size(lanes));
    }
    uint32_t dr_peek(unsigned) const { return 0; } // nothing is wired to MISO
    void dr_hook_write(unsigned i, uint32_t v, uint32_t lanes) {
        if (!(lanes & 0xFF)) {
            fault_at(spec(i).offset + lane_offset(lanes), (v & lanes) >> (8 * lane_offset(lanes)),
                     "write to SPI1 DR's upper lane alone");
            return;
        }
        dr_write(v & lanes, lane_size(lanes));
    }

  private:
    uint32_t cr1() const { return regs_[S_CR1]; }
    unsigned frame_bits() const { return ((regs_[S_CR2] & CR2_DS) >> 8) + 1u; }

    void cr1_write(uint32_t v, uint32_t bytes) {
        const uint32_t before = cr1();
        const bool was_on = (before & CR1_SPE) != 0;
        feed(chip_.now(), true);
        store(S_CR1, v, bytes);
        if (was_on && ((before ^ cr1()) & (CR1_CPOL | CR1_CPHA))) {
            fault_at(0x00, v, "CPOL/CPHA of SPI1 changed while SPE = 1 (change them only while SPE = 0)");
        }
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
        if ((before ^ cr1()) & (CR1_SPE | CR1_MSTR | CR1_CPOL)) {
            set_lines(chip_.now());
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
            const uint64_t sck = pclk2 >> ((br >> 3) + 1);
            check_rating(chip_, Rating::Spi1Sck, sck);
            check_rating(chip_, Rating::PanelSck, sck);
        }
        return period_;
    }

    // Bytes waiting in the transmit FIFO (not in the shifter).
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

    static unsigned lane_size(uint32_t lanes) { return lanes == 0xFFu ? 1u : lanes == 0xFFFFu ? 2u : 4u; }
    static unsigned lane_offset(uint32_t lanes) { return static_cast<unsigned>(__builtin_ctz(lanes)) / 8u; }

    // The status as a read would give it now, without its side effects: the
    // frames that have ended counted as delivered (received, out of the
    // FIFO) but left queued, the overrun left as it stands.
    uint32_t status_now() const {
        if (chip_.world().faults.spi_stuck) {
            return SR_BSY | SR_FTLVL_FULL;
        }
        const ps_t now = chip_.now();
        unsigned k = 0, rx = rx_bytes_;
        bool ovr = ovr_;
        for (; k < n_; ++k) {
            const Frame &f = q_[(head_ + k) % CAP];
            if (!f.scheduled() || f.end > now) {
                break;
            }
            ovr = ovr || rx + f.bytes() > FIFO_BYTES;
            rx = rx + f.bytes() > FIFO_BYTES ? rx : rx + f.bytes();
        }
        unsigned level = 0;
        for (unsigned j = k; j < n_; ++j) {
            const Frame &f = q_[(head_ + j) % CAP];
            const bool in_shifter = j == k && f.scheduled() && f.start <= now;
            level += in_shifter ? 0u : f.bytes();
        }
        const bool busy = k < n_ && q_[(head_ + k) % CAP].scheduled();
        const unsigned need = (regs_[S_CR2] & CR2_FRXTH) ? 1u : 2u;
        uint32_t sr = (level <= FIFO_BYTES / 2 ? SR_TXE : 0u) | (level < 3 ? level : 3u) << 11;
        sr |= (busy ? SR_BSY : 0u) | (rx >= need ? SR_RXNE : 0u) | (rx < 3 ? rx : 3u) << 9;
        return sr | (regs_[S_SR] & SR_CRCERR) | (modf_ ? SR_MODF : 0u) | (ovr ? SR_OVR : 0u);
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
        const unsigned level = tx_level(now);
        Frame f;
        f.wire = (cr1() & CR1_LSBFIRST) ? reverse(data, bits) : data;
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

    // A frame as it goes on the wire, for the trace: a plain mode-0 frame of
    // whole bytes with both pins routed as bytes (spi_byte), anything else
    // as the pins' edges (link_pin).
    void announce(const Frame &f, ps_t p) {
        World &w = chip_.world();
        w.spi_last_byte = static_cast<uint8_t>(f.wire);
        const ksim::Observer &o = w.observer;
        if (!o.spi_byte) {
            return;
        }
        const bool mode0 = (cr1() & (CR1_CPOL | CR1_CPHA)) == 0;
        if (mode0 && sck_.routed && sda_.routed && sck_.clean() && sda_.clean() && f.bits % 8 == 0) {
            for (unsigned k = 0; k < f.bits; k += 8) {
                o.spi_byte(f.start + k * p, p, static_cast<uint8_t>(f.wire >> (f.bits - 8 - k)));
            }
            reported_sck_ = Level::Low;
            reported_sda_ = f.bit(f.bits - 1u) ? Level::High : Level::Low;
            return;
        }
        if (!o.link_pin) {
            return;
        }
        const bool cpol = (cr1() & CR1_CPOL) != 0, cpha = (cr1() & CR1_CPHA) != 0;
        for (unsigned k = 0; k < f.bits; ++k) {
            const ps_t cell = f.start + k * p;
            if (sda_.routed) {
                pin_event(cell, true, f.bit(k) ? sda_.one : sda_.zero);
            }
            if (sck_.routed) {
                // The bit's first edge leaves the idle level, the second returns.
                pin_event(cpha ? cell : cell + p / 2, false, cpol ? sck_.zero : sck_.one);
                pin_event(cpha ? cell + p / 2 : cell + p, false, cpol ? sck_.one : sck_.zero);
            }
        }
    }

    void pin_event(ps_t t, bool mosi, Level v) {
        Level &r = mosi ? reported_sda_ : reported_sck_;
        if (r != v) {
            r = v;
            chip_.world().observer.link_pin(t, mosi, v);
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

    // Every access calls this; frames end far less often.
    void deliver_until(ps_t t) {
        if (n_ != 0 && q_[head_].end <= t) {
            feed(t, false);
        }
    }

    // The frames' rising edges to the panel's input: every frame that has
    // ended by t, and with `flush` (a line is about to change at t) the
    // edges of the frame under way up to t as well.
    void feed(ps_t t, bool flush) {
        bool changed = false;
        while (n_ != 0) {
            Frame &f = q_[head_];
            if (!f.scheduled() || f.start > t || (!flush && f.end > t)) {
                break;
            }
            clock_frame(f, t);
            if (f.end > t) {
                break;
            }
            const Frame done = f;
            head_ = (head_ + 1) % CAP;
            --n_;
            changed = true;
            receive(done);
            mosi_ = done.bit(done.bits - 1u);
            set_lines(done.end, true);
        }
        if (changed) {
            update_irq();
        }
    }

    void clock_frame(Frame &f, ps_t t) {
        const uint32_t c = cr1();
        const bool cpha = (c & CR1_CPHA) != 0, cpol = (c & CR1_CPOL) != 0;
        if (!sck_.routed) {
            if (f.fed == 0) {
                in_.unclocked(f.start); // the clock never reaches the panel
            }
            f.fed = f.bits;
            return;
        }
        if (!ksim::is_high(sck_.one) || sck_.zero != Level::Low) {
            // A clock pin that cannot drive both levels (open drain, or a
            // pull against it): the panel sees no clean edges.
            if (f.fed == 0) {
                f.fed = f.bits;
                if (sck_.one == Level::Floating) {
                    in_.scl(f.start, Level::Floating);
                }
                in_.unclocked(f.start);
            }
            return;
        }
        if (f.fed == 0 && f.bits == 8 && f.end <= t && cpha == cpol && sda_.routed && sda_.clean()) {
            f.fed = 8;
            in_.byte(f.end, static_cast<uint8_t>(f.wire));
            return;
        }
        // The rising edge of bit k: mid-bit for modes 0 and 3, with the
        // bit's change for mode 1, at the bit's end for mode 2.
        const ps_t p = (f.end - f.start) / f.bits;
        const ps_t rise_at = cpha == cpol ? p / 2 : cpha ? 0 : p;
        for (unsigned k = f.fed; k < f.bits; ++k) {
            const ps_t rise = f.start + k * p + rise_at, cell_end = f.start + (k + 1) * p;
            if (rise > t) {
                break;
            }
            bool v = false, known = true;
            if (sda_.routed) {
                const Level lv = f.bit(k) ? sda_.one : sda_.zero;
                v = ksim::is_high(lv);
                known = lv != Level::Floating;
                if (cpha != cpol) {
                    // MOSI changes at this very edge: from the bit before
                    // (mode 1) or to the bit after (mode 2).
                    const bool other = cpha ? (k == 0 ? mosi_ : f.bit(k - 1))
                                            : (k + 1 < f.bits ? f.bit(k + 1) : next_first_bit(f, f.bit(k)));
                    known = known && other == f.bit(k);
                }
            } else {
                v = ksim::is_high(sda_.own);
                known = sda_.own != Level::Floating;
            }
            in_.clock(rise, cell_end < t ? cell_end : t, v, known);
            f.fed = static_cast<uint8_t>(k + 1);
        }
    }

    // The first bit of the frame that follows f at once on the wire, or f's
    // last bit (MOSI stays) when none is queued to start at its end.
    bool next_first_bit(const Frame &f, bool last) const {
        if (n_ >= 2) {
            const Frame &g = q_[(head_ + 1) % CAP];
            if (g.scheduled() && g.start == f.end) {
                return g.bit(0);
            }
        }
        return last;
    }

    // The pin's drive as its port holds it, with SPI1's signal routed there
    // when the port gives the pin that function.
    LinkPin link_pin(const korvel_pins::Wire &wire, Spi1Signal s) {
        const GpioPort *port = ports_[wire.port];
        LinkPin lp;
        if (port == nullptr) {
            return lp;
        }
        const PinDrive d = port->pin_drive(wire.pin);
        lp.routed = d.mode == 2 && spi1_signal(wire.port, wire.pin, d.af) == s;
        lp.zero = line_level(d, wire.pulled_up, Level::Low);
        lp.one = line_level(d, wire.pulled_up, Level::High);
        lp.own = line_level(d, wire.pulled_up, Level::Floating);
        return lp;
    }

    // SCL and SDA between frames: SPI1's idle clock and MOSI's last bit
    // where it drives them (an enabled master), else the pins' own levels.
    // After a frame the trace has them from the frame's own drawing while
    // it draws frames (spi_byte attached).
    void set_lines(ps_t t, bool after_frame = false) {
        const bool on = transmitting();
        const Level scl = sck_.routed && on ? ((cr1() & CR1_CPOL) ? sck_.one : sck_.zero) : sck_.own;
        const Level sda = sda_.routed && on ? (mosi_ ? sda_.one : sda_.zero) : sda_.own;
        in_.sda(t, sda);
        in_.scl(t, scl);
        const ksim::Observer &o = chip_.world().observer;
        if (o.link_pin && !(after_frame && o.spi_byte)) {
            pin_event(t, false, scl);
            pin_event(t, true, sda);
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
            chip_.irq(irq, level);
        }
    }

    void save_own(std::any &into) const override {
        kemu_block_state_save(into, std::make_tuple(q_, head_, n_, free_, rx_bytes_, modf_, ovr_, ovr_read_armed_,
                                                    irq_, period_cr1_, period_pclk2_, period_, mosi_, in_.state(),
                                                    sck_, sda_, reported_sck_, reported_sda_));
    }
    void load_own(const std::any &a) override {
        PanelInput::State in;
        std::tie(q_, head_, n_, free_, rx_bytes_, modf_, ovr_, ovr_read_armed_, irq_, period_cr1_, period_pclk2_,
                 period_, mosi_, in, sck_, sda_, reported_sck_, reported_sda_) =
            std::any_cast<const decltype(std::make_tuple(q_, head_, n_, free_, rx_bytes_, modf_, ovr_,
                                                         ovr_read_armed_, irq_, period_cr1_, period_pclk2_, period_,
                                                         mosi_, in_.state(), sck_, sda_, reported_sck_,
                                                         reported_sda_)) &>(a);
        in_.set_state(in);
    }
    static constexpr unsigned CAP = 8;
    std::array<Frame, CAP> q_;
    unsigned head_ = 0, n_ = 0;
    ps_t free_ = 0; // when the shifter has sent everything scheduled
    unsigned rx_bytes_ = 0;
    bool modf_ = false, ovr_ = false, ovr_read_armed_ = false;
    bool irq_ = false;
    uint32_t period_cr1_ = 0, period_pclk2_ = 0;
    ps_t period_ = 0;
    bool mosi_ = false; // MOSI's level as SPI1 drives it between frames
    PanelInput in_;
    LinkPin sck_, sda_;
    const GpioPort *ports_[6] = {};
    static constexpr Level UNREPORTED = static_cast<Level>(0xFF);
    Level reported_sck_ = UNREPORTED, reported_sda_ = UNREPORTED; // to the trace
};

const RegSpec SPI1_REGS[] = {
    {.offset = 0x00, .name = "CR1", .reset = 0x0, .defined = 0xFFFF, .writable = 0xFFFF, .modelled = 0x03FF,
     .write = hook<&Spi1::cr1_hook>},
    // The data size resets to 8 bits (DS = 0111), as the reference manual
    // gives it; the register table's 0 would be a size the peripheral refuses.
    {.offset = 0x04, .name = "CR2", .reset = 0x0700, .defined = 0x7FFF, .writable = 0x7FFF, .modelled = 0x1FE8,
     .write = hook<&Spi1::cr2_write>},
    {.offset = 0x08, .name = "SR", .reset = 0x2, .defined = 0x1FFF, .writable = SR_CRCERR, .kind = RegKind::RC_W0,
     .read = hook<&Spi1::sr_read>, .peek = hook<&Spi1::sr_peek>, .write = hook<&Spi1::sr_write>},
    {.offset = 0x0C, .name = "DR", .reset = 0x0, .defined = 0xFFFF, .writable = 0xFFFF,
     .read = hook<&Spi1::dr_hook>, .peek = hook<&Spi1::dr_peek>, .write = hook<&Spi1::dr_hook_write>},
    {0x10, "CRCPR", 0x7, 0xFFFF, 0xFFFF},
    {0x14, "RXCRCR", 0x0, 0xFFFF, 0x0},
    {0x18, "TXCRCR", 0x0, 0xFFFF, 0x0},
    {.offset = 0x1C, .name = "I2SCFGR", .reset = 0x0, .defined = 0x0FBF, .writable = 0x0FBF, .modelled = 0},
    {.offset = 0x20, .name = "I2SPR", .reset = 0x10, .defined = 0x03FF, .writable = 0x03FF, .modelled = 0},
};

Spi1::Spi1(Chip &c, const BlockDef &def) : RegBlock(c, def, SPI1_REGS, std::size(SPI1_REGS)), in_(c.world()) {}

} // namespace

std::unique_ptr<Device> make_spi1(Chip &chip, const BlockDef &def) {
    return std::make_unique<Spi1>(chip, def);
}

} // namespace kemu
