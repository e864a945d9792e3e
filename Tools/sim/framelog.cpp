#include "framelog.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "ksim_words.h"
#include "session.h"

namespace korvel_sim {

namespace {

std::string format_exact(ksim::ps_t t, ksim::ps_t unit, int unit_digits) {
    char b[48];
    const unsigned long long whole = t / unit;
    unsigned long long frac = t % unit;
    if (frac == 0) {
        snprintf(b, sizeof b, "%llu", whole);
        return b;
    }
    int digits = unit_digits;
    while (frac % 10 == 0) {
        frac /= 10;
        --digits;
    }
    snprintf(b, sizeof b, "%llu.%0*llu", whole, digits, frac);
    return b;
}

} // namespace

std::string format_ms(ksim::ps_t t) {
    return format_exact(t, ksim::PS_PER_MS, 9);
}
std::string format_s(ksim::ps_t t) {
    return format_exact(t, ksim::PS_PER_S, 12);
}

std::string shortest_double(double v) {
    char b[40];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

const char *level_name(ksim::Level v) {
    return ksim::words::word_of(ksim::words::LEVELS, v);
}

namespace {

void json_string(FILE *f, const std::string &s) {
    fputc('"', f);
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            fputc('\\', f);
            fputc(c, f);
        } else if (c < 0x20 || c >= 0x7F) {
            fprintf(f, "\\u%04x", c);
        } else {
            fputc(c, f);
        }
    }
    fputc('"', f);
}

void json_number(FILE *f, double v, const char *fmt) {
    if (std::isfinite(v)) {
        fprintf(f, fmt, v);
    } else {
        fputs("null", f);
    }
}

void json_int(FILE *f, const std::optional<int> &v) {
    if (v) {
        fprintf(f, "%d", *v);
    } else {
        fputs("null", f);
    }
}

} // namespace

bool FrameLog::open(const std::string &path, const std::string &name, bool stream,
                    std::string &err) {
    stream_ = stream;
    f_ = stream ? stdout : fopen(path.c_str(), "wb");
    if (f_ == nullptr) {
        err = "cannot write " + name + ": " + strerror(errno);
        return false;
    }
    path_ = name;
    return true;
}

FrameLog::~FrameLog() {
    if (f_ != nullptr && !stream_) {
        fclose(f_);
    }
}

bool FrameLog::write(const FrameInfo &fr, std::string &err) {
    FILE *f = f_;
    fprintf(f, "{\"t_ms\":%s,\"end_ms\":%s,\"frame\":%llu,\"boot\":%llu",
            format_ms(fr.start).c_str(), format_ms(fr.end).c_str(),
            static_cast<unsigned long long>(fr.frame), static_cast<unsigned long long>(fr.boot));
    // null where the run cannot know them (an image without symbols).
    fputs(",\"range\":", f);
    json_int(f, fr.range);
    fputs(",\"divider\":", f);
    json_int(f, fr.divider);
    fputs(",\"value\":", f);
    json_number(f, fr.value ? static_cast<double>(*fr.value) : NAN, "%.9g");
    fputs(",\"volts_in\":", f);
    if (std::isfinite(fr.volts_in)) {
        fputs(shortest_double(fr.volts_in).c_str(), f);
    } else {
        fputs("null", f);
    }
    fprintf(f, ",\"D10\":\"%s\",\"D100\":\"%s\",\"D1000\":\"%s\"", level_name(fr.d10),
            level_name(fr.d100), level_name(fr.d1000));
    fputs(",\"readout\":", f);
    json_string(f, fr.readout);
    if (fr.chip_faults >= 0) {
        fprintf(f, ",\"chip_faults\":%lld,\"warnings\":%lld", static_cast<long long>(fr.chip_faults),
                static_cast<long long>(fr.warnings));
    }
    if (fputs("}\n", f) < 0 || (stream_ && fflush(f) != 0) || ferror(f)) {
        err = "cannot write " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool FrameLog::close(std::string &err) {
    if (f_ == nullptr) {
        return true;
    }
    const bool ok = fflush(f_) == 0 && !ferror(f_);
    const bool closed = stream_ || fclose(f_) == 0;
    f_ = nullptr;
    if (!ok || !closed) {
        err = "cannot write " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace korvel_sim
