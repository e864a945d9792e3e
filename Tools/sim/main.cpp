// korvel-sim: boots the Korvel firmware on the simulated board.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ksim.h"

namespace {

bool write_png(const std::string &path, const ksim::Rgb *px, int w, int h, int scale, std::string &err) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        err = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        err = "cannot encode " + path;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w * scale, h * scale, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(static_cast<size_t>(w * scale * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * scale; ++x) {
            const ksim::Rgb &p = px[y * w + x / scale];
            row[x * 3] = p.r;
            row[x * 3 + 1] = p.g;
            row[x * 3 + 2] = p.b;
        }
        for (int s = 0; s < scale; ++s) {
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (fclose(f) != 0) {
        err = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    double until = 11.0;
    std::string png;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--until" && i + 1 < argc) {
            char *end = nullptr;
            until = strtod(argv[++i], &end);
            if (*end != 0 || !(until > 0)) {
                fprintf(stderr, "korvel-sim: --until needs a positive number of seconds, not '%s'\n", argv[i]);
                return 2;
            }
        } else if (a == "--png" && i + 1 < argc) {
            png = argv[++i];
        } else {
            fprintf(stderr, "korvel-sim: unknown option '%s'\n", argv[i]);
            return 2;
        }
    }
    ksim::power_on();
    ksim::run_until(static_cast<ksim::ps_t>(until * 1e12));
    if (!png.empty()) {
        std::vector<ksim::Rgb> px(128 * 128);
        ksim::panel().render_mounted(px.data());
        std::string err;
        if (!write_png(png, px.data(), 128, 128, 1, err)) {
            fprintf(stderr, "korvel-sim: %s\n", err.c_str());
            return 1;
        }
    }
    const auto &p = ksim::panel();
    printf("ran %.3f s of virtual time: %zu boots, %llu panel protocol errors\n", until,
           ksim::boots().size(), static_cast<unsigned long long>(p.error_count()));
    for (const auto &e : p.errors()) {
        printf("  %.6f ms: %s\n", ksim::to_ms(e.t_ps), e.what.c_str());
    }
    return 0;
}
