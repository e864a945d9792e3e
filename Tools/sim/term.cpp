// The terminal preview: the panel in truecolour half blocks (two pixel rows
// a character cell), redrawn in place on the alternate screen, with a status
// line and a line of keys. Keys are read without echo, as in the window.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framelog.h"
#include "frontends.h"
#include "outputs.h"

namespace korvel_sim {

namespace {

// Entering and leaving: the alternate screen, the cursor hidden.
constexpr const char *ENTER = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr const char *LEAVE = "\x1b[0m\x1b[?25h\x1b[?1049l";

// The largest step (pixels a half cell) that is still legible: 42 x 21 cells.
constexpr int MAX_STEP = 3;
// Below the picture: the status line and the line of keys.
constexpr int TEXT_ROWS = 2;

constexpr const char *KEYS_LONG =
    "q quit  up/dn/PgUp/PgDn input  p power  r reset  s hang  space pause  +/- speed";
constexpr const char *KEYS_SHORT = "q quit  up/dn PgUp/Dn  p r s  space pause";

class TermPreview final : public Frontend {
  public:
    explicit TermPreview(double speed) : pacer_(speed) {
        keys_ = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (keys_) {
            // Keys one at a time and unseen; Ctrl-C still interrupts.
            termios raw = saved_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        terminal_taken(STDIN_FILENO, keys_ ? &saved_ : nullptr, LEAVE);
        fputs(ENTER, stdout);
        fflush(stdout);
    }
    ~TermPreview() override {
        fputs(LEAVE, stdout);
        fflush(stdout);
        if (keys_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        }
        terminal_given_back();
    }

    ksim::ps_t next_stop(Session &s, ksim::ps_t limit) override {
        if (paused_) {
            pacer_.hold();
            return s.now();
        }
        return pacer_.next_stop(s.now(), limit);
    }

    bool update(Session &s) override {
        if (paused_) {
            wait_key(static_cast<int>(1000 / UI_FPS));
        } else {
            pacer_.wait(s.now());
        }
        if (stop_signal() != 0) {
            return false; // the session sees the signal too and drops the outputs
        }
        // A hang lasts until the watchdog has restarted the firmware.
        if (s.stalled() && s.boots() > stall_boots_) {
            s.set_stall(false);
        }
        if (!read_keys(s)) {
            return false;
        }
        const double w = wall();
        const bool at_end = !s.open_ended() && s.now() >= s.end();
        if (!at_end && !keyed_ && w - last_draw_ < 1.0 / UI_FPS) {
            return true;
        }
        keyed_ = false;
        last_draw_ = w;
        draw(s);
        return true;
    }

  private:
    static double wall() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void wait_key(int ms) {
        if (!keys_) {
            poll(nullptr, 0, ms);
            return;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        poll(&p, 1, ms);
    }

    // ---- Keys ----
    // Takes what was typed; false on q (the run ends as at its end).
    bool read_keys(Session &s) {
        if (!keys_) {
            return true;
        }
        char b[256];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, b, sizeof b);
            if (n <= 0) {
                break;
            }
            pending_.append(b, static_cast<size_t>(n));
        }
        size_t i = 0;
        while (i < pending_.size()) {
            const size_t used = key(s, i);
            if (used == 0) {
                break; // an escape sequence not complete yet
            }
            if (quit_) {
                return false;
            }
            i += used;
            keyed_ = true;
        }
        pending_.erase(0, i);
        // A lone escape that nothing followed: the key itself.
        if (pending_ == "\x1b" && ++lone_escape_ > 2) {
            pending_.clear();
            stop_typing();
        } else if (pending_.empty()) {
            lone_escape_ = 0;
        }
        return true;
    }

