// A stand-in for the core's debug port, for the remote protocol's tests and
// its fuzz target: the registers of the target description and a little RAM
// at 0x20000000; breakpoints and watchpoints only recorded.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gdb_stub.h"
#include "rsp.h"

namespace kemu::rsp {

class FakePort final : public kemu::DebugPort {
  public:
    explicit FakePort(size_t ram_bytes = 64) : ram(ram_bytes) {}
    void attach(kemu::DebugListener *, bool) override {}
    bool get_register(int n, uint64_t &v) override {
        for (const auto &r : kemu::rsp::registers()) {
            if (r.regnum == n) {
                v = regs[n];
                return true;
            }
        }
        return false;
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
        std::copy_n(ram.begin() + (a - 0x20000000), n, out);
        return true;
    }
    bool poke(uint32_t a, const uint8_t *d, size_t n) override {
        if (a < 0x20000000 || a - 0x20000000 > ram.size() || n > ram.size() - (a - 0x20000000)) {
            return false;
        }
        std::copy_n(d, n, ram.begin() + (a - 0x20000000));
        return true;
    }
    void set_breakpoints(const std::vector<uint32_t> &a) override { bps = a; }
    void set_watches(const std::vector<kemu::Watch> &w) override { watches = w; }
    bool describe_block(const std::string &, std::string &) override { return false; }
    bool function_at(uint32_t, std::string &, uint32_t &) override { return false; }
    void set_block_observer(BlockFn, void *) override {}
    void set_insn_observer(InsnFn, void *, const std::vector<uint32_t> &) override {}
    const uint8_t *flash_bytes(uint32_t &, uint32_t &) const override { return nullptr; }

    std::map<int, uint64_t> regs;
    std::vector<uint8_t> ram;
    std::vector<uint32_t> bps;
    std::vector<kemu::Watch> watches;
};

} // namespace kemu::rsp
