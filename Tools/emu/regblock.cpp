// The register table every block model is declared by: where a register
// access to a block goes, byte lanes, reserved offsets and bits, access
// kinds, the bits the model does not carry out, and the registers' hooks.
#include <stdio.h>

#include "dev_internal.h"

namespace kemu {

namespace {

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string hex_offset(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%03X", v);
    return b;
}

uint32_t size_mask(unsigned size) {
    return size >= 4 ? ~0u : (1u << (8 * size)) - 1u;
}

} // namespace

RegBlock::RegBlock(Chip &chip, const BlockDef &def, const RegSpec *specs, unsigned count)
    : Device(chip, def), regs_(count, 0), specs_(specs), count_(count), index_(def.size / 4, -1),
      warned_(count, 0) {
    for (unsigned i = 0; i < count; ++i) {
        index_[specs[i].offset / 4] = static_cast<int16_t>(i);
    }
    RegBlock::reset();
}

namespace {
struct RegBlockState {
    std::vector<uint32_t> regs, warned;
    std::any own;
};
} // namespace

void RegBlock::save_state(std::any &into) const {
    auto *st = std::any_cast<RegBlockState>(&into);
    if (!st) {
        into = RegBlockState{};
        st = std::any_cast<RegBlockState>(&into);
    }
    st->regs = regs_;
    st->warned = warned_;
    save_own(st->own);
}

void RegBlock::load_state(const std::any &s) {
    const auto &st = std::any_cast<const RegBlockState &>(s);
    regs_ = st.regs;
    warned_ = st.warned;
    load_own(st.own);
}

void RegBlock::reset() {
    for (unsigned i = 0; i < count_; ++i) {
        regs_[i] = specs_[i].reset;
    }
}

uint32_t RegBlock::read(uint32_t offset, unsigned size) {
    const int idx = index_of(offset);
    if (idx < 0) [[unlikely]] {
        fault_at(offset, 0, std::string("read of reserved offset ") + hex_offset(offset) + " of " + name);
        return 0;
    }
    const unsigned i = static_cast<unsigned>(idx);
    const RegSpec &s = specs_[i];
    if (!(s.sizes & size) || s.kind == RegKind::W) [[unlikely]] {
        if (!(s.sizes & size)) {
            fault_at(offset, 0, "read of " + std::to_string(size) + " bytes of " + name + " " + s.name);
        }
        return 0;
    }
    const unsigned shift = 8 * (offset & 3);
    const uint32_t mask = size_mask(size);
    const uint32_t v = s.read ? s.read(*this, i, mask << shift) : regs_[i];
    return (v >> shift) & mask;
}

bool RegBlock::peek(uint32_t offset, unsigned size, uint32_t &out) const {
    const int idx = index_of(offset);
    if (idx < 0 || specs_[idx].kind == RegKind::W) {
        return false;
    }
    const unsigned i = static_cast<unsigned>(idx);
    const RegSpec &s = specs_[i];
    const uint32_t v = s.peek ? s.peek(*this, i) : regs_[i];
    out = (v >> (8 * (offset & 3))) & size_mask(size);
    return true;
}

const char *RegBlock::reg_name(uint32_t offset) const {
    const int idx = index_of(offset);
    return idx < 0 ? nullptr : specs_[idx].name;
}

void RegBlock::write(uint32_t offset, uint32_t value, unsigned size) {
    const int idx = index_of(offset);
    if (idx < 0) [[unlikely]] {
        fault_at(offset, value, std::string("write to reserved offset ") + hex_offset(offset) + " of " + name);
        return;
    }
    const unsigned i = static_cast<unsigned>(idx);
    const RegSpec &s = specs_[i];
    if (!(s.sizes & size) || s.kind == RegKind::R) [[unlikely]] {
        if (!(s.sizes & size)) {
            fault_at(offset, value, "write of " + std::to_string(size) + " bytes to " + name + " " + s.name);
        } else {
            fault_at(offset, value, std::string("write to ") + name + " " + s.name + ", a read-only register");
        }
        return;
    }
    const unsigned shift = 8 * (offset & 3);
    const uint32_t lanes = size_mask(size) << shift;
    const uint32_t v = (regs_[i] & ~lanes) | ((value << shift) & lanes);
    const uint32_t stray = v & lanes & ~s.defined;
    if (stray != 0 && s.kind != RegKind::RC_W0) [[unlikely]] {
        fault_at(offset, value, "write of reserved bits " + hex(stray) + " to " + name + " " + s.name);
    }
    const uint32_t not_modelled = v & lanes & s.defined & s.writable & ~s.modelled;
    if (not_modelled != 0 && s.kind == RegKind::RW) [[unlikely]] {
        unmodelled(i, not_modelled);
    }
    const uint32_t in = v & (s.defined | ~lanes);
    if (s.write) {
        s.write(*this, i, in, lanes);
        return;
    }
    take(i, in, lanes);
}

void RegBlock::take(unsigned i, uint32_t v, uint32_t lanes) {
    const uint32_t m = specs_[i].writable & lanes;
    switch (specs_[i].kind) {
    case RegKind::RW:
        regs_[i] = (regs_[i] & ~m) | (v & m);
        return;
    case RegKind::RC_W0:
        regs_[i] &= ~(~v & m);
        return;
    case RegKind::RC_W1:
        regs_[i] &= ~(v & m);
        return;
    case RegKind::W:
    case RegKind::R:
        return;
    }
}

void RegBlock::unmodelled(unsigned i, uint32_t bits) {
    const uint32_t fresh = bits & ~warned_[i];
    if (fresh == 0) {
        return;
    }
    warned_[i] |= fresh;
    chip_.warning(std::string(name) + " " + specs_[i].name + " bits " + hex(fresh) +
                  " set: the emulated chip does not carry them out");
}

} // namespace kemu
