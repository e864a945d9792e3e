/*
 * Writes timestamped pictures as an animated GIF through giflib or a lossless WebP through
 * libwebp. open_recorder picks the class by the name's ending; the caller then feeds pictures to
 * add in time order and ends with finish. A GIF frame carries its own duration, so that class
 * holds each picture back until the next one, or the end, tells how long it lasted. A WebP frame
 * is passed on at once with its start time, and its file is written only in finish. Both start
 * their encoder lazily at the first picture, so finish without one is an error. Failures return
 * false with a message in err.
 */
#include "recorder.h"

#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace korvel_sim {

namespace {

// Only the characters of s are folded, and only A to Z, so the suffix must be given in lower case:
// "RUN.GIF" ends with ".gif", but nothing ends with ".GIF".
bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    if (s.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char c = s[s.size() - n + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// One byte per channel, so two pixels share a key only when they are the same colour: (255, 128,
// 0) becomes 0xFF8000.
uint32_t key(const ksim::Rgb &p) {
    return (uint32_t{p.r} << 16) | (uint32_t{p.g} << 8) | p.b;
}

// Up to 256 colours; a GIF colour table holds a power of two of them.
struct Palette {
    GifColorType c[256] = {};
    int n = 0;
    ColorMapObject *make() const {
        // Rounds n up to a table size GIF allows, with 2 as the least: 5 colours give a table of
        // 8. The caller owns the map and frees it with GifFreeMapObject.
        int size = 2;
        while (size < n) {
            size *= 2;
        }
        return GifMakeMapObject(size, c); // entries past n stay black
    }
};

// ---- GIF -------------------------------------------------------------------------
// Delays are whole hundredths of a second; each frame's start is rounded on
// the run's own clock, so the recording keeps time over any length.
class GifRecorder final : public Recorder {
  public:
    GifRecorder(std::string path, std::string name, int scale)
        : file_(std::move(path)), path_(std::move(name)), scale_(scale) {}
    // Closes a recording that finish did not complete, for instance after a failed add. finish
    // clears gif_, so the file is not closed twice.
    ~GifRecorder() override {
        if (gif_ != nullptr) {
            int e = 0;
            EGifCloseFile(gif_, &e);
        }
    }

    // The new picture's time is the end of the one before, so that one is written now and the new
    // one waits. Times must not run backwards, as delays are differences of them.
    bool add(ksim::ps_t t, const Image &img, std::string &err) override {
        if (have_pending_ && !emit(t, err)) {
            return false;
        }
        pending_ = scaled(img, scale_);
        pending_t_ = t;
        have_pending_ = true;
        return true;
    }

    bool finish(ksim::ps_t end, std::string &err) override {
        // An end before the last picture's start is raised to that start, which gives a delay of 0
        // instead of a negative one.
        if (have_pending_ && !emit(end > pending_t_ ? end : pending_t_, err)) {
            return false;
        }
        have_pending_ = false;
        if (gif_ == nullptr) {
            err = "nothing to record in " + path_ + ": the panel received no picture";
            return false;
        }
        int e = 0;
        const int rc = EGifCloseFile(gif_, &e);
        // Cleared before the result is looked at: the handle is given up even when closing fails,
        // and the destructor must not close it again.
        gif_ = nullptr;
        if (rc != GIF_OK) {
            err = "cannot write " + path_ + ": " + GifErrorString(e);
            return false;
        }
        return true;
    }

  private:
    // Rounds to the nearest hundredth of a second, halves up: 14 ms gives 1, 15 ms gives 2.
    static long centis(ksim::ps_t t) {
        return static_cast<long>((t + 5 * ksim::PS_PER_MS) / (10 * ksim::PS_PER_MS));
    }

    bool fail(std::string &err, int code) {
        err = "cannot write " + path_ + ": " + GifErrorString(code);
        return false;
    }

    bool start(const Image &first, std::string &err) {
        int e = 0;
        // With false, a file already there is overwritten.
        gif_ = EGifOpenFileName(file_.c_str(), false, &e);
        if (gif_ == nullptr) {
            err = "cannot write " + path_ + ": " + strerror(errno);
            return false;
        }
        // Asks for GIF89a, which the loop and delay extensions need. It must come before the
        // screen descriptor, as the version is written along with it.
        EGifSetGifVersion(gif_, true);
        // The global colours: those of the first picture (the panel shows a
        // palette of a few colours), padded to a power of two.
        Palette pal;
        for (const auto &p : first.px) {
            // emplace succeeds only for a colour not seen yet, and its index is the count so far.
            // The limit is tested first, so the index fits a byte; colours past the 256th stay out
            // of global_, and put_image gives frames that use them a table of their own.
            if (pal.n < 256 && global_.emplace(key(p), static_cast<uint8_t>(pal.n)).second) {
                pal.c[pal.n++] = GifColorType{p.r, p.g, p.b};
            }
        }
        ColorMapObject *map = pal.make();
        // The first picture fixes the size of the canvas. Later pictures must have the same size,
        // since emit compares them with prev_ pixel by pixel.
        const int rc = EGifPutScreenDesc(gif_, first.w, first.h, 8, 0, map);
        // giflib keeps its own copy of the map, so it is freed before the result is tested, on
        // success and failure alike.
        GifFreeMapObject(map);
        if (rc != GIF_OK) {
            return fail(err, gif_->Error);
        }
        // Loop for ever.
        static const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        // Sub-block number 1, then the loop count as 16 bits, low byte first; a count of 0 repeats
        // without end.
        static const unsigned char loop[] = {1, 0, 0};
        if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
            EGifPutExtensionBlock(gif_, sizeof app, app) != GIF_OK ||
            EGifPutExtensionBlock(gif_, sizeof loop, loop) != GIF_OK ||
            EGifPutExtensionTrailer(gif_) != GIF_OK) {
            return fail(err, gif_->Error);
        }
        t0_ = pending_t_;
        prev_ = Image(first.w, first.h);
        return true;
    }

    // Writes the pending picture, held until t.
    bool emit(ksim::ps_t t, std::string &err) {
        const Image &img = pending_;
        // Noted before start, which sets gif_.
        const bool first = gif_ == nullptr;
        if (first && !start(img, err)) {
            return false;
        }
        // The difference of two rounded starts, not a rounded difference, so errors do not add up.
        // Pictures at 0, 14 and 28 ms start at 0, 1 and 3, giving delays of 1 and 2; rounding each
        // 14 ms alone would give 1 and 1.
        long delay = centis(t - t0_) - centis(pending_t_ - t0_);
        // The changed rectangle (the whole picture the first time).
        int x0 = 0, y0 = 0, x1 = img.w - 1, y1 = img.h - 1;
        if (!first) {
            // An inside-out box: the first differing pixel sets all four sides, and x1 stays -1
            // when there is none.
            x0 = img.w;
            y0 = img.h;
            x1 = -1;
            y1 = -1;
            for (int y = 0; y < img.h; ++y) {
                for (int x = 0; x < img.w; ++x) {
                    if (!(img.at(x, y) == prev_.at(x, y))) {
                        x0 = std::min(x0, x);
                        x1 = std::max(x1, x);
                        y0 = std::min(y0, y);
                        y1 = std::max(y1, y);
                    }
                }
            }
            if (x1 < 0) {
                // A frame is still needed to carry the delay, and redrawing pixel (0, 0) in its
                // own colour changes nothing.
                x0 = x1 = y0 = y1 = 0; // unchanged: one pixel, as it was
            }
        }
        // The delay field has 16 bits, so one frame lasts at most 655.35 s.
        if (!put_image(img, x0, y0, x1 - x0 + 1, y1 - y0 + 1, std::min(delay, 65535L), err)) {
            return false;
        }
        // Longer holds than a GIF delay can carry go on as empty frames.
        for (delay -= 65535; delay > 0; delay -= 65535) {
            // A hold of 100000 is written as 65535 on the real frame and 34465 on one such filler.
            if (!put_image(img, 0, 0, 1, 1, std::min(delay, 65535L), err)) {
                return false;
            }
        }
        prev_ = img;
        return true;
    }

    // Writes one frame: the control extension with the delay, which applies to the image after it,
    // then the image's descriptor, then its h rows from top to bottom.
    bool put_image(const Image &img, int x, int y, int w, int h, long delay, std::string &err) {
        GraphicsControlBlock gcb{};
        // Leaves the frame on the canvas when the next is drawn; emit relies on this when it sends
        // only the changed rectangle.
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.UserInputFlag = false;
        gcb.DelayTime = static_cast<int>(delay);
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_OK) {
            return fail(err, gif_->Error);
        }
        // Global colours where they suffice; otherwise this frame's own
        // (exact up to 256 colours, 3-3-2 levels beyond).
        bool global_ok = true;
        // Only the rectangle is searched, so new colours elsewhere in the picture do not cost this
        // frame a table of its own.
        for (int yy = y; yy < y + h && global_ok; ++yy) {
            for (int xx = x; xx < x + w; ++xx) {
                if (global_.find(key(img.at(xx, yy))) == global_.end()) {
                    global_ok = false;
                    break;
                }
            }
        }
        std::unordered_map<uint32_t, uint8_t> local;
        Palette pal;
        bool quantise = false;
        if (!global_ok) {
            for (int yy = y; yy < y + h && !quantise; ++yy) {
                for (int xx = x; xx < x + w; ++xx) {
                    const ksim::Rgb &p = img.at(xx, yy);
                    if (local.find(key(p)) != local.end()) {
                        continue;
                    }
                    // A 257th distinct colour cannot be indexed. local is then incomplete, and the
                    // 3-3-2 table replaces what was gathered.
                    if (pal.n == 256) {
                        quantise = true;
                        break;
                    }
                    local.emplace(key(p), static_cast<uint8_t>(pal.n));
                    pal.c[pal.n++] = GifColorType{p.r, p.g, p.b};
                }
            }
            if (quantise) {
                for (int i = 0; i < 256; ++i) {
                    // The index is read as bits RRRGGGBB, each part stretched to 0..255: 204 has
                    // levels 6, 3 and 0, giving (218, 109, 0).
                    pal.c[i] = GifColorType{static_cast<GifByteType>((i >> 5) * 255 / 7),
                                            static_cast<GifByteType>(((i >> 2) & 7) * 255 / 7),
                                            static_cast<GifByteType>((i & 3) * 255 / 3)};
                }
                pal.n = 256;
            }
        }
        // A null map makes the frame use the global table.
        ColorMapObject *map = global_ok ? nullptr : pal.make();
        const int rc = EGifPutImageDesc(gif_, x, y, w, h, false, map);
        if (map != nullptr) {
            GifFreeMapObject(map);
        }
        if (rc != GIF_OK) {
            return fail(err, gif_->Error);
        }
        std::vector<GifPixelType> row(static_cast<size_t>(w));
        for (int yy = y; yy < y + h; ++yy) {
            for (int xx = x; xx < x + w; ++xx) {
                const ksim::Rgb &p = img.at(xx, yy);
                GifPixelType v;
                if (global_ok) {
                    v = global_.at(key(p));
                } else if (quantise) {
                    // Must pack the bits just as the table above unpacks them: (200, 100, 50)
                    // gives 6, 3 and 0, so index 204.
                    v = static_cast<GifPixelType>((p.r >> 5) << 5 | (p.g >> 5) << 2 | (p.b >> 6));
                } else {
                    v = local.at(key(p));
                }
                row[static_cast<size_t>(xx - x)] = v;
            }
            if (EGifPutLine(gif_, row.data(), w) != GIF_OK) {
                return fail(err, gif_->Error);
            }
        }
        return true;
    }

    std::string file_, path_; // written, and named in messages
    int scale_;
    GifFileType *gif_ = nullptr;
    // Colour key to index in the global table; filled in start and only read afterwards.
    std::unordered_map<uint32_t, uint8_t> global_;
    // pending_ waits for its end time; prev_ is what the frames written so far leave on the
    // canvas.
    Image pending_, prev_;
    ksim::ps_t pending_t_ = 0, t0_ = 0;
    bool have_pending_ = false;
};

// ---- WebP ------------------------------------------------------------------------
// Lossless frames with millisecond timestamps; the encoder folds unchanged
// pictures into the previous frame's duration.
class WebpRecorder final : public Recorder {
  public:
    WebpRecorder(std::string path, std::string name, int scale)
        : file_(std::move(path)), path_(std::move(name)), scale_(scale) {}
    ~WebpRecorder() override {
        if (enc_ != nullptr) {
            WebPAnimEncoderDelete(enc_);
        }
    }

