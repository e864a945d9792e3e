// The emulated core on small programs assembled for the chip
// (tests/emu/programs): exception entry and return, priorities, SysTick,
// faults entering the program's handlers, the bus (no model, clock gates,
// polls, bit-band) and resets requested by a block.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <any>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "core.h"
#include "coverage.h"
#include "uc_paths.h"

namespace {

using kemu::Chip;
using kemu::Device;
using ksim::ms;
using ksim::ps_t;

// A stand-in RCC: APB2ENR (0x18) as plain storage, CSR (0x24) with the
// flags of the last reset's cause.
class StubRcc final : public Device {
  public:
    explicit StubRcc(Chip &c) : Device(c, "RCC", 0x40021000, 0x400) {}
    uint32_t read(uint32_t off, unsigned) override {
        if (off == 0x18) {
            return apb2enr_;
        }
        if (off == 0x24) {
            return csr_;
        }
        chip_.chip_fault(base + off, 0, "stub RCC: no register");
        return 0;
    }
    void write(uint32_t off, uint32_t v, unsigned) override {
        if (off == 0x18) {
            apb2enr_ = v;
            return;
        }
        chip_.chip_fault(base + off, v, "stub RCC: no register");
    }
    void reset() override {
        apb2enr_ = 0;
        csr_ = chip_.reset_cause() == ksim::ResetCause::Watchdog ? 0x24000000u : 0x04000000u;
    }

    void save_state(std::any &into) const override { into = std::make_pair(apb2enr_, csr_); }
    void load_state(const std::any &a) override {
        std::tie(apb2enr_, csr_) = std::any_cast<const std::pair<uint32_t, uint32_t> &>(a);
    }

  private:
    uint32_t apb2enr_ = 0, csr_ = 0;
};

// A test block at 0x40013000 behind APB2ENR bit 12: DATA (0x0), STATUS
// (0x4, bit 0 from ready_at on). It can ask for a watchdog reset at a time.
class TestDev final : public Device {
  public:
    explicit TestDev(Chip &c) : Device(c, "TESTDEV", 0x40013000, 0x400, kemu::Gate{0x18, 12}) {}
    uint32_t read(uint32_t off, unsigned) override {
        if (off == 0) {
            return data;
        }
        const bool ready = chip_.now() >= ready_at;
        if (live) {
            chip_.live_read();
        }
        if (ready && first_ready_read == ksim::NEVER) {
            first_ready_read = chip_.now();
        }
        ++status_reads;
        return ready ? 1 : 0;
    }
    void write(uint32_t off, uint32_t v, unsigned) override {
        if (off == 0) {
            data = v;
            ++writes;
        }
    }
    void reset() override { data = 0; }
    ps_t next_event() const override {
        ps_t t = ksim::NEVER;
        if (chip_.now() < ready_at) {
            t = ready_at;
        }
        return reset_at < t ? reset_at : t;
    }
    void advance(ps_t t) override {
        if (t >= reset_at) {
            reset_at = ksim::NEVER;
            chip_.system_reset(ksim::ResetCause::Watchdog);
        }
    }

    void save_state(std::any &into) const override { into = std::make_tuple(data, ready_at, reset_at); }
    void load_state(const std::any &a) override {
        std::tie(data, ready_at, reset_at) = std::any_cast<const std::tuple<uint32_t, ps_t, ps_t> &>(a);
    }

