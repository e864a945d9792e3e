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

// Bounds of the firmware library's data, placed by the host link script.
extern "C" char __korvel_fw_data_start[], __korvel_fw_data_end[];
extern "C" char __korvel_fw_bss_start[], __korvel_fw_bss_end[];

namespace kfuzz {
namespace {

std::vector<LinkEvent> g_link;
size_t g_bursts = 0;
size_t g_burst_pixels = 0;

void attach_observer() {
    ksim::Observer o;
    o.pin = [](ksim::ps_t, ksim::Line l, ksim::Level v) {
        const bool high = ksim::is_high(v);
        if (l == ksim::Line::LCD_CS) {
            g_link.push_back({high ? LinkEvent::CsHigh : LinkEvent::CsLow, 0});
        } else if (l == ksim::Line::LCD_A0) {
            g_link.push_back({high ? LinkEvent::DcHigh : LinkEvent::DcLow, 0});
        }
    };
    o.spi_byte = [](ksim::ps_t, ksim::ps_t, uint8_t b) { g_link.push_back({LinkEvent::Byte, b}); };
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
// Offset of the first byte that differs in [from, to), or `to`.
__attribute__((no_sanitize("address", "undefined"))) size_t first_difference(const char *mem, const uint8_t *copy, size_t from,
                                                             size_t to) {
    constexpr size_t BLOCK = 256;
    size_t i = from;
    while (i < to) {
        const size_t end = to - i < BLOCK ? to : i + BLOCK;
        uint8_t diff = 0;
        for (size_t j = i; j < end; ++j) {
            diff |= static_cast<uint8_t>(static_cast<uint8_t>(mem[j]) ^ copy[j]);
        }
        if (diff != 0) {
            for (size_t j = i; j < end; ++j) {
                if (static_cast<uint8_t>(mem[j]) != copy[j]) {
                    return j;
                }
            }
        }
        i = end;
    }
    return to;
}

// Byte ranges of a section, relative to its start, that drawing must leave
// alone: all but the framebuffer and the bytes the 1 ms tick owns (the
// software timers count down whenever virtual time passes, as it does while
// direct mode waits for the link).
struct Span {
    size_t from, to;
};
std::vector<Span> guarded(const char *start, const char *end) {
    std::vector<Span> cut;
    const char *fb = reinterpret_cast<const char *>(TFT_ILI9163C_GetFrameBuffer());
    cut.push_back({static_cast<size_t>(fb - start), static_cast<size_t>(fb - start) + 8192});
    const volatile uint16_t *const timers[] = {&timPomiar, &timinitLcd, &timAutoZakres};
    for (const volatile uint16_t *t : timers) {
        const char *b = reinterpret_cast<const char *>(const_cast<const uint16_t *>(t));
        cut.push_back({static_cast<size_t>(b - start), static_cast<size_t>(b - start) + sizeof(uint16_t)});
    }
    const size_t n = static_cast<size_t>(end - start);
    std::vector<Span> keep;
    size_t at = 0;
    while (at < n) {
        size_t next = n;
        size_t skip_to = n;
        for (const Span &c : cut) {
            if (c.to > at && c.from < next) {
                next = c.from < at ? at : c.from;
                skip_to = c.to;
            }
        }
        if (next > at) {
            keep.push_back({at, next});
        }
        at = skip_to;
    }
    return keep;
}

void compare_section(const char *what, const char *section, const char *start, const std::vector<uint8_t> &copy,
                     const std::vector<Span> &spans) {
    for (const Span &sp : spans) {
        const size_t i = first_difference(start, copy.data(), sp.from, sp.to);
        if (i != sp.to) {
            uint8_t now = 0;
            copy_raw(&now, start + i, 1);
            fail("%s changed firmware %s byte at offset %zu (0x%02X -> 0x%02X) outside the framebuffer", what,
                 section, i, copy[i], now);
        }
    }
}

const std::vector<Span> &data_spans() {
    static const std::vector<Span> s = guarded(__korvel_fw_data_start, __korvel_fw_data_end);
    return s;
}
const std::vector<Span> &bss_spans() {
    static const std::vector<Span> s = guarded(__korvel_fw_bss_start, __korvel_fw_bss_end);
    return s;
}

} // namespace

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
    static std::vector<uint8_t> data, bss; // the firmware's data after the cold start
    if (data.empty()) {
        attach_observer(); // survives every later reset
        ksim::reset_for_test();
        HAL_Init();
        MX_GPIO_Init();
        MX_SPI1_Init();
        TFT_ILI9163C_chipInit(0);
        ksim::panel().clear_records();
        data.resize(static_cast<size_t>(__korvel_fw_data_end - __korvel_fw_data_start));
        bss.resize(static_cast<size_t>(__korvel_fw_bss_end - __korvel_fw_bss_start));
        copy_raw(data.data(), __korvel_fw_data_start, data.size());
        copy_raw(bss.data(), __korvel_fw_bss_start, bss.size());
    } else {
        restore_raw(__korvel_fw_data_start, data.data(), data.size());
        restore_raw(__korvel_fw_bss_start, bss.data(), bss.size());
    }
    TFT_ILI9163C_setRotation4dma(rotation);
    clear_link();
}

bool transfer_wanted(const uint8_t *data, size_t size) {
    static const bool always = getenv("KFUZZ_TRANSFER") != nullptr;
    uint32_t h = 2166136261u; // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 16777619u;
    }
    return always || (h * 0x9E3779B1u) >> 25 == 0;
}

