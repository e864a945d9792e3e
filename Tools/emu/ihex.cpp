// Intel HEX, as objcopy -O ihex writes it and programmers read it, checked
// record by record: nothing is skipped, clipped or taken twice.
#include <stdio.h>

#include "elf.h"

namespace kemu {

namespace {

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string hex8(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

constexpr uint8_t DATA = 0x00, END = 0x01, SEGMENT = 0x02, START_SEGMENT = 0x03, LINEAR = 0x04,
                  START_LINEAR = 0x05;

} // namespace

bool load_ihex(const std::vector<uint8_t> &bytes, const MemoryMap &m, ElfImage &out, std::string &err) {
    ElfImage img;
    img.flash.assign(m.flash_size, 0xFF);
    std::vector<unsigned> given(m.flash_size, 0); // the line that gave each byte, 0: none
    uint32_t base = 0;                            // from the last 02 or 04 record
    unsigned end_line = 0, start_line = 0, data_lines = 0;
    unsigned line = 0;
    size_t pos = 0;
    auto fail = [&](const std::string &what) {
        err = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    while (pos < bytes.size()) {
        ++line;
        size_t eol = pos;
        while (eol < bytes.size() && bytes[eol] != '\n') {
            ++eol;
        }
        const size_t next = eol < bytes.size() ? eol + 1 : eol;
        if (eol > pos && bytes[eol - 1] == '\r') {
            --eol;
        }
        const size_t begin = pos;
        pos = next;
        if (end_line != 0) {
            return fail("more after the end-of-file record on line " + std::to_string(end_line));
        }
        if (eol == begin) {
            return fail("an empty line: every line of Intel HEX is one record");
        }
        if (bytes[begin] != ':') {
            return fail("not an Intel HEX record (it does not start with ':')");
        }
        const size_t digits = eol - begin - 1;
        if (digits % 2 != 0 || digits < 10) {
            return fail("a record of " + std::to_string(digits) +
                        " hexadecimal digits (an even number, at least 10)");
        }
        // Every record is at most 5 + 255 bytes; a longer line is refused
        // before it is decoded.
        if (digits > 2 * (5 + 255)) {
            return fail("a record longer than 255 data bytes");
        }
        uint8_t rec[5 + 255];
        const size_t n = digits / 2;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = begin + 1 + 2 * i;
            const int hi = hex_digit(bytes[at]), lo = hex_digit(bytes[at + 1]);
            if (hi < 0 || lo < 0) {
                const size_t bad = hi < 0 ? at : at + 1;
                return fail("column " + std::to_string(bad - begin + 1) + ": " +
                            (bytes[bad] >= 0x20 && bytes[bad] < 0x7F
                                 ? "'" + std::string(1, static_cast<char>(bytes[bad])) + "'"
                                 : "byte " + hex8(bytes[bad])) +
                            " is not a hexadecimal digit");
            }
            rec[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        const unsigned count = rec[0];
        if (n != count + 5u) {
            return fail("the byte count says " + std::to_string(count) + " data bytes, the record has " +
                        std::to_string(n - 5));
        }
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < n; ++i) {
            sum += rec[i];
        }
        const unsigned want = (0x100 - (sum & 0xFF)) & 0xFF;
        if (rec[n - 1] != want) {
            return fail("checksum " + hex8(rec[n - 1]) + ", the record's bytes need " + hex8(want));
        }
        const uint32_t offset = static_cast<uint32_t>(rec[1] << 8 | rec[2]);
        const uint8_t type = rec[3];
        const uint8_t *data = rec + 4;
        auto fixed = [&](unsigned len, const char *what) {
            if (count != len || offset != 0) {
                return fail(std::string("a ") + what + " record needs " + std::to_string(len) +
                            " data bytes and the address 0000");
            }
            return true;
        };
        switch (type) {
        case DATA: {
            if (offset + count > 0x10000) {
                char at[8];
                snprintf(at, sizeof at, "%04X", offset);
                return fail(std::to_string(count) + " bytes from offset " + at +
                            " run past the end of their 64 KB segment");
            }
            const uint64_t addr = uint64_t{base} + offset;
            if (count == 0) {
                break;
            }
            if (addr < m.flash_base || addr - m.flash_base > m.flash_size ||
                count > m.flash_size - (addr - m.flash_base)) {
                std::string why = std::to_string(count) + " bytes at " + hex32(static_cast<uint32_t>(addr)) +
                                  " lie outside the flash (" + hex32(m.flash_base) + "-" +
                                  hex32(m.flash_base + m.flash_size - 1) + ")";
                if (addr >= m.sram_base && addr < uint64_t{m.sram_base} + m.sram_size) {
                    why += ": data for SRAM would be lost at the reset that starts the image";
                }
                return fail(why);
            }
            const auto at = static_cast<uint32_t>(addr - m.flash_base);
            for (unsigned i = 0; i < count; ++i) {
                if (given[at + i] != 0) {
                    return fail(hex32(m.flash_base + at + i) + " given again (first on line " +
                                std::to_string(given[at + i]) + ")");
                }
                given[at + i] = line;
                img.flash[at + i] = data[i];
            }
            ++data_lines;
            break;
        }
        case END:
            if (count != 0) {
                return fail("an end-of-file record with data");
            }
            end_line = line;
            break;
        case SEGMENT:
            if (!fixed(2, "segment address")) {
                return false;
            }
            base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 4;
            break;
        case LINEAR:
            if (!fixed(2, "linear address")) {
                return false;
            }
            base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
            break;
        case START_LINEAR:
            if (!fixed(4, "start address")) {
                return false;
            }
            if (start_line != 0) {
                return fail("a second start address (the first on line " + std::to_string(start_line) + ")");
            }
            // The chip starts from its vector table; the start address is
            // only a note of the entry point.
            start_line = line;
            break;
        case START_SEGMENT:
            return fail("record type 03 (a start address of x86 segments) has no meaning on this chip");
        default:
            return fail("record type " + hex8(type) + " (the types are 00, 01, 02, 04 and 05)");
        }
    }
    if (end_line == 0) {
        err = "no end-of-file record (:00000001FF) after line " + std::to_string(line) +
              ": a truncated file";
        return false;
    }
    if (data_lines == 0) {
        err = "no data records";
        return false;
    }
    if (!check_vector_table(img, m, err)) {
        return false;
    }
    out = std::move(img);
    return true;
}

} // namespace kemu
