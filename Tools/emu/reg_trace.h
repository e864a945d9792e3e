// The register trace (korvel-sim --trace-regs): one line per register access
// of the image, from the chip's one access point (kemu_access.h), with the
// virtual time, the instruction and the function it lies in, read or write,
// width, address, block and register, and the value. A run of the same
// access repeated (a poll: the same instruction reading the same register
// and value again, most of whose iterations the core skips by moving time
// on) is one line with its count and the time of its last read. The value is
// followed by the register's named fields that are not 0.
#pragma once

#include <stdio.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kemu.h"
#include "reg_fields.h"

namespace kemu {

class RegTrace {
  public:
    struct Window {
        ps_t from = 0, to = ksim::NEVER;
        std::vector<std::string> blocks; // empty: every block
    };
    RegTrace(Emulator &emu, FILE *out, Window w);
    ~RegTrace() { flush(); }
    RegTrace(const RegTrace &) = delete;
    RegTrace &operator=(const RegTrace &) = delete;

    void on_access(const RegisterAccess &a);
    // The line of a repeated access still being counted.
    void flush();
    uint64_t lines() const { return lines_; }

  private:
    void write_line(const RegisterAccess &a, uint64_t count, ps_t last);
    bool wanted(const RegisterAccess &a) const;

    Emulator &emu_;
    FILE *out_;
    Window w_;
    bool have_ = false;
    RegisterAccess pending_;
    uint64_t repeats_ = 0;
    ps_t last_ = 0;
    uint64_t lines_ = 0;
    // Each register's fields, by the model's names for it (stable pointers).
    std::map<std::pair<const char *, const char *>, RegView> fields_;
};

} // namespace kemu
