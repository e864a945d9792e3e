#include "picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ksim.h"
#include "machine.h"

namespace korvel_sim {

void panel_picture_into(bool raw, Image &out) {
    if (out.w != ksim::Panel::W || out.h != ksim::Panel::H) {
        out = Image(ksim::Panel::W, ksim::Panel::H);
    }
    if (raw) {
        machine().panel().render_raw(out.px.data());
    } else {
        machine().panel().render_mounted(out.px.data());
    }
}

Image panel_picture(bool raw) {
    Image img;
    panel_picture_into(raw, img);
    return img;
}

Image scaled(const Image &in, int scale) {
    if (scale <= 1) {
        return in;
    }
    Image out(in.w * scale, in.h * scale);
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            out.at(x, y) = in.at(x / scale, y / scale);
        }
    }
    return out;
}

bool write_png(const std::string &path, const std::string &name, const Image &img,
               std::string &err) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        err = "cannot write " + name + ": " + strerror(errno);
        return false;
    }
    // Errors end in the jump below, warnings are dropped: the message is ours.
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    errno = 0;
    if (setjmp(png_jmpbuf(png))) {
        // libpng's writer gives up on a short write with errno still set.
        const int e = errno;
        png_destroy_write_struct(&png, &info);
        fclose(f);
        err = "cannot write " + name + ": " + (e != 0 ? strerror(e) : "the encoder failed");
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(img.w), static_cast<png_uint_32>(img.h), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    static_assert(sizeof(ksim::Rgb) == 3, "rows are written straight from the pixels");
    for (int y = 0; y < img.h; ++y) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(&img.at(0, y)));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    const bool flushed = fflush(f) == 0 && ferror(f) == 0;
    const int e = errno;
    if (fclose(f) != 0 || !flushed) {
        err = "cannot write " + name + ": " + strerror(flushed ? errno : e);
        return false;
    }
    return true;
}

} // namespace korvel_sim
