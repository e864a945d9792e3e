#include "panel.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace ksim {

namespace {

constexpr size_t MAX_KEPT_EVENTS = 256; // the count goes on past this

// Parameters each command takes (-1: memory write, any number; -2: unknown).
constexpr int param_count(uint8_t c) {
    switch (c) {
    case 0x00: // NOP
    case 0x01: // SWRESET
    case 0x10: // SLPIN
    case 0x11: // SLPOUT
    case 0x12: // PTLON
    case 0x13: // NORON
    case 0x20: // INVOFF
    case 0x21: // INVON
    case 0x28: // DISPOFF
    case 0x29: // DISPON
    case 0x38: // IDMOFF
    case 0x39: // IDMON
        return 0;
    case 0x26: // GAMSET
    case 0x36: // MADCTL
    case 0x3A: // COLMOD
    case 0xB4: // DINVCTR
    case 0xC1: // PWCTR2
    case 0xC7: // VCOMOFFS
    case 0xF2: // GAMRSEL
        return 1;
    case 0x37: // VSCRSADD
    case 0xB1: // FRMCTR1
    case 0xB6: // DFUNCTR
    case 0xC0: // PWCTR1
    case 0xC5: // VCOMCTR1
        return 2;
    case 0x2A: // CASET
    case 0x2B: // RASET
    case 0x30: // PTLAR
        return 4;
    case 0x33: // VSCRDEF
        return 6;
    case 0xE0: // PGAMMAC
    case 0xE1: // NGAMMAC
        return 15;
    case 0x2C: // RAMWR
        return -1;
    default:
        return -2;
    }
}

uint8_t expand5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
uint8_t expand6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

std::string hex(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

} // namespace

Rgb panel_colour(uint16_t v, bool bgr_bit) {
    const unsigned lo = v & 0x1Fu, g = (v >> 5) & 0x3Fu, hi = (v >> 11) & 0x1Fu;
    // Glass wired BGR: with the bit clear the low field is red.
    const unsigned red = bgr_bit ? hi : lo;
    const unsigned blue = bgr_bit ? lo : hi;
    return Rgb{expand5(red), expand6(g), expand5(blue)};
}

Panel::Panel() { power_on(0); }

void Panel::power_on(uint64_t t_ps) {
    (void)t_ps;
    // Memory content after power-up is undefined; a fixed pseudo-random
    // pattern keeps runs repeatable and shows any area never written.
    uint32_t s = 0x2545F491u;
    for (auto &p : mem_) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        p = static_cast<uint16_t>(s);
    }
    selected_ = false;
    reset_registers();
    cmd_ = -1;
    got_ = expected_ = 0;
    ram_writing_ = have_half_ = false;
    seen_swreset_ = seen_slpout_ = false;
}

void Panel::reset_registers() {
    sleeping_ = true;
    display_on_ = false;
    inverted_ = false;
    idle_ = false;
    partial_ = false;
    madctl_ = 0;
    colmod_ = 0x06;
    gamma_ = 1;
    xs_ = 0;
    xe_ = W - 1;
    ys_ = 0;
    ye_ = H - 1;
    tfa_ = 0;
    vsa_ = H;
    bfa_ = 0;
    ssa_ = 0;
}

void Panel::glitch_reset(uint64_t t) {
    (void)t;
    reset_registers();
    cmd_ = -1;
    ram_writing_ = have_half_ = false;
}

void Panel::clear_records() {
    errors_.clear();
    notes_.clear();
    error_count_ = note_count_ = 0;
    memset(cmd_count_, 0, sizeof cmd_count_);
    pixels_written_ = 0;
    bursts_ = 0;
}

void Panel::error(uint64_t t, std::string what) {
    ++error_count_;
    if (errors_.size() < MAX_KEPT_EVENTS) {
        errors_.push_back({t, std::move(what)});
    }
}

void Panel::note(uint64_t t, std::string what) {
    ++note_count_;
    if (notes_.size() < MAX_KEPT_EVENTS) {
        notes_.push_back({t, std::move(what)});
    }
}

void Panel::cs_fall(uint64_t t) {
    (void)t;
    selected_ = true;
}

void Panel::cs_rise(uint64_t t) {
    selected_ = false;
    if (ram_writing_ && burst_pixels_ > 0) {
        ++bursts_;
        if (on_burst) {
            on_burst(t, burst_pixels_, on_burst_ctx);
        }
        burst_pixels_ = 0;
    }
}

void Panel::cut_byte(uint64_t t) { error(t, "byte cut by chip select"); }

void Panel::dc_changed_in_byte(uint64_t t) { error(t, "command/data line changed inside a byte"); }

void Panel::end_command(uint64_t t) {
    if (cmd_ >= 0 && expected_ > 0 && got_ < expected_) {
        error(t, "command " + hex(static_cast<unsigned>(cmd_)) + " cut short after " +
                     std::to_string(got_) + " of " + std::to_string(expected_) + " parameters");
    }
    if (ram_writing_ && have_half_) {
        error(t, "memory write ended inside a pixel");
    }
    if (ram_writing_ && burst_pixels_ > 0) {
        ++bursts_;
        if (on_burst) {
            on_burst(t, burst_pixels_, on_burst_ctx);
        }
        burst_pixels_ = 0;
    }
    ram_writing_ = false;
    have_half_ = false;
}

