#include "rsp.h"

#include <stdio.h>

namespace kemu::rsp {

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr char HEX[] = "0123456789abcdef";

} // namespace

Event Decoder::feed(uint8_t c) {
    switch (state_) {
    case State::Idle:
        if (c == '$') {
            state_ = State::Body;
            raw_.clear();
            sum_ = 0;
            overflow_ = false;
            return Event::None;
        }
        if (c == 0x03) {
            return Event::Interrupt;
        }
        if (c == '+') {
            return Event::Ack;
        }
        if (c == '-') {
            return Event::Nak;
        }
        return Event::None;
    case State::Body:
        if (c == '#') {
            state_ = State::Check1;
            return Event::None;
        }
        if (c == '$') { // a new start: what came before is dropped
            raw_.clear();
            sum_ = 0;
            overflow_ = false;
            return Event::None;
        }
        sum_ = static_cast<uint8_t>(sum_ + c);
        // The raw form may be up to twice the decoded length (escapes); runs
        // may make it shorter, so the bound is checked again after decoding.
        if (raw_.size() < 2 * MAX_PAYLOAD) {
            raw_.push_back(static_cast<char>(c));
        } else {
            overflow_ = true;
        }
        return Event::None;
    case State::Check1: {
        const int d = digit(static_cast<char>(c));
        if (d < 0) {
            state_ = State::Idle;
            return Event::BadPacket;
        }
        check_ = static_cast<uint8_t>(d << 4);
        state_ = State::Check2;
        return Event::None;
    }
    case State::Check2: {
        state_ = State::Idle;
        const int d = digit(static_cast<char>(c));
        if (d < 0 || static_cast<uint8_t>(check_ | d) != sum_ || overflow_) {
            return Event::BadPacket;
        }
        std::optional<std::string> p = decode_payload(raw_);
        if (!p || p->size() > MAX_PAYLOAD) {
            return Event::BadPacket;
        }
        payload_ = std::move(*p);
        return Event::Packet;
    }
    }
    return Event::None;
}

std::optional<std::string> decode_payload(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '}') {
            if (i + 1 >= raw.size()) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(raw[++i] ^ 0x20));
        } else if (c == '*') {
            if (out.empty() || i + 1 >= raw.size()) {
                return std::nullopt;
            }
            const int n = static_cast<unsigned char>(raw[++i]) - 29;
            if (n < 3 || n > 97) {
                return std::nullopt;
            }
            if (out.size() + static_cast<size_t>(n) > 2 * MAX_PAYLOAD) {
                return std::nullopt;
            }
            out.append(static_cast<size_t>(n), out.back());
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 8);
    for (const char c : data) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back('$');
    uint8_t sum = 0;
    for (const char c : payload) {
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        out.push_back(c);
    }
    out.push_back('#');
    out.push_back(HEX[sum >> 4]);
    out.push_back(HEX[sum & 15]);
    return out;
}

std::string hex_bytes(const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(HEX[p[i] >> 4]);
        out.push_back(HEX[p[i] & 15]);
    }
    return out;
}

std::string hex_text(std::string_view text) { return hex_bytes(text.data(), text.size()); }

