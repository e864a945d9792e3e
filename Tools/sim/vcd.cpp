#include "vcd.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "framelog.h"
#include "machine.h"

namespace korvel_sim {

namespace {

constexpr const char *SIG_NAMES[VcdTrace::SIG_COUNT] = {
    "LCD_CS", "LCD_A0", "SCK", "MOSI", "D10", "D100", "D1000", "PWM", "IWDG_REFRESH"};
constexpr char SIG_IDS[VcdTrace::SIG_COUNT] = {'c', 'a', 'k', 'm', '1', '2', '3', 'p', 'w'};
constexpr ksim::ps_t REFRESH_PULSE = ksim::PS_PER_US;
constexpr size_t FLUSH_AT = size_t{1} << 16;

// Wire levels: an open-drain output that is released reads high through the
// board's pull-up; a pin that is not driven floats.
char level_char(ksim::Level v) {
    switch (v) {
    case ksim::Level::Low:
        return '0';
    case ksim::Level::High:
    case ksim::Level::Released:
        return '1';
    case ksim::Level::Floating:
        break;
    }
    return 'z';
}

VcdTrace::Sig line_sig(ksim::Line l) {
    switch (l) {
    case ksim::Line::LCD_CS:
        return VcdTrace::CS;
    case ksim::Line::LCD_A0:
        return VcdTrace::A0;
    case ksim::Line::D10:
        return VcdTrace::D10;
    case ksim::Line::D100:
        return VcdTrace::D100;
    case ksim::Line::D1000:
        return VcdTrace::D1000;
    default:
        break;
    }
    return VcdTrace::PWM;
}

// "#<t>\n", the line of a time stamp, written at out; returns its length.
// The digits go two at a time from a table, right to left.
constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
size_t time_line(char *out, uint64_t t) {
    size_t n = 1;
    for (uint64_t p = 10; n < 20 && t >= p; p *= 10) {
        ++n;
    }
    out[0] = '#';
    char *d = out + n; // the last digit
    while (t >= 100) {
        const uint64_t q = t / 100;
        const unsigned r = static_cast<unsigned>(t - q * 100);
        d[-1] = DIGIT_PAIRS[2 * r];
        d[0] = DIGIT_PAIRS[2 * r + 1];
        d -= 2;
        t = q;
    }
    if (t >= 10) {
        d[-1] = DIGIT_PAIRS[2 * t];
        d[0] = DIGIT_PAIRS[2 * t + 1];
    } else {
        d[0] = static_cast<char>('0' + t);
    }
    out[n + 1] = '\n';
    return n + 2;
}

// The eight decimal digits of x < 10^8 as text, the first digit in the
// lowest byte (so in memory order on this little-endian host): split into
// halves of four digits, of two and of one, each step done on all parts at
// once in their lanes of one word (x / 100 as x * 5243 >> 19 for x < 10^4,
// x / 10 as x * 103 >> 10 for x < 100).
static_assert(std::endian::native == std::endian::little, "digits laid out for a little-endian host");
inline uint64_t eight_digits(uint32_t x) {
    const uint32_t hi4 = x / 10000, lo4 = x - hi4 * 10000;
    const uint64_t v = hi4 | (static_cast<uint64_t>(lo4) << 32);
    const uint64_t a = ((v * 5243) >> 19) & 0x0000007F0000007Full;
    const uint64_t v2 = a | ((v - a * 100) << 16);
    const uint64_t q = ((v2 * 103) >> 10) & 0x000F000F000F000Full;
    const uint64_t v3 = q | ((v2 - q * 10) << 8);
    return v3 + 0x3030303030303030ull;
}

bool before(const VcdTrace::Ev &a, const VcdTrace::Ev &b) {
    return a.t != b.t ? a.t < b.t : a.sig != b.sig ? a.sig < b.sig : a.seq < b.seq;
}

} // namespace

bool VcdTrace::open(const std::string &path, const std::string &name, bool stream,
                    ksim::ps_t from, ksim::ps_t to, ksim::ps_t unit_ps, std::string &err) {
    stream_ = stream;
    unit_ = unit_ps > 0 ? unit_ps : 1;
    f_ = stream ? stdout : fopen(path.c_str(), "wb");
    if (f_ == nullptr) {
        err = "cannot write " + name + ": " + strerror(errno);
        return false;
    }
    path_ = name;
    from_ = from;
    to_ = to;
    std::fill(std::begin(state_), std::end(state_), 'x');
    state_[SCK] = '0';
    state_[MOSI] = '0';
    state_[REFRESH] = '0';
    obuf_.reset(new char[OBUF_CAP]);
    on_ = 0;
    std::string h = "$comment Korvel panel meter on the simulated board $end\n";
    if (from > 0) {
        // Time 0 of the dump is the window's start; where that lies in the run.
        const std::string start = format_s(from);
        h += "$comment time 0 is " + std::to_string(from) + " ps of virtual time (" + start +
             " s), the start of the window $end\n";
        h += "$version korvel-sim, window from " + start + " s of virtual time $end\n";
    }
    h += unit_ == 1 ? "$timescale 1ps $end\n"
         : unit_ == 1000 ? "$timescale 1ns $end\n"
                         : "$timescale 10ns $end\n";
    h += "$scope module korvel $end\n";
    for (int s = 0; s < SIG_COUNT; ++s) {
        h += "$var wire 1 ";
        h += SIG_IDS[s];
        h += ' ';
        h += SIG_NAMES[s];
        h += " $end\n";
    }
    h += "$upscope $end\n$enddefinitions $end\n";
    out(h.data(), h.size());
    return true;
}

VcdTrace::~VcdTrace() {
    if (f_ != nullptr && !stream_) {
        fclose(f_);
    }
}

void VcdTrace::write_out() {
    if (on_ != 0 && fwrite(obuf_.get(), 1, on_, f_) != on_) {
        write_failed_ = true;
    }
    on_ = 0;
}

void VcdTrace::out(const char *s, size_t n) {
    if (on_ + n > OBUF_CAP) {
        write_out();
        if (n > OBUF_CAP) {
            if (fwrite(s, 1, n, f_) != n) {
                write_failed_ = true;
            }
            return;
        }
    }
    memcpy(obuf_.get() + on_, s, n);
    on_ += n;
    out_done();
}

void VcdTrace::sync(ksim::ps_t now) {
    if (f_ == nullptr) {
        return;
    }
    flush(now);
    write_out();
    if (fflush(f_) != 0) {
        write_failed_ = true;
    }
}

void VcdTrace::stamp(ksim::ps_t t) {
    const ksim::ps_t tick = unit_ == 1 ? t - from_ : (t - from_) / unit_;
    if (have_t_ && tick == last_tick_) {
        return;
    }
    last_tick_ = tick;
    have_t_ = true;
    // A line's room is kept past the buffer's end (OBUF_ROOM).
    char *o = obuf_.get() + on_;
    constexpr uint64_t LOW = 100000000; // the last eight digits
    if (tick < LOW) {
        on_ += time_line(o, tick);
        return;
    }
    // The leading digits change seldom (every 100 us at 1 ps): kept as text
    // ("#" and the digits) with their length.
    const uint64_t hi = tick / LOW;
    const uint32_t lo = static_cast<uint32_t>(tick - hi * LOW);
    if (hi != stamp_hi_) {
        stamp_hi_ = hi;
        stamp_hi_len_ = static_cast<uint32_t>(time_line(stamp_hi_text_, hi) - 1);
    }
    memcpy(o, stamp_hi_text_, sizeof stamp_hi_text_);
    const uint64_t digits = eight_digits(lo);
    char *d = o + stamp_hi_len_;
    memcpy(d, &digits, 8);
    d[8] = '\n';
    on_ += stamp_hi_len_ + 9;
}

void VcdTrace::pin(ksim::ps_t t, ksim::Line l, ksim::Level v) {
    if (l == ksim::Line::PWM) {
        const bool running = v != ksim::Level::Floating;
        if (running && !pwm_on_) {
            // The timer starts: the compare register's value is loaded at once.
            pwm_on_ = true;
            pwm_t0_ = t;
            pwm_next_ = 0;
            pwm_cmp_ = machine().ccr2();
            pwm_have_pending_ = false;
            pwm_ = machine().pwm_timing();
        } else if (!running && pwm_on_) {
            pwm_until(t);
            pwm_on_ = false;
            buf_.erase(std::remove_if(buf_.begin(), buf_.end(),
                                      [t](const Ev &e) { return e.t > t && e.sig == PWM; }),
                       buf_.end());
            push(t, PWM, 'z');
        } else if (!running) {
            push(t, PWM, 'z');
        }
        maybe_flush();
        return;
    }
    push(t, line_sig(l), level_char(v));
    maybe_flush();
}

void VcdTrace::spi_byte(ksim::ps_t start, ksim::ps_t period, uint8_t b) {
    const ksim::ps_t end = start + 8 * period;
    if (end < from_) {
        // Before the window only the levels a byte leaves behind matter, and
        // nothing of the link is pending: every byte so far ended earlier.
        state_[MOSI] = (b & 1) ? '1' : '0';
        state_[SCK] = '0';
        return;
    }
    if (start <= to_) {
        // Mode 0, MSB first: MOSI changes with the falling edge that ends the
        // previous bit, the panel samples on the rising edge mid-bit.
        const ksim::ps_t half = period / 2;
        const size_t o = buf_.size();
        buf_.resize(o + 24);
        Ev *e = buf_.data() + o;
        uint64_t seq = seq_;
        ksim::ps_t tb = start;
        for (int i = 0; i < 8; ++i, e += 3, seq += 3, tb += period) {
            e[0] = Ev(tb, seq, MOSI, ((b >> (7 - i)) & 1) ? '1' : '0');
            e[1] = Ev(tb + half, seq + 1, SCK, '1');
            e[2] = Ev(tb + period, seq + 2, SCK, '0');
        }
        seq_ = seq;
    }
    maybe_flush();
}

void VcdTrace::link_pin(ksim::ps_t t, bool mosi, ksim::Level v) {
    pins_reported_ = true;
    push(t, mosi ? MOSI : SCK, level_char(v));
    maybe_flush();
}

void VcdTrace::wire_from(uint8_t last) {
    if (pins_reported_) {
        return; // the pins' own reports hold the levels
    }
    state_[MOSI] = (last & 1) ? '1' : '0';
    state_[SCK] = '0';
}

void VcdTrace::ccr2(ksim::ps_t t, uint32_t v) {
    if (!pwm_on_) {
        return; // the start loads whatever the register holds then
    }
    pwm_until(t);
    pwm_pending_ = v;
    pwm_have_pending_ = true;
}

void VcdTrace::refresh(ksim::ps_t t) {
    push(t, REFRESH, '1');
    push(t + REFRESH_PULSE, REFRESH, '0');
    maybe_flush();
}

void VcdTrace::boot(ksim::ps_t t) {
    // The reset stops the shifter: bits not yet on the wire never leave.
    buf_.erase(
        std::remove_if(buf_.begin(), buf_.end(),
                       [t](const Ev &e) { return e.t > t && (e.sig == SCK || e.sig == MOSI); }),
        buf_.end());
    if (!pins_reported_) {
        push(t, SCK, '0');
    }
}

ksim::ps_t VcdTrace::pwm_time(uint64_t counts) const {
    const unsigned __int128 ps =
        static_cast<unsigned __int128>(counts) * ksim::PS_PER_S / pwm_.counter_hz;
    return pwm_t0_ + static_cast<ksim::ps_t>(ps);
}

void VcdTrace::pwm_until(ksim::ps_t h) {
    if (!pwm_on_ || pwm_.counter_hz == 0 || pwm_.period_counts == 0) {
        return;
    }
    const ksim::ps_t limit = std::min(h, to_);
    for (;;) {
        const uint64_t first = pwm_next_ * pwm_.period_counts;
        const ksim::ps_t start = pwm_time(first);
        if (start > limit) {
            return;
        }
        if (pwm_have_pending_) {
            pwm_cmp_ = pwm_pending_;
            pwm_have_pending_ = false;
        }
        push(start, PWM, pwm_cmp_ > 0 ? '1' : '0');
        if (pwm_cmp_ > 0 && pwm_cmp_ < pwm_.period_counts) {
            push(pwm_time(first + pwm_cmp_), PWM, '0');
        }
        ++pwm_next_;
    }
}

inline void VcdTrace::write(const Ev &e) {
    if (e.t < from_) {
        state_[e.sig] = e.v;
        return;
    }
    if (e.t > to_) {
        return;
    }
    if (!dumping_) {
        open_dump();
    }
    if (state_[e.sig] == e.v) {
        return;
    }
    state_[e.sig] = e.v;
    stamp(e.t);
    char *o = obuf_.get() + on_;
    o[0] = e.v;
    o[1] = SIG_IDS[e.sig];
    o[2] = '\n';
    on_ += 3;
    out_done();
}

void VcdTrace::maybe_flush() {
    if (buf_.size() >= FLUSH_AT) {
        flush(machine().now());
    }
}

void VcdTrace::flush(ksim::ps_t horizon) {
    pwm_until(horizon);
    // Changes at the same instant in signal order, so the dump does not
    // depend on when the board reported them.
    // The board reports mostly in time order (a byte's bits, one after the
    // other); a few events lie ahead of it (the end of a refresh pulse). An
    // insertion sort takes them in their places in about one pass; should
    // the buffer be far out of order, a full sort takes over.
    Ev *const b = buf_.data();
    const size_t nb = buf_.size();
    size_t moves = 0;
    const size_t budget = 8 * nb;
    for (size_t i = 1; i < nb && moves <= budget; ++i) {
        if (!before(b[i], b[i - 1])) {
            continue;
        }
        const Ev e = b[i];
        size_t j = i;
        while (j > 0 && before(e, b[j - 1]) && moves <= budget) {
            b[j] = b[j - 1];
            --j;
            ++moves;
        }
        b[j] = e;
    }
    if (moves > budget) {
        std::sort(buf_.begin(), buf_.end(), before);
    }
    size_t n = 0;
    while (n < nb && b[n].t <= horizon) {
        write(b[n]);
        ++n;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void VcdTrace::open_dump() {
    dumping_ = true;
    stamp(from_);
    out("$dumpvars\n", 10);
    for (int s = 0; s < SIG_COUNT; ++s) {
        const char v[3] = {state_[s], SIG_IDS[s], '\n'};
        out(v, 3);
    }
    out("$end\n", 5);
}

bool VcdTrace::finish(ksim::ps_t end, std::string &err) {
    if (f_ == nullptr) {
        return true;
    }
    flush(end);
    if (!dumping_ && end >= from_) {
        open_dump();
    }
    // The last time of the dump, so viewers show the window to its end.
    const ksim::ps_t last = std::min(end, to_);
    if (dumping_) {
        stamp(last);
    }
    write_out();
    const bool closed = stream_ ? fflush(f_) == 0 : fclose(f_) == 0;
    f_ = nullptr;
    if (write_failed_ || !closed) {
        err = "cannot write " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace korvel_sim