    uint32_t data = 0;
    bool live = false; // STATUS as a free-running register would be
    ps_t ready_at = ksim::NEVER, reset_at = ksim::NEVER, first_ready_read = ksim::NEVER;
    uint64_t status_reads = 0, writes = 0;
};

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A test program on the core with the test block and a stand-in RCC.
std::unique_ptr<kemu::Emulator> open_program(const std::string &name, TestDev *&dev, std::string &err) {
    return kemu::make_emulator(
        file_bytes(std::string(KEMU_PROGRAMS) + "/" + name + ".elf"),
        [&dev](Chip &c) {
            kemu::Soc soc;
            auto t = std::make_unique<TestDev>(c);
            dev = t.get();
            soc.blocks.push_back(std::move(t));
            soc.blocks.push_back(std::make_unique<StubRcc>(c));
            soc.rcc = soc.blocks.back().get();
            return soc;
        },
        err);
}

class Program : public ::testing::Test {
  protected:
    void load(const std::string &name) {
        std::string err;
        emu = open_program(name, dev, err);
        ASSERT_TRUE(emu) << err;
        emu->power_on();
    }
    // Labels in the programs carry no sizes: a word at the label.
    uint32_t word(const char *sym) { return word_at(sym, 0); }
    uint32_t word_at(const char *sym, unsigned index) {
        uint32_t a = 0, n = 0, v = 0;
        EXPECT_TRUE(emu->symbol(sym, a, n)) << sym;
        EXPECT_TRUE(emu->read_memory(a + 4 * index, &v, 4));
        return v;
    }
    uint32_t addr(const char *sym) {
        uint32_t a = 0, n = 0;
        EXPECT_TRUE(emu->symbol(sym, a, n)) << sym;
        return a;
    }
    std::vector<uint8_t> log() {
        const uint32_t n = word("log_idx");
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(emu->read_memory(addr("log"), out.data(), n));
        return out;
    }
    std::string faults_text() {
        std::string s;
        for (const auto &f : emu->chip_faults()) {
            char b[64];
            snprintf(b, sizeof b, "pc 0x%08X addr 0x%08X: ", f.pc, f.addr);
            s += b + f.what + "\n";
        }
        return s;
    }

    std::unique_ptr<kemu::Emulator> emu;
    TestDev *dev = nullptr;
};

TEST_F(Program, ExceptionFramesKeepTheInterruptedContext) {
    // On the core's own paths (the FP part of the frame stacked lazily, at the
    // handler's first FP block) and on the plain ones (stacked at entry).
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "fast");
        if (plain) {
            setenv("KORVEL_EMU_PLAIN", "1", 1);
        }
        load("frames");
        unsetenv("KORVEL_EMU_PLAIN");
        emu->run_until(ms(1));
        EXPECT_EQ(emu->chip_fault_count(), 0u) << faults_text();
        EXPECT_EQ(word("seen_lr"), 0xFFFFFFF9u);
        EXPECT_EQ(word("seen_ipsr"), 16u + 5u);
        EXPECT_EQ(word("seen_pc"), addr("after_pend"));
        // The thread's SP was 4 off an 8-byte boundary: the frame below it is
        // aligned and xPSR bit 9 records the pad; the Thumb bit is stacked.
        EXPECT_EQ(word("sp_before") % 8, 4u);
        EXPECT_EQ(word("seen_frame"), word("sp_before") - 32 - 4);
        EXPECT_EQ(word("seen_xpsr") & ((1u << 9) | (1u << 24)), (1u << 9) | (1u << 24));
        EXPECT_EQ(word("sp_after"), word("sp_before"));
        const uint32_t expected[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};
        for (unsigned i = 0; i < 5; ++i) {
            EXPECT_EQ(word_at("regs_after", i), expected[i]) << "register " << i;
        }
        // With FP state live the frame is the extended one: EXC_RETURN bit 4
        // clear, the handler sees the thread's S0 and its own use of S0 does
        // not leak back; FPCA is set again after the return.
        EXPECT_EQ(word("fp_lr"), 0xFFFFFFE9u);
        EXPECT_EQ(word("fp_handler_s0"), 0x41100000u); // (1.5 + 1.5)^2 = 9
        EXPECT_EQ(word("s0_after"), 0x41100000u);
        EXPECT_EQ(word("control_after") & 4u, 4u);
    }
}

