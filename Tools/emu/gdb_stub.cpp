#include "gdb_stub.h"

#include <stdio.h>

#include <algorithm>

#include "rsp.h"

namespace kemu {

namespace {

constexpr const char *ERR = "E01";

// The largest m the stub answers (its reply is twice as long, within the
// packet size it announces).
constexpr uint64_t MAX_READ = rsp::MAX_PAYLOAD / 2 - 16;

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

std::string hex32(uint32_t v) {
    char b[12];
    snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
    return b;
}

} // namespace

GdbStub::GdbStub(DebugPort &port, Monitor monitor, Note note)
    : port_(port), monitor_(std::move(monitor)), note_(std::move(note)) {}

void GdbStub::new_connection() {
    sw_.clear();
    hw_.clear();
    watches_.clear();
    push_points();
}

void GdbStub::push_points() {
    std::vector<uint32_t> all(sw_.begin(), sw_.end());
    all.insert(all.end(), hw_.begin(), hw_.end());
    port_.set_breakpoints(all);
    port_.set_watches(watches_);
}

std::string GdbStub::stop_reply(const DebugStop &s) {
    switch (s.kind) {
    case DebugStop::Interrupt:
        last_stop_ = "T02";
        break;
    case DebugStop::Break:
        last_stop_ = sw_.count(s.pc) ? "T05swbreak:;" : "T05hwbreak:;";
        break;
    case DebugStop::Watch: {
        const char *k = s.watch == WatchKind::Write ? "watch" : s.watch == WatchKind::Read ? "rwatch" : "awatch";
        last_stop_ = std::string("T05") + k + ":" + hex32(s.data_addr) + ";";
        break;
    }
    case DebugStop::Reset:
    case DebugStop::Step:
        last_stop_ = "T05";
        break;
    }
    return last_stop_;
}

GdbStub::Action GdbStub::handle(const std::string &p) {
    Action a;
    if (p.empty()) {
        return a;
    }
    switch (p[0]) {
    case '?':
        a.reply = last_stop_;
        return a;
    case 'g':
        return p == "g" ? registers_all() : Action{ERR};
    case 'G':
        return set_registers_all(p.substr(1));
    case 'p': {
        const auto n = rsp::parse_hex(std::string_view(p).substr(1));
        uint64_t v = 0;
        for (const rsp::RegDesc &r : rsp::registers()) {
            if (n && static_cast<uint64_t>(r.regnum) == *n && port_.get_register(r.regnum, v)) {
                a.reply = rsp::hex_le(v, r.bytes);
                return a;
            }
        }
        a.reply = ERR;
        return a;
    }
    case 'P': {
        const auto [num, val] = rsp::split(std::string_view(p).substr(1), '=');
        const auto n = rsp::parse_hex(num);
        for (const rsp::RegDesc &r : rsp::registers()) {
            if (n && static_cast<uint64_t>(r.regnum) == *n) {
                const auto v = rsp::parse_hex_le(val, r.bytes);
                a.reply = v && port_.set_register(r.regnum, *v) ? "OK" : ERR;
                return a;
            }
        }
        a.reply = ERR;
        return a;
    }
    case 'm': {
        const auto al = rsp::parse_addr_len(std::string_view(p).substr(1));
        if (!al || al->len > MAX_READ || al->addr > UINT32_MAX || al->addr + al->len > (uint64_t{1} << 32)) {
            a.reply = ERR;
            return a;
        }
        std::vector<uint8_t> buf(static_cast<size_t>(al->len));
        a.reply = port_.peek(static_cast<uint32_t>(al->addr), buf.data(), buf.size())
                      ? rsp::hex_bytes(buf.data(), buf.size())
                      : ERR;
        return a;
    }
    case 'M':
    case 'X': {
        const auto [head, data] = rsp::split(std::string_view(p).substr(1), ':');
        const auto al = rsp::parse_addr_len(head);
        if (!al || p.find(':') == std::string::npos || al->addr > UINT32_MAX ||
            al->addr + al->len > (uint64_t{1} << 32)) {
            a.reply = ERR;
            return a;
        }
        std::vector<uint8_t> bytes;
        if (p[0] == 'M') {
            auto b = rsp::unhex(data);
            if (!b) {
                a.reply = ERR;
                return a;
            }
            bytes = std::move(*b);
        } else {
            bytes.assign(data.begin(), data.end());
        }
        if (bytes.size() != al->len) {
            a.reply = ERR;
            return a;
        }
        a.reply = port_.poke(static_cast<uint32_t>(al->addr), bytes.data(), bytes.size()) ? "OK" : ERR;
        return a;
    }
    case 'Z':
    case 'z':
        return point(p, p[0] == 'Z');
    case 'c':
    case 's':
    case 'C':
    case 'S':
        return resume(p);
    case 'k':
        a.send = false;
        a.next = Next::Kill;
        return a;
    case 'D':
        sw_.clear();
        hw_.clear();
        watches_.clear();
        push_points();
        a.reply = "OK";
        a.next = Next::Detach;
        return a;
    case 'H':
    case 'T':
        a.reply = "OK";
        return a;
    default:
        break;
    }
    if (p == "QStartNoAckMode") {
        a.reply = "OK";
        a.no_ack = true;
        return a;
    }
    if (starts(p, "qSupported")) {
        a.reply = "PacketSize=" + hex32(static_cast<uint32_t>(rsp::MAX_PAYLOAD)) +
                  ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
                  "vContSupported+";
        if (port_.reverse_enabled()) {
            a.reply += ";ReverseStep+;ReverseContinue+";
        }
        return a;
    }
    if (p == "bs" || p == "bc") {
        // Back one instruction, or to the last hit of a breakpoint or
        // watchpoint before now: the chip stays stopped there.
        DebugStop s;
        const DebugPort::Back b = p == "bs" ? port_.reverse_step(s) : port_.reverse_continue(s);
        if (b == DebugPort::Back::Off) {
            if (note_) {
                note_("reverse execution needs the history korvel-sim keeps with --reverse");
            }
            a.reply = "E02";
            return a;
        }
        if (b == DebugPort::Back::Begin) {
            last_stop_ = "T05replaylog:begin;";
            a.reply = last_stop_;
            return a;
        }
        a.reply = stop_reply(s);
        return a;
    }
    if (starts(p, "qXfer:")) {
        return xfer(p);
    }
    if (p == "qfThreadInfo") {
        a.reply = "m1";
        return a;
    }
    if (p == "qsThreadInfo") {
        a.reply = "l";
        return a;
    }
    if (p == "qC") {
        a.reply = "QC1";
        return a;
    }
    if (starts(p, "qAttached")) {
        a.reply = "1";
        return a;
    }
    if (starts(p, "qSymbol")) {
        a.reply = "OK";
        return a;
    }
    if (starts(p, "qRcmd,")) {
        const auto text = rsp::unhex(std::string_view(p).substr(6));
        if (!text) {
            a.reply = ERR;
            return a;
        }
        const std::string out = monitor_ ? monitor_(std::string(text->begin(), text->end())) : "";
        a.reply = out.empty() ? "OK" : rsp::hex_text(out);
        return a;
    }
    if (p == "vCont?") {
        a.reply = "vCont;c;C;s;S";
        return a;
    }
    if (starts(p, "vCont;")) {
        return resume(p);
    }
    // gdb's load into what the memory map calls flash: erase (to the erased
    // state, 0xFF), write, done. The chip's flash takes them as writes.
    if (starts(p, "vFlashErase:")) {
        const auto al = rsp::parse_addr_len(std::string_view(p).substr(12));
        if (!al || al->len > 0x100000 || al->addr > UINT32_MAX) {
            a.reply = ERR;
            return a;
        }
        const std::vector<uint8_t> erased(static_cast<size_t>(al->len), 0xFF);
        a.reply = port_.poke(static_cast<uint32_t>(al->addr), erased.data(), erased.size()) ? "OK" : ERR;
        return a;
    }
    if (starts(p, "vFlashWrite:")) {
        const auto [addr, data] = rsp::split(std::string_view(p).substr(12), ':');
        const auto at = rsp::parse_hex(addr);
        if (!at || *at > UINT32_MAX || p.find(':', 12) == std::string::npos) {
            a.reply = ERR;
            return a;
        }
        a.reply = port_.poke(static_cast<uint32_t>(*at), reinterpret_cast<const uint8_t *>(data.data()), data.size())
                      ? "OK"
                      : ERR;
        return a;
    }
    if (p == "vFlashDone") {
        a.reply = "OK";
        return a;
    }
    if (starts(p, "vKill")) {
        a.reply = "OK";
        a.next = Next::Kill;
        return a;
    }
    return a; // not supported: the empty reply
}

GdbStub::Action GdbStub::registers_all() {
    Action a;
    for (const rsp::RegDesc &r : rsp::registers()) {
        uint64_t v = 0;
        if (!port_.get_register(r.regnum, v)) {
            a.reply = ERR;
            return a;
        }
        a.reply += rsp::hex_le(v, r.bytes);
    }
    return a;
}

GdbStub::Action GdbStub::set_registers_all(const std::string &hex) {
    Action a;
    size_t need = 0;
    for (const rsp::RegDesc &r : rsp::registers()) {
        need += 2 * r.bytes;
    }
    if (hex.size() != need || !rsp::unhex(hex)) {
        a.reply = ERR;
        return a;
    }
    size_t at = 0;
    for (const rsp::RegDesc &r : rsp::registers()) {
        const auto v = rsp::parse_hex_le(std::string_view(hex).substr(at, 2 * r.bytes), r.bytes);
        at += 2 * r.bytes;
        port_.set_register(r.regnum, *v);
    }
    a.reply = "OK";
    return a;
}

GdbStub::Action GdbStub::point(const std::string &p, bool insert) {
    Action a;
    a.reply = ERR;
    // Z type,addr,kind
    if (p.size() < 4 || p[2] != ',') {
        return a;
    }
    const char type = p[1];
    const auto al = rsp::parse_addr_len(std::string_view(p).substr(3));
    if (!al || al->addr > UINT32_MAX) {
        return a;
    }
    const auto addr = static_cast<uint32_t>(al->addr);
    if (type == '0' || type == '1') {
        std::set<uint32_t> &set = type == '0' ? sw_ : hw_;
        if (insert) {
            set.insert(addr & ~1u);
        } else {
            set.erase(addr & ~1u);
        }
    } else if (type >= '2' && type <= '4') {
        const WatchKind k = type == '2' ? WatchKind::Write : type == '3' ? WatchKind::Read : WatchKind::Access;
        const auto len = al->len;
        if (insert) {
            if (len == 0 || len > MAX_WATCH || al->addr + len > (uint64_t{1} << 32)) {
                if (note_) {
                    note_("watchpoint of " + std::to_string(len) + " bytes at 0x" + hex32(addr) +
                          " refused: one watchpoint covers 1 to " + std::to_string(MAX_WATCH) + " bytes");
                }
                return a;
            }
            watches_.push_back({addr, static_cast<uint32_t>(len), k});
        } else {
            const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
                return w.addr == addr && w.len == len && w.kind == k;
            });
            if (it != watches_.end()) {
                watches_.erase(it);
            }
        }
    } else {
        a.reply.clear(); // a kind of point this stub does not have
        return a;
    }
    push_points();
    a.reply = "OK";
    return a;
}