int Frame::scan(uint8_t rotation, int x, int y) { return (rotation & 3) == 3 ? (127 - x) * 128 + y : y * 128 + x; }

Frame Frame::of_driver(uint8_t rotation) {
    Frame f;
    f.rotation = rotation;
    memcpy(f.bytes, TFT_ILI9163C_GetFrameBuffer(), sizeof f.bytes);
    return f;
}

Frame Frame::filled(uint8_t rotation, uint8_t index) {
    Frame f;
    f.rotation = rotation;
    memset(f.bytes, (index & 15) * 17, sizeof f.bytes);
    return f;
}

uint8_t Frame::at(int x, int y) const { return at_scan(scan(rotation, x, y)); }

void Frame::set(int x, int y, uint8_t index) {
    if (x < 0 || x >= W || y < 0 || y >= H) {
        return;
    }
    const int s = scan(rotation, x, y);
    uint8_t &b = bytes[s / 2];
    b = (s & 1) ? static_cast<uint8_t>((b & 0x0F) | (index & 15) << 4) : static_cast<uint8_t>((b & 0xF0) | (index & 15));
}

namespace {
// Logical coordinates of a scan index under a rotation's mapping.
Point logical(uint8_t rotation, int s) {
    return (rotation & 3) == 3 ? Point{127 - s / 128, s % 128} : Point{s % 128, s / 128};
}
} // namespace

void expect_frame(const Frame &want, const char *what) {
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    if (memcmp(fb, want.bytes, sizeof want.bytes) == 0) {
        return;
    }
    const Frame now = Frame::of_driver(want.rotation);
    for (int s = 0; s < W * H; ++s) {
        if (now.at_scan(s) != want.at_scan(s)) {
            const Point p = logical(want.rotation, s);
            fail("%s: pixel (%d, %d) is %u, the model has %u", what, p.x, p.y, now.at_scan(s), want.at_scan(s));
        }
    }
}

std::vector<Change> changes(const Frame &before) {
    std::vector<Change> out;
    const Frame now = Frame::of_driver(before.rotation);
    for (size_t k = 0; k < sizeof now.bytes; k += 64) {
        if (memcmp(now.bytes + k, before.bytes + k, 64) == 0) {
            continue;
        }
        for (int s = static_cast<int>(2 * k); s < static_cast<int>(2 * (k + 64)); ++s) {
            if (now.at_scan(s) != before.at_scan(s)) {
                out.push_back({logical(before.rotation, s), now.at_scan(s)});
            }
        }
    }
    return out;
}

namespace {
std::vector<uint8_t> g_guard_data, g_guard_bss;
bool g_guard_alive = false;
} // namespace

StateGuard::StateGuard() {
    if (g_guard_alive) {
        fail("two state guards at once");
    }
    g_guard_alive = true;
    g_guard_data.resize(static_cast<size_t>(__korvel_fw_data_end - __korvel_fw_data_start));
    g_guard_bss.resize(static_cast<size_t>(__korvel_fw_bss_end - __korvel_fw_bss_start));
    copy_raw(g_guard_data.data(), __korvel_fw_data_start, g_guard_data.size());
    copy_raw(g_guard_bss.data(), __korvel_fw_bss_start, g_guard_bss.size());
}

StateGuard::~StateGuard() { g_guard_alive = false; }

void StateGuard::expect_unchanged(const char *what) const {
    compare_section(what, ".data", __korvel_fw_data_start, g_guard_data, data_spans());
    compare_section(what, ".bss", __korvel_fw_bss_start, g_guard_bss, bss_spans());
}