    bool add(ksim::ps_t t, const Image &img, std::string &err) override {
        const Image s = scaled(img, scale_);
        // The encoder needs the canvas size, which is known only from the first scaled picture.
        // That picture's time becomes the zero of all timestamps.
        if (enc_ == nullptr) {
            WebPAnimEncoderOptions opt;
            if (!WebPAnimEncoderOptionsInit(&opt)) {
                err = "cannot start the WebP encoder";
                return false;
            }
            opt.anim_params.loop_count = 0;
            enc_ = WebPAnimEncoderNew(s.w, s.h, &opt);
            if (enc_ == nullptr) {
                err = "cannot start the WebP encoder";
                return false;
            }
            t0_ = t;
        }
        WebPConfig cfg;
        WebPConfigInit(&cfg);
        cfg.lossless = 1;
        // In lossless mode quality sets the compression effort, not the loss.
        cfg.quality = 75;
        cfg.method = 4;
        WebPPicture pic;
        WebPPictureInit(&pic);
        // Keeps the pixels as ARGB; otherwise the import would convert them to YUV and the colours
        // would no longer be exact.
        pic.use_argb = 1;
        pic.width = s.w;
        pic.height = s.h;
        static_assert(sizeof(ksim::Rgb) == 3, "pixels are packed RGB");
        const bool ok =
            WebPPictureImportRGB(&pic, reinterpret_cast<const uint8_t *>(s.px.data()), s.w * 3) &&
            WebPAnimEncoderAdd(enc_, &pic, ms_since_start(t), &cfg);
        // Freed on both paths, before the error return.
        WebPPictureFree(&pic);
        if (!ok) {
            err = std::string("cannot encode a frame of ") + path_ + ": " +
                  WebPAnimEncoderGetError(enc_);
            return false;
        }
        last_ms_ = ms_since_start(t);
        return true;
    }

