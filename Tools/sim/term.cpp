// The terminal preview: the panel in truecolour half blocks (two pixel rows
// a character cell), redrawn in place, with a status line.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "framelog.h"
#include "frontends.h"
#include "outputs.h"

namespace korvel_sim {

namespace {

class TermPreview final : public Frontend {
  public:
    explicit TermPreview(double speed) : pacer_(speed) {
        fputs("\x1b[?25l\x1b[2J", stdout);
        fflush(stdout);
    }
    ~TermPreview() override {
        fputs("\x1b[0m\x1b[?25h\n", stdout);
        fflush(stdout);
    }

    ksim::ps_t next_stop(Session &s, ksim::ps_t limit) override {
        return pacer_.next_stop(s.now(), limit);
    }

    bool update(Session &s) override {
        pacer_.wait(s.now());
        if (stop_signal() != 0) {
            return false; // the session sees the signal too and drops the outputs
        }
        const double w = wall();
        const bool at_end = !s.open_ended() && s.now() >= s.end();
        if (!at_end && w - last_draw_ < 1.0 / UI_FPS) {
            return true;
        }
        last_draw_ = w;
        draw(s);
        return true;
    }

  private:
    static double wall() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void draw(Session &s) {
        int cols = 128, rows = 67;
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            cols = ws.ws_col;
            rows = ws.ws_row;
        }
        // One step of k x k pixels per half cell, as large as fits.
        int k = 1;
        while (k < 16 && (128 / k > cols || 128 / k / 2 + 3 > rows)) {
            ++k;
        }
        std::string o = "\x1b[H";
        const bool fresh = s.bursts() != drawn_bursts_ || k != drawn_k_;
        if (fresh) {
            panel_picture_into(s.raw(), img_);
            drawn_bursts_ = s.bursts();
            drawn_k_ = k;
            const int w = 128 / k, h = 128 / k;
            for (int y = 0; y + 1 < h; y += 2) {
                int last_top = -1, last_bot = -1;
                for (int x = 0; x < w; ++x) {
                    const int top = average(x, y, k), bot = average(x, y + 1, k);
                    char b[64];
                    if (top != last_top) {
                        snprintf(b, sizeof b, "\x1b[38;2;%d;%d;%dm", top >> 16, (top >> 8) & 255,
                                 top & 255);
                        o += b;
                        last_top = top;
                    }
                    if (bot != last_bot) {
                        snprintf(b, sizeof b, "\x1b[48;2;%d;%d;%dm", bot >> 16, (bot >> 8) & 255,
                                 bot & 255);
                        o += b;
                        last_bot = bot;
                    }
                    o += "\xe2\x96\x80"; // upper half block
                }
                o += "\x1b[0m\x1b[K\r\n";
            }
        } else {
            char b[32];
            snprintf(b, sizeof b, "\x1b[%dB", 128 / k / 2);
            o += b;
        }
        std::string line = status(s);
        if (static_cast<int>(line.size()) > cols - 1) {
            line.resize(static_cast<size_t>(cols > 1 ? cols - 1 : 0));
        }
        o += "\x1b[0m" + line + "\x1b[K\r\n";
        fwrite(o.data(), 1, o.size(), stdout);
        fflush(stdout);
    }

    int average(int bx, int by, int k) const {
        int r = 0, g = 0, b = 0;
        for (int y = by * k; y < by * k + k; ++y) {
            for (int x = bx * k; x < bx * k + k; ++x) {
                const ksim::Rgb &p = img_.at(x, y);
                r += p.r;
                g += p.g;
                b += p.b;
            }
        }
        const int n = k * k;
        return ((r / n) << 16) | ((g / n) << 8) | (b / n);
    }

    static std::string status(Session &s) { return status_line(status_text(s)); }

    Pacer pacer_;
    double last_draw_ = 0;
    Image img_;
    uint64_t drawn_bursts_ = ~uint64_t{0};
    int drawn_k_ = 0;
};

} // namespace

std::unique_ptr<Frontend> make_term(double speed) {
    return std::make_unique<TermPreview>(speed);
}

} // namespace korvel_sim