const std::vector<LinkEvent> &link() { return g_link; }

void clear_link() {
    g_link.clear();
    g_bursts = 0;
    g_burst_pixels = 0;
}

bool dc_high() { return ksim::is_high(ksim::line_level(ksim::Line::LCD_A0)); }

uint64_t panel_errors() { return ksim::panel().error_count(); }

const char *last_panel_error() {
    const auto &e = ksim::panel().errors();
    return e.empty() ? "(none kept)" : e.back().what.c_str();
}

namespace {

// A chip-select period of the recorded stream: its command/data level and
// its bytes, the events [from, to) of the stream.
struct Item {
    bool data;
    size_t from, to;
};

// Chip-select periods of the recorded stream, each with the command/data
// level it was sent with; fails on a byte outside a period or a level change
// inside one.
std::vector<Item> items_of(const std::vector<LinkEvent> &ev, bool dc_high_at_start) {
    std::vector<Item> out;
    bool selected = false;
    bool dc = dc_high_at_start;
    for (size_t i = 0; i < ev.size(); ++i) {
        const LinkEvent &e = ev[i];
        switch (e.kind) {
        case LinkEvent::CsLow:
            selected = true;
            out.push_back({dc, i + 1, i + 1});
            break;
        case LinkEvent::CsHigh:
            selected = false;
            break;
        case LinkEvent::DcLow:
        case LinkEvent::DcHigh:
            if (selected) {
                fail("command/data line changed inside a chip-select period");
            }
            dc = e.kind == LinkEvent::DcHigh;
            break;
        case LinkEvent::Byte:
            if (!selected) {
                fail("byte 0x%02X sent with the panel deselected", e.b);
            }
            out.back().to = i + 1; // only bytes lie between the period's edges
            break;
        }
    }
    if (selected) {
        fail("chip select left low after the transfer");
    }
    return out;
}

} // namespace

void expect_exact_transfer() {
    const bool dc_before = ksim::is_high(ksim::line_level(ksim::Line::LCD_A0));
    const uint64_t errors_before = panel_errors();
    clear_link();
    TFT_ILI9163C_Display();

    const std::vector<Item> items = items_of(g_link, dc_before);
    struct Want {
        bool data;
        std::vector<uint8_t> bytes;
    };
    const Want window[] = {{false, {0x2A}}, {true, {0x00, 0x00}}, {true, {0x00, 0x80}}, {false, {0x2B}},
                           {true, {0x00, 0x00}}, {true, {0x00, 0x80}}, {false, {0x2C}}};
    if (items.size() != 8) {
        fail("frame transfer sent %zu chip-select periods, not 7 window items and one burst", items.size());
    }
    auto same = [](const Item &it, const Want &w) {
        if (it.data != w.data || it.to - it.from != w.bytes.size()) {
            return false;
        }
        for (size_t j = 0; j < w.bytes.size(); ++j) {
            if (g_link[it.from + j].b != w.bytes[j]) {
                return false;
            }
        }
        return true;
    };
    for (size_t i = 0; i < 7; ++i) {
        if (!same(items[i], window[i])) {
            fail("frame transfer: window item %zu differs", i);
        }
    }
    const Item &burst = items[7];
    if (!burst.data || burst.to - burst.from != 32768) {
        fail("frame transfer: burst of %zu bytes (data %d), not 32768 data bytes", burst.to - burst.from,
             burst.data);
    }
    const LinkEvent *sent = g_link.data() + burst.from;
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    for (size_t k = 0; k < 8192; ++k) {
        const uint16_t lo = tabKolor[fb[k] & 0x0F];
        const uint16_t hi = tabKolor[fb[k] >> 4];
        const uint8_t want[4] = {static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo),
                                 static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi)};
        for (size_t j = 0; j < 4; ++j) {
            if (sent[4 * k + j].b != want[j]) {
                fail("frame transfer: byte %zu is 0x%02X, the framebuffer gives 0x%02X", 4 * k + j,
                     sent[4 * k + j].b, want[j]);
            }
        }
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
        const uint8_t b = fb[p / 2];
        const uint16_t want = tabKolor[(p & 1) ? b >> 4 : b & 0x0F];
        if (panel.pixel(p % 128, p / 128) != want) {
            fail("panel memory at scan index %d is 0x%04X, the frame gives 0x%04X", p, panel.pixel(p % 128, p / 128),
                 want);
        }
    }
}

} // namespace kfuzz
