// The emulated chip's core: the bus (core_internal.h). Every register
// access passes here (dev_read/dev_write, ppb_read/ppb_write and their
// observer, kemu_access.h): the block by address, its clock gate, the
// events due before it, polls, bit-band, peek, and the chip faults with the
// PC of the instruction that made the access.
#include "core_internal.h"

namespace kemu {

// ---------------------------------------------------------------- bus

int Core::find_other_device(uint32_t addr) const {
    for (int16_t o : other_devices_) {
        const Device &d = *devices_[static_cast<size_t>(o)];
        if (addr >= d.base && addr - d.base < d.size) {
            return o;
        }
    }
    return -1;
}

void Core::refresh_gates() {
    gate_of_.resize(devices_.size());
    for (size_t i = 0; i < devices_.size(); ++i) {
        const Gate g = devices_[i]->gate;
        gate_of_[i] = g.rcc_offset == 0 || !rcc_ || ((rcc_->read(g.rcc_offset, 4) >> g.bit) & 1u);
    }
    gates_valid_ = true;
}

void Core::no_model(uint32_t addr, uint32_t v, unsigned size, bool write) {
    record_fault(pc_for(addr), addr, v,
                 std::string(write ? "write of " : "read of ") + std::to_string(size) + " bytes at " + hex(addr) +
                     ": no register block there");
}

uint32_t Core::dev_read_at(uint32_t addr, unsigned size) {
    ++stats_.mmio;
    begin_access();
    const int i = find_device(addr);
    if (i < 0) {
        no_model(addr, 0, size, false);
        note_read(addr, size, 0);
        return 0;
    }
    Device *d = devices_[static_cast<size_t>(i)].get();
    if (addr & (size - 1)) {
        record_fault(pc_for(addr), addr, 0, std::string("unaligned read of ") + d->name);
        return 0;
    }
    if (!gate_open(i)) {
        record_fault(pc_for(addr), addr, 0, std::string("read of ") + d->name + " while its clock is off");
        note_read(addr, size, 0);
        return 0;
    }
    if (now_ >= next_due_) {
        service();
    }
    active_dev_ = i;
    const uint32_t v = d->read(addr - d->base, size);
    active_dev_ = -1;
    if (active_changed_) {
        active_changed_ = false;
        refresh_next(i);
    }
    note_read(addr, size, v);
    return v;
}

void Core::dev_write_at(uint32_t addr, uint32_t v, unsigned size) {
    ++stats_.mmio;
    begin_access();
    note_write();
    const int i = find_device(addr);
    if (i < 0) {
        no_model(addr, v, size, true);
        return;
    }
    Device *d = devices_[static_cast<size_t>(i)].get();
    if (addr & (size - 1)) {
        record_fault(pc_for(addr), addr, v, std::string("unaligned write to ") + d->name);
        return;
    }
    if (!gate_open(i)) {
        record_fault(pc_for(addr), addr, v, std::string("write to ") + d->name + " while its clock is off");
        return;
    }
    if (now_ >= next_due_) {
        service();
    }
    active_dev_ = i;
    d->write(addr - d->base, v, size);
    active_dev_ = -1;
    if (active_changed_) {
        active_changed_ = false;
        refresh_next(i);
    }
    if (d == rcc_) {
        gates_valid_ = false;
        refresh_all_ = true;
        next_due_ = now_;
        rearm();
    }
}

void Core::report(uint32_t addr, uint32_t v, unsigned size, bool write, uint64_t faults_before) const {
    RegisterAccess a;
    a.address = addr;
    a.value = v;
    a.width = static_cast<uint8_t>(size);
    a.write = write;
    a.faulted = fault_count_ != faults_before;
    a.pc = pc_for(addr);
    a.time = now_;
    a.skipped = write ? 0 : poll_skipped_;
    if (addr - SCS < SCS_SIZE) {
        a.block = scs_->name;
        a.reg = scs_->reg_name(addr - SCS);
    } else if (const int i = find_device(addr); i >= 0) {
        const Device &d = *devices_[static_cast<size_t>(i)];
        a.block = d.name;
        a.reg = d.reg_name(addr - d.base);
    }
    access_obs_(a);
}

bool Core::peek_device(uint32_t addr, unsigned size, uint32_t &out) const {
    const int i = find_device(addr);
    if (i < 0 || (addr & (size - 1)) != 0) {
        return false;
    }
    const Device &d = *devices_[static_cast<size_t>(i)];
    if (d.gate.rcc_offset != 0 && rcc_) {
        uint32_t en = 0;
        if (!rcc_->peek(d.gate.rcc_offset, 4, en) || !((en >> d.gate.bit) & 1u)) {
            return false;
        }
    }
    return d.peek(addr - d.base, size, out);
}

bool Core::peek(uint32_t addr, unsigned width, uint32_t &value) const {
    if (width != 1 && width != 2 && width != 4) {
        return false;
    }
    uint8_t b[4] = {};
    if (read_memory(addr, b, width)) {
        value = get32(b);
        return true;
    }
    if (addr & (width - 1)) {
        return false;
    }
    if (addr - SRAM_BB < SRAM_BB_SIZE) {
        const uint32_t off = addr - SRAM_BB;
        value = (sram_.p[off >> 5] >> ((off >> 2) & 7)) & 1u;
        return true;
    }
    if (addr - PERIPH_BB < PERIPH_BB_SIZE) {
        const uint32_t off = addr - PERIPH_BB;
        const uint32_t byte = PERIPH_LO + (off >> 5);
        const uint32_t unit = byte & ~(width - 1);
        uint32_t w = 0;
        if (!peek_device(unit, width, w)) {
            return false;
        }
        value = (w >> ((byte - unit) * 8 + ((off >> 2) & 7))) & 1u;
        return true;
    }
    if (addr - SCS < SCS_SIZE) {
        return scs_->peek(addr - SCS, width, value);
    }
    return peek_device(addr, width, value);
}

uint32_t Core::bitband_periph(uint32_t off, unsigned size, bool write, uint32_t v) {
    // alias = 0x42000000 + byte offset * 32 + bit * 4; the access goes to the
    // unit of its own size that holds the bit, read-modify-write for a write.
    const uint32_t byte = PERIPH_LO + (off >> 5);
    const uint32_t unit = byte & ~(size - 1);
    const unsigned bit = (byte - unit) * 8 + ((off >> 2) & 7);
    begin_access();
    nested_access_ = true;
    const uint32_t cur = dev_read(unit, size);
    if (write) {
        dev_write(unit, (v & 1) ? (cur | (1u << bit)) : (cur & ~(1u << bit)), size);
    }
    nested_access_ = false;
    return write ? 0 : (cur >> bit) & 1u;
}

uint32_t Core::bitband_sram(uint32_t off, unsigned, bool write, uint32_t v) {
    begin_access();
    uint8_t &b = sram_.p[off >> 5];
    const unsigned bit = (off >> 2) & 7;
    if (!write) {
        return (b >> bit) & 1u;
    }
    b = static_cast<uint8_t>((v & 1) ? (b | (1u << bit)) : (b & ~(1u << bit)));
    return 0;
}

uint32_t Core::pc_for(uint32_t addr) const {
    // Unicorn reports a block's start as the PC inside it. The access in
    // progress is the block's cur_access_-th to something other than flash
    // or SRAM: with the registers as they stand now, the instructions whose
    // address lies outside memory are counted up to it. Failing that, the
    // first instruction whose access covers addr, else the block's start.
    std::array<uint32_t, 16> r{};
    if (native_) {
        r = native_r_; // the core runs the transfer loop itself (fast_loops.cpp)
    } else {
        for (int i = 0; i < 13; ++i) {
            r[static_cast<size_t>(i)] = reg(UC_ARM_REG_R0 + i);
        }
        r[13] = reg(UC_ARM_REG_SP);
        r[14] = reg(UC_ARM_REG_LR);
    }
    const uint32_t fo = cur_block_ < FLASH_SIZE ? cur_block_ : cur_block_ - FLASH_BASE;
    if (fo >= FLASH_SIZE) {
        return cur_block_;
    }
    const BlockInfo &b = flash_blocks_[fo / 2];
    const uint32_t size = b.addr == cur_block_ ? b.size : 64;
    auto in_memory = [&](uint32_t a) {
        return a < FLASH_SIZE || (a >= FLASH_BASE && a - FLASH_BASE < FLASH_SIZE) || sram_range(a, 1);
    };
    uint32_t outside = 0, first_cover = 0;
    bool have_cover = false;
    for (uint32_t o = 0; o + 2 <= size && fo + o + 4 <= FLASH_SIZE;) {
        const uint8_t *p = flash_.p + fo + o;
        const Access a = thumb_access(p, cur_block_ + o, r);
        if (a.ok && !in_memory(a.addr)) {
            if (outside++ == cur_access_ && addr - a.addr < (a.bytes ? a.bytes : 1)) {
                return cur_block_ + o;
            }
        }
        if (a.ok && !have_cover && addr >= a.addr && addr - a.addr < a.bytes) {
            first_cover = cur_block_ + o;
            have_cover = true;
        }
        o += thumb_is_32bit(static_cast<uint16_t>(p[0] | (p[1] << 8))) ? 4 : 2;
    }
    return have_cover ? first_cover : cur_block_;
}

void Core::record_fault(uint32_t pc, uint32_t addr, uint32_t value, std::string what) {
    ++fault_count_;
    if (faults_.size() < MAX_FAULT_RECORDS) {
        faults_.push_back({now_, pc, addr, value, std::move(what)});
    }
}

void Core::warning(const std::string &what) {
    if (warning_set_.insert(what).second) {
        warnings_.push_back(what);
    }
}

void Core::line_changed(ksim::Line l, ksim::Level v) {
    ksim::Level &cur = world_.lines[static_cast<int>(l)];
    if (cur == v) {
        return;
    }
    cur = v;
    world_.pin_history.push_back({now_, l, v});
    if (world_.observer.pin) {
        world_.observer.pin(now_, l, v);
    }
    const int active = active_dev_;
    active_dev_ = -1;
    for (auto &d : devices_) {
        d->line_changed(l, v);
    }
    active_dev_ = active;
    refresh_all_ = true;
    next_due_ = now_;
    rearm();
}

bool Core::read_memory(uint32_t addr, void *out, size_t n) const {
    if (n == 0) {
        return true;
    }
    if (addr < FLASH_SIZE && n <= FLASH_SIZE - addr) {
        memcpy(out, flash_.p + addr, n);
        return true;
    }
    if (addr >= FLASH_BASE && addr - FLASH_BASE < FLASH_SIZE && n <= FLASH_SIZE - (addr - FLASH_BASE)) {
        memcpy(out, flash_.p + (addr - FLASH_BASE), n);
        return true;
    }
    if (sram_range(addr, static_cast<uint32_t>(n))) {
        memcpy(out, sram_.p + (addr - SRAM_BASE), n);
        return true;
    }
    return false;
}

bool Core::symbol(const std::string &name, uint32_t &addr, uint32_t &size) const {
    const auto it = img_.symbols.find(name);
    if (it == img_.symbols.end()) {
        return false;
    }
    addr = it->second.addr;
    size = it->second.size;
    return true;
}

// ---------------------------------------------------------------- PPB

uint32_t Core::ppb_read_at(uint32_t addr, unsigned size) {
    if (addr - SCS < SCS_SIZE) {
        ++stats_.mmio;
        begin_access();
        if (addr & (size - 1)) {
            record_fault(pc_for(addr), addr, 0, "unaligned read of " + hex(addr));
            return 0;
        }
        if (now_ >= next_due_) {
            service();
        }
        const uint32_t v = scs_->read(addr - SCS, size);
        note_read(addr, size, v);
        return v;
    }
    if (find_device(addr) < 0) {
        ++stats_.mmio;
        begin_access();
        no_model(addr, 0, size, false);
        return 0;
    }
    return dev_read_at(addr, size);
}

void Core::ppb_write_at(uint32_t addr, uint32_t v, unsigned size) {
    if (addr - SCS < SCS_SIZE) {
        ++stats_.mmio;
        begin_access();
        note_write();
        if (addr & (size - 1)) {
            record_fault(pc_for(addr), addr, v, "unaligned write to " + hex(addr));
            return;
        }
        if (now_ >= next_due_) {
            service();
        }
        scs_->write(addr - SCS, v, size);
        return;
    }
    if (find_device(addr) < 0) {
        ++stats_.mmio;
        begin_access();
        no_model(addr, v, size, true);
        return;
    }
    dev_write_at(addr, v, size);
}

} // namespace kemu
