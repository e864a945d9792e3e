#include "reg_trace.h"

#include "reg_fields.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <strings.h>

namespace kemu {

namespace {

std::string demangled(const std::string &name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    free(d);
    return out;
}

} // namespace

RegTrace::RegTrace(Emulator &emu, FILE *out, Window w) : emu_(emu), out_(out), w_(std::move(w)) {}

bool RegTrace::wanted(const RegisterAccess &a) const {
    if (a.time < w_.from || a.time > w_.to) {
        return false;
    }
    if (w_.blocks.empty()) {
        return true;
    }
    for (const std::string &b : w_.blocks) {
        if (a.block && strcasecmp(b.c_str(), a.block) == 0) {
            return true;
        }
    }
    return false;
}

void RegTrace::on_access(const RegisterAccess &a) {
    if (!wanted(a)) {
        return;
    }
    if (have_ && a.pc == pending_.pc && a.address == pending_.address && a.width == pending_.width &&
        a.write == pending_.write && a.value == pending_.value && !a.write && !a.faulted) {
        repeats_ += 1 + a.skipped;
        last_ = a.time;
        return;
    }
    flush();
    pending_ = a;
    have_ = true;
    repeats_ = a.skipped;
    last_ = a.time;
}

void RegTrace::flush() {
    if (have_) {
        write_line(pending_, repeats_ + 1, last_);
        have_ = false;
    }
}

void RegTrace::write_line(const RegisterAccess &a, uint64_t count, ps_t last) {
    std::string fn;
    uint32_t off = 0;
    std::string where = emu_.debug_port().function_at(a.pc, fn, off) ? demangled(fn) : "?";
    if (where != "?") {
        char b[16];
        snprintf(b, sizeof b, "+0x%x", static_cast<unsigned>(off));
        where += b;
    }
    const std::string reg = std::string(a.block ? a.block : "-") + "." + (a.reg ? a.reg : "?");
    fprintf(out_, "%.9f pc 0x%08x %s %s%u 0x%08x %s = 0x%0*x%s", static_cast<double>(a.time) / 1e12,
            static_cast<unsigned>(a.pc), where.c_str(), a.write ? "W" : "R", static_cast<unsigned>(a.width),
            static_cast<unsigned>(a.address), reg.c_str(), 2 * a.width, static_cast<unsigned>(a.value),
            a.faulted ? " (chip fault)" : "");
    // The register's fields the access covers, those not 0.
    const auto key = std::make_pair(a.block, a.reg);
    auto it = fields_.find(key);
    if (it == fields_.end()) {
        it = fields_.emplace(key, reg_fields(a.block, a.reg)).first;
    }
    if (it->second) {
        const unsigned shift = 8 * (a.address & 3);
        const uint32_t lanes = (a.width >= 4 ? ~0u : (1u << (8 * a.width)) - 1u) << shift;
        const std::string f = fields_text(it->second.of(a.value << shift), a.value << shift, lanes, true);
        if (!f.empty()) {
            fprintf(out_, " (%s)", f.c_str());
        }
    }
    if (count > 1) {
        fprintf(out_, " x%llu to %.9f", static_cast<unsigned long long>(count), static_cast<double>(last) / 1e12);
    }
    fputc('\n', out_);
    ++lines_;
}

} // namespace kemu