    bool finish(ksim::ps_t end, std::string &err) override {
        if (enc_ == nullptr) {
            err = "nothing to record in " + path_ + ": the panel received no picture";
            return false;
        }
        int end_ms = ms_since_start(end);
        // The last picture must last at least 1 ms: started at 1500 and ended at 1500, it is
        // closed at 1501.
        if (end_ms <= last_ms_) {
            end_ms = last_ms_ + 1;
        }
        WebPData data;
        WebPDataInit(&data);
        // A null picture adds no frame; its timestamp only tells the encoder when the last one
        // ends.
        if (!WebPAnimEncoderAdd(enc_, nullptr, end_ms, nullptr) ||
            !WebPAnimEncoderAssemble(enc_, &data)) {
            err = std::string("cannot assemble ") + path_ + ": " + WebPAnimEncoderGetError(enc_);
            return false;
        }
        FILE *f = fopen(file_.c_str(), "wb");
        bool ok = f != nullptr && fwrite(data.bytes, 1, data.size, f) == data.size &&
                  fflush(f) == 0;
        // Saved before fclose can change errno. fclose is tested too, since a delayed write error
        // may show up only there.
        const int e = errno;
        if (f != nullptr && fclose(f) != 0) {
            ok = false;
        }
        WebPDataClear(&data);
        if (!ok) {
            err = "cannot write " + path_ + ": " + strerror(e != 0 ? e : errno);
        }
        return ok;
    }

