// Harness of the fuzz targets, over the simulated board's back door.
#include "fuzz_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pantric.h"
#include "korvel_app.h"
#include "ksim.h"
#include "main.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define KFUZZ_ASAN 1
#endif
#endif
#ifndef KFUZZ_ASAN
#define KFUZZ_ASAN 0
#endif

// Bounds of the firmware library's data, placed by the host link script.
extern "C" char __korvel_fw_data_start[], __korvel_fw_data_end[];
extern "C" char __korvel_fw_bss_start[], __korvel_fw_bss_end[];

namespace kfuzz {
namespace {

LinkLog g_link;
size_t g_bursts = 0;
// Size of the latest burst only, so it describes a transfer just when g_bursts is 1.
size_t g_burst_pixels = 0;

void attach_observer() {
    ksim::Observer o;
    o.pin = [](ksim::ps_t, ksim::Line l, ksim::Level v) {
        const bool high = ksim::is_high(v);
        if (l == ksim::Line::LCD_CS) {
            g_link.edge(high ? LinkEdge::CsHigh : LinkEdge::CsLow);
        } else if (l == ksim::Line::LCD_A0) {
            g_link.edge(high ? LinkEdge::DcHigh : LinkEdge::DcLow);
        }
    };
    o.spi_byte = [](ksim::ps_t, ksim::ps_t, uint8_t b) { g_link.byte(b); };
    o.frame = [](ksim::ps_t, size_t pixels) {
        ++g_bursts;
        g_burst_pixels = pixels;
    };
    ksim::set_observer(o);
}

// The sections hold the sanitizer's red zones between globals: read and
// written without instrumentation: plain loops the compiler widens (the
// undefined-behaviour checks of their pointer sums would keep them byte by
// byte).
__attribute__((no_sanitize("address", "undefined"))) void copy_raw(uint8_t *d, const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>(s[i]);
    }
}
__attribute__((no_sanitize("address", "undefined"))) void restore_raw(char *d, const uint8_t *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<char>(s[i]);
    }
}
// Offset of the first byte that differs in [from, to), or `to`: the span
// compared in words (the compiler widens the loop), the byte found only
// when one differs.
__attribute__((no_sanitize("address", "undefined"))) size_t first_difference(const char *mem, const uint8_t *copy,
                                                                             size_t from, size_t to) {
    uint64_t diff = 0;
    size_t i = from;
    for (; i + 8 <= to; i += 8) {
        uint64_t a, b;
        memcpy(&a, mem + i, 8);
        memcpy(&b, copy + i, 8);
        diff |= a ^ b;
    }
    for (; i < to; ++i) {
        diff |= static_cast<uint8_t>(static_cast<uint8_t>(mem[i]) ^ copy[i]);
    }
    if (diff == 0) {
        return to;
    }
    for (size_t j = from; j < to; ++j) {
        if (static_cast<uint8_t>(mem[j]) != copy[j]) {
            return j;
        }
    }
    return to;
}

// Byte ranges [from, to) of a section, relative to its start.
struct Span {
    // Half-open: `from` belongs to the span, `to` does not.
    size_t from, to;
};

// The bytes of a section that hold its globals: with AddressSanitizer the
// sections also hold its red zones between the globals, which nothing can
// change without a report, so they are neither put back nor compared. Gaps
// shorter than BRIDGE bytes are taken in (a span's start costs more than
// those bytes).
std::vector<Span> live_spans(const char *start, size_t n) {
#if KFUZZ_ASAN
    constexpr size_t BRIDGE = 64;
    std::vector<Span> out;
    size_t i = 0;
    while (i < n) {
        while (i < n && __asan_address_is_poisoned(start + i)) {
            ++i;
        }
        size_t j = i;
        while (j < n && !__asan_address_is_poisoned(start + j)) {
            ++j;
        }
        if (j > i) {
            if (!out.empty() && i - out.back().to < BRIDGE) {
                out.back().to = j;
            } else {
                out.push_back({i, j});
            }
        }
        i = j;
    }
    return out;
#else
    return {{0, n}};
#endif
}