// Exceptions entered and returned (tail-chained, nested, faults escalated,
// taken at a wfi or at a block) with the core registers and the PC written
// straight into Unicorn's CPU state and the library going on at the new PC
// inside its loop: the run every register through the library's calls gives
// (KORVEL_EMU_CPU=0), register for register and count for count at every
// stop, SRAM (the frames) at the end.
TEST(CpuState, WrittenDirectlyTheRunIsTheOneOfTheLibrarysCalls) {
    if (kemu::uc_paths() != kemu::UcPaths::Fast) {
        GTEST_SKIP() << "this Unicorn is not the release the CPU state's layout was read from";
    }
    struct Case {
        const char *name;
        bool returns; // exceptions return (the faults' handlers stop there; their entries are made between runs)
    };
    const Case cases[] = {{"frames", true},  {"priority", true}, {"systick", true}, {"fault1", false}, {"fault2", false},
                          {"fault3", false}, {"fault4", false},  {"fault5", false}, {"bus", false}};
    for (const auto &[name, returns] : cases) {
        SCOPED_TRACE(name);
        std::string err;
        TestDev *lib_dev = nullptr, *direct_dev = nullptr;
        setenv("KORVEL_EMU_CPU", "0", 1);
        auto lib = open_program(name, lib_dev, err);
        unsetenv("KORVEL_EMU_CPU");
        auto direct = open_program(name, direct_dev, err);
        ASSERT_TRUE(lib && direct) << err;
        for (TestDev *d : {lib_dev, direct_dev}) {
            d->ready_at = ksim::PS_PER_US * 500; // the bus program's device (the others leave it alone)
        }
        lib->power_on();
        direct->power_on();
        for (ps_t t = 37 * ksim::PS_PER_US; t <= ms(3); t += 37 * ksim::PS_PER_US) {
            lib->run_until(t);
            direct->run_until(t);
            const kemu::Stats a = lib->stats(), b = direct->stats();
            ASSERT_EQ(a.instructions, b.instructions) << ksim::to_ms(t) << " ms";
            ASSERT_EQ(a.cycles, b.cycles);
            ASSERT_EQ(a.exceptions, b.exceptions);
            ASSERT_EQ(a.sleeps, b.sleeps);
            ASSERT_EQ(a.mmio, b.mmio);
            ASSERT_EQ(lib->now(), direct->now());
            ASSERT_EQ(lib->chip_fault_count(), direct->chip_fault_count());
            for (int reg : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 25}) { // r0-pc, xpsr
                uint64_t va = 0, vb = 0;
                ASSERT_TRUE(lib->debug_port().get_register(reg, va));
                ASSERT_TRUE(direct->debug_port().get_register(reg, vb));
                ASSERT_EQ(va, vb) << "register " << reg << " at " << ksim::to_ms(t) << " ms";
            }
        }
        std::vector<uint8_t> ma(0x4000), mb(0x4000);
        ASSERT_TRUE(lib->read_memory(0x20000000, ma.data(), ma.size()));
        ASSERT_TRUE(direct->read_memory(0x20000000, mb.data(), mb.size()));
        const auto diff = std::mismatch(ma.begin(), ma.end(), mb.begin());
        EXPECT_TRUE(diff.first == ma.end()) << "SRAM differs at offset 0x" << std::hex << (diff.first - ma.begin());
        EXPECT_EQ(lib->stats().in_loop, 0u);
        if (returns) {
            EXPECT_GT(direct->stats().in_loop, 0u); // the direct path was the one taken
        }
    }
}

TEST_F(Program, PrioritiesNestingAndTailChaining) {
    load("priority");
    emu->run_until(ms(2));
    EXPECT_EQ(emu->chip_fault_count(), 0u) << faults_text();
    const std::vector<uint8_t> expected = {
        0xA1, 0x12, 0x22, 0x11, 0x21,       // more urgent first, then the other
        0xA2, 0x14, 0x24, 0xA3, 0x12, 0x22, // BASEPRI holds IRQ 2 back
        0xA4, 0x11, 0x14, 0x24, 0x21,       // IRQ 4 nested inside IRQ 1
        0xA5, 0x12, 0x22, 0x13, 0x23,       // equal priority waits
        0xA6, 0x12, 0x22, 0x13, 0x23,       // equal priority: lower number first
        0xA7, 0x15, 0x25, 0x11, 0x21, 0xA8}; // same group: no pre-emption
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(word_at("lr_seen", 4), 0xFFFFFFF1u); // nested: returns to handler mode
    EXPECT_EQ(word_at("lr_seen", 3), 0xFFFFFFF9u);
    // Tail-chained in step A6 (and IRQ 1 after IRQ 5 in A7): the second ran
    // straight after the first with no thread instruction in between (the
    // thread's counter did not move).
    EXPECT_EQ(word_at("tcount_seen", 3), word_at("tcount_seen", 2));
    EXPECT_EQ(word_at("tcount_seen", 1), word_at("tcount_seen", 5));
}

TEST_F(Program, SysTickPeriodsFromItsClockSource) {
    load("systick");
    // 8 MHz after reset: RELOAD 999 is 125 us on the processor clock.
    emu->run_until(ms(3));
    const uint32_t early = word("ticks");
    EXPECT_GE(early, 23u);
    EXPECT_LE(early, 24u);
    emu->run_until(ms(20));
    EXPECT_EQ(word("ticks"), 50u);
    EXPECT_EQ(word("countflag_seen") & (1u << 16), 1u << 16);
    // Then HCLK / 8: 1 ms periods from about 6.25 ms on.
    const uint32_t ref = word("ticks_ref");
    EXPECT_GE(ref, 13u);
    EXPECT_LE(ref, 14u);
    EXPECT_EQ(emu->chip_fault_count(), 0u) << faults_text();
    // Time moved by sleeping: far fewer instructions than cycles elapsed.
    EXPECT_GE(emu->stats().sleeps, 60u);
    EXPECT_LT(emu->stats().instructions, 10000u);
}

