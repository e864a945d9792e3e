// Harness of the fuzz targets, over the simulated board's back door.
#include "fuzz_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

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

// The sections hold the sanitizer's red zones between globals: read them
// byte by byte without instrumentation.
__attribute__((no_sanitize_address)) void copy_raw(uint8_t *d, const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<uint8_t>(s[i]);
    }
}

// Bytes of the firmware's data that the 1 ms tick owns: the software timers
// count down whenever virtual time passes (the link's waits in direct mode).
bool tick_owned(const char *p) {
    const volatile uint16_t *const timers[] = {&timPomiar, &timinitLcd, &timAutoZakres};
    for (const volatile uint16_t *t : timers) {
        const char *b = reinterpret_cast<const char *>(const_cast<const uint16_t *>(t));
        if (p >= b && p < b + sizeof(uint16_t)) {
            return true;
        }
    }
    return false;
}

bool in_framebuffer(const char *p) {
    const char *fb = reinterpret_cast<const char *>(TFT_ILI9163C_GetFrameBuffer());
    return p >= fb && p < fb + 8192;
}

__attribute__((no_sanitize_address)) void compare_section(const char *what, const char *section,
                                                          const char *start, const std::vector<uint8_t> &copy) {
    for (size_t i = 0; i < copy.size(); ++i) {
        const char *p = start + i;
        if (in_framebuffer(p) || tick_owned(p)) {
            continue;
        }
        if (static_cast<uint8_t>(*p) != copy[i]) {
            fail("%s changed firmware %s byte at offset %zu (0x%02X -> 0x%02X) outside the framebuffer", what,
                 section, i, copy[i], static_cast<uint8_t>(*p));
        }
    }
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
    static bool attached = false;
    if (!attached) {
        attach_observer(); // survives every later reset
        attached = true;
    }
    ksim::reset_for_test();
    HAL_Init();
    MX_GPIO_Init();
    MX_SPI1_Init();
    TFT_ILI9163C_chipInit(0);
    TFT_ILI9163C_setRotation4dma(rotation);
    ksim::panel().clear_records();
    clear_link();
}

Picture picture(uint8_t rotation) {
    Picture p;
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int scan = (rotation & 3) == 3 ? (127 - x) * 128 + y : y * 128 + x;
            const uint8_t b = fb[scan / 2];
            p.px[y * W + x] = (scan & 1) ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 0x0F);
        }
    }
    return p;
}

void fill(uint8_t index) {
    for (uint16_t y = 0; y < H; ++y) {
        for (uint16_t x = 0; x < W; ++x) {
            TFT_ILI9163C_writeBuf(x, y, index);
        }
    }
}

StateGuard::StateGuard()
    : data_(static_cast<size_t>(__korvel_fw_data_end - __korvel_fw_data_start)),
      bss_(static_cast<size_t>(__korvel_fw_bss_end - __korvel_fw_bss_start)) {
    copy_raw(data_.data(), __korvel_fw_data_start, data_.size());
    copy_raw(bss_.data(), __korvel_fw_bss_start, bss_.size());
}

void StateGuard::expect_unchanged(const char *what) const {
    compare_section(what, ".data", __korvel_fw_data_start, data_);
    compare_section(what, ".bss", __korvel_fw_bss_start, bss_);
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

struct Item {
    bool data;
    std::vector<uint8_t> bytes;
};

// Chip-select periods of the recorded stream, each with the command/data
// level it was sent with; fails on a byte outside a period or a level change
// inside one.
std::vector<Item> items_of(const std::vector<LinkEvent> &ev, bool dc_high_at_start) {
    std::vector<Item> out;
    bool selected = false;
    bool dc = dc_high_at_start;
    for (const auto &e : ev) {
        switch (e.kind) {
        case LinkEvent::CsLow:
            selected = true;
            out.push_back({dc, {}});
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
            out.back().bytes.push_back(e.b);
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
    const Item window[] = {{false, {0x2A}}, {true, {0x00, 0x00}}, {true, {0x00, 0x80}}, {false, {0x2B}},
                           {true, {0x00, 0x00}}, {true, {0x00, 0x80}}, {false, {0x2C}}};
    if (items.size() != 8) {
        fail("frame transfer sent %zu chip-select periods, not 7 window items and one burst", items.size());
    }
    for (size_t i = 0; i < 7; ++i) {
        if (items[i].data != window[i].data || items[i].bytes != window[i].bytes) {
            fail("frame transfer: window item %zu differs", i);
        }
    }
    const Item &burst = items[7];
    if (!burst.data || burst.bytes.size() != 32768) {
        fail("frame transfer: burst of %zu bytes (data %d), not 32768 data bytes", burst.bytes.size(), burst.data);
    }
    const uint8_t *fb = TFT_ILI9163C_GetFrameBuffer();
    for (size_t k = 0; k < 8192; ++k) {
        const uint16_t lo = tabKolor[fb[k] & 0x0F];
        const uint16_t hi = tabKolor[fb[k] >> 4];
        const uint8_t want[4] = {static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo),
                                 static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi)};
        for (size_t j = 0; j < 4; ++j) {
            if (burst.bytes[4 * k + j] != want[j]) {
                fail("frame transfer: byte %zu is 0x%02X, the framebuffer gives 0x%02X", 4 * k + j,
                     burst.bytes[4 * k + j], want[j]);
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
    for (int p = 0; p < 16384; ++p) {
        const uint8_t b = fb[p / 2];
        const uint16_t want = tabKolor[(p & 1) ? b >> 4 : b & 0x0F];
        if (ksim::panel().pixel(p % 128, p / 128) != want) {
            fail("panel memory at scan index %d is 0x%04X, the frame gives 0x%04X", p,
                 ksim::panel().pixel(p % 128, p / 128), want);
        }
    }
}

} // namespace kfuzz
