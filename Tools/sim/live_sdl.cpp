// The live window (SDL2): the panel at a readable zoom and, beside it, the
// input, range, divider switches, the heartbeat LED and the board's counts.
// Keys and the mouse wheel change the input; other keys cycle the power,
// pull the reset pin or hang the firmware so the watchdog restarts it.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framelog.h"
#include "frontends.h"
#include "probe.h"

namespace korvel_sim {

namespace {

constexpr int ZOOM = 4;
constexpr int MARGIN = 16;
constexpr int PANEL_PX = 128 * ZOOM;
constexpr int SIDE_X = MARGIN * 2 + PANEL_PX;
constexpr int SIDE_W = 360;
constexpr int WIN_W = SIDE_X + SIDE_W;
constexpr int WIN_H = PANEL_PX + MARGIN * 2;
constexpr int TEXT_SCALE = 2;
constexpr int LINE_H = 9 * TEXT_SCALE + 4;

class LiveWindow final : public Frontend {
  public:
    LiveWindow(double speed, bool want_shot, std::string what)
        : pacer_(speed), want_shot_(want_shot), what_(std::move(what)) {}
    ~LiveWindow() override {
        if (tex_ != nullptr) {
            SDL_DestroyTexture(tex_);
        }
        if (ren_ != nullptr) {
            SDL_DestroyRenderer(ren_);
        }
        if (win_ != nullptr) {
            SDL_DestroyWindow(win_);
        }
        SDL_Quit();
    }

