// The plain Bresenham line, the reference the line primitive's pictures are
// held against (tests and fuzz targets): one point for every step of the
// major coordinate, the minor one stepped when the error falls below 0, with
// the primitive's start values (the error starts at half the major
// difference; the end with the smaller major coordinate comes first). The
// points are handed to plot(x, y) unclipped, as ints; the caller drops or
// wraps them as the picture it models does.
#pragma once

namespace ref {

template <class Plot> void plain_line(int x0, int y0, int x1, int y1, Plot &&plot) {
    const int ax = x1 > x0 ? x1 - x0 : x0 - x1;
    const int ay = y1 > y0 ? y1 - y0 : y0 - y1;
    const bool steep = ay > ax;
    if (steep) {
        int t = x0;
        x0 = y0;
        y0 = t;
        t = x1;
        x1 = y1;
        y1 = t;
    }
    if (x0 > x1) {
        int t = x0;
        x0 = x1;
        x1 = t;
        t = y0;
        y0 = y1;
        y1 = t;
    }
    const int dx = x1 - x0;
    const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const int ystep = y0 < y1 ? 1 : -1;
    int err = dx / 2;
    for (int x = x0, y = y0; x <= x1; ++x) {
        if (steep) {
            plot(y, x);
        } else {
            plot(x, y);
        }
        err -= dy;
        if (err < 0) {
            y += ystep;
            err += dx;
        }
    }
}

} // namespace ref
