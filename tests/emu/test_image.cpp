// The flashed image itself on the emulated chip: it boots clean, the reset
// flags it finds, the watchdog after a stall, and copies of it with one
// real mistake each, every one caught as a chip fault or a different picture.
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "image_fixture.h"
#include "kemu.h"
#include "uc_paths.h"

namespace {

using ksim::ms;
using ksim::ps_t;

// The tests mask csr with all three flags and compare the result for equality, so a flag that
// should be clear fails the test just as a missing one does.
constexpr uint32_t PORRSTF = 1u << 27, PINRSTF = 1u << 26, IWDGRSTF = 1u << 29;

using kemu_test::image_bytes;

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
// 24 would not fit a signed int. No bounds are checked: o + 3 must lie inside b.
uint32_t le32(const std::vector<uint8_t> &b, size_t o) {
    return static_cast<uint32_t>(b[o] | (b[o + 1] << 8) | (b[o + 2] << 16)) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t> &b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
void put16(std::vector<uint8_t> &b, size_t o, uint16_t v) {
    b[o] = static_cast<uint8_t>(v);
    b[o + 1] = static_cast<uint8_t>(v >> 8);
}
// Low half first, to match le32: 0x40013400 is stored as the bytes 00 34 01 40.
void put32(std::vector<uint8_t> &b, size_t o, uint32_t v) {
    put16(b, o, static_cast<uint16_t>(v));
    put16(b, o + 2, static_cast<uint16_t>(v >> 16));
}

// Where a flash address lies in the ELF file (from the program headers).
size_t file_offset(const std::vector<uint8_t> &elf, uint32_t addr) {
    // Offsets in the 32-bit ELF header: 28 holds the position of the program header table, 42 the
    // size of one entry and 44 their number.
    const uint32_t phoff = le32(elf, 28);
    const uint16_t phentsize = le16(elf, 42), phnum = le16(elf, 44);
    for (unsigned i = 0; i < phnum; ++i) {
        const size_t h = phoff + size_t{phentsize} * i;
        const uint32_t off = le32(elf, h + 4), paddr = le32(elf, h + 12), filesz = le32(elf, h + 16);
        // Type 1 is a loadable segment. The physical address is the one matched, since that is
        // where the bytes lie in flash even if they run or are used elsewhere. Testing addr >=
        // paddr first keeps the unsigned subtraction from wrapping.
        if (le32(elf, h) == 1 && addr >= paddr && addr - paddr < filesz) {
            // With a segment at file offset 0x10000 loaded at 0x08000000, address 0x08000120 gives
            // 0x10120.
            return off + (addr - paddr);
        }
    }
    // Zero stands for "not in any segment", and the callers give up on it instead of patching the
    // start of the ELF header.
    return 0;
}

// A run of the image: frames seen and a digest of every byte the panel took,
// with its time.
struct ImageRun {
    std::unique_ptr<kemu::Emulator> emu;
    uint64_t frames = 0;
    // Every run starts from this same value, so two digests can be compared directly.
    uint64_t digest = 1469598103934665603ull;

    // The constructor uses EXPECT because gtest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    explicit ImageRun(std::vector<uint8_t> elf) {
        std::string err;
        emu = kemu::Emulator::open_bytes(std::move(elf), err);
        EXPECT_TRUE(emu) << err;
        if (!emu) {
            return;
        }
        ksim::Observer o;
        // Both callbacks hold this, so an ImageRun must stay where it was built; moving it would
        // leave them counting into the old object.
        o.frame = [this](ps_t, size_t) { ++frames; };
        o.panel_byte = [this](ps_t t, uint8_t b, bool data) {
            // The factor 512 keeps the low nine bits free for the byte and the data flag: 0xFF
            // sent as data adds 255 * 2 + 1 = 511, the most they can hold. The multiplication
            // after the xor makes the order of the bytes count too.
            digest ^= t * 512 + b * 2u + (data ? 1u : 0u);
            digest *= 1099511628211ull;
        };
        // The observer goes in before power_on, so that nothing sent from the first instruction on
        // is missed.
        emu->set_observer(o);
        emu->power_on();
    }
    std::string faults() const {
        std::string s;
        for (const auto &f : emu->chip_faults()) {
            char b[80];
            snprintf(b, sizeof b, "%.6f ms pc 0x%08X addr 0x%08X: ", ksim::to_ms(f.t), f.pc, f.addr);
            s += b + f.what + "\n";
        }
        return s;
    }
};

class Image : public ::testing::Test {
  protected:
    void SetUp() override {
        elf = image_bytes();
        // 52 bytes is the size of a 32-bit ELF header, so the header reads in file_offset stay in
        // range. A failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_GT(elf.size(), 52u) << "build the firmware first: " << KORVEL_IMAGE;
        std::string err;
        auto probe = kemu::Emulator::open_bytes(elf, err);
        ASSERT_TRUE(probe) << err;
        // std::function needs a callable that can be copied, which a captured unique_ptr would
        // prevent; the shared_ptr also keeps the probe alive as long as symbols is. The probe is
        // opened from the unpatched image and serves only for symbol lookup.
        symbols = [p = std::shared_ptr<kemu::Emulator>(std::move(probe))](const char *n, uint32_t &a, uint32_t &s) {
            return p->symbol(n, a, s);
        };
    }
    std::vector<uint8_t> elf;
    std::function<bool(const char *, uint32_t &, uint32_t &)> symbols;
};

TEST_F(Image, BootsWithoutChipFaultsAndFindsThePowerOnFlags) {
    ImageRun r(elf);
    r.emu->run_until(ms(200));
    EXPECT_EQ(r.emu->chip_fault_count(), 0u) << r.faults();
    EXPECT_EQ(r.emu->sysclk_hz(), 64000000u);
    EXPECT_GE(r.frames, 1u); // the start-up screen
    EXPECT_EQ(r.emu->panel().error_count(), 0u);
    ASSERT_EQ(r.emu->boots().size(), 1u);
    EXPECT_EQ(r.emu->boots()[0].csr & (PORRSTF | PINRSTF | IWDGRSTF), PORRSTF | PINRSTF);
}

TEST_F(Image, FirstBootFlagsOfEachCauseAndAPowerCycle) {
    struct Case {
        const char *name;
        ksim::ResetCause cause;
        uint32_t flags;
    };
    const Case cases[] = {{"power-on", ksim::ResetCause::PowerOn, PORRSTF | PINRSTF},
                          {"reset pin", ksim::ResetCause::Pin, PINRSTF},
                          {"watchdog", ksim::ResetCause::Watchdog, IWDGRSTF | PINRSTF}};
    ImageRun r(elf);
    // One emulator serves all the cases: a single boot at time 0 each time shows that power_on
    // drops the earlier records and restarts the clock, unlike power_cycle below.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r.emu->power_on(c.cause);
        ASSERT_EQ(r.emu->boots().size(), 1u);
        EXPECT_EQ(r.emu->boots()[0].cause, c.cause);
        EXPECT_EQ(r.emu->boots()[0].t, 0u);
        EXPECT_EQ(r.emu->boots()[0].csr & (PORRSTF | PINRSTF | IWDGRSTF), c.flags);
    }
    // A power cycle goes on in time and starts the records afresh.
    r.emu->run_until(ms(20));
    r.emu->power_cycle();
    ASSERT_EQ(r.emu->boots().size(), 1u);
    EXPECT_GE(r.emu->boots()[0].t, ms(20));
    EXPECT_EQ(r.emu->boots()[0].csr & (PORRSTF | PINRSTF | IWDGRSTF), PORRSTF | PINRSTF);
    r.emu->run_until(ms(120));
    EXPECT_EQ(r.emu->chip_fault_count(), 0u) << r.faults();
}

