// GDB's remote protocol from a hostile client: any bytes go through the
// wire decoder, and every packet it completes through the stub, over a
// stand-in debug port with a little RAM. Nothing may crash, every packet
// gets an answer or a resume, and a register written is read back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <vector>

#include "gdb_stub.h"
#include "rsp.h"

namespace {

class Port final : public kemu::DebugPort {
  public:
    void attach(kemu::DebugListener *, bool) override {}
    bool get_register(int n, uint64_t &v) override {
        if (n < 0 || n > 48 || (n > 15 && n < 25)) {
            return false;
        }
        v = regs[n];
        return true;
    }
    bool set_register(int n, uint64_t v) override {
        uint64_t old = 0;
        if (!get_register(n, old)) {
            return false;
        }
        regs[n] = v;
        return true;
    }
    bool peek(uint32_t a, uint8_t *out, size_t n) override {
        if (a < 0x20000000 || a - 0x20000000 > ram.size() || n > ram.size() - (a - 0x20000000)) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            out[i] = ram[a - 0x20000000 + i];
        }
        return true;
    }
    bool poke(uint32_t a, const uint8_t *d, size_t n) override {
        if (a < 0x20000000 || a - 0x20000000 > ram.size() || n > ram.size() - (a - 0x20000000)) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            ram[a - 0x20000000 + i] = d[i];
        }
        return true;
    }
    void set_breakpoints(const std::vector<uint32_t> &) override {}
    void set_watches(const std::vector<kemu::Watch> &) override {}
    bool describe_block(const std::string &, std::string &) override { return false; }
    bool function_at(uint32_t, std::string &, uint32_t &) override { return false; }
    void set_block_observer(BlockFn, void *) override {}
    void set_insn_observer(InsnFn, void *, const std::vector<uint32_t> &) override {}
    const uint8_t *flash_bytes(uint32_t &, uint32_t &) const override { return nullptr; }
    std::map<int, uint64_t> regs;
    std::vector<uint8_t> ram = std::vector<uint8_t>(256);
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Port port;
    kemu::GdbStub stub(port, [](const std::string &c) { return c; }, [](const std::string &) {});
    kemu::rsp::Decoder d;
    for (size_t i = 0; i < size; ++i) {
        if (d.feed(data[i]) != kemu::rsp::Event::Packet) {
            continue;
        }
        const std::string &p = d.payload();
        const kemu::GdbStub::Action a = stub.handle(p);
        if (!a.send && a.next == kemu::GdbStub::Next::Stay) {
            abort(); // a packet left without an answer
        }
        // What the stub sends goes out framed and comes back the same.
        const std::string wire = kemu::rsp::frame(kemu::rsp::escape_binary(a.reply));
        kemu::rsp::Decoder back;
        bool got = false;
        for (const char c : wire) {
            got = back.feed(static_cast<uint8_t>(c)) == kemu::rsp::Event::Packet || got;
        }
        if (a.reply.size() <= kemu::rsp::MAX_PAYLOAD && (!got || back.payload() != a.reply)) {
            abort();
        }
        // A register written with P reads back with p.
        if (p.size() > 1 && p[0] == 'P' && a.reply == "OK") {
            const auto [num, val] = kemu::rsp::split(std::string_view(p).substr(1), '=');
            const auto wrote = kemu::rsp::unhex(val);
            const auto read = kemu::rsp::unhex(stub.handle("p" + std::string(num)).reply);
            if (!wrote || !read || *wrote != *read) {
                abort();
            }
        }
    }
    return 0;
}