    // One key at pending_[i]; returns the bytes it took (0: wait for more).
    size_t key(Session &s, size_t i) {
        const std::string &p = pending_;
        const char c = p[i];
        if (c == '\x1b') {
            if (i + 1 >= p.size()) {
                return 0;
            }
            if (p[i + 1] != '[' && p[i + 1] != 'O') {
                stop_typing();
                return 1;
            }
            // CSI or SS3: parameters, then a final byte from @ to ~.
            size_t j = i + 2;
            while (j < p.size() && (p[j] < '@' || p[j] > '~')) {
                ++j;
            }
            if (j >= p.size()) {
                return 0;
            }
            const std::string params = p.substr(i + 2, j - i - 2);
            // Modifier 2 (shift) in "1;2A": the coarse step.
            const bool shift = params.size() >= 3 && params.compare(params.size() - 2, 2, ";2") == 0;
            const double v = s.input_volts();
            switch (p[j]) {
            case 'A':
                s.set_volts(v + input_step(v, shift));
                break;
            case 'B':
                s.set_volts(v - input_step(v, shift));
                break;
            case '~':
                if (params == "5") {
                    s.set_volts(v == 0 ? 0.01 : v * 2);
                } else if (params == "6") {
                    s.set_volts(v / 2);
                }
                break;
            default:
                break;
            }
            return j - i + 1;
        }
        if (typing_) {
            if ((c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-') {
                typed_ += c == ',' ? '.' : c;
            } else if (c == '\r' || c == '\n') {
                char *end = nullptr;
                const double v = strtod(typed_.c_str(), &end);
                if (!typed_.empty() && end == typed_.c_str() + typed_.size() && std::isfinite(v)) {
                    s.set_volts(v);
                }
                stop_typing();
            } else if ((c == '\x7f' || c == '\b') && !typed_.empty()) {
                typed_.pop_back();
            } else if (c == 'q') {
                quit_ = true;
            }
            return 1;
        }
        switch (c) {
        case 'q':
        case 'Q':
            quit_ = true;
            break;
        case 'p':
            s.power_cycle();
            break;
        case 'r':
            s.reset_pin();
            break;
        case 's':
            stall_boots_ = s.boots();
            s.set_stall(true);
            break;
        case ' ':
            paused_ = !paused_;
            break;
        case '+':
        case '=':
            pacer_.set_speed(pacer_.speed() > 0 ? std::min(pacer_.speed() * 2, 1024.0) : 1.0);
            break;
        case '-':
            pacer_.set_speed(pacer_.speed() > 0 ? std::max(pacer_.speed() / 2, 1.0 / 64) : 1.0);
            break;
        default:
            if ((c >= '0' && c <= '9') || c == '.') {
                typing_ = true;
                typed_.assign(1, c);
            }
            break;
        }
        return 1;
    }

    void stop_typing() {
        typing_ = false;
        typed_.clear();
    }

    // ---- Drawing ----
    void draw(Session &s) {
        int cols = 80, rows = 24;
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            cols = ws.ws_col;
            rows = ws.ws_row;
        }
        std::string o;
        if (cols != drawn_cols_ || rows != drawn_rows_) {
            o += "\x1b[2J"; // a new size: everything afresh
            drawn_cols_ = cols;
            drawn_rows_ = rows;
            drawn_k_ = 0;
        }
        o += "\x1b[H";
        // One step of k x k pixels per half cell, as large as fits.
        int k = 1;
        while (k <= MAX_STEP && (128 / k > cols || 128 / k / 2 + TEXT_ROWS > rows)) {
            ++k;
        }
        const StatusText st = status_text(s);
        if (k > MAX_STEP) {
            const int need_cols = 128 / MAX_STEP, need_rows = 128 / MAX_STEP / 2 + TEXT_ROWS;
            char b[160];
            snprintf(b, sizeof b,
                     "\x1b[0mTerminal too small\x1b[K\r\n%d x %d: the preview needs\x1b[K\r\n"
                     "at least %d x %d.\x1b[K\r\n%s\x1b[K\r\nq quits\x1b[K",
                     cols, rows, need_cols, need_rows, st.time.c_str());
            o += b;
            drawn_k_ = 0;
            fwrite(o.data(), 1, o.size(), stdout);
            fflush(stdout);
            return;
        }
        const int w = 128 / k, h = 128 / k;
        const bool fresh = s.bursts() != drawn_bursts_ || k != drawn_k_;
        if (fresh) {
            panel_picture_into(s.raw(), img_);
            drawn_bursts_ = s.bursts();
            drawn_k_ = k;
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
            snprintf(b, sizeof b, "\x1b[%d;1H", h / 2 + 1);
            o += b;
        }
        // The last column is left free: a terminal that wraps there would scroll.
        const size_t width = static_cast<size_t>(cols - 1);
        o += "\x1b[0m" + status_line(st, width) + "\x1b[K\r\n";
        std::string keys;
        if (typing_) {
            keys = "input " + typed_ + "_ V  (Enter sets it, Esc drops it)";
        } else if (paused_) {
            keys = "paused: space goes on, q quits";
        } else {
            keys = std::string(KEYS_LONG).size() <= width ? KEYS_LONG : KEYS_SHORT;
        }
        if (keys.size() > width) {
            keys = KEYS_SHORT;
        }
        o += "\x1b[2m" + keys + "\x1b[0m\x1b[K"; // no new line: the screen would scroll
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

    Pacer pacer_;
    bool keys_ = false;
    termios saved_{};
    std::string pending_;
    int lone_escape_ = 0;
    bool quit_ = false;
    bool keyed_ = false;
    bool paused_ = false;
    bool typing_ = false;
    std::string typed_;
    uint64_t stall_boots_ = 0;
    double last_draw_ = 0;
    Image img_;
    uint64_t drawn_bursts_ = ~uint64_t{0};
    int drawn_k_ = 0;
    int drawn_cols_ = 0, drawn_rows_ = 0;
};

} // namespace

std::unique_ptr<Frontend> make_term(double speed) {
    return std::make_unique<TermPreview>(speed);
}

} // namespace korvel_sim
