// Model of the ILI9163C panel controller on its 4-wire serial link.
//
// The SPI model hands it whole bytes with the command/data line level latched
// at the byte's last bit, chip-select edges and bytes cut by chip select. It
// decodes commands and parameters as the controller does, keeps the pixel
// memory and renders what the glass shows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace ksim {

struct ProtocolEvent {
    uint64_t t_ps;
    std::string what;
};

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

class Panel {
  public:
    static constexpr int W = 128;
    static constexpr int H = 128;

    Panel();
    void power_on(uint64_t t_ps); // memory holds noise, registers at their reset values

    // Link events.
    void cs_fall(uint64_t t);
    void cs_rise(uint64_t t);
    void byte(uint64_t t, uint8_t b, bool data) {
        // Pixel data of a memory write in 16-bit format: the bulk of the
        // traffic, decoded here; everything else in byte_decode.
        if (data && ram_writing_ && colmod_ == 0x05) {
            if (!have_half_) {
                half_ = b;
                have_half_ = true;
                return;
            }
            have_half_ = false;
            put_pixel(static_cast<uint16_t>((half_ << 8) | b));
            return;
        }
        byte_decode(t, b, data);
    }
    // A run of bytes, all with the same command/data level: the same as
    // byte() for each in turn. t holds each byte's time.
    void bytes(const uint64_t *t, const uint16_t *b, size_t n, bool data);
    // Data bytes would now be pixels of a memory write in 16-bit format,
    // which bytes() decodes without looking at their times.
    bool takes_pixels() const { return ram_writing_ && colmod_ == 0x05; }
    void cut_byte(uint64_t t);       // chip select rose (or fell) inside a byte
    void dc_changed_in_byte(uint64_t t);
    // A fault of the link's lines themselves (a floating input, a bit the
    // controller cannot know), as the pins of an emulated chip find it.
    void link_error(uint64_t t, std::string what) { error(t, std::move(what)); }

    // What the glass shows, in the panel's own scan order (row 0 = first row
    // the controller scans, column 0 = first column).
    void render_raw(Rgb *out) const;
    // The panel as a person sees it mounted in the meter: the glass turned a
    // quarter so that the firmware's logical picture stands upright.
    void render_mounted(Rgb *out) const;

    // State, for tests and the simulator.
    uint16_t pixel(int col, int row) const { return mem_[row * W + col]; }
    bool asleep() const { return sleeping_; }
    bool display_on() const { return display_on_; }
    bool inverted() const { return inverted_; }
    bool idle() const { return idle_; }
    uint8_t madctl() const { return madctl_; }
    uint8_t colmod() const { return colmod_; }
    uint16_t col_start() const { return xs_; }
    uint16_t col_end() const { return xe_; }
    uint16_t row_start() const { return ys_; }
    uint16_t row_end() const { return ye_; }
    uint16_t scroll_tfa() const { return tfa_; }
    uint16_t scroll_vsa() const { return vsa_; }
    uint16_t scroll_bfa() const { return bfa_; }
    uint16_t scroll_start() const { return ssa_; }
    bool selected() const { return selected_; }
    uint64_t commands_seen(uint8_t code) const { return cmd_count_[code]; }
    uint64_t pixels_written() const { return pixels_written_; }
    uint64_t bursts() const { return bursts_; }

    // Protocol errors: what a real controller would mishandle or drop. Notes:
    // things the model tolerates but records (an end address past the memory).
    const std::vector<ProtocolEvent> &errors() const { return errors_; }
    uint64_t error_count() const { return error_count_; }
    const std::vector<ProtocolEvent> &notes() const { return notes_; }
    uint64_t note_count() const { return note_count_; }
    void clear_records();

    // Injected faults: the panel loses its state as after a glitch.
    void glitch_reset(uint64_t t);             // as after a brown-out: reset values, memory kept
    void glitch_sleep(uint64_t t) { sleeping_ = true; (void)t; }
    void glitch_madctl(uint8_t v) { madctl_ = v; }
    void glitch_colmod(uint8_t v) { colmod_ = v; }

    // Called at the end of every memory-write burst (chip select rises after
    // pixel data): time and pixels written in the burst.
    void (*on_burst)(uint64_t t, size_t pixels, void *ctx) = nullptr;
    void *on_burst_ctx = nullptr;

  private:
    void error(uint64_t t, std::string what);
    void note(uint64_t t, std::string what);
    void begin_command(uint64_t t, uint8_t c);
    void end_command(uint64_t t);
    void apply_param(uint64_t t, uint8_t b);
    void reset_registers();
    void ram_start(uint64_t t);
    void byte_decode(uint64_t t, uint8_t b, bool data);
    void put_pixel(uint16_t v) {
        ++pixels_written_;
        ++burst_pixels_;
        if (wxs_ > wxe_ || wys_ > wye_) {
            return; // empty window: nothing lands
        }
        // The counters run over the window, columns first; MV exchanges the
        // roles of the counters, MX and MY mirror them (see map_counters).
        if ((madctl_ & 0xE0) != map_bits_) {
            map_counters();
        }
        mem_[map_c0_ + cx_ * map_kx_ + cy_ * map_ky_] = v;
        if (cx_ < wxe_) {
            ++cx_;
            return;
        }
        cx_ = wxs_;
        cy_ = cy_ < wye_ ? static_cast<uint16_t>(cy_ + 1) : wys_;
    }

    // Memory index of the counters (cx_, cy_) as MADCTL's MV, MX and MY
    // (map_bits_) place them: map_c0_ + cx_ * map_kx_ + cy_ * map_ky_.
    void map_counters();
    unsigned map_bits_ = 0;
    int map_c0_ = 0, map_kx_ = 1, map_ky_ = W;

    uint16_t mem_[W * H];
    bool selected_ = false;
    bool sleeping_ = true;
    bool display_on_ = false;
    bool inverted_ = false;
    bool idle_ = false;
    bool partial_ = false;
    uint8_t madctl_ = 0;
    uint8_t colmod_ = 0x06;
    uint8_t gamma_ = 1;
    uint16_t xs_ = 0, xe_ = W - 1, ys_ = 0, ye_ = H - 1;
    uint16_t tfa_ = 0, vsa_ = H, bfa_ = 0, ssa_ = 0;

    // Command decoder state; survives chip select high.
    int cmd_ = -1;            // current command, -1 = none
    int expected_ = 0;        // parameters it takes (-1 = unlimited: memory write)
    int got_ = 0;             // parameters received
    uint8_t params_[16] = {};
    bool ram_writing_ = false;
    bool have_half_ = false;  // first byte of a 16-bit pixel received
    uint8_t half_ = 0;
    uint16_t cx_ = 0, cy_ = 0; // memory-write address counters (logical)
    uint16_t wxs_ = 0, wxe_ = 0, wys_ = 0, wye_ = 0; // window in force for the write
    size_t burst_pixels_ = 0;
    uint64_t last_swreset_ = 0, last_slpout_ = 0;
    bool seen_swreset_ = false, seen_slpout_ = false;

    uint64_t cmd_count_[256] = {};
    uint64_t pixels_written_ = 0;
    uint64_t bursts_ = 0;
    std::vector<ProtocolEvent> errors_, notes_;
    uint64_t error_count_ = 0, note_count_ = 0;
};

// RGB888 of a 16-bit pixel as the Korvel glass shows it: the panel is wired
// so that, with the colour-order bit clear, bits 4..0 drive red and bits
// 15..11 blue.
Rgb panel_colour(uint16_t v, bool bgr_bit);

} // namespace ksim