void Panel::map_counters() {
    map_bits_ = madctl_ & 0xE0u;
    const bool mv = (madctl_ & 0x20) != 0, mx = (madctl_ & 0x40) != 0, my = (madctl_ & 0x80) != 0;
    // After the exchange and the mirrors the column is a + sx * (MV ? cy : cx)
    // and the row b + sy * (MV ? cx : cy): linear in the counters.
    const int a = mx ? W - 1 : 0, sx = mx ? -1 : 1;
    const int b = my ? H - 1 : 0, sy = my ? -1 : 1;
    map_c0_ = b * W + a;
    map_kx_ = mv ? sy * W : sx;
    map_ky_ = mv ? sx : sy * W;
}

void Panel::bytes(const uint64_t *t, const uint16_t *b, size_t n, bool data) {
    size_t i = 0;
    if (!data) {
        for (; i < n; ++i) {
            byte_decode(t[i], static_cast<uint8_t>(b[i]), false);
        }
        return;
    }
    while (i < n && !(ram_writing_ && colmod_ == 0x05)) {
        byte_decode(t[i], static_cast<uint8_t>(b[i]), true);
        ++i;
    }
    // Pixel data from here on: no data byte ends a memory write or changes
    // the pixel format.
    if (i < n && have_half_) {
        have_half_ = false;
        put_pixel(static_cast<uint16_t>((half_ << 8) | b[i]));
        ++i;
    }
    // put_pixel for each pair, with the counters held in locals: the stores
    // into the memory could otherwise alias them.
    const size_t pairs = (n - i) / 2;
    pixels_written_ += pairs;
    burst_pixels_ += pairs;
    if (wxs_ <= wxe_ && wys_ <= wye_) {
        if ((madctl_ & 0xE0) != map_bits_) {
            map_counters();
        }
        const int c0 = map_c0_, kx = map_kx_, ky = map_ky_;
        unsigned cx = cx_, cy = cy_;
        const unsigned xs = wxs_, xe = wxe_, ys = wys_, ye = wye_;
        uint16_t *const mem = mem_;
        // Along the window's rows: a run of the column counter at a time.
        size_t left = pairs;
        while (left != 0) {
            const size_t run = std::min<size_t>(left, xe - cx + 1);
            int at = c0 + static_cast<int>(cx) * kx + static_cast<int>(cy) * ky;
            const uint16_t *src = b + i;
            if (kx == 1) {
                // Along the memory's rows (no column exchange or mirror): one
                // stretch of the memory, filled a vector at a time.
                uint16_t *const dst = mem + at;
                for (size_t k = 0; k < run; ++k) {
                    dst[k] = static_cast<uint16_t>((src[2 * k] << 8) | src[2 * k + 1]);
                }
            } else {
                for (size_t k = 0; k < run; ++k, at += kx, src += 2) {
                    mem[at] = static_cast<uint16_t>((src[0] << 8) | src[1]);
                }
            }
            i += 2 * run;
            left -= run;
            cx += static_cast<unsigned>(run);
            if (cx > xe) {
                cx = xs;
                cy = cy < ye ? cy + 1 : ys;
            }
        }
        cx_ = static_cast<uint16_t>(cx);
        cy_ = static_cast<uint16_t>(cy);
    } else {
        i += 2 * pairs; // empty window: nothing lands
    }
    if (i < n) {
        half_ = static_cast<uint8_t>(b[i]);
        have_half_ = true;
    }
}

void Panel::byte_decode(uint64_t t, uint8_t b, bool data) {
    if (!data) {
        end_command(t);
        begin_command(t, b);
        return;
    }
    if (ram_writing_) {
        if (colmod_ != 0x05) {
            error(t, "pixel data in unsupported pixel format " + hex(colmod_));
            return;
        }
        if (!have_half_) {
            half_ = b;
            have_half_ = true;
            return;
        }
        have_half_ = false;
        put_pixel(static_cast<uint16_t>((half_ << 8) | b));
        return;
    }
    if (cmd_ < 0) {
        error(t, "data byte " + hex(b) + " without a command");
        return;
    }
    if (got_ >= expected_) {
        error(t, "extra parameter " + hex(b) + " for command " + hex(static_cast<unsigned>(cmd_)));
        return;
    }
    apply_param(t, b);
}

