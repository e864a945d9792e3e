#include "thumb.h"

#include <bit>

namespace kemu {

namespace {

uint16_t half(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool is_fp(uint16_t hw1, uint16_t hw2) {
    // Coprocessor space with coprocessor 10 or 11: every FPv4 instruction.
    return (hw1 & 0xEC00) == 0xEC00 && ((hw2 >> 9) & 7) == 5;
}

struct Cost {
    uint32_t cycles = 1;
    bool literal = false;
};

Cost cost16(uint16_t hw) {
    if ((hw & 0xF800) == 0x4800) {
        return {2, true};
    }
    if ((hw & 0xF000) == 0x5000 || (hw >= 0x6000 && hw < 0xA000)) {
        return {2, false};
    }
    if ((hw & 0xF600) == 0xB400) { // PUSH, POP
        return {1 + static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw & 0x1FF))), false};
    }
    if ((hw & 0xF000) == 0xC000) { // STM, LDM
        return {1 + static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw & 0xFF))), false};
    }
    return {1, false};
}

Cost cost32(uint16_t hw1, uint16_t hw2) {
    if ((hw1 & 0xFE40) == 0xE800 && ((hw1 >> 7) & 3) != 0 && ((hw1 >> 7) & 3) != 3) {
        return {1 + static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw2))), false};
    }
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0) { // LDRD, STRD
        return {3, (hw1 & 0xF) == 15};
    }
    if ((hw1 & 0xFE00) == 0xF800) {
        return {2, (hw1 & 0xF) == 15};
    }
    if ((hw1 & 0xFFD0) == 0xFB90) { // SDIV, UDIV
        return {7, false};
    }
    if (is_fp(hw1, hw2)) {
        if ((hw1 & 0xFF20) == 0xED00) { // VLDR, VSTR
            return {2, (hw1 & 0xF) == 15};
        }
        if ((hw1 & 0xFE00) == 0xEC00 && (hw1 & 0xFFE0) != 0xEC40) { // VLDM, VSTM, VPOP
            return {1 + (hw2 & 0xFFu), false};
        }
        if ((hw1 & 0xFF00) == 0xED00 && (hw1 & 0x0020) != 0) { // VSTMDB, VPUSH
            return {1 + (hw2 & 0xFFu), false};
        }
        if ((hw1 & 0xFFB0) == 0xEE80 && (hw2 & 0x0E50) == 0x0A00) { // VDIV
            return {14, false};
        }
        if ((hw1 & 0xFFBF) == 0xEEB1 && (hw2 & 0x0ED0) == 0x0AC0) { // VSQRT
            return {14, false};
        }
    }
    return {1, false};
}

uint32_t base_value(unsigned rn, uint32_t pc, const std::array<uint32_t, 16> &r) {
    return rn == 15 ? ((pc + 4) & ~3u) : r[rn];
}

Access access16(uint16_t hw, uint32_t pc, const std::array<uint32_t, 16> &r) {
    const unsigned rn = (hw >> 3) & 7;
    if ((hw & 0xF800) == 0x4800) {
        return {true, ((pc + 4) & ~3u) + (hw & 0xFFu) * 4, 4};
    }
    if ((hw & 0xF000) == 0x5000) {
        static constexpr uint8_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        return {true, r[rn] + r[(hw >> 6) & 7], sizes[(hw >> 9) & 7]};
    }
    if ((hw & 0xF000) == 0x6000) {
        return {true, r[rn] + ((hw >> 6) & 0x1Fu) * 4, 4};
    }
    if ((hw & 0xF000) == 0x7000) {
        return {true, r[rn] + ((hw >> 6) & 0x1Fu), 1};
    }
    if ((hw & 0xF000) == 0x8000) {
        return {true, r[rn] + ((hw >> 6) & 0x1Fu) * 2, 2};
    }
    if ((hw & 0xF000) == 0x9000) {
        return {true, r[13] + (hw & 0xFFu) * 4, 4};
    }
    if ((hw & 0xF000) == 0xC000) {
        const uint32_t n = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw & 0xFF)));
        return {true, r[(hw >> 8) & 7], 4 * n};
    }
    return {};
}

