#include "reg_fields.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace kemu {

namespace {

#include "reg_fields_table.h"

const RegFields *find(const char *block, const std::string &reg) {
    for (const RegFields &f : FIELDS) {
        if (strcasecmp(f.block, block) == 0 && strcasecmp(f.reg, reg.c_str()) == 0) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace

RegView reg_fields(const char *block, const char *reg) {
    RegView v;
    if (!block || !reg) {
        return v;
    }
    std::string r = reg;
    if ((v.fields = find(block, r)) != nullptr) {
        return v;
    }
    if ((v.fields = find(block, r + "_OUTPUT")) != nullptr) {
        v.input = find(block, r + "_INPUT");
        return v;
    }
    while (!r.empty() && r.back() >= '0' && r.back() <= '9') {
        r.pop_back();
    }
    v.fields = r.size() < strlen(reg) ? find(block, r) : nullptr;
    return v;
}

const RegFields &RegView::of(uint32_t value) const {
    if (input) {
        for (unsigned i = 0; i < fields->count; ++i) {
            const RegField &x = fields->fields[i];
            if (strncmp(x.name, "CC", 2) == 0 && strcmp(x.name + 3, "S") == 0 &&
                ((value >> x.lsb) & ((1u << x.width) - 1u)) != 0) {
                return *input;
            }
        }
    }
    return *fields;
}

std::string fields_text(const RegFields &f, uint32_t value, uint32_t lanes, bool nonzero_only) {
    std::string out;
    for (unsigned i = 0; i < f.count; ++i) {
        const RegField &x = f.fields[i];
        const uint32_t mask = x.width >= 32 ? ~0u : ((1u << x.width) - 1u) << x.lsb;
        if ((mask & lanes) != mask) {
            continue;
        }
        const uint32_t v = (value & mask) >> x.lsb;
        if (nonzero_only && v == 0) {
            continue;
        }
        char b[64];
        if (x.width > 8) {
            snprintf(b, sizeof b, "%s=0x%x", x.name, static_cast<unsigned>(v));
        } else {
            snprintf(b, sizeof b, "%s=%u", x.name, static_cast<unsigned>(v));
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += b;
    }
    return out;
}

} // namespace kemu
