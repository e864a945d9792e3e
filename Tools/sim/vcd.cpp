#include "vcd.h"

#include <algorithm>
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

// "#<t>\n", the line of a time stamp; returns its length.
size_t time_line(char *out, ksim::ps_t t) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + t % 10);
        t /= 10;
    } while (t != 0);
    out[0] = '#';
    for (size_t i = 0; i < n; ++i) {
        out[1 + i] = digits[n - 1 - i];
    }
    out[n + 1] = '\n';
    return n + 2;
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
    obuf_.reserve(1 << 20);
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
    if (!obuf_.empty() && fwrite(obuf_.data(), 1, obuf_.size(), f_) != obuf_.size()) {
        write_failed_ = true;
    }
    obuf_.clear();
}

void VcdTrace::out(const char *s, size_t n) {
    obuf_.append(s, n);
    if (obuf_.size() >= (1u << 20)) {
        write_out();
    }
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
    const ksim::ps_t tick = (t - from_) / unit_;
    if (have_t_ && tick == last_tick_) {
        return;
    }
    char line[32];
    out(line, time_line(line, tick));
    last_tick_ = tick;
    have_t_ = true;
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
        for (int i = 0; i < 8; ++i) {
            const ksim::ps_t tb = start + static_cast<ksim::ps_t>(i) * period;
            push(tb, MOSI, ((b >> (7 - i)) & 1) ? '1' : '0');
            push(tb + half, SCK, '1');
            push(tb + period, SCK, '0');
        }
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
    size_t moves = 0;
    const size_t budget = 8 * buf_.size();
    for (size_t i = 1; i < buf_.size() && moves <= budget; ++i) {
        const Ev e = buf_[i];
        size_t j = i;
        while (j > 0 && before(e, buf_[j - 1]) && moves <= budget) {
            buf_[j] = buf_[j - 1];
            --j;
            ++moves;
        }
        buf_[j] = e;
    }
    if (moves > budget) {
        std::sort(buf_.begin(), buf_.end(), before);
    }
    size_t n = 0;
    while (n < buf_.size() && buf_[n].t <= horizon) {
        write(buf_[n]);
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

void VcdTrace::write(const Ev &e) {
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
    const char v[3] = {e.v, SIG_IDS[e.sig], '\n'};
    out(v, 3);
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
