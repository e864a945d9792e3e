// Lines of a text file read with a bound on their length, so that a file
// without line ends (a device, a binary) fails at once instead of filling
// memory. Used for input CSV files and scenario files.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <cerrno>
#include <string>

namespace ksim {

class LineReader {
  public:
    static constexpr size_t MAX_LINE = 4096; // characters, without the line end

    enum Result { Line, End, TooLong, Error };

    explicit LineReader(const std::string &path) : f_(fopen(path.c_str(), "rb")) {
        error_ = f_ == nullptr ? errno : 0;
    }
    ~LineReader() {
        if (f_ != nullptr) {
            fclose(f_);
        }
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool is_open() const { return f_ != nullptr; }
    int error() const { return error_; } // errno of the failed open or read
    size_t number() const { return no_; } // of the line last returned (from 1)

    // The next line without its '\n' (a last line without one counts too).
    Result next(std::string &line) {
        line.clear();
        if (f_ == nullptr) {
            return Error;
        }
        int c = 0;
        bool any = false;
        while ((c = getc_unlocked(f_)) != EOF) {
            any = true;
            if (c == '\n') {
                break;
            }
            if (line.size() == MAX_LINE) {
                ++no_;
                return TooLong;
            }
            line.push_back(static_cast<char>(c));
        }
        if (c == EOF && ferror(f_)) {
            error_ = errno;
            return Error;
        }
        if (!any) {
            return End;
        }
        ++no_;
        return Line;
    }

  private:
    FILE *f_;
    int error_ = 0;
    size_t no_ = 0;
};

} // namespace ksim