GdbStub::Action GdbStub::resume(const std::string &p) {
    Action a;
    char act = p[0];
    std::string_view rest = std::string_view(p).substr(1);
    if (starts(p, "vCont;")) {
        // The first action for our one thread (or for all threads) applies.
        act = 0;
        std::string_view list = std::string_view(p).substr(6);
        while (!list.empty()) {
            const auto [one, more] = rsp::split(list, ';');
            const auto [what, thread] = rsp::split(one, ':');
            if (!what.empty() && (thread.empty() || thread == "1" || thread == "-1" || thread == "p1.1" ||
                                  thread == "p1.-1" || thread == "0")) {
                act = what[0];
                break;
            }
            list = more;
        }
        rest = {};
        if (act != 'c' && act != 's' && act != 'C' && act != 'S') {
            a.reply = ERR;
            return a;
        }
    } else if (act == 'C' || act == 'S') {
        // Csig[;addr]: the signal means nothing to the chip.
        const auto [sig, addr] = rsp::split(rest, ';');
        if (!rsp::parse_hex(sig)) {
            a.reply = ERR;
            return a;
        }
        rest = addr;
    }
    if (!rest.empty()) {
        const auto addr = rsp::parse_hex(rest);
        if (!addr || *addr > UINT32_MAX || !port_.set_register(rsp::PC, *addr)) {
            a.reply = ERR;
            return a;
        }
    }
    a.send = false;
    a.next = (act == 's' || act == 'S') ? Next::Step : Next::Continue;
    return a;
}

GdbStub::Action GdbStub::xfer(const std::string &p) {
    Action a;
    // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
    std::string_view v = std::string_view(p).substr(6);
    const auto [object, r1] = rsp::split(v, ':');
    const auto [op, r2] = rsp::split(r1, ':');
    const auto [annex, range] = rsp::split(r2, ':');
    const auto al = rsp::parse_addr_len(range);
    if (op != "read" || !al) {
        a.reply = op == "read" ? ERR : "";
        return a;
    }
    if (object == "features" && annex == "target.xml") {
        a.reply = rsp::xfer_piece(rsp::target_xml(), al->addr, al->len);
    } else if (object == "memory-map" && annex.empty()) {
        a.reply = rsp::xfer_piece(rsp::memory_map_xml(), al->addr, al->len);
    } else if (object == "features" || object == "memory-map") {
        a.reply = "E00";
    }
    return a;
}

} // namespace kemu
