// A value change dump of the board's wires for GTKWave and sigrok: the panel
// link at bit level (LCD_CS, LCD_A0, SCK, MOSI), the divider switches, the
// heartbeat PWM output and a pulse at each watchdog refresh. Time counts
// from the window's start, in units of 1 ps (exact), 1 ns or 10 ns (each
// change at the unit it falls in).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "ksim.h"

namespace korvel_sim {

class VcdTrace {
  public:
    // Changes inside [from, to] are written; the levels at `from` open the
    // dump, at its time 0. `unit_ps`: 1, 1000 or 10000. Writes to `path`, or
    // to standard output when `stream`; messages name the file `name`.
    bool open(const std::string &path, const std::string &name, bool stream, ksim::ps_t from,
              ksim::ps_t to, ksim::ps_t unit_ps, std::string &err);
    // A stream: everything up to `now` written out.
    void sync(ksim::ps_t now);
    // False once a write has failed.
    bool ok() const { return !write_failed_; }
    // The board's events, as its observer reports them.
    void pin(ksim::ps_t t, ksim::Line l, ksim::Level v);
    void spi_byte(ksim::ps_t start, ksim::ps_t period, uint8_t b);
    // SCK or MOSI at its pin (the emulated chip): once the board reports
    // them, they follow these levels, not the host link's rest levels.
    void link_pin(ksim::ps_t t, bool mosi, ksim::Level v);
    void ccr2(ksim::ps_t t, uint32_t v);
    void refresh(ksim::ps_t t);
    void boot(ksim::ps_t t);
    // The wire-level events (spi_byte, refresh) are reported from now on, at
    // least WIRE_LEAD before the window opens (every byte not reported has
    // left before it); `last` is the last byte written so far (0 before any).
    static constexpr ksim::ps_t WIRE_LEAD = ksim::PS_PER_MS;
    void wire_from(uint8_t last);
    // Writes everything up to `end` and closes the file.
    bool finish(ksim::ps_t end, std::string &err);
    ~VcdTrace();

    enum Sig : uint8_t { CS, A0, SCK, MOSI, D10, D100, D1000, PWM, REFRESH, SIG_COUNT };

    // A change of one signal as buffered: its time, the order it was
    // reported in, the signal and its new level.
    struct Ev {
        Ev() {} // left as it is: a byte's changes are put in place (spi_byte)
        Ev(ksim::ps_t t_, uint64_t seq_, uint8_t sig_, char v_) : t(t_), seq(seq_), sig(sig_), v(v_) {}
        ksim::ps_t t;
        uint64_t seq;
        uint8_t sig;
        char v;
    };

  private:
    void push(ksim::ps_t t, Sig s, char v) { buf_.push_back(Ev{t, seq_++, s, v}); }
    void maybe_flush();
    void flush(ksim::ps_t horizon);
    inline void write(const Ev &e);
    void open_dump();
    void pwm_until(ksim::ps_t h);
    ksim::ps_t pwm_time(uint64_t counts) const;
    void out(const char *s, size_t n);
    void write_out();
    // The output buffer goes to the file once it holds WRITE_AT bytes; past
    // that it keeps room for a time line and a change (OBUF_ROOM), which
    // stamp and write put in place without a check.
    static constexpr size_t WRITE_AT = size_t{1} << 20, OBUF_ROOM = 64, OBUF_CAP = WRITE_AT + OBUF_ROOM;
    void out_done() {
        if (on_ >= WRITE_AT) {
            write_out();
        }
    }
    void stamp(ksim::ps_t t); // the time line of `t`, unless it is the last one's

    FILE *f_ = nullptr;
    bool stream_ = false;
    ksim::ps_t unit_ = 1;
    std::string path_;
    ksim::ps_t from_ = 0, to_ = 0;
    std::vector<Ev> buf_;
    uint64_t seq_ = 0;
    char state_[SIG_COUNT] = {};
    bool dumping_ = false;
    ksim::ps_t last_tick_ = 0; // the last time line written, in units
    bool have_t_ = false;
    // The last stamp's digits before its last eight, as "#" and the digits.
    uint64_t stamp_hi_ = UINT64_MAX;
    uint32_t stamp_hi_len_ = 0;
    char stamp_hi_text_[24] = {};
    std::unique_ptr<char[]> obuf_;
    size_t on_ = 0;
    bool write_failed_ = false;
    bool pins_reported_ = false;

    // The PWM output, rebuilt from the compare history.
    bool pwm_on_ = false;
    ksim::ps_t pwm_t0_ = 0;    // start of period 0
    uint64_t pwm_next_ = 0;    // next period to emit
    uint32_t pwm_cmp_ = 0;     // compare value in force
    uint32_t pwm_pending_ = 0; // written, in force from the next period
    bool pwm_have_pending_ = false;
    ksim::PwmTiming pwm_{};
};

} // namespace korvel_sim