TEST_F(Program, FaultsEnterTheProgramsHandlers) {
    constexpr uint32_t UNDEFINSTR = 1u << 16, NOCP = 1u << 19, DIVBYZERO = 1u << 25;
    constexpr uint32_t PRECISERR = 1u << 9, BFARVALID = 1u << 15, FORCED = 1u << 30;
    struct Case {
        const char *program;
        uint32_t exc, cfsr, hfsr;
        const char *what;
    };
    const Case cases[] = {
        {"fault1", 3, UNDEFINSTR, FORCED, "undefined instruction"},
        {"fault2", 6, UNDEFINSTR, 0, "undefined instruction"},
        {"fault3", 3, PRECISERR | BFARVALID, FORCED, "bus error"},
        {"fault4", 3, NOCP, FORCED, "CPACR"},
        {"fault5", 3, DIVBYZERO, FORCED, "divide by zero"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        load(c.program);
        emu->run_until(ms(1));
        EXPECT_EQ(word("fault_exc"), c.exc);
        EXPECT_EQ(word("fault_cfsr"), c.cfsr);
        EXPECT_EQ(word("fault_hfsr"), c.hfsr);
        EXPECT_EQ(word("fault_pc"), addr("fault_site"));
        EXPECT_EQ(word("before_fault"), 42u); // the block's instructions before the fault ran
        ASSERT_EQ(emu->chip_fault_count(), 1u) << faults_text();
        EXPECT_EQ(emu->chip_faults()[0].pc, addr("fault_site"));
        EXPECT_NE(emu->chip_faults()[0].what.find(c.what), std::string::npos) << faults_text();
        if (c.cfsr & BFARVALID) {
            EXPECT_EQ(word("fault_bfar"), 0x60000000u);
            EXPECT_EQ(emu->chip_faults()[0].addr, 0x60000000u);
        }
    }
    // Without DIV_0_TRP a divide by zero gives 0, as on the chip.
    load("fault6");
    emu->run_until(ms(1));
    EXPECT_EQ(word("fault_exc"), 0u);
    EXPECT_EQ(word("div_result"), 1u);
    EXPECT_EQ(emu->chip_fault_count(), 0u) << faults_text();
}

TEST_F(Program, BusFaultsGatesPollsAndBitBand) {
    load("bus");
    dev->ready_at = ksim::PS_PER_US * 500;
    emu->power_on(); // the core learns the device's events at a reset
    emu->run_until(ms(1));
    ASSERT_EQ(word("done"), 1u) << faults_text();
    ASSERT_EQ(emu->chip_fault_count(), 2u) << faults_text();
    const kemu::ChipFault &nothing = emu->chip_faults()[0];
    EXPECT_EQ(nothing.addr, 0x40005000u);
    EXPECT_EQ(nothing.value, 0x1234u);
    EXPECT_EQ(nothing.pc, addr("nothing_site"));
    const kemu::ChipFault &gated = emu->chip_faults()[1];
    EXPECT_EQ(gated.addr, 0x40013000u);
    EXPECT_EQ(gated.value, 0xBEEFu);
    EXPECT_EQ(gated.pc, addr("gated_site"));
    EXPECT_NE(gated.what.find("clock is off"), std::string::npos);
    EXPECT_EQ(word("readback"), 0xCAFEu);
    // The poll found the flag the moment it was set, without spinning
    // through the 500 us in instructions.
    EXPECT_GE(dev->first_ready_read, dev->ready_at);
    EXPECT_LT(dev->first_ready_read, dev->ready_at + ksim::PS_PER_US);
    EXPECT_GE(emu->stats().polls_skipped, 1u);
    EXPECT_LT(dev->status_reads, 10u);
    EXPECT_EQ(word("sram_word"), 8u);
    EXPECT_EQ(dev->data, 0xCAFFu);
    EXPECT_EQ(word("alias_bit1"), 1u);
}

TEST_F(Program, CodeRewrittenInSramRunsAsRewritten) {
    // A routine copied into SRAM, called, its instruction rewritten, called
    // again: on the core's own store path and on Unicorn's (KORVEL_EMU_PLAIN,
    // read when the engine opens), the second call runs the new instruction.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "fast");
        if (plain) {
            setenv("KORVEL_EMU_PLAIN", "1", 1);
        }
        load("ramcode");
        unsetenv("KORVEL_EMU_PLAIN");
        emu->run_until(ms(1));
        ASSERT_EQ(word("done"), 1u) << faults_text();
        EXPECT_EQ(word("first"), 1u);
        EXPECT_EQ(word("second"), 2u);
        EXPECT_EQ(emu->chip_fault_count(), 0u) << faults_text();
    }
}