std::optional<std::vector<uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<uint64_t> parse_hex(std::string_view s) {
    if (s.empty() || s.size() > 16) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (const char c : s) {
        const int d = digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

std::string hex_le(uint64_t v, unsigned bytes) {
    uint8_t b[8];
    for (unsigned i = 0; i < bytes && i < 8; ++i) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return hex_bytes(b, bytes < 8 ? bytes : 8);
}

std::optional<uint64_t> parse_hex_le(std::string_view s, unsigned bytes) {
    if (bytes > 8 || s.size() != 2 * bytes) {
        return std::nullopt;
    }
    const auto b = unhex(s);
    if (!b) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        v |= static_cast<uint64_t>((*b)[i]) << (8 * i);
    }
    return v;
}

std::pair<std::string_view, std::string_view> split(std::string_view s, char sep) {
    const size_t p = s.find(sep);
    if (p == std::string_view::npos) {
        return {s, {}};
    }
    return {s.substr(0, p), s.substr(p + 1)};
}

std::optional<AddrLen> parse_addr_len(std::string_view s) {
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const auto a = parse_hex(s.substr(0, comma));
    const auto n = parse_hex(s.substr(comma + 1));
    if (!a || !n) {
        return std::nullopt;
    }
    return AddrLen{*a, *n};
}

const std::vector<RegDesc> &registers() {
    static const std::vector<RegDesc> regs = [] {
        std::vector<RegDesc> r;
        for (int i = 0; i < 16; ++i) {
            r.push_back({i, 4});
        }
        r.push_back({XPSR, 4});
        for (int i = 0; i < 16; ++i) {
            r.push_back({D0 + i, 8});
        }
        for (int n : {FPSCR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL}) {
            r.push_back({n, 4});
        }
        return r;
    }();
    return regs;
}

std::string target_xml() {
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
                    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    const char *core[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                          "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    for (int i = 0; i < 16; ++i) {
        const char *type = i == SP ? "data_ptr" : i == PC ? "code_ptr" : "int";
        x += "<reg name=\"" + std::string(core[i]) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) +
             "\" type=\"" + type + "\"/>\n";
    }
    x += "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (int i = 0; i < 16; ++i) {
        x += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
             std::to_string(D0 + i) + "\"/>\n";
    }
    x += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"42\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\" regnum=\"43\"/>\n"
         "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\" regnum=\"44\"/>\n"
         "</feature>\n<feature name=\"org.korvel.m-masks\">\n"
         "<reg name=\"primask\" bitsize=\"32\" type=\"int\" group=\"system\" regnum=\"45\"/>\n"
         "<reg name=\"basepri\" bitsize=\"32\" type=\"int\" group=\"system\" regnum=\"46\"/>\n"
         "<reg name=\"faultmask\" bitsize=\"32\" type=\"int\" group=\"system\" regnum=\"47\"/>\n"
         "<reg name=\"control\" bitsize=\"32\" type=\"int\" group=\"system\" regnum=\"48\"/>\n"
         "</feature>\n</target>\n";
    return x;
}

std::string memory_map_xml() {
    struct Region {
        const char *type;
        uint32_t start, length;
    };
    // Flash and its alias at 0 (the boot alias), SRAM, SRAM's bit-band
    // alias, the peripheral windows with their bit-band alias, and the
    // private peripheral bus.
    const Region regions[] = {
        {"flash", 0x00000000, 0x10000}, {"flash", 0x08000000, 0x10000}, {"ram", 0x20000000, 0x4000},
        {"ram", 0x22000000, 0x80000},   {"ram", 0x40000000, 0x02000000}, {"ram", 0x42000000, 0x02000000},
        {"ram", 0x44000000, 0x1C000000}, {"ram", 0xE0000000, 0x00100000},
    };
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory "
                    "Map V1.0//EN\" \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const Region &r : regions) {
        char b[160];
        snprintf(b, sizeof b, "<memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"", r.type,
                 static_cast<unsigned>(r.start), static_cast<unsigned>(r.length));
        x += b;
        if (std::string_view(r.type) == "flash") {
            snprintf(b, sizeof b, "><property name=\"blocksize\">0x%x</property></memory>\n",
                     static_cast<unsigned>(FLASH_PAGE));
            x += b;
        } else {
            x += "/>\n";
        }
    }
    return x + "</memory-map>\n";
}

std::string xfer_piece(std::string_view doc, uint64_t offset, uint64_t length) {
    if (offset >= doc.size()) {
        return "l";
    }
    const std::string_view part = doc.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    const bool last = offset + part.size() >= doc.size();
    std::string out(1, last ? 'l' : 'm');
    out += escape_binary(part);
    return out;
}

} // namespace kemu::rsp