TEST_F(Image, WhereARunIsCutChangesNothing) {
    // One run to 250 ms against the same cut into 37 us steps (every stop
    // lands somewhere new: inside polls, sleeps, handlers, the start-up
    // code): the same bytes reach the panel at the same times.
    ImageRun whole(elf);
    whole.emu->run_until(ms(250));
    ImageRun cut(elf);
    for (ps_t t = 37 * ksim::PS_PER_US; t < ms(250); t += 37 * ksim::PS_PER_US) {
        cut.emu->run_until(t);
    }
    // 37 us does not divide 250 ms: the loop's last stop is step 6756 at 249.972 ms, so this call
    // brings both runs to the same end.
    cut.emu->run_until(ms(250));
    EXPECT_EQ(cut.digest, whole.digest);
    EXPECT_EQ(cut.frames, whole.frames);
    // The instruction count also catches a difference in code that sends nothing to the panel.
    EXPECT_EQ(cut.emu->stats().instructions, whole.emu->stats().instructions);
    EXPECT_EQ(cut.emu->chip_fault_count(), 0u) << cut.faults();
}

// A fixed run of the image (start-up, the first readouts at 10 s, then a
// step of the input that has the readout drawn again) folded into one digest: every picture at each burst's
// end, the frame log, the pins and the compare as the VCD would show them,
// and the core's instruction and cycle counts. KORVEL_EMU_PLAIN=1 (read when
// an engine opens) puts the core on Unicorn's own paths.
struct StepSource : ksim::Source {
    double volts(ps_t t) const override { return t < ms(10400) ? 0.5 : 2.25; }
};

uint64_t fixed_run_digest(const std::vector<uint8_t> &elf, bool plain, uint64_t &frames, uint64_t &late_bytes,
                          uint64_t *in_loop = nullptr) {
    const char *was = getenv("KORVEL_EMU_PLAIN");
    const std::string before = was ? was : "";
    if (plain) {
        setenv("KORVEL_EMU_PLAIN", "1", 1);
    } else {
        unsetenv("KORVEL_EMU_PLAIN");
    }
    std::string err;
    auto emu = kemu::Emulator::open_bytes(elf, err);
    if (was) {
        setenv("KORVEL_EMU_PLAIN", before.c_str(), 1);
    } else {
        unsetenv("KORVEL_EMU_PLAIN");
    }
    EXPECT_TRUE(emu) << err;
    if (!emu) {
        return 0;
    }
    uint64_t d = 1469598103934665603ull;
    auto mix = [&d](uint64_t v) {
        d ^= v;
        d *= 1099511628211ull;
    };
    frames = 0;
    late_bytes = 0;
    ksim::Observer o;
    kemu::Emulator *e = emu.get();
    o.frame = [&, e](ps_t t, size_t pixels) {
        ++frames;
        mix(t);
        mix(pixels);
        for (int row = 0; row < 128; ++row) {
            for (int col = 0; col < 128; ++col) {
                mix(e->panel().pixel(col, row));
            }
        }
    };
    o.panel_byte = [&](ps_t t, uint8_t b, bool data) {
        mix(t * 512 + b * 2u + (data ? 1u : 0u));
        late_bytes += t >= ms(10400);
    };
    emu->set_observer(o);
    emu->set_source(std::make_shared<StepSource>());
    emu->power_on();
    emu->run_until(ms(11000));
    for (const ksim::PinChange &p : emu->pin_history()) {
        mix(p.t);
        mix(static_cast<uint64_t>(p.line) * 16 + static_cast<uint64_t>(p.level));
    }
    for (const ksim::Ccr2Write &w : emu->ccr2_history()) {
        mix(w.t);
        mix(w.value);
    }
    mix(emu->stats().instructions);
    mix(emu->stats().cycles);
    mix(emu->stats().exceptions);
    mix(emu->now());
    EXPECT_EQ(emu->chip_fault_count(), 0u);
    if (in_loop) {
        *in_loop = emu->stats().in_loop;
    }
    return d;
}