// Stops at every watched access of the program's buffer, steps over it and
// arms the watches again: what each stop saw.
class EveryAccess final : public kemu::DebugListener {
  public:
    EveryAccess(kemu::Emulator &e, uint32_t main, uint32_t buf) : emu_(e), main_(main), buf_(buf) {}
    struct Hit {
        kemu::DebugStop stop;
        uint8_t before[16], after[16];
    };
    kemu::Resume stopped(const kemu::DebugStop &s) override {
        kemu::DebugPort &p = emu_.debug_port();
        switch (s.kind) {
        case kemu::DebugStop::Reset:
            p.set_breakpoints({main_});
            return kemu::Resume::Continue;
        case kemu::DebugStop::Break: // past the start-up code's zeroing
            p.set_breakpoints({});
            arm();
            return kemu::Resume::Continue;
        case kemu::DebugStop::Watch:
            hits.push_back({s, {}, {}});
            p.peek(buf_, hits.back().before, 16);
            p.set_watches({});
            return kemu::Resume::Step;
        default:
            if (!hits.empty()) {
                p.peek(buf_, hits.back().after, 16);
            }
            arm();
            return kemu::Resume::Continue;
        }
    }
    bool interrupt_requested() override { return false; }
    std::vector<Hit> hits;

  private:
    void arm() { emu_.debug_port().set_watches({{buf_, 16, kemu::WatchKind::Write}, {buf_, 16, kemu::WatchKind::Read}}); }
    kemu::Emulator &emu_;
    uint32_t main_, buf_;
};

TEST_F(Program, AWatchpointStopsBeforeEveryFormOfLoadAndStore) {
    load("watch");
    const uint32_t buf = addr("buf");
    EveryAccess l(*emu, addr("main"), buf);
    emu->debug_port().attach(&l, true);
    emu->run_until(ms(1));
    emu->debug_port().attach(nullptr, false);
    ASSERT_EQ(word("done"), 1u) << faults_text();
    // The instruction, the first watched byte it reaches, which way.
    using K = kemu::WatchKind;
    const struct {
        const char *at;
        uint32_t offset;
        K kind;
    } rows[] = {
        {"w_str", 4, K::Write},    {"w_strb", 13, K::Write},  {"w_strd", 8, K::Write},   {"w_stm", 0, K::Write},
        {"w_ldr", 12, K::Read},    {"w_ldrh", 6, K::Read},    {"w_ldm", 0, K::Read},     {"w_ldrex", 4, K::Read},
        {"w_strex", 4, K::Write},  {"w_ldrexb", 3, K::Read},  {"w_strexb", 3, K::Write}, {"w_ldrexh", 2, K::Read},
        {"w_strexh", 2, K::Write}, {"w_vstr", 12, K::Write},  {"w_vldr", 8, K::Read},    {"w_tbb", 1, K::Read},
        {"w_tbh", 6, K::Read},
    };
    ASSERT_EQ(l.hits.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].at);
        const EveryAccess::Hit &h = l.hits[i];
        EXPECT_EQ(h.stop.kind, kemu::DebugStop::Watch);
        EXPECT_EQ(h.stop.pc, addr(rows[i].at));
        EXPECT_EQ(h.stop.data_addr, buf + rows[i].offset);
        EXPECT_EQ(h.stop.watch, rows[i].kind);
        // Stopped before the access: a store's byte changes in the step.
        const uint32_t o = rows[i].offset;
        if (rows[i].kind == K::Write) {
            EXPECT_NE(h.before[o], h.after[o]);
        } else {
            EXPECT_EQ(memcmp(h.before, h.after, 16), 0);
        }
    }
}