Access access32(uint16_t hw1, uint16_t hw2, uint32_t pc, const std::array<uint32_t, 16> &r) {
    const unsigned rn = hw1 & 0xF;
    if ((hw1 & 0xFE40) == 0xE800) {
        const unsigned op = (hw1 >> 7) & 3;
        const uint32_t n = static_cast<uint32_t>(std::popcount(static_cast<unsigned>(hw2)));
        if (op == 1) {
            return {true, r[rn], 4 * n};
        }
        if (op == 2) {
            return {true, r[rn] - 4 * n, 4 * n};
        }
        return {};
    }
    if ((hw1 & 0xFFE0) == 0xE840) { // STREX, LDREX
        return {true, r[rn] + (hw2 & 0xFFu) * 4, 4};
    }
    if ((hw1 & 0xFFE0) == 0xE8C0) {
        const unsigned op = (hw2 >> 4) & 0xF;
        if (op == 4 || op == 5) { // STREXB, STREXH, LDREXB, LDREXH
            return {true, r[rn], op == 4 ? 1u : 2u};
        }
        if ((op == 0 || op == 1) && (hw1 & 0x0010)) { // TBB, TBH: the table's entry
            const uint32_t b = base_value(rn, pc, r), m = r[hw2 & 0xF];
            return {true, op ? b + 2 * m : b + m, op ? 2u : 1u};
        }
        return {};
    }
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0) {
        const uint32_t imm = (hw2 & 0xFFu) * 4;
        const uint32_t b = base_value(rn, pc, r);
        const bool p = hw1 & 0x0100, u = hw1 & 0x0080;
        return {true, p ? (u ? b + imm : b - imm) : b, 8};
    }
    if ((hw1 & 0xFE00) == 0xF800) {
        const unsigned sz = (hw1 >> 5) & 3;
        if (sz == 3) {
            return {};
        }
        const uint32_t bytes = 1u << sz;
        const uint32_t b = base_value(rn, pc, r);
        if (rn == 15) {
            const uint32_t imm = hw2 & 0xFFFu;
            return {true, (hw1 & 0x0080) ? b + imm : b - imm, bytes};
        }
        if (hw1 & 0x0080) {
            return {true, b + (hw2 & 0xFFFu), bytes};
        }
        if (hw2 & 0x0800) {
            const uint32_t imm = hw2 & 0xFFu;
            const bool p = hw2 & 0x0400, u = hw2 & 0x0200;
            return {true, p ? (u ? b + imm : b - imm) : b, bytes};
        }
        if ((hw2 & 0x0FC0) == 0) {
            return {true, b + (r[hw2 & 0xF] << ((hw2 >> 4) & 3)), bytes};
        }
        return {};
    }
    if (is_fp(hw1, hw2)) {
        const uint32_t imm = (hw2 & 0xFFu) * 4;
        const uint32_t b = base_value(rn, pc, r);
        if ((hw1 & 0xFF20) == 0xED00) {
            const uint32_t bytes = ((hw2 >> 8) & 1) ? 8 : 4;
            return {true, (hw1 & 0x0080) ? b + imm : b - imm, bytes};
        }
        if ((hw1 & 0xFE00) == 0xEC00 && (hw1 & 0xFFE0) != 0xEC40) {
            return {true, b, imm};
        }
        if ((hw1 & 0xFF00) == 0xED00 && (hw1 & 0x0020) != 0) {
            return {true, b - imm, imm};
        }
    }
    return {};
}

} // namespace

BlockInfo decode_block(uint32_t addr, const uint8_t *code, uint32_t size) {
    BlockInfo b;
    b.addr = addr;
    b.size = size;
    b.first_fp = size;
    uint32_t off = 0;
    while (off + 2 <= size) {
        const uint16_t hw1 = half(code + off);
        Cost c;
        uint32_t len = 2;
        if (thumb_is_32bit(hw1) && off + 4 <= size) {
            const uint16_t hw2 = half(code + off + 2);
            c = cost32(hw1, hw2);
            if (is_fp(hw1, hw2) && b.first_fp == size) {
                b.first_fp = off;
            }
            len = 4;
        } else {
            c = cost16(hw1);
        }
        ++b.instructions;
        b.cycles += c.cycles;
        b.literal_loads += c.literal ? 1 : 0;
        off += len;
    }
    return b;
}

Access thumb_access(const uint8_t *insn, uint32_t pc, const std::array<uint32_t, 16> &r) {
    const uint16_t hw1 = half(insn);
    if (thumb_is_32bit(hw1)) {
        return access32(hw1, half(insn + 2), pc, r);
    }
    return access16(hw1, pc, r);
}

} // namespace kemu