TEST_F(Image, TheCoresFastPathsChangeNothingTheImageShows) {
    uint64_t plain_frames = 0, fast_frames = 0, again_frames = 0, late = 0, fast_late = 0;
    const uint64_t plain = fixed_run_digest(elf, true, plain_frames, late);
    const uint64_t fast = fixed_run_digest(elf, false, fast_frames, fast_late);
    uint64_t in_loop = 0, lib_in_loop = 0;
    const uint64_t again = fixed_run_digest(elf, false, again_frames, fast_late, &in_loop);
    // Only the core registers through the library's calls, every PC write
    // leaving its loop (the fast paths' other parts as they are).
    setenv("KORVEL_EMU_CPU", "0", 1);
    uint64_t lib_frames = 0;
    const uint64_t lib = fixed_run_digest(elf, false, lib_frames, fast_late, &lib_in_loop);
    unsetenv("KORVEL_EMU_CPU");
    EXPECT_EQ(lib, fast);
    EXPECT_EQ(lib_in_loop, 0u);
    if (kemu::uc_paths() == kemu::UcPaths::Fast) {
        EXPECT_GT(in_loop, 100000u); // every SDADC1 and SysTick interrupt's entry and return
    }
    EXPECT_GE(plain_frames, 5u);
    EXPECT_GT(late, 0u) << plain_frames; // the readout drawn again after the step
    EXPECT_EQ(fast_frames, plain_frames);
    EXPECT_EQ(fast, plain);
    EXPECT_EQ(again, fast);
}

// The frame's transfer loop run by the core itself against the same loop
// run by Unicorn (KORVEL_EMU_LOOPS=0), side by side over the start-up
// screen's burst (49-66 ms) with SDADC1's and SysTick's interrupts taken
// inside it: run whole, stopped at odd instants, with the link stuck for a
// while (the loop polls a full FIFO), reset by the pin and power-cycled in
// the middle, and with the link's bytes and pins traced (in order with the
// panel's bytes). At every stop every core register and count must agree,
// and at the end the panel's bytes with their times, SRAM (the exception
// frames hold the flags) and the warnings; iterations are taken in bulk
// between the interrupts and up to the stops.
struct LoopRun {
    std::unique_ptr<kemu::Emulator> emu;
    uint64_t digest = 1469598103934665603ull, frames = 0;
};

std::unique_ptr<LoopRun> loop_run(const std::vector<uint8_t> &elf, bool native, bool traced = false) {
    const char *was = getenv("KORVEL_EMU_LOOPS");
    const std::string before = was ? was : "";
    setenv("KORVEL_EMU_LOOPS", native ? "1" : "0", 1);
    std::string err;
    auto r = std::make_unique<LoopRun>();
    r->emu = kemu::Emulator::open_bytes(elf, err);
    if (was) {
        setenv("KORVEL_EMU_LOOPS", before.c_str(), 1);
    } else {
        unsetenv("KORVEL_EMU_LOOPS");
    }
    EXPECT_TRUE(r->emu) << err;
    if (!r->emu) {
        return nullptr;
    }
    ksim::Observer o;
    LoopRun *p = r.get();
    o.frame = [p](ps_t, size_t) { ++p->frames; };
    o.panel_byte = [p](ps_t t, uint8_t b, bool data) {
        p->digest ^= t * 512 + b * 2u + (data ? 1u : 0u);
        p->digest *= 1099511628211ull;
    };
    if (traced) {
        // The link as a trace sees it, in order with the panel's bytes.
        o.spi_byte = [p](ps_t t, ps_t period, uint8_t b) {
            p->digest ^= (t * 1024 + b * 2u + 1u) ^ (period << 40);
            p->digest *= 1099511628211ull;
        };
        o.link_pin = [p](ps_t t, bool mosi, ksim::Level v) {
            p->digest ^= t * 64 + (mosi ? 8u : 0u) + static_cast<unsigned>(v);
            p->digest *= 1099511628211ull;
        };
    }
    r->emu->set_observer(o);
    r->emu->power_on();
    return r;
}

void expect_same_core(kemu::Emulator &a, kemu::Emulator &b) {
    const kemu::Stats x = a.stats(), y = b.stats();
    EXPECT_EQ(x.instructions, y.instructions);
    EXPECT_EQ(x.cycles, y.cycles);
    EXPECT_EQ(x.exceptions, y.exceptions);
    EXPECT_EQ(x.mmio, y.mmio);
    EXPECT_EQ(x.polls_skipped, y.polls_skipped);
    EXPECT_EQ(x.sleeps, y.sleeps);
    EXPECT_EQ(a.now(), b.now());
    EXPECT_EQ(a.chip_fault_count(), b.chip_fault_count());
    for (int reg : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 25}) { // r0-pc, xpsr
        uint64_t va = 0, vb = 0;
        ASSERT_TRUE(a.debug_port().get_register(reg, va));
        ASSERT_TRUE(b.debug_port().get_register(reg, vb));
        EXPECT_EQ(va, vb) << "register " << reg << " at " << ksim::to_ms(a.now()) << " ms";
    }
}