TEST_F(Program, CoverageCountsEachInstructionUnderItPassingAndFailing) {
    // Each instruction under IT is a branch of its own: its condition passed
    // (BRDA way 0) or failed (way 1), as often as the loop made it; the last
    // one decided by the flags the instruction before it set under IT. The
    // instructions of a block from one that faults on are not counted.
    load("itblock");
    std::string err;
    auto cov = kemu::Coverage::open(std::string(KEMU_PROGRAMS) + "/itblock.elf", err);
    ASSERT_TRUE(cov) << err;
    uint32_t base = 0, size = 0;
    const uint8_t *flash = emu->debug_port().flash_bytes(base, size);
    cov->set_code(flash, base, size);
    emu->debug_port().set_block_observer(kemu::Coverage::block_cb, cov.get());
    emu->debug_port().set_insn_observer(kemu::Coverage::insn_cb, cov.get(), cov->predicated());
    emu->run_until(ms(1));
    ASSERT_EQ(word("done"), 1u) << faults_text();
    EXPECT_EQ(word("evens"), 4u);
    EXPECT_EQ(word("odds"), 3u);
    EXPECT_EQ(word("below"), 4u);

    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_TRUE(mem);
    ASSERT_TRUE(cov->write_lcov(mem));
    fclose(mem);
    const std::string text(buf, len);
    free(buf);
    // The program's own record (common.inc has one too), and its source's
    // line of each marker.
    const size_t sf = text.find("/itblock.s\n");
    ASSERT_NE(sf, std::string::npos) << text;
    const size_t sf0 = text.rfind("SF:", sf);
    const std::string record = text.substr(sf0, text.find("end_of_record", sf) - sf0);
    std::ifstream src(text.substr(sf0 + 3, sf + 10 - sf0 - 3));
    std::map<std::string, int> line_of;
    int n = 0;
    for (std::string l; std::getline(src, l);) {
        ++n;
        const size_t at = l.find("@ IT_");
        if (at != std::string::npos) {
            line_of[l.substr(at + 2, l.find(':', at) - at - 2)] = n;
        }
        for (const char *m : {"@ FAULT:", "@ AFTER:"}) {
            if (l.find(m) != std::string::npos) {
                line_of[std::string(m + 2, strlen(m) - 3)] = n;
            }
        }
    }
    ASSERT_EQ(line_of.size(), 6u);
    auto ways = [&](int line) {
        std::string got;
        const std::string key = "BRDA:" + std::to_string(line) + ",";
        for (size_t at = record.find(key); at != std::string::npos; at = record.find(key, at + 1)) {
            const size_t eol = record.find('\n', at);
            const std::string rec = record.substr(at, eol - at);
            if (!got.empty()) {
                got.push_back(' ');
            }
            got.append(rec, rec.find(',', key.size()) + 1);
        }
        return got;
    };
    // "way,count" for passing, then failing.
    EXPECT_EQ(ways(line_of["IT_EVEN"]), "0,4 1,3");
    EXPECT_EQ(ways(line_of["IT_ODD"]), "0,3 1,4");
    EXPECT_EQ(ways(line_of["IT_CMP"]), "0,5 1,2");
    EXPECT_EQ(ways(line_of["IT_LO"]), "0,4 1,3");
    EXPECT_EQ(word("fault_exc"), 3u) << "the load's bus error, taken as HardFault";
    auto da = [&](int line) {
        const std::string key = "DA:" + std::to_string(line) + ",";
        const size_t at = record.find(key);
        return at == std::string::npos ? std::string("none")
                                       : record.substr(at + key.size(), record.find('\n', at) - at - key.size());
    };
    EXPECT_EQ(da(line_of["FAULT"] - 1), "1");
    EXPECT_EQ(da(line_of["FAULT"]), "0");
    EXPECT_EQ(da(line_of["AFTER"]), "0");
    emu->debug_port().set_insn_observer(nullptr, nullptr, {});
    emu->debug_port().set_block_observer(nullptr, nullptr);
}

// At a breakpoint, the PC written elsewhere: the rest of the stopped block
// does not run.
class MovePc final : public kemu::DebugListener {
  public:
    MovePc(kemu::Emulator &e, uint32_t at, uint32_t to) : emu_(e), at_(at), to_(to) {}
    kemu::Resume stopped(const kemu::DebugStop &s) override {
        if (s.kind == kemu::DebugStop::Reset) {
            emu_.debug_port().set_breakpoints({at_});
        } else if (s.kind == kemu::DebugStop::Break) {
            emu_.debug_port().set_breakpoints({});
            EXPECT_TRUE(emu_.debug_port().set_register(15, to_));
        }
        return kemu::Resume::Continue;
    }
    bool interrupt_requested() override { return false; }

