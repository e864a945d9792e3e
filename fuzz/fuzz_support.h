// Shared harness of the fuzz targets: a freshly set-up panel on the simulated
// board, a guard over the firmware's own memory, a pixel-level view of the
// framebuffer and a check of the frame transfer on the wire.
//
// Every check ends the process through fail() (abort), so libFuzzer keeps the
// input that broke an invariant as a crash reproducer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kfuzz {

constexpr int W = 128;
constexpr int H = 128;

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints when KFUZZ_TRACE is set: run a reproducer with it to see the calls.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Every firmware global back to its initial value, the board's records
// cleared, the link set up and enabled and the controller initialised
// (cold start): the drawable size is 128 x 128 and the framebuffer mapping is
// `rotation` & 3, as the main loop leaves it with 3.
void fresh_panel(uint8_t rotation);

// The framebuffer as logical pixels, through the mapping of `rotation`.
struct Picture {
    uint8_t px[W * H];
    uint8_t at(int x, int y) const { return px[y * W + x]; }
};
Picture picture(uint8_t rotation);

// Fills the framebuffer with one palette index, pixel by pixel through the
// framebuffer writer (so the mapping does not matter).
void fill(uint8_t index);

// A copy of the firmware's initialised and zeroed data (every global and
// static of the firmware library) with the framebuffer's bytes left out.
// Drawing may change the framebuffer and nothing else.
class StateGuard {
  public:
    StateGuard();
    // Fails if any firmware byte outside the framebuffer differs from the
    // copy; `what` names the operation in the message.
    void expect_unchanged(const char *what) const;

  private:
    std::vector<uint8_t> data_, bss_;
};

// The bytes and line edges of the link since the last clear.
struct LinkEvent {
    enum Kind : uint8_t { CsLow, CsHigh, DcLow, DcHigh, Byte } kind;
    uint8_t b;
};
const std::vector<LinkEvent> &link();
void clear_link();

// Runs the frame transfer and fails unless the wire carries exactly the
// window items (0x2A 0..128, 0x2B 0..128, 0x2C), then one burst of 32768
// data bytes in a single chip-select period that equals the framebuffer
// through the palette, and the panel reports no protocol error.
void expect_exact_transfer();

// Level of the command/data line now (true: data).
bool dc_high();

// The panel's protocol error count (the model's own record).
uint64_t panel_errors();
const char *last_panel_error();

// Colour set helpers: a bit per palette index.
constexpr uint16_t bit(unsigned index) { return static_cast<uint16_t>(1u << (index & 15u)); }

} // namespace kfuzz