void Panel::begin_command(uint64_t t, uint8_t c) {
    ++cmd_count_[c];
    const int n = param_count(c);
    if (n == -2) {
        error(t, "unknown command " + hex(c));
        cmd_ = -1;
        return;
    }
    if (seen_swreset_ && t - last_swreset_ < 5 * 1000000000ull && c != 0x00) {
        note(t, "command " + hex(c) + " less than 5 ms after software reset");
    }
    cmd_ = c;
    expected_ = n;
    got_ = 0;
    switch (c) {
    case 0x01:
        reset_registers();
        seen_swreset_ = true;
        last_swreset_ = t;
        break;
    case 0x10:
        if (seen_slpout_ && t - last_slpout_ < 120 * 1000000000ull) {
            note(t, "sleep in less than 120 ms after sleep out");
        }
        sleeping_ = true;
        break;
    case 0x11:
        sleeping_ = false;
        seen_slpout_ = true;
        last_slpout_ = t;
        break;
    case 0x12:
        partial_ = true;
        break;
    case 0x13:
        partial_ = false;
        break;
    case 0x20:
        inverted_ = false;
        break;
    case 0x21:
        inverted_ = true;
        break;
    case 0x28:
        display_on_ = false;
        break;
    case 0x29:
        display_on_ = true;
        break;
    case 0x38:
        idle_ = false;
        break;
    case 0x39:
        idle_ = true;
        break;
    case 0x2C:
        ram_start(t);
        break;
    default:
        break;
    }
}

void Panel::apply_param(uint64_t t, uint8_t b) {
    params_[got_] = b;
    ++got_;
    const uint8_t *p = params_;
    auto word = [p](int i) { return static_cast<uint16_t>((p[i] << 8) | p[i + 1]); };
    // Multi-byte values take effect as each one completes, so a command cut
    // short keeps what it received whole.
    switch (cmd_) {
    case 0x26:
        gamma_ = b;
        break;
    case 0x36:
        madctl_ = b;
        break;
    case 0x3A:
        colmod_ = b;
        if (b != 0x03 && b != 0x05 && b != 0x06) {
            error(t, "pixel format " + hex(b) + " not defined");
        }
        break;
    case 0x2A:
        if (got_ == 2) {
            xs_ = word(0);
        } else if (got_ == 4) {
            xe_ = word(2);
        }
        break;
    case 0x2B:
        if (got_ == 2) {
            ys_ = word(0);
        } else if (got_ == 4) {
            ye_ = word(2);
        }
        break;
    case 0x33:
        if (got_ == 6) {
            const uint16_t a = word(0), v = word(2), c = word(4);
            if (a + v + c != H) {
                error(t, "scroll area " + std::to_string(a) + "+" + std::to_string(v) + "+" +
                             std::to_string(c) + " does not cover 128 lines");
            } else {
                tfa_ = a;
                vsa_ = v;
                bfa_ = c;
            }
        }
        break;
    case 0x37:
        if (got_ == 2) {
            ssa_ = word(0);
            if (ssa_ >= H) {
                error(t, "scroll start " + std::to_string(ssa_) + " outside the memory");
            }
        }
        break;
    default:
        break; // power, gamma and timing settings: stored only
    }
}

void Panel::ram_start(uint64_t t) {
    ram_writing_ = true;
    have_half_ = false;
    burst_pixels_ = 0;
    // An end address past the last line or column is taken as the last one.
    auto clampx = [this, t](uint16_t v) -> uint16_t {
        if (v > W - 1) {
            note(t, "window end " + std::to_string(v) + " past the memory, taken as 127");
            return W - 1;
        }
        return v;
    };
    wxs_ = xs_ > W - 1 ? W - 1 : xs_;
    wys_ = ys_ > H - 1 ? H - 1 : ys_;
    wxe_ = clampx(xe_);
    wye_ = clampx(ye_);
    cx_ = wxs_;
    cy_ = wys_;
}

void Panel::render_raw(Rgb *out) const {
    const bool bgr = (madctl_ & 0x08) != 0;
    const bool blank = sleeping_ || !display_on_;
    for (int d = 0; d < H; ++d) {
        // Vertical scrolling: lines of the scroll area are shown from SSA on.
        int m = d;
        if (d >= tfa_ && d < tfa_ + vsa_ && vsa_ > 0) {
            m = tfa_ + ((ssa_ - tfa_) + (d - tfa_) + vsa_ * 4) % vsa_;
        }
        if (m < 0 || m >= H) {
            m = d;
        }
        for (int c = 0; c < W; ++c) {
            Rgb px{0, 0, 0};
            if (!blank) {
                px = panel_colour(mem_[m * W + c], bgr);
                if (idle_) {
                    px.r = px.r & 0x80 ? 255 : 0;
                    px.g = px.g & 0x80 ? 255 : 0;
                    px.b = px.b & 0x80 ? 255 : 0;
                }
                if (inverted_) {
                    px = Rgb{static_cast<uint8_t>(255 - px.r), static_cast<uint8_t>(255 - px.g),
                             static_cast<uint8_t>(255 - px.b)};
                }
            }
            out[d * W + c] = px;
        }
    }
}

void Panel::render_mounted(Rgb *out) const {
    static Rgb raw[W * H];
    render_raw(raw);
    // The panel is mounted a quarter turn: the picture's x runs up the
    // controller's rows (x = 0 is its last row), its y along a row.
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            out[y * W + x] = raw[(H - 1 - x) * W + y];
        }
    }
}

} // namespace ksim