  private:
    kemu::Emulator &emu_;
    uint32_t at_, to_;
};

TEST_F(Program, CoverageLeavesOutTheRestOfABlockTheDebuggerLeft) {
    load("itblock");
    std::string err;
    auto cov = kemu::Coverage::open(std::string(KEMU_PROGRAMS) + "/itblock.elf", err);
    ASSERT_TRUE(cov) << err;
    uint32_t base = 0, size = 0;
    cov->set_code(emu->debug_port().flash_bytes(base, size), base, size);
    emu->debug_port().set_block_observer(kemu::Coverage::block_cb, cov.get());
    MovePc l(*emu, addr("moved"), addr("idle"));
    emu->debug_port().attach(&l, true);
    emu->run_until(ms(1));
    emu->debug_port().attach(nullptr, false);
    emu->debug_port().set_block_observer(nullptr, nullptr);
    ASSERT_EQ(word("done"), 1u) << faults_text();
    EXPECT_EQ(word("fault_exc"), 0u) << "the load that faults never ran";
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_TRUE(mem);
    ASSERT_TRUE(cov->write_lcov(mem));
    fclose(mem);
    const std::string text(buf, len);
    free(buf);
    const size_t sf = text.find("/itblock.s\n");
    ASSERT_NE(sf, std::string::npos) << text;
    std::ifstream src(text.substr(text.rfind("SF:", sf) + 3, sf + 10 - text.rfind("SF:", sf) - 3));
    const std::string record = text.substr(sf, text.find("end_of_record", sf) - sf);
    int n = 0;
    std::map<std::string, int> line_of;
    for (std::string l; std::getline(src, l);) {
        ++n;
        for (const char *m : {"@ DONE:", "@ MOVED:", "@ FAULT:", "@ AFTER:"}) {
            if (l.find(m) != std::string::npos) {
                line_of[std::string(m + 2, strlen(m) - 3)] = n;
            }
        }
    }
    ASSERT_EQ(line_of.size(), 4u);
    auto da = [&](int line) {
        const std::string key = "DA:" + std::to_string(line) + ",";
        const size_t at = record.find(key);
        return at == std::string::npos ? std::string("none")
                                       : record.substr(at + key.size(), record.find('\n', at) - at - key.size());
    };
    EXPECT_EQ(da(line_of["DONE"]), "1");
    for (const char *m : {"MOVED", "FAULT", "AFTER"}) {
        EXPECT_EQ(da(line_of[m]), "0") << m;
    }
}

TEST_F(Program, ARegisterThatChangesByItselfIsNeverTakenForAPoll) {
    // The same program with STATUS read as free-running (a timer's counter):
    // every read of the loop is executed, none skipped.
    load("bus");
    dev->ready_at = ksim::PS_PER_US * 500;
    dev->live = true;
    emu->power_on();
    emu->run_until(ms(1));
    ASSERT_EQ(word("done"), 1u) << faults_text();
    EXPECT_EQ(emu->stats().polls_skipped, 0u);
    EXPECT_GT(dev->status_reads, 100u); // skipped polls read it fewer than 10 times
    EXPECT_GE(dev->first_ready_read, dev->ready_at);
    EXPECT_LT(dev->first_ready_read, dev->ready_at + ksim::PS_PER_US);
}

TEST_F(Program, ResetRequestedByABlockRestartsTheCore) {
    load("bus");
    dev->ready_at = 0;
    dev->reset_at = ms(2);
    emu->power_on();
    emu->run_until(ms(3));
    ASSERT_EQ(emu->boots().size(), 2u);
    EXPECT_EQ(emu->boots()[0].cause, ksim::ResetCause::PowerOn);
    EXPECT_EQ(emu->boots()[1].cause, ksim::ResetCause::Watchdog);
    EXPECT_EQ(emu->boots()[1].t, ms(2));
    EXPECT_EQ(emu->boots()[1].csr, 0x24000000u);
    // The program ran again from its reset vector: both runs made their two
    // writes that reach the device (0xCAFE and the bit-band one).
    EXPECT_EQ(dev->writes, 4u);
    EXPECT_EQ(word("done"), 1u);
}

} // namespace