// `spans` less the ranges `cut`.
std::vector<Span> without(const std::vector<Span> &spans, const std::vector<Span> &cut) {
    std::vector<Span> out;
    for (const Span &sp : spans) {
        std::vector<Span> parts{sp};
        for (const Span &c : cut) {
            std::vector<Span> next;
            for (const Span &p : parts) {
                if (c.to <= p.from || c.from >= p.to) {
                    next.push_back(p);
                    continue;
                }
                if (c.from > p.from) {
                    next.push_back({p.from, c.from});
                }
                if (c.to < p.to) {
                    next.push_back({c.to, p.to});
                }
            }
            parts = std::move(next);
        }
        out.insert(out.end(), parts.begin(), parts.end());
    }
    return out;
}

// A section of the firmware's data: its bytes as the cold start left them,
// the spans of its globals (put back for every input) and of those the
// spans drawing must leave alone: all but the framebuffer and the bytes the
// 1 ms tick owns (the software timers count down whenever virtual time
// passes, as it does while direct mode waits for the link).
struct Section {
    const char *name;
    char *start;
    size_t size;
    std::vector<uint8_t> cold;
    std::vector<Span> live, guarded;
    std::vector<uint8_t> guard_copy; // the guard's copy, at the section's offsets

    Section(const char *n, char *from, char *to) : name(n), start(from), size(static_cast<size_t>(to - from)) {
        cold.resize(size);
        guard_copy.resize(size);
        live = live_spans(start, size);
        std::vector<Span> cut;
        auto cut_out = [&](const void *p, size_t len) {
            const char *b = static_cast<const char *>(p);
            if (b >= start && b < start + size) {
                cut.push_back({static_cast<size_t>(b - start), static_cast<size_t>(b - start) + len});
            }
        };
        cut_out(TFT_ILI9163C_GetFrameBuffer(), 8192);
        const volatile uint16_t *const timers[] = {&timPomiar, &timinitLcd, &timAutoZakres};
        for (const volatile uint16_t *t : timers) {
            cut_out(const_cast<const uint16_t *>(t), sizeof(uint16_t));
        }
        guarded = without(live, cut);
    }
    size_t bytes(const std::vector<Span> &spans) const {
        size_t n = 0;
        for (const Span &sp : spans) {
            n += sp.to - sp.from;
        }
        return n;
    }
};

Section &data_section() {
    static Section s(".data", __korvel_fw_data_start, __korvel_fw_data_end);
    return s;
}
Section &bss_section() {
    static Section s(".bss", __korvel_fw_bss_start, __korvel_fw_bss_end);
    return s;
}

void compare_section(const char *what, const Section &sec) {
    for (const Span &sp : sec.guarded) {
        const size_t i = first_difference(sec.start, sec.guard_copy.data(), sp.from, sp.to);
        if (i != sp.to) {
            uint8_t now = 0;
            copy_raw(&now, sec.start + i, 1);
            fail("%s changed firmware %s byte at offset %zu (0x%02X -> 0x%02X) outside the framebuffer", what,
                 sec.name, i, sec.guard_copy[i], now);
        }
    }
}

} // namespace

