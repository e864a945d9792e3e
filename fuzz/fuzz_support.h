// Shared harness of the fuzz targets: a set-up panel on the simulated board
// (one cold start a process, the firmware's data put back for every input),
// a guard over the firmware's own memory, model pictures in the
// framebuffer's layout compared with the driver's, and a check of the frame
// transfer on the wire.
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

// The firmware's globals as the panel's cold start leaves them: the link set
// up and enabled and the controller initialised, the drawable size 128 x 128,
// the framebuffer mapping `rotation` & 3 (the main loop leaves it at 3). The
// board and the controller are set up once per process; every later call
// puts the firmware's data back as that start left it (a copy of its .data
// and .bss, no board work) and clears the link record. The panel's records
// are cleared only at the cold start: the checks compare its error count
// before and after, and a record freed in a later input than the one that
// made it would set off libFuzzer's leak search every time.
void fresh_panel(uint8_t rotation);
// The same with the framebuffer put back as a uniform picture in palette
// index `paper` (as a screen fill leaves it, without the fill's window on
// the link).
void fresh_panel(uint8_t rotation, uint8_t paper);

// A picture as the framebuffer holds it, two palette indices a byte (scan
// index 2k in the low nibble of byte k), addressed by logical pixel through
// the mapping of a rotation: rotation 3 stands the picture a quarter turn
// (logical x runs up the panel's rows, y along a row, scan index
// (127 - x) * 128 + y), every other rotation maps straight (y * 128 + x).
// The targets' models draw into one and compare it with the driver's.
struct Frame {
    uint8_t rotation = 3;
    uint8_t bytes[W * H / 2];

    static Frame of_driver(uint8_t rotation); // a copy of the driver's framebuffer
    static Frame filled(uint8_t rotation, uint8_t index);
    [[gnu::always_inline]] static int scan(uint8_t rotation, int x, int y) {
        return (rotation & 3) == 3 ? (127 - x) * 128 + y : y * 128 + x;
    }
    [[gnu::always_inline]] uint8_t at(int x, int y) const { return at_scan(scan(rotation, x, y)); } // x, y in 0..127
    [[gnu::always_inline]] uint8_t at_scan(int s) const {
        return (s & 1) ? static_cast<uint8_t>(bytes[s / 2] >> 4) : bytes[s / 2] & 0x0F;
    }
    // A pixel of the model: off the 128 x 128 picture it is dropped.
    [[gnu::always_inline]] void set(int x, int y, uint8_t index) {
        if (x < 0 || x >= W || y < 0 || y >= H) {
            return;
        }
        const int s = scan(rotation, x, y);
        uint8_t &b = bytes[s / 2];
        b = (s & 1) ? static_cast<uint8_t>((b & 0x0F) | (index & 15) << 4)
                    : static_cast<uint8_t>((b & 0xF0) | (index & 15));
    }
    // The pixels x .. x + w - 1, y .. y + h - 1 (any of them off the picture
    // dropped) in `index`.
    void fill(long x, long y, long w, long h, uint8_t index);
    // True when the driver's framebuffer holds exactly this picture.
    bool same_as_driver() const;
    // The driver's framebuffer copied in (the rotation kept).
    void take_driver();
};

// Fails unless the driver's framebuffer holds exactly `want`, naming the
// first differing logical pixel; `what` names the drawing.
void expect_frame(const Frame &want, const char *what);

struct Point {
    int x, y;
    bool operator<(const Point &o) const { return y != o.y ? y < o.y : x < o.x; }
};
// The logical pixels where the driver's framebuffer differs from `before`,
// with the index each holds now.
struct Change {
    Point at;
    uint8_t now;
};
std::vector<Change> changes(const Frame &before);

// True for about one input in 128, decided by a hash of the whole input
// (so that a mutation of any byte draws afresh and libFuzzer cannot learn to
// favour it): the target then ends with the frame transfer and its check
// (expect_exact_transfer). The transfer's bytes depend only on the
// framebuffer, and sending 32768 bytes through the board's link costs as much
// as some hundred drawings: some tens of transfers a second are checked, not
// every input. KFUZZ_TRANSFER=1 checks it after every input.
bool transfer_wanted(const uint8_t *data, size_t size);

// A copy of the firmware's initialised and zeroed data (every global and
// static of the firmware library) with the framebuffer's bytes left out.
// Drawing may change the framebuffer and nothing else. One guard at a time
// (its copy is kept between guards, so that making one costs no allocation).
class StateGuard {
  public:
    StateGuard();
    ~StateGuard();
    StateGuard(const StateGuard &) = delete;
    StateGuard &operator=(const StateGuard &) = delete;
    // Fails if any firmware byte outside the framebuffer differs from the
    // copy; `what` names the operation in the message.
    void expect_unchanged(const char *what) const;
};

// The link since the last clear: the bytes written, in order, and the edges
// of chip select and command/data, each with the number of bytes before it;
// in buffers that only grow (after the first inputs nothing is allocated).
struct LinkEdge {
    enum Kind : uint8_t { CsLow, CsHigh, DcLow, DcHigh } kind;
    size_t at; // bytes written before the edge
};
class LinkLog {
  public:
    [[gnu::always_inline]] void byte(uint8_t b) {
        if (n_bytes_ == bytes_.size()) {
            bytes_.resize(bytes_.empty() ? 1u << 16 : 2 * bytes_.size());
        }
        bytes_[n_bytes_++] = b;
    }
    void edge(LinkEdge::Kind k) {
        if (n_edges_ == edges_.size()) {
            edges_.resize(edges_.empty() ? 1u << 12 : 2 * edges_.size());
        }
        edges_[n_edges_++] = {k, n_bytes_};
    }
    void clear() { n_bytes_ = n_edges_ = 0; }
    size_t n_bytes() const { return n_bytes_; }
    const uint8_t *bytes() const { return bytes_.data(); }
    size_t n_edges() const { return n_edges_; }
    const LinkEdge &edge_at(size_t i) const { return edges_[i]; }

  private:
    std::vector<uint8_t> bytes_;
    std::vector<LinkEdge> edges_;
    size_t n_bytes_ = 0, n_edges_ = 0;
};
const LinkLog &link();
void clear_link();

// A chip-select period of the link: the command/data level it was sent with
// and its bytes [from, to) in the log.
struct LinkItem {
    bool data;
    size_t from, to;
    size_t size() const { return to - from; }
};
// The chip-select periods since the last clear, the command/data line at
// `dc_at_start` before the first edge; fails, naming `what`, on a byte sent
// with the panel deselected, a command/data change inside a period or chip
// select left low. The vector is reused by the next call.
const std::vector<LinkItem> &link_items(bool dc_at_start, const char *what);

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
