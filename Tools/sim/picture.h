// Pictures of the panel: what the glass shows, scaled for people, as PNG.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "panel.h"

namespace korvel_sim {

// An RGB picture, rows top to bottom.
struct Image {
    int w = 0, h = 0;
    std::vector<ksim::Rgb> px;

    Image() = default;
    Image(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * static_cast<size_t>(h_)) {}
    ksim::Rgb &at(int x, int y) {
        return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    }
    const ksim::Rgb &at(int x, int y) const {
        return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    }
    bool operator==(const Image &o) const { return w == o.w && h == o.h && px == o.px; }
};

// The glass now: upright as mounted in the meter, or in the controller's
// own scan order (raw).
Image panel_picture(bool raw);
void panel_picture_into(bool raw, Image &out);

// Each pixel repeated scale times across and down.
Image scaled(const Image &in, int scale);

// Writes an 8-bit RGB PNG to `path`; on failure returns false with a reason
// in err, naming the file `name` (the target a temporary stands for).
bool write_png(const std::string &path, const std::string &name, const Image &img,
               std::string &err);

} // namespace korvel_sim