// Does not return: the abort makes the fuzzer keep the input. Callers rely on this and carry on as
// if the failed condition held.
void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("INVARIANT BROKEN: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

void trace(const char *fmt, ...) {
    static const bool on = getenv("KFUZZ_TRACE") != nullptr;
    if (!on) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

void fresh_panel(uint8_t rotation) {
    static bool cold = false; // the firmware's data after the cold start taken
    Section &data = data_section(), &bss = bss_section();
    if (!cold) {
        cold = true;
        attach_observer(); // survives every later reset
        ksim::reset_for_test();
        HAL_Init();
        MX_GPIO_Init();
        MX_SPI1_Init();
        TFT_ILI9163C_chipInit(0);
        ksim::panel().clear_records();
        for (Section *sec : {&data, &bss}) {
            for (const Span &sp : sec->live) {
                copy_raw(sec->cold.data() + sp.from, sec->start + sp.from, sp.to - sp.from);
            }
            trace("%s: %zu bytes, %zu of them in %zu spans put back, %zu in %zu spans guarded", sec->name,
                  sec->size, sec->bytes(sec->live), sec->live.size(), sec->bytes(sec->guarded),
                  sec->guarded.size());
        }
    } else {
        for (Section *sec : {&data, &bss}) {
            for (const Span &sp : sec->live) {
                restore_raw(sec->start + sp.from, sec->cold.data() + sp.from, sp.to - sp.from);
            }
        }
    }
    TFT_ILI9163C_setRotation4dma(rotation);
    clear_link();
}

void fresh_panel(uint8_t rotation, uint8_t paper) {
    fresh_panel(rotation);
    static uint8_t sheet[8192];
    memset(sheet, (paper & 15) * 17, sizeof sheet);
    restore_raw(reinterpret_cast<char *>(const_cast<uint8_t *>(TFT_ILI9163C_GetFrameBuffer())), sheet, sizeof sheet);
}

// The choice depends on the input's bytes alone, so replaying an input repeats it. Setting
// KFUZZ_TRANSFER forces the transfer for every input.
bool transfer_wanted(const uint8_t *data, size_t size) {
    static const bool always = getenv("KFUZZ_TRANSFER") != nullptr;
    uint32_t h = 2166136261u; // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 16777619u;
    }
    // The multiplication spreads the hash into its top bits; the shift keeps seven of them, and
    // one value in 128 is zero.
    return always || (h * 0x9E3779B1u) >> 25 == 0;
}

Frame Frame::of_driver(uint8_t rotation) {
    Frame f;
    f.rotation = rotation;
    f.take_driver();
    return f;
}

// Times 17 puts the index into both halves of the byte: 4 becomes 0x44.
Frame Frame::filled(uint8_t rotation, uint8_t index) {
    Frame f;
    f.rotation = rotation;
    memset(f.bytes, (index & 15) * 17, sizeof f.bytes);
    return f;
}

void Frame::take_driver() { memcpy(bytes, TFT_ILI9163C_GetFrameBuffer(), sizeof bytes); }

namespace {
// Scan indices p .. p + n - 1 in palette index c.
void scan_run(uint8_t *bytes, int p, int n, uint8_t c) {
    if (n > 0 && (p & 1)) {
        bytes[p / 2] = static_cast<uint8_t>((bytes[p / 2] & 0x0F) | c << 4);
        ++p;
        --n;
    }
    memset(bytes + p / 2, c * 17, static_cast<size_t>(n / 2));
    if (n & 1) {
        const int q = p + n - 1;
        bytes[q / 2] = static_cast<uint8_t>((bytes[q / 2] & 0xF0) | c);
    }
}
} // namespace

void Frame::fill(long x, long y, long w, long h, uint8_t index) {
    const int x0 = static_cast<int>(x < 0 ? 0 : x), y0 = static_cast<int>(y < 0 ? 0 : y);
    const int x1 = static_cast<int>(x + w > W ? W : x + w), y1 = static_cast<int>(y + h > H ? H : y + h);
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    const uint8_t c = index & 15;
    // A logical row runs along a scan row; under rotation 3 a logical
    // column does.
    if ((rotation & 3) == 3) {
        for (int px = x0; px < x1; ++px) {
            scan_run(bytes, scan(rotation, px, y0), y1 - y0, c);
        }
    } else {
        for (int py = y0; py < y1; ++py) {
            scan_run(bytes, scan(rotation, x0, py), x1 - x0, c);
        }
    }
}

namespace {
// The framebuffer against a picture: words, no early exit (the compiler
// widens it), no sanitizer checks on the way.
__attribute__((no_sanitize("address", "undefined"))) bool same_bytes(const uint8_t *a, const uint8_t *b) {
    uint64_t diff = 0;
    for (size_t i = 0; i < W * H / 2; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}
} // namespace

bool Frame::same_as_driver() const { return same_bytes(bytes, TFT_ILI9163C_GetFrameBuffer()); }

namespace {
// Logical coordinates of a scan index under a rotation's mapping.
Point logical(uint8_t rotation, int s) {
    // The inverse of Frame::scan: under rotation 3, index 16256 gives back (0, 0).
    return (rotation & 3) == 3 ? Point{127 - s / 128, s % 128} : Point{s % 128, s / 128};
}
} // namespace

void expect_frame(const Frame &want, const char *what) {
    if (want.same_as_driver()) {
        return;
    }
    const Frame now = Frame::of_driver(want.rotation);
    for (int s = 0; s < W * H; ++s) {
        if (now.at_scan(s) != want.at_scan(s)) {
            const Point p = logical(want.rotation, s);
            fail("%s: pixel (%d, %d) is %u, the model has %u", what, p.x, p.y, now.at_scan(s), want.at_scan(s));
        }
    }
    fail("%s: the framebuffer differs from the model", what);
}

std::vector<Change> changes(const Frame &before) {
    std::vector<Change> out;
    const uint8_t *now = TFT_ILI9163C_GetFrameBuffer();
    for (size_t k = 0; k < sizeof before.bytes; k += 64) {
        if (memcmp(now + k, before.bytes + k, 64) == 0) {
            continue;
        }
        for (size_t j = k; j < k + 64; ++j) {
            const uint8_t d = now[j] ^ before.bytes[j];
            const int s = static_cast<int>(2 * j);
            if (d & 0x0F) {
                out.push_back({logical(before.rotation, s), static_cast<uint8_t>(now[j] & 0x0F)});
            }
            if (d & 0xF0) {
                out.push_back({logical(before.rotation, s + 1), static_cast<uint8_t>(now[j] >> 4)});
            }
        }
    }
    return out;
}

namespace {
bool g_guard_alive = false;
} // namespace

StateGuard::StateGuard() {
    if (g_guard_alive) {
        fail("two state guards at once");
    }
    g_guard_alive = true;
    for (Section *sec : {&data_section(), &bss_section()}) {
        for (const Span &sp : sec->guarded) {
            copy_raw(sec->guard_copy.data() + sp.from, sec->start + sp.from, sp.to - sp.from);
        }
    }
}

StateGuard::~StateGuard() { g_guard_alive = false; }

void StateGuard::expect_unchanged(const char *what) const {
    compare_section(what, data_section());
    compare_section(what, bss_section());
}

const LinkLog &link() { return g_link; }

void clear_link() {
    g_link.clear();
    g_bursts = 0;
    g_burst_pixels = 0;
}

// The link record holds only changes of this line, so a reader needs the level from before the
// first event to classify the first item.
bool dc_high() { return ksim::is_high(ksim::line_level(ksim::Line::LCD_A0)); }

uint64_t panel_errors() { return ksim::panel().error_count(); }

const char *last_panel_error() {
    const auto &e = ksim::panel().errors();
    return e.empty() ? "(none kept)" : e.back().what.c_str();
}

const std::vector<LinkItem> &link_items(bool dc_at_start, const char *what) {
    static std::vector<LinkItem> out;
    out.clear();
    bool selected = false;
    bool dc = dc_at_start;
    size_t last = 0; // bytes before the last edge
    for (size_t i = 0; i < g_link.n_edges(); ++i) {
        const LinkEdge &e = g_link.edge_at(i);
        if (!selected && e.at != last) {
            fail("%s: byte 0x%02X sent with the panel deselected", what, g_link.bytes()[last]);
        }
        last = e.at;
        switch (e.kind) {
        case LinkEdge::CsLow:
            selected = true;
            out.push_back({dc, e.at, e.at});
            break;
        case LinkEdge::CsHigh:
            if (selected) {
                out.back().to = e.at;
            }
            selected = false;
            break;
        case LinkEdge::DcLow:
        case LinkEdge::DcHigh:
            if (selected) {
                fail("%s: command/data line changed inside a chip-select period", what);
            }
            dc = e.kind == LinkEdge::DcHigh;
            break;
        }
    }
    if (selected) {
        fail("%s: chip select left low", what);
    }
    if (g_link.n_bytes() != last) {
        fail("%s: byte 0x%02X sent with the panel deselected", what, g_link.bytes()[last]);
    }
    return out;
}

namespace {
// Offset of the first byte where a and b differ, or n.
__attribute__((no_sanitize("address", "undefined"))) size_t first_mismatch(const uint8_t *a, const uint8_t *b,
                                                                           size_t n) {
    return first_difference(reinterpret_cast<const char *>(a), b, 0, n);
}
} // namespace

void expect_exact_transfer() {
    const bool dc_before = ksim::is_high(ksim::line_level(ksim::Line::LCD_A0));
    const uint64_t errors_before = panel_errors();
    clear_link();
    TFT_ILI9163C_Display();

    const std::vector<LinkItem> &items = link_items(dc_before, "frame transfer");
    struct Want {
        bool data;
        uint8_t n;
        uint8_t bytes[2];
    };
    static constexpr Want window[] = {{false, 1, {0x2A}}, {true, 2, {0x00, 0x00}}, {true, 2, {0x00, 0x80}},
                                      {false, 1, {0x2B}}, {true, 2, {0x00, 0x00}}, {true, 2, {0x00, 0x80}},
                                      {false, 1, {0x2C}}};
    if (items.size() != 8) {
        fail("frame transfer sent %zu chip-select periods, not 7 window items and one burst", items.size());
    }
    const uint8_t *sent = g_link.bytes();
    for (size_t i = 0; i < 7; ++i) {
        const LinkItem &it = items[i];
        if (it.data != window[i].data || it.size() != window[i].n ||
            memcmp(sent + it.from, window[i].bytes, window[i].n) != 0) {
            fail("frame transfer: window item %zu differs", i);
        }
    }
    const LinkItem &burst = items[7];
    if (!burst.data || burst.size() != 32768) {
        fail("frame transfer: burst of %zu bytes (data %d), not 32768 data bytes", burst.size(), burst.data);
    }
    // The burst the framebuffer gives: each byte's two pixels, low nibble
    // first, each through the palette, high byte first.
    static uint8_t want[32768];
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    for (size_t k = 0; k < 8192; ++k) {
        const uint16_t lo = tabKolor[fb[k] & 0x0F];
        const uint16_t hi = tabKolor[fb[k] >> 4];
        want[4 * k] = static_cast<uint8_t>(lo >> 8);
        want[4 * k + 1] = static_cast<uint8_t>(lo);
        want[4 * k + 2] = static_cast<uint8_t>(hi >> 8);
        want[4 * k + 3] = static_cast<uint8_t>(hi);
    }
    const size_t bad = first_mismatch(sent + burst.from, want, sizeof want);
    if (bad != sizeof want) {
        fail("frame transfer: byte %zu is 0x%02X, the framebuffer gives 0x%02X", bad, sent[burst.from + bad],
             want[bad]);
    }
    if (g_bursts != 1 || g_burst_pixels != 16384) {
        fail("panel received %zu bursts (last %zu pixels), not one of 16384", g_bursts, g_burst_pixels);
    }
    if (panel_errors() != errors_before) {
        fail("panel protocol error during the transfer: %s", last_panel_error());
    }
    // The glass holds the frame: scan index p at memory row p / 128, column
    // p % 128 (the controller stays in rotation 0).
    const ksim::Panel &panel = ksim::panel();
    for (int p = 0; p < 16384; ++p) {
        const uint16_t px = panel.pixel(p % 128, p / 128);
        if (px != (want[2 * p] << 8 | want[2 * p + 1])) {
            fail("panel memory at scan index %d is 0x%04X, the frame gives 0x%04X", p, px,
                 want[2 * p] << 8 | want[2 * p + 1]);
        }
    }
}

} // namespace kfuzz