  private:
    // Rounds to the nearest millisecond from the first picture, so rounding does not build up over
    // a long run.
    int ms_since_start(ksim::ps_t t) const {
        return static_cast<int>((t - t0_ + ksim::PS_PER_MS / 2) / ksim::PS_PER_MS);
    }

    std::string file_, path_; // written, and named in messages
    int scale_;
    WebPAnimEncoder *enc_ = nullptr;
    ksim::ps_t t0_ = 0;
    int last_ms_ = 0;
};

} // namespace

bool recording_format_known(const std::string &path) {
    return ends_with(path, ".gif") || ends_with(path, ".webp");
}

// The ending of name decides, not that of path, so the data may go to a file with any ending.
// Nothing is opened here: a path that cannot be written shows up later, in add or finish. An
// unknown ending gives null and err.
std::unique_ptr<Recorder> open_recorder(const std::string &path, const std::string &name,
                                        int scale, std::string &err) {
    if (ends_with(name, ".gif")) {
        return std::make_unique<GifRecorder>(path, name, scale);
    }
    if (ends_with(name, ".webp")) {
        return std::make_unique<WebpRecorder>(path, name, scale);
    }
    err = "cannot record to " + name + ": the name must end in .gif or .webp";
    return nullptr;
}

} // namespace korvel_sim