    bool start(std::string &err) {
        // A window nobody can see is no window: without a display, or with
        // one of SDL's drivers that draw into memory, the run would go on
        // invisibly (and without --until for ever).
        const char *display = getenv("DISPLAY");
        const char *wayland = getenv("WAYLAND_DISPLAY");
        if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0)) {
            err = "--live: no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is "
                  "set); --term shows the run in a terminal";
            return false;
        }
        // The window's own framebuffer, without a GPU context behind it.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        // SIGINT and SIGTERM stay korvel-sim's: they stop the run and drop
        // its outputs, where SDL would turn them into closing the window.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            err = std::string("--live: cannot open a window: ") + SDL_GetError();
            return false;
        }
        const char *driver = SDL_GetCurrentVideoDriver();
        const std::string drv = driver != nullptr ? driver : "";
        if (drv == "offscreen" || drv == "dummy") {
            const char *asked = getenv("SDL_VIDEODRIVER");
            err = "--live: SDL chose its '" + drv + "' video driver, which shows no window" +
                  (asked != nullptr ? std::string(" (SDL_VIDEODRIVER=") + asked + ")" : "");
            return false;
        }
        win_ = SDL_CreateWindow("Korvel - simulated panel meter", SDL_WINDOWPOS_CENTERED,
                                SDL_WINDOWPOS_CENTERED, WIN_W, WIN_H, SDL_WINDOW_SHOWN);
        if (win_ == nullptr) {
            err = std::string("--live: cannot open a window: ") + SDL_GetError();
            return false;
        }
        // The software renderer: a few thousand rectangles a frame need no
        // GPU, and what is read back is exactly what was drawn.
        ren_ = SDL_CreateRenderer(win_, -1, SDL_RENDERER_SOFTWARE);
        if (ren_ == nullptr) {
            err = std::string("--live: cannot draw in the window: ") + SDL_GetError();
            return false;
        }
        tex_ =
            SDL_CreateTexture(ren_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, 128, 128);
        if (tex_ == nullptr) {
            err = std::string("--live: cannot draw in the window: ") + SDL_GetError();
            return false;
        }
        return true;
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
            SDL_WaitEventTimeout(nullptr, static_cast<int>(1000 / UI_FPS));
        } else {
            pacer_.wait(s.now());
        }
        // A hang lasts until the watchdog has restarted the firmware.
        if (s.stalled() && s.boots() > stall_boots_) {
            s.set_stall(false);
        }
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (!handle(s, e)) {
                save_shot();
                return false;
            }
        }
        const bool at_end = !s.open_ended() && s.now() >= s.end();
        draw(s);
        if (at_end) {
            save_shot();
        }
        return true;
    }

    bool window_picture(Image &out) override {
        save_shot(); // a run that stopped early: the window as it is
        if (!shot_saved_) {
            return false;
        }
        out = shot_img_;
        return true;
    }

  private:
    // The window as drawn, read back when the run ends or the window closes.
    void save_shot() {
        if (!want_shot_ || shot_saved_ || !drawn_) {
            return;
        }
        Image img(WIN_W, WIN_H);
        if (SDL_RenderReadPixels(ren_, nullptr, SDL_PIXELFORMAT_RGB24, img.px.data(), WIN_W * 3) !=
            0) {
            fprintf(stderr, "korvel-sim: cannot read the window back: %s\n", SDL_GetError());
            return;
        }
        shot_img_ = std::move(img);
        shot_saved_ = true;
    }

    void set_input(Session &s, double v) { s.set_volts(v); }

    bool handle(Session &s, const SDL_Event &e) {
        if (e.type == SDL_QUIT) {
            return false;
        }
        if (e.type == SDL_MOUSEWHEEL) {
            const bool coarse = (SDL_GetModState() & KMOD_SHIFT) != 0;
            const double v = s.input_volts();
            set_input(s, v + e.wheel.y * input_step(v, coarse));
            return true;
        }
        if (e.type == SDL_TEXTINPUT && typing_) {
            for (const char *c = e.text.text; *c != 0; ++c) {
                if ((*c >= '0' && *c <= '9') || *c == '.' || *c == ',' || *c == '-') {
                    typed_ += *c == ',' ? '.' : *c;
                }
            }
            return true;
        }
        if (e.type != SDL_KEYDOWN) {
            return true;
        }
        const SDL_Keycode k = e.key.keysym.sym;
        const bool shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
        if (typing_) {
            if (k == SDLK_RETURN || k == SDLK_KP_ENTER) {
                char *end = nullptr;
                const double v = strtod(typed_.c_str(), &end);
                if (!typed_.empty() && end == typed_.c_str() + typed_.size() && std::isfinite(v)) {
                    set_input(s, v);
                }
                stop_typing();
            } else if (k == SDLK_ESCAPE) {
                stop_typing();
            } else if (k == SDLK_BACKSPACE && !typed_.empty()) {
                typed_.pop_back();
            }
            return true;
        }
        const double v = s.input_volts();
        switch (k) {
        case SDLK_q:
        case SDLK_ESCAPE:
            return false;
        case SDLK_UP:
            set_input(s, v + input_step(v, shift));
            break;
        case SDLK_DOWN:
            set_input(s, v - input_step(v, shift));
            break;
        case SDLK_PAGEUP:
            set_input(s, v == 0 ? 0.01 : v * 2);
            break;
        case SDLK_PAGEDOWN:
            set_input(s, v / 2);
            break;
        case SDLK_v:
        case SDLK_RETURN:
            typing_ = true;
            typed_.clear();
            break;
        case SDLK_p:
            s.power_cycle();
            break;
        case SDLK_r:
            s.reset_pin();
            break;
        case SDLK_s:
            stall_boots_ = s.boots();
            s.set_stall(true);
            break;
        case SDLK_SPACE:
            paused_ = !paused_;
            break;
        case SDLK_PLUS:
        case SDLK_EQUALS:
        case SDLK_KP_PLUS:
            pacer_.set_speed(pacer_.speed() > 0 ? std::min(pacer_.speed() * 2, 1024.0) : 1.0);
            break;
        case SDLK_MINUS:
        case SDLK_KP_MINUS:
            pacer_.set_speed(pacer_.speed() > 0 ? std::max(pacer_.speed() / 2, 1.0 / 64) : 1.0);
            break;
        default:
            if (k >= SDLK_0 && k <= SDLK_9) {
                typing_ = true; // the key's own text event follows
                typed_.clear();
            }
            break;
        }
        return true;
    }

    void stop_typing() {
        typing_ = false;
        typed_.clear();
    }

    // ---- Drawing ----
    void colour(uint8_t r, uint8_t g, uint8_t b) { SDL_SetRenderDrawColor(ren_, r, g, b, 255); }

    // Text in the meter's own 5x7 font.
    int text(int x, int y, const std::string &t) {
        for (const char ch : t) {
            const unsigned c = probe::small_code(ch);
            if (c == ' ') {
                x += (probe::space_setting() + 1) * TEXT_SCALE;
                continue;
            }
            if (!probe::small_has_glyph(c)) {
                continue;
            }
            const int w = probe::small_width(c);
            for (int r = 0; r < 8; ++r) {
                const uint8_t bits = probe::small_row(c, static_cast<unsigned>(r));
                for (int col = 0; col < w; ++col) {
                    if (bits & (1u << (w - 1 - col))) {
                        SDL_Rect px{x + col * TEXT_SCALE, y + r * TEXT_SCALE, TEXT_SCALE,
                                    TEXT_SCALE};
                        SDL_RenderFillRect(ren_, &px);
                    }
                }
            }
            x += (w + 1) * TEXT_SCALE;
        }
        return x;
    }

    void disc(int cx, int cy, int r) {
        for (int dy = -r; dy <= r; ++dy) {
            const int dx = static_cast<int>(std::sqrt(static_cast<double>(r * r - dy * dy)));
            SDL_RenderDrawLine(ren_, cx - dx, cy + dy, cx + dx, cy + dy);
        }
    }

    void switch_row(int x, int y, const char *name, ksim::Level v, const std::string &word) {
        colour(200, 200, 200);
        const int x2 = text(x, y, name);
        const bool low = v == ksim::Level::Low;
        colour(low ? 80 : 60, low ? 220 : 60, low ? 120 : 70);
        SDL_Rect box{x2 + 10, y, 12, 14};
        SDL_RenderFillRect(ren_, &box);
        colour(200, 200, 200);
        text(x2 + 32, y, word);
    }

    void draw(Session &s) {
        if (s.bursts() != drawn_bursts_ || !drawn_) {
            panel_picture_into(s.raw(), img_);
            SDL_UpdateTexture(tex_, nullptr, img_.px.data(), 128 * 3);
            drawn_bursts_ = s.bursts();
        }
        colour(24, 26, 30);
        SDL_RenderClear(ren_);
        colour(60, 60, 66);
        SDL_Rect bezel{MARGIN - 6, MARGIN - 6, PANEL_PX + 12, PANEL_PX + 12};
        SDL_RenderFillRect(ren_, &bezel);
        SDL_Rect dst{MARGIN, MARGIN, PANEL_PX, PANEL_PX};
        SDL_RenderCopy(ren_, tex_, nullptr, &dst);

        const int x = SIDE_X;
        int y = MARGIN;
        const StatusText st = status_text(s);
        char b[128];
        colour(255, 210, 90);
        if (machine().is_image()) {
            // The image's file name (its folder would not fit) and its chip faults.
            const size_t slash = what_.find_last_of('/');
            text(x, y, "KORVEL  image " +
                           (slash == std::string::npos ? what_.substr(6) : what_.substr(slash + 1)));
            y += LINE_H;
            if (st.chip_faults != "0") {
                colour(255, 110, 90);
            }
            text(x, y, "chip faults " + st.chip_faults);
        } else {
            text(x, y, "KORVEL  simulated board");
        }
        y += LINE_H + 6;
        colour(200, 200, 200);
        text(x, y, "time    " + st.time);
        y += LINE_H;
        if (paused_) {
            snprintf(b, sizeof b, "speed   paused");
        } else if (pacer_.speed() > 0) {
            snprintf(b, sizeof b, "speed   x%g", pacer_.speed());
        } else {
            snprintf(b, sizeof b, "speed   as fast as it goes");
        }
        text(x, y, b);
        y += LINE_H + 6;
        colour(120, 220, 255);
        text(x, y, typing_ ? "input   " + typed_ + "_ V" : "input   " + st.input);
        y += LINE_H;
        colour(200, 200, 200);
        text(x, y, "range   " + st.range);
        y += LINE_H;
        text(x, y, "divider " + st.divider);
        y += LINE_H;
        y += 4;
        switch_row(x, y, "D10  ", machine().line_level(ksim::Line::D10), st.d10);
        y += LINE_H;
        switch_row(x, y, "D100 ", machine().line_level(ksim::Line::D100), st.d100);
        y += LINE_H;
        switch_row(x, y, "D1000", machine().line_level(ksim::Line::D1000), st.d1000);
        y += LINE_H + 6;

        // The heartbeat LED: brightness follows the PWM duty.
        const double duty = machine().pwm_running() ? std::min(1.0, machine().ccr2() / 256.0) : 0.0;
        colour(200, 200, 200);
        const int lx = text(x, y, "LED");
        colour(40, 40, 40);
        disc(lx + 24, y + 7, 10);
        colour(static_cast<uint8_t>(30 + 225 * duty), static_cast<uint8_t>(20 + 40 * duty), 20);
        disc(lx + 24, y + 7, 8);
        colour(200, 200, 200);
        text(lx + 44, y, st.led);
        y += LINE_H + 6;

        text(x, y, "boots   " + st.boots + " (last: " + st.cause + ")");
        y += LINE_H;
        text(x, y, "frames  " + st.frames);
        y += LINE_H;
        if (st.panel_errors != "0") {
            colour(255, 110, 90);
        }
        text(x, y, "panel errors " + st.panel_errors);
        y += LINE_H;
        if (s.stalled()) {
            colour(255, 110, 90);
            text(x, y, "firmware hung: watchdog due");
        }
        y += LINE_H + 6;

        colour(130, 130, 140);
        static const char *const help[] = {
            "up/down, wheel  input, fine",    "with shift  coarse",
            "PgUp/PgDn  double, halve",       "type a value, Enter  set it",
            "p  power cycle    r  reset pin", "s  hang the firmware",
            "space  pause    +/-  speed",     "q  quit",
        };
        for (const char *h : help) {
            if (y + LINE_H > WIN_H) {
                break;
            }
            text(x, y, h);
            y += LINE_H;
        }
        SDL_RenderPresent(ren_);
        drawn_ = true;
    }

    Pacer pacer_;
    bool want_shot_;
    std::string what_; // host build, or image FILE
    bool shot_saved_ = false;
    Image shot_img_;
    SDL_Window *win_ = nullptr;
    SDL_Renderer *ren_ = nullptr;
    SDL_Texture *tex_ = nullptr;
    Image img_;
    uint64_t drawn_bursts_ = ~uint64_t{0};
    bool drawn_ = false;
    bool paused_ = false;
    bool typing_ = false;
    std::string typed_;
    uint64_t stall_boots_ = 0;
};

} // namespace

} // namespace korvel_sim

// The module's entry (Tools/sim/live_dl.cpp loads it): the window, or null
// with the reason in err.
extern "C" korvel_sim::Frontend *korvel_sim_make_live(double speed, const std::string &shot_png,
                                                      const std::string &what, std::string &err) {
    auto w = std::make_unique<korvel_sim::LiveWindow>(speed, !shot_png.empty(), what);
    if (!w->start(err)) {
        return nullptr;
    }
    return w.release();
}