TEST_F(Image, TheTransferLoopRunByTheCoreIsTheLoopUnicornRuns) {
    struct Case {
        const char *name;
        std::vector<ps_t> stops;
        std::function<void(kemu::Emulator &, ps_t)> at_stop; // after the run to that stop
        bool traced = false; // the link's bytes and pins observed too
    };
    std::vector<ps_t> cuts;
    for (ps_t t = ms(49); t < ms(67); t += 13700000) {
        cuts.push_back(t);
    }
    cuts.push_back(ms(120));
    // Run ends every 0.4317 us for 0.2 ms (a byte's frame is 0.5 us): they
    // land in every phase of a byte's polls, inside the poll runs too.
    std::vector<ps_t> fine;
    for (ps_t t = ms(58) + 777; t < ms(58) + 200000000; t += 431700) {
        fine.push_back(t);
    }
    fine.push_back(ms(120));
    const Case cases[] = {
        {"whole", {ms(120)}, nullptr},
        {"whole, the link traced", {ms(120)}, nullptr, true},
        {"stopped every 13.7 us in the burst", cuts, nullptr},
        {"stopped every 13.7 us in the burst, the link traced", cuts, nullptr, true},
        {"stopped every 0.43 us for 0.2 ms in the burst", fine, nullptr},
        {"link stuck for 0.3 ms in the burst",
         {ms(55) + 12345, ms(55) + 312345, ms(120)},
         [](kemu::Emulator &e, ps_t t) { e.faults().spi_stuck = t == ms(55) + 12345; }},
        {"reset pin in the burst",
         {ms(57) + 123456, ms(200)},
         [](kemu::Emulator &e, ps_t t) {
             if (t < ms(200)) {
                 e.reset_pin();
             }
         }},
        {"power cycle in the burst",
         {ms(60) + 654321, ms(200)},
         [](kemu::Emulator &e, ps_t t) {
             if (t < ms(200)) {
                 e.power_cycle();
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = loop_run(elf, true, c.traced), u = loop_run(elf, false, c.traced);
        ASSERT_TRUE(n && u);
        for (ps_t t : c.stops) {
            n->emu->run_until(t);
            u->emu->run_until(t);
            expect_same_core(*n->emu, *u->emu);
            if (c.at_stop) {
                c.at_stop(*n->emu, t);
                c.at_stop(*u->emu, t);
            }
        }
        EXPECT_GT(n->emu->stats().native_runs, 0u); // the image's loop is the one the core knows
        EXPECT_EQ(u->emu->stats().native_runs, 0u);
        EXPECT_GT(n->emu->stats().native_bulk, 0u); // iterations taken in bulk as learnt
        EXPECT_EQ(n->emu->warnings(), u->emu->warnings());
        EXPECT_GE(n->frames, 1u);
        EXPECT_EQ(n->frames, u->frames);
        EXPECT_EQ(n->digest, u->digest);
        std::vector<uint8_t> ma(0x4000), mb(0x4000);
        ASSERT_TRUE(n->emu->read_memory(0x20000000, ma.data(), ma.size()));
        ASSERT_TRUE(u->emu->read_memory(0x20000000, mb.data(), mb.size()));
        EXPECT_TRUE(ma == mb);
    }
    // A copy whose loop differs by one instruction (uxth for uxtb of a
    // colour that fits 16 bits: the same bytes sent) is left to Unicorn and
    // sends the same panel bytes at the same times.
    std::vector<uint8_t> patched = elf;
    uint32_t a = 0, n = 0;
    ASSERT_TRUE(symbols("_Z20TFT_ILI9163C_Displayv", a, n));
    const size_t o = file_offset(patched, a);
    bool done = false;
    for (size_t i = o; i + 2 <= o + n && !done; i += 2) {
        if (le16(patched, i) == 0xB2D2) { // uxtb r2, r2
            put16(patched, i, 0xB292);   // uxth r2, r2
            done = true;
        }
    }
    ASSERT_TRUE(done);
    const auto ref = loop_run(elf, true), p = loop_run(patched, true);
    ASSERT_TRUE(ref && p);
    ref->emu->run_until(ms(120));
    p->emu->run_until(ms(120));
    EXPECT_GT(ref->emu->stats().native_runs, 0u);
    EXPECT_EQ(p->emu->stats().native_runs, 0u);
    EXPECT_EQ(p->digest, ref->digest);
    EXPECT_EQ(p->emu->stats().cycles, ref->emu->stats().cycles);
}

TEST_F(Image, EveryRegisterAccessPassesTheObserverWhichChangesNothing) {
    // The same run watched and unwatched: the same bytes at the same times
    // and the same counts; the observer sees every access the core counts,
    // named, in time order, each at an instruction in flash.
    ImageRun plain(elf);
    plain.emu->run_until(ms(150));
    ImageRun watched(elf);
    uint64_t seen = 0, unnamed = 0, writes = 0, out_of_order = 0, pc_outside = 0;
    ps_t last = 0;
    uint32_t spi_cr1 = 0;
    watched.emu->set_access_observer([&](const kemu::RegisterAccess &a) {
        ++seen;
        unnamed += a.block == nullptr || a.reg == nullptr;
        writes += a.write;
        out_of_order += a.time < last;
        last = a.time;
        pc_outside += a.pc < 0x08000000 || a.pc >= 0x08010000;
        if (a.write && a.block && a.reg && strcmp(a.block, "SPI1") == 0 && strcmp(a.reg, "CR1") == 0) {
            spi_cr1 = a.value;
        }
    });
    watched.emu->run_until(ms(150));
    EXPECT_EQ(watched.digest, plain.digest);
    EXPECT_EQ(watched.emu->stats().instructions, plain.emu->stats().instructions);
    EXPECT_EQ(watched.emu->stats().cycles, plain.emu->stats().cycles);
    EXPECT_EQ(watched.emu->now(), plain.emu->now());
    EXPECT_EQ(seen, watched.emu->stats().mmio);
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(unnamed, 0u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(pc_outside, 0u);
    EXPECT_NE(spi_cr1 & (1u << 6), 0u); // SPE: the panel link was enabled
    // peek reads what a read would without changing it: the RCC's clock
    // configuration, SysTick's control with its COUNTFLAG kept, and memory.
    watched.emu->set_access_observer({});
    EXPECT_FALSE(watched.emu->set_lsi_hz(29999));
    EXPECT_FALSE(watched.emu->set_lsi_hz(50001));
    EXPECT_TRUE(watched.emu->set_lsi_hz(30000));
    uint32_t cfgr = 0, ctrl1 = 0, ctrl2 = 0, sp = 0, word = 0;
    ASSERT_TRUE(watched.emu->peek(0x40021004, 4, cfgr));
    EXPECT_EQ(cfgr & 0xC, 0x8u); // SWS: the PLL is the system clock
    ASSERT_TRUE(watched.emu->peek(0xE000E010, 4, ctrl1));
    ASSERT_TRUE(watched.emu->peek(0xE000E010, 4, ctrl2));
    EXPECT_EQ(ctrl1, ctrl2);
    ASSERT_TRUE(watched.emu->peek(0x08000000, 4, sp));
    ASSERT_TRUE(watched.emu->read_memory(0x08000000, &word, 4));
    EXPECT_EQ(sp, word);
    EXPECT_FALSE(watched.emu->peek(0x40000400, 4, word)); // TIM3: no block there
    EXPECT_FALSE(watched.emu->peek(0x40003000, 4, word)); // IWDG KR: write-only
    const uint64_t before = watched.emu->chip_fault_count();
    EXPECT_FALSE(watched.emu->peek(0x40013000 + 0x40, 4, word)); // SPI1: a reserved offset, no fault
    EXPECT_EQ(watched.emu->chip_fault_count(), before);
}

TEST_F(Image, ResetFlagsAfterAPinResetAndAfterTheWatchdog) {
    {
        SCOPED_TRACE("reset pin once the loop runs");
        ImageRun r(elf);
        r.emu->run_until(ms(11000));
        r.emu->reset_pin();
        r.emu->run_until(ms(11100));
        ASSERT_EQ(r.emu->boots().size(), 2u);
        EXPECT_EQ(r.emu->boots()[1].cause, ksim::ResetCause::Pin);
        // Reset flags on this chip family stay set until software clears them, so PINRSTF alone
        // also requires that the power-on flags were cleared before the pin reset.
        EXPECT_EQ(r.emu->boots()[1].csr & (PORRSTF | PINRSTF | IWDGRSTF), PINRSTF);
        EXPECT_EQ(r.emu->chip_fault_count(), 0u) << r.faults();
    }
    {
        SCOPED_TRACE("stalled core");
        ImageRun r(elf);
        r.emu->run_until(ms(10500));
        r.emu->faults().stall = true;
        // The reset is due near 12138 ms and a further watchdog period would end near 13777 ms, so
        // stopping here allows exactly two boots.
        r.emu->run_until(ms(12500));
        ASSERT_EQ(r.emu->boots().size(), 2u);
        const ksim::Boot &b = r.emu->boots()[1];
        EXPECT_EQ(b.cause, ksim::ResetCause::Watchdog);
        EXPECT_EQ(b.csr & (PORRSTF | PINRSTF | IWDGRSTF), IWDGRSTF | PINRSTF);
        // No refresh after the stall took hold: the reset comes one watchdog
        // period (4096 counts of LSI / 16) after the last one.
        EXPECT_GT(b.t, ms(10500 + 1638));
        EXPECT_LT(b.t, ms(10500 + 1640));
    }
}

// One mistake each, as a slip in the source or the link would make it.
TEST_F(Image, PatchedCopiesAreCaught) {
    // The unpatched run must be free of faults itself; its digest and frame count are what a patch
    // without an expected fault is compared with.
    ImageRun reference(elf);
    reference.emu->run_until(ms(200));
    ASSERT_EQ(reference.emu->chip_fault_count(), 0u) << reference.faults();

    struct Patch {
        const char *name;
        // Returns false when the place to patch is not found, so a changed build fails loudly
        // instead of testing an unpatched copy.
        std::function<bool(std::vector<uint8_t> &)> apply;
        const char *fault; // text of the expected chip fault, nullptr: the picture differs
        // Half-open range for the address of the fault; addr_to of 0 leaves the address unchecked.
        uint32_t addr_from, addr_to;
    };
    // Wraps an edit so that it receives the file offset and size of the named function. The
    // returned lambda outlives this call, so it holds sym and edit by value.
    auto in_function = [this](const char *sym, auto &&edit) {
        return [this, sym, edit](std::vector<uint8_t> &e) {
            uint32_t a = 0, n = 0;
            if (!symbols(sym, a, n) || n == 0) {
                return false;
            }
            const size_t o = file_offset(e, a);
            return o != 0 && edit(e, o, n);
        };
    };
    const Patch patches[] = {
        {"SPI1's base address in the frame transfer one block off",
         in_function("_Z20TFT_ILI9163C_Displayv",
                     [](std::vector<uint8_t> &e, size_t o, uint32_t n) {
                         // The address is a constant in the literal pool, which lies on word
                         // boundaries after the instructions. Hence the start rounded down to a
                         // multiple of 4, the step of 4 and the 16 bytes of margin past the
                         // symbol's size.
                         for (size_t i = o & ~size_t{3}; i + 4 <= o + n + 16; i += 4) {
                             if (le32(e, i) == 0x40013000) {
                                 put32(e, i, 0x40013400);
                                 return true;
                             }
                         }
                         return false;
                     }),
         "no register block", 0x40013400, 0x40013800},
        {"the FPU grant left out of SystemInit",
         in_function("SystemInit",
                     [](std::vector<uint8_t> &e, size_t o, uint32_t n) {
                         // Thumb instructions are 2 or 4 bytes long, so one can start at any even
                         // offset.
                         for (size_t i = o; i + 4 <= o + n; i += 2) {
                             if (le16(e, i) == 0xF442 && le16(e, i + 2) == 0x0270) { // orr.w r2, r2, #0xF00000
                                 // 0xBF00 is the 16-bit Thumb nop; two of them fill the 4-byte
                                 // orr, so all code after it keeps its address.
                                 put16(e, i, 0xBF00);
                                 put16(e, i + 2, 0xBF00);
                                 return true;
                             }
                         }
                         return false;
                     }),
         "CPACR", 0, 0},
        {"one flash wait state too few for 64 MHz",
         in_function("_Z18SystemClock_Configv",
                     [this](std::vector<uint8_t> &e, size_t o, uint32_t n) {
                         uint32_t target = 0, size = 0, fn = 0;
                         if (!symbols("_Z19HAL_RCC_ClockConfigP18RCC_ClkInitTypeDefm", target, size) ||
                             !symbols("_Z18SystemClock_Configv", fn, size)) {
                             return false;
                         }
                         // The call's latency argument: the last instruction before the bl
                         // that sets r1 (movs r1, #imm or mov r1, rm) becomes movs r1, #1.
                         for (size_t i = o; i + 4 <= o + n; i += 2) {
                             const uint16_t h1 = le16(e, i), h2 = le16(e, i + 2);
                             // These masks pick out the two halfwords of a Thumb bl. Other data
                             // may match by chance, so the decoded target is compared as well.
                             if ((h1 & 0xF800) != 0xF000 || (h2 & 0xD000) != 0xD000) {
                                 continue;
                             }
                             const uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
                             // The offset is put together from S, I1, I2, imm10, imm11 and a zero
                             // bit, where I1 = not (J1 xor S) and I2 likewise. For F7FF FFFE all
                             // three top bits are 1, giving 0x01FFFFFC, and the sign extension
                             // below makes it 0xFFFFFFFC, or -4.
                             uint32_t imm = (s << 24) | ((~(j1 ^ s) & 1) << 23) | ((~(j2 ^ s) & 1) << 22) |
                                            ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
                             if (s) {
                                 imm |= 0xFE000000u;
                             }
                             const uint32_t pc = fn + static_cast<uint32_t>(i - o);
                             // A branch counts from its own address plus 4. Unsigned wrap-around
                             // makes backward calls work: an offset of -4 leads back to the bl
                             // itself.
                             if (pc + 4 + imm != target) {
                                 continue;
                             }
                             // Walks back from the bl over at most 12 halfwords, nearest first,
                             // and stops before the function's first one.
                             for (size_t k = i - 2; k + 24 >= i && k > o; k -= 2) {
                                 const uint16_t h = le16(e, k);
                                 // The second mask ignores the source register: 0x4629, mov r1,
                                 // r5, becomes 0x4601. Both forms are one halfword, so the
                                 // replacement fits in place.
                                 if ((h & 0xFF00) == 0x2100 || (h & 0xFF87) == 0x4601) {
                                     put16(e, k, 0x2101);
                                     return true;
                                 }
                             }
                         }
                         return false;
                     }),
         "wait states too few", 0x40022000, 0x40022001},
        {"SysTick's vector swapped with PendSV's",
         [](std::vector<uint8_t> &e) {
             // The vector table starts at the beginning of flash. Entry 0 is the initial stack
             // pointer, and exceptions 14 and 15 are PendSV and SysTick, at bytes 56 and 60.
             const size_t v = file_offset(e, 0x08000000);
             if (v == 0) {
                 return false;
             }
             const uint32_t pendsv = le32(e, v + 4 * 14), systick = le32(e, v + 4 * 15);
             put32(e, v + 4 * 14, systick);
             put32(e, v + 4 * 15, pendsv);
             // Equal entries would make the swap change nothing, so that counts as not applied.
             return pendsv != systick;
         },
         nullptr, 0, 0},
    };
    for (const Patch &p : patches) {
        SCOPED_TRACE(p.name);
        // Each patch starts from a fresh copy, so the mistakes never add up.
        std::vector<uint8_t> copy = elf;
        ASSERT_TRUE(p.apply(copy)) << "the instruction or word to patch was not found";
        ImageRun r(copy);
        r.emu->run_until(ms(200));
        // Both swapped vectors still point at real handlers, so no chip fault is expected; the
        // mistake has to show as fewer frames and another digest.
        if (!p.fault) {
            EXPECT_EQ(r.emu->chip_fault_count(), 0u) << r.faults();
            EXPECT_NE(r.digest, reference.digest);
            EXPECT_LT(r.frames, reference.frames);
            continue;
        }
        ASSERT_GE(r.emu->chip_fault_count(), 1u);
        // Only the first fault is judged, since later ones may merely follow from it.
        const kemu::ChipFault &f = r.emu->chip_faults()[0];
        EXPECT_NE(f.what.find(p.fault), std::string::npos) << r.faults();
        if (p.addr_to) {
            EXPECT_GE(f.addr, p.addr_from) << r.faults();
            EXPECT_LT(f.addr, p.addr_to) << r.faults();
        }
    }
}

// Thumb-2 MOV (MOV.W with a modified immediate, or MOVW): the register and
// value if the four bytes at o are one.
bool thumb2_mov(const std::vector<uint8_t> &e, size_t o, unsigned &rd, uint32_t &value) {
    const uint16_t h1 = le16(e, o), h2 = le16(e, o + 2);
    if ((h2 & 0x8000) != 0) {
        return false;
    }
    rd = (h2 >> 8) & 0xF;
    const uint32_t i = (h1 >> 10) & 1, imm3 = (h2 >> 12) & 7, imm8 = h2 & 0xFF;
    if ((h1 & 0xFBF0) == 0xF240) { // MOVW
        value = ((h1 & 0xFu) << 12) | (i << 11) | (imm3 << 8) | imm8;
        return true;
    }
    if ((h1 & 0xFBEF) != 0xF04F) {
        return false;
    }
    const uint32_t imm12 = (i << 11) | (imm3 << 8) | imm8;
    if ((imm12 >> 10) == 0) {
        const uint32_t k = (imm12 >> 8) & 3;
        value = k == 0 ? imm8 : k == 1 ? imm8 * 0x00010001u : k == 2 ? imm8 * 0x01000100u : imm8 * 0x01010101u;
    } else {
        const uint32_t v = 0x80u | (imm12 & 0x7Fu), rot = imm12 >> 7;
        value = (v >> rot) | (v << (32 - rot));
    }
    return true;
}
void put_movw(std::vector<uint8_t> &e, size_t o, unsigned rd, uint32_t v) {
    put16(e, o, static_cast<uint16_t>(0xF240 | ((v >> 12) & 0xF) | ((v >> 11) & 1) << 10));
    put16(e, o + 2, static_cast<uint16_t>(((v >> 8) & 7) << 12 | rd << 8 | (v & 0xFF)));
}

// The panel link's mistakes, one a copy, each a slip a careful reviewer
// found to leave a real board dark, garbled or out of its ratings while the
// emulator once judged only registers: each must now end in a chip fault, a
// rating fault, or a different picture with panel protocol errors (which
// make korvel-sim's run fail).
TEST_F(Image, WireMistakesAreCaught) {
    ImageRun reference(elf);
    reference.emu->run_until(ms(200));
    ASSERT_EQ(reference.emu->chip_fault_count(), 0u) << reference.faults();
    ASSERT_EQ(reference.emu->panel().error_count(), 0u);
    ASSERT_GE(reference.frames, 1u);

    using Edit = std::function<bool(std::vector<uint8_t> &, size_t, uint32_t)>;
    // `movs rd, #imm` (16 bits) at a halfword of the function.
    auto movs = [](const std::vector<uint8_t> &e, size_t i, unsigned &rd, unsigned &imm) {
        const uint16_t h = le16(e, i);
        rd = (h >> 8) & 7;
        imm = h & 0xFF;
        return (h & 0xF800) == 0x2000;
    };
    // The Thumb-2 MOV of `from` into some register becomes a MOVW of `to`.
    auto mov_value = [](uint32_t from, uint32_t to) -> Edit {
        return [from, to](std::vector<uint8_t> &e, size_t o, uint32_t n) {
            for (size_t i = o; i + 4 <= o + n; i += 2) {
                unsigned rd = 0;
                uint32_t v = 0;
                if (thumb2_mov(e, i, rd, v) && v == from) {
                    put_movw(e, i, rd, to);
                    return true;
                }
            }
            return false;
        };
    };
    // `movs rd, #from` followed within 8 bytes by the halfword `then`
    // (the store that uses it) becomes `movs rd, #to`.
    auto movs_before = [movs](unsigned from, uint16_t then, unsigned to) -> Edit {
        return [movs, from, then, to](std::vector<uint8_t> &e, size_t o, uint32_t n) {
            for (size_t i = o; i + 2 <= o + n; i += 2) {
                unsigned rd = 0, imm = 0;
                if (!movs(e, i, rd, imm) || imm != from) {
                    continue;
                }
                for (size_t k = i + 2; k <= i + 8 && k + 2 <= o + n; k += 2) {
                    if (le16(e, k) == then) {
                        put16(e, i, static_cast<uint16_t>(0x2000 | rd << 8 | to));
                        return true;
                    }
                }
            }
            return false;
        };
    };
    // MX_SPI1_Init stores CLKPolarity and CLKPhase (Init offsets 12 and 16
    // of the handle: strd rz, rz, [r0, #16]) from a zero register; one of
    // them takes a register the function loads with an odd constant.
    auto spi_mode = [movs](bool polarity) -> Edit {
        return [movs, polarity](std::vector<uint8_t> &e, size_t o, uint32_t n) {
            int odd = -1;
            for (size_t i = o; i + 4 <= o + n; i += 2) {
                unsigned rd = 0, imm = 0;
                if (movs(e, i, rd, imm) && (imm & 1) && (imm & 2)) {
                    odd = static_cast<int>(rd);
                }
                const uint16_t h1 = le16(e, i), h2 = le16(e, i + 2);
                if (odd >= 0 && h1 == 0xE9C0 && (h2 & 0xFF) == 4 && (h2 >> 12) == ((h2 >> 8) & 0xF)) {
                    const uint16_t r = static_cast<uint16_t>(odd);
                    put16(e, i + 2, polarity ? static_cast<uint16_t>((h2 & 0x0FFF) | r << 12)
                                             : static_cast<uint16_t>((h2 & 0xF0FF) | r << 8));
                    return true;
                }
            }
            return false;
        };
    };
    // MX_GPIO_Init sets a pin up with `movs r3, #pin` and `strd r3, rm,
    // [sp, #20]` (Pin, Mode): Mode's register becomes the one that holds
    // GPIO_MODE_OUTPUT_OD (0x11), as the divider switches have it.
    auto open_drain = [movs](unsigned pin) -> Edit {
        return [movs, pin](std::vector<uint8_t> &e, size_t o, uint32_t n) {
            int od = -1;
            for (size_t i = o; i + 2 <= o + n; i += 2) {
                unsigned rd = 0, imm = 0;
                if (movs(e, i, rd, imm) && imm == 0x11) {
                    od = static_cast<int>(rd);
                }
            }
            for (size_t i = o; od >= 0 && i + 2 <= o + n; i += 2) {
                unsigned rd = 0, imm = 0;
                if (!movs(e, i, rd, imm) || imm != pin) {
                    continue;
                }
                for (size_t k = i + 2; k <= i + 10 && k + 4 <= o + n; k += 2) {
                    const uint16_t h2 = le16(e, k + 2);
                    if (le16(e, k) == 0xE9CD && (h2 >> 12) == rd && (h2 & 0xFF) == 5) {
                        put16(e, k + 2, static_cast<uint16_t>((h2 & 0xF0FF) | od << 8));
                        return true;
                    }
                }
            }
            return false;
        };
    };
    // TFT_ILI9163C_CS_Disable waits while FTLVL or BSY (tst #0x1880; bne):
    // the wait goes, chip select rises while the last byte still shifts.
    const Edit no_wait = [](std::vector<uint8_t> &e, size_t o, uint32_t n) {
        for (size_t i = o; i + 6 <= o + n; i += 2) {
            if ((le16(e, i) & 0xFBF0) == 0xF010 && (le16(e, i + 2) & 0x8F00) == 0x0F00 &&
                (le16(e, i + 4) & 0xFF00) == 0xD100) {
                put16(e, i + 4, 0xBF00);
                return true;
            }
        }
        return false;
    };

    enum class Caught { Fault, Picture };
    struct Mistake {
        const char *name;
        const char *function;
        Edit edit;
        Caught caught;
        const char *text; // the chip fault's text, or the first panel error's
    };
    const Mistake mistakes[] = {
        {"SCK and MOSI in alternate function 6", "_Z15HAL_SPI_MspInitP19__SPI_HandleTypeDef",
         movs_before(5, 0x9307, 6), Caught::Picture, "clock line floating"},
        {"SPI mode 1 (CPHA = 1)", "_Z12MX_SPI1_Initv", spi_mode(false), Caught::Picture,
         "data line unknown at a rising clock edge"},
        {"SPI mode 2 (CPOL = 1)", "_Z12MX_SPI1_Initv", spi_mode(true), Caught::Picture,
         "data line unknown at a rising clock edge"},
        {"chip select open-drain, no pull-up on the board", "_Z12MX_GPIO_Initv", open_drain(0x10),
         Caught::Picture, "chip select floating"},
        {"command/data open-drain, no pull-up on the board", "_Z12MX_GPIO_Initv", open_drain(0x08),
         Caught::Picture, "command/data line floating"},
        {"SPI1 at PCLK2 / 2: SCK 32 MHz", "_Z12MX_SPI1_Initv", movs_before(8, 0xE9C0, 0), Caught::Fault,
         "SPI1 SCK 32 MHz above its limit of 18 MHz"},
        {"APB1 undivided: PCLK1 64 MHz", "_Z18SystemClock_Configv", mov_value(0x400, 0), Caught::Fault,
         "PCLK1 (APB1) 64 MHz above its limit of 36 MHz"},
        {"16-bit frames", "_Z12MX_SPI1_Initv", mov_value(0x700, 0xF00), Caught::Picture, ""},
        {"chip select raised before the last byte left", "_Z23TFT_ILI9163C_CS_Disablev", no_wait,
         Caught::Picture, "byte cut by chip select"},
    };
    for (const Mistake &m : mistakes) {
        SCOPED_TRACE(m.name);
        std::vector<uint8_t> copy = elf;
        uint32_t a = 0, n = 0;
        ASSERT_TRUE(symbols(m.function, a, n) && n != 0) << m.function;
        const size_t o = file_offset(copy, a & ~1u);
        ASSERT_NE(o, 0u);
        ASSERT_TRUE(m.edit(copy, o, n)) << "the instruction to patch was not found in " << m.function;
        ImageRun r(copy);
        r.emu->run_until(ms(200));
        if (m.caught == Caught::Fault) {
            ASSERT_GE(r.emu->chip_fault_count(), 1u);
            EXPECT_NE(r.faults().find(m.text), std::string::npos) << r.faults();
            continue;
        }
        EXPECT_EQ(r.emu->chip_fault_count(), 0u) << r.faults();
        // Other bytes, or the same bytes in pictures the panel never ends
        // (no chip-select rise it can see).
        EXPECT_TRUE(r.digest != reference.digest || r.frames < reference.frames) << r.frames;
        ASSERT_GT(r.emu->panel().error_count(), 0u);
        const std::string first = r.emu->panel().errors()[0].what;
        EXPECT_NE(first.find(m.text), std::string::npos) << first;
    }
}

} // namespace
