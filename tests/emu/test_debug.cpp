// The core's debug port on the flashed image: a run stopped and resumed at
// many places by every kind of stop is the run never stopped, and a
// watchpoint stops before the store that reaches its range.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "image_fixture.h"
#include "kemu.h"
#include "coverage.h"
#include "reg_trace.h"

namespace {

using ksim::ms;
using ksim::ps_t;

using kemu_test::image_bytes;

// What a run leaves: every byte the panel took with its time, the core's
// counts, the pin edges.
struct Outcome {
    uint64_t digest = 1469598103934665603ull, frames = 0;
    ps_t now = 0;
    kemu::Stats st;
    size_t pins = 0;
    void check_same(const Outcome &o) const {
        EXPECT_EQ(digest, o.digest);
        EXPECT_EQ(frames, o.frames);
        EXPECT_EQ(now, o.now);
        EXPECT_EQ(st.instructions, o.st.instructions);
        EXPECT_EQ(st.cycles, o.st.cycles);
        EXPECT_EQ(st.exceptions, o.st.exceptions);
        EXPECT_EQ(st.mmio, o.st.mmio);
        EXPECT_EQ(pins, o.pins);
    }
};

std::unique_ptr<kemu::Emulator> open_image(Outcome &out) {
    std::string err;
    auto emu = kemu::Emulator::open_bytes(image_bytes(), err);
    EXPECT_TRUE(emu) << err;
    if (!emu) {
        return nullptr;
    }
    ksim::Observer o;
    o.frame = [&out](ps_t, size_t) { ++out.frames; };
    o.panel_byte = [&out](ps_t t, uint8_t b, bool data) {
        out.digest ^= t * 512 + b * 2u + (data ? 1u : 0u);
        out.digest *= 1099511628211ull;
    };
    emu->set_observer(o);
    emu->set_source(std::make_shared<kemu_test::StepInput>(ms(10200)));
    emu->power_on();
    return emu;
}

void finish(kemu::Emulator &emu, Outcome &out, ps_t end) {
    emu.run_until(end);
    out.now = emu.now();
    out.st = emu.stats();
    out.pins = emu.pin_history().size();
}

// Stops the core at random: steps of one instruction, breakpoints at places
// the steps went through, watchpoints on random SRAM words, and the stop
// asked for from outside; detaches after `stops`.
class RandomStops final : public kemu::DebugListener {
  public:
    using DebugStop = kemu::DebugStop;
    // modes: what it may do at each stop, one picked at random each time,
    // besides the stops asked for from outside: step, set a breakpoint at a
    // place seen, set a watchpoint, or just continue (Interrupt).
    RandomStops(kemu::DebugPort &p, int stops, std::vector<DebugStop::Kind> modes)
        : port_(p), modes_(std::move(modes)), left_(stops) {}
    kemu::Resume stopped(const kemu::DebugStop &s) override {
        ++kinds_[s.kind];
        uint64_t pc = 0;
        EXPECT_TRUE(port_.get_register(15, pc));
        EXPECT_EQ(pc, s.pc);
        seen_.push_back(static_cast<uint32_t>(pc));
        // The debugger's view of the blocks that change as they are read
        // (SPI1's FIFO, the converters' data and flags, SysTick's COUNTFLAG),
        // read at every stop: the run must not notice.
        const uint32_t blocks[][2] = {{0x40013000, 0x24}, {0x40012400, 0x50}, {0x40016000, 0x60},
                                      {0xE000E010, 0x10}, {0xE000E200, 0x0C}, {0x42260000, 0x40}};
        for (const auto &b : blocks) {
            uint8_t buf[0x60];
            peeked_ += port_.peek(b[0], buf, b[1]) ? 1 : 0;
        }
        if (--left_ <= 0) {
            port_.set_breakpoints({});
            port_.set_watches({});
            port_.attach(nullptr, false);
            return kemu::Resume::Continue;
        }
        port_.set_watches({});
        port_.set_breakpoints({});
        switch (modes_[rng_() % modes_.size()]) {
        case DebugStop::Interrupt:
            return kemu::Resume::Continue;
        case DebugStop::Step:
            return kemu::Resume::Step;
        case DebugStop::Break:
            port_.set_breakpoints({seen_[rng_() % seen_.size()]});
            return kemu::Resume::Continue;
        default:
            port_.set_watches({{0x20000000u + static_cast<uint32_t>(rng_() % 0x3000) * 4, 4,
                                static_cast<kemu::WatchKind>(rng_() % 3)}});
            return kemu::Resume::Continue;
        }
    }
    bool interrupt_requested() override { return rng_() % 3 == 0; }
    int kinds(kemu::DebugStop::Kind k) const { return kinds_[k]; }
    int left() const { return left_; }
    int peeked() const { return peeked_; }

  private:
    kemu::DebugPort &port_;
    std::vector<DebugStop::Kind> modes_;
    int left_;
    std::mt19937 rng_{20270102};
    std::vector<uint32_t> seen_;
    int peeked_ = 0;
    int kinds_[5] = {};
};

// Each kind of stop alone, mixed with the stops asked for from outside, and
// all of them mixed (the changes between them are where a block is resumed
// in other pieces than it was started in).
class StoppedRuns : public ::testing::TestWithParam<std::vector<kemu::DebugStop::Kind>> {};

TEST_P(StoppedRuns, ARunStoppedHundredsOfTimesIsTheRunNeverStopped) {
    const ps_t end = ms(10600); // past the first frames and the range change
    Outcome straight, stopped;
    auto a = open_image(straight);
    ASSERT_TRUE(a);
    finish(*a, straight, end);
    ASSERT_GE(straight.frames, 2u);

    auto b = open_image(stopped);
    ASSERT_TRUE(b);
    RandomStops l(b->debug_port(), 1000, GetParam());
    b->debug_port().attach(&l, true);
    finish(*b, stopped, end);
    EXPECT_EQ(l.kinds(kemu::DebugStop::Reset), 1);
    if (GetParam().size() == 1) {
        // Random words of SRAM are seldom written: a few watchpoint stops.
        const kemu::DebugStop::Kind k = GetParam()[0];
        EXPECT_GE(l.kinds(k), k == kemu::DebugStop::Watch ? 2 : 100);
    } else {
        EXPECT_EQ(l.left(), 0) << "fewer stops than asked for";
        EXPECT_GE(l.kinds(kemu::DebugStop::Step), 100);
        EXPECT_GE(l.kinds(kemu::DebugStop::Break), 20);
        EXPECT_GE(l.kinds(kemu::DebugStop::Interrupt), 100);
    }
    EXPECT_GT(l.peeked(), 100);
    stopped.check_same(straight);
    EXPECT_EQ(b->chip_fault_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoppedRuns,
                         ::testing::Values(std::vector{kemu::DebugStop::Step}, std::vector{kemu::DebugStop::Break},
                                           std::vector{kemu::DebugStop::Watch},
                                           std::vector{kemu::DebugStop::Interrupt},
                                           std::vector{kemu::DebugStop::Step, kemu::DebugStop::Break,
                                                       kemu::DebugStop::Watch, kemu::DebugStop::Interrupt}));

// A debugger with nothing set: asked whether to stop every few thousand
// blocks, it stops the run every fifth time; at the third stop it sets a
// breakpoint where it stopped and clears it when that is hit. Each question
// and each stop are recorded with the time and the instructions run.
class QuietStops final : public kemu::DebugListener {
  public:
    using DebugStop = kemu::DebugStop;
    explicit QuietStops(kemu::Emulator &e) : emu_(e) {}
    kemu::Resume stopped(const DebugStop &s) override {
        note(1000 + s.kind, s.pc);
        kemu::DebugPort &port = emu_.debug_port();
        if (s.kind == DebugStop::Interrupt && ++interrupts_ == 3) {
            port.set_breakpoints({s.pc});
        } else if (s.kind == DebugStop::Break) {
            ++breaks_;
            port.set_breakpoints({});
        }
        return kemu::Resume::Continue;
    }
    bool interrupt_requested() override {
        note(0, 0);
        return log_.size() < 4000 && ++asked_ % 5 == 0;
    }
    const std::vector<std::array<uint64_t, 4>> &log() const { return log_; }
    int interrupts() const { return interrupts_; }
    int breaks() const { return breaks_; }

  private:
    void note(uint64_t what, uint32_t pc) { log_.push_back({what, pc, emu_.now(), emu_.stats().instructions}); }
    kemu::Emulator &emu_;
    std::vector<std::array<uint64_t, 4>> log_;
    int asked_ = 0, interrupts_ = 0, breaks_ = 0;
};

// The questions and stops of a debugger with nothing set come at the same
// instants on the fast paths (exceptions inside Unicorn's loop, the
// transfer loop's iterations in bulk) as on the library's own, the
// breakpoint set in between included, and the run is the one never stopped.
TEST(DebugPort, ADebuggerWithNothingSetIsAskedAndStopsWhereTheLibrarysOwnPathsAskIt) {
    const ps_t end = ms(10600); // past the first frames and the range change
    Outcome straight;
    auto a = open_image(straight);
    ASSERT_TRUE(a);
    finish(*a, straight, end);

    std::vector<std::array<uint64_t, 4>> logs[2];
    for (int plain = 0; plain < 2; ++plain) {
        if (plain) {
            setenv("KORVEL_EMU_PLAIN", "1", 1);
        }
        Outcome out;
        auto b = open_image(out);
        unsetenv("KORVEL_EMU_PLAIN");
        ASSERT_TRUE(b);
        QuietStops l(*b);
        b->debug_port().attach(&l, false);
        finish(*b, out, end);
        out.check_same(straight);
        EXPECT_GE(l.interrupts(), 100);
        EXPECT_EQ(l.breaks(), 1);
        if (!plain) {
            // The fast paths ran with the debugger attached.
            EXPECT_GT(out.st.native_bulk, 10000u);
            EXPECT_GT(out.st.in_loop, 10000u);
        }
        logs[plain] = l.log();
    }
    ASSERT_EQ(logs[0].size(), logs[1].size());
    for (size_t i = 0; i < logs[0].size(); ++i) {
        ASSERT_EQ(logs[0][i], logs[1][i]) << "entry " << i << " (what, pc, time, instructions)";
    }
}

// Stops at the first write of Zakres (the range) and checks what it sees.
class WatchRange final : public kemu::DebugListener {
  public:
    WatchRange(kemu::Emulator &e, uint32_t addr) : emu_(e), addr_(addr) {}
    kemu::Resume stopped(const kemu::DebugStop &s) override {
        if (s.kind == kemu::DebugStop::Reset) {
            emu_.debug_port().set_watches({{addr_, 1, kemu::WatchKind::Write}});
            return kemu::Resume::Continue;
        }
        hits_.push_back(s);
        if (hits_.size() == 1) {
            emu_.debug_port().peek(addr_, &before_, 1);
        }
        emu_.debug_port().set_watches({});
        return kemu::Resume::Step; // the store itself, then look again
    }
    bool interrupt_requested() override { return false; }
    std::vector<kemu::DebugStop> hits_;
    uint8_t before_ = 0;

  private:
    kemu::Emulator &emu_;
    uint32_t addr_;
};

TEST(DebugPort, AWatchpointStopsBeforeTheStoreAndTheStepMakesIt) {
    Outcome o;
    auto e = open_image(o);
    ASSERT_TRUE(e);
    uint32_t addr = 0, size = 0;
    ASSERT_TRUE(e->symbol("Zakres", addr, size));
    WatchRange w(*e, addr);
    e->debug_port().attach(&w, true);
    // The first write of the range comes from the start-up code's copy of
    // .data (a word store covering it), long before the meter's own.
    e->run_until(ms(50));
    ASSERT_GE(w.hits_.size(), 2u); // the watch, then the step after it
    const kemu::DebugStop &hit = w.hits_[0];
    EXPECT_EQ(hit.kind, kemu::DebugStop::Watch);
    EXPECT_EQ(hit.watch, kemu::WatchKind::Write);
    EXPECT_EQ(hit.data_addr, addr);
    EXPECT_EQ(w.before_, 0xA5) << "the watched byte changed before the stop"; // SRAM's power-on pattern
    EXPECT_EQ(w.hits_[1].kind, kemu::DebugStop::Step);
    EXPECT_NE(w.hits_[1].pc, hit.pc);
    uint8_t after = 0;
    ASSERT_TRUE(e->read_memory(addr, &after, 1));
    EXPECT_EQ(after, 2) << "Zakres starts at 2";
}

TEST(DebugPort, DebuggerReadsAndWritesStayInMemoryAndRegisters) {
    Outcome o;
    auto e = open_image(o);
    ASSERT_TRUE(e);
    e->run_until(ms(20));
    kemu::DebugPort &p = e->debug_port();
    uint8_t b[4] = {};
    EXPECT_TRUE(p.peek(0x08000000, b, 4));
    EXPECT_TRUE(p.peek(0x20003FFC, b, 4));
    EXPECT_FALSE(p.peek(0x20003FFE, b, 4)) << "past the end of SRAM";
    EXPECT_FALSE(p.peek(0x10000000, b, 4)) << "nothing mapped";
    // SPI1's data register read by the debugger pops nothing: the chip's
    // own read afterwards sees the same.
    uint8_t spi[4] = {}, again[4] = {};
    EXPECT_TRUE(p.peek(0x40013000, spi, 4)); // CR1
    EXPECT_TRUE(p.peek(0x4001300C, spi, 2)); // DR
    EXPECT_TRUE(p.peek(0x4001300C, again, 2));
    EXPECT_EQ(spi[0], again[0]);
    // SRAM's bit-band alias shows the bits of a byte written through the port.
    const uint8_t v = 0x05;
    ASSERT_TRUE(p.poke(0x20000100, &v, 1));
    uint8_t bits[8 * 4] = {};
    ASSERT_TRUE(p.peek(0x22000000 + 0x100 * 32, bits, sizeof bits));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(bits[4 * i], (v >> i) & 1) << "bit " << i;
    }
    EXPECT_FALSE(p.poke(0x40013000, &v, 1));
    std::string text;
    ASSERT_TRUE(p.describe_block("spi1", text));
    EXPECT_NE(text.find("SPI1 at 0x40013000"), std::string::npos) << text;
    EXPECT_NE(text.find("CR1"), std::string::npos) << text;
    // Each register with every named field it has, from its value.
    const size_t sr = text.find("\n  SR ");
    ASSERT_NE(sr, std::string::npos) << text;
    const std::string sr_line = text.substr(sr + 1, text.find('\n', sr + 1) - sr - 1);
    const unsigned long sr_value = strtoul(sr_line.c_str() + sr_line.find("0x", sr_line.find("+0x") + 3), nullptr, 16);
    EXPECT_NE(sr_line.find(" RXNE=" + std::to_string(sr_value & 1) + " TXE=" + std::to_string((sr_value >> 1) & 1) +
                           " CHSIDE="),
              std::string::npos)
        << sr_line;
    EXPECT_NE(sr_line.find(" FTLVL=" + std::to_string((sr_value >> 11) & 3)), std::string::npos) << sr_line;
    EXPECT_FALSE(p.describe_block("SPI9", text));
    EXPECT_NE(text.find("RCC"), std::string::npos) << text;
    uint64_t r = 0;
    EXPECT_FALSE(p.get_register(16, r));
    ASSERT_TRUE(p.set_register(45, 1)); // primask
    ASSERT_TRUE(p.get_register(45, r));
    EXPECT_EQ(r, 1u);
    ASSERT_TRUE(p.set_register(26, 0x400921FB54442D18ull));
    ASSERT_TRUE(p.get_register(26, r));
    EXPECT_EQ(r, 0x400921FB54442D18ull);
}

TEST(DebugPort, EveryRegisterOfTheBlocksWithItsNamedFields) {
    // The fields' table goes by the block models' own names: each register
    // of each block the register descriptions cover shows its fields.
    Outcome o;
    auto e = open_image(o);
    ASSERT_TRUE(e);
    e->run_until(ms(20));
    std::string list;
    ASSERT_TRUE(e->debug_port().describe_block("", list));
    std::istringstream names(list.substr(list.find(':') + 1));
    size_t registers = 0;
    std::string without;
    for (std::string block; names >> block;) {
        std::string text;
        ASSERT_TRUE(e->debug_port().describe_block(block, text));
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line); // "NAME at 0x..."
        while (std::getline(lines, line)) {
            ++registers;
            if (line.find('=') == std::string::npos && line.find("(not readable") == std::string::npos) {
                without += " " + block + "." + line.substr(2, line.find(' ', 2) - 2);
            }
        }
    }
    EXPECT_GT(registers, 100u);
    EXPECT_EQ(without, "") << "registers without named fields";
}

// The value of the first line of a tracefile starting with `prefix` after
// the SF line of a file ending in `file`, "" when none.
std::string lcov_line(const std::string &text, const std::string &file, const std::string &prefix) {
    size_t at = 0;
    for (;;) {
        at = text.find("SF:", at);
        if (at == std::string::npos) {
            return "";
        }
        const size_t nl = text.find('\n', at);
        const std::string sf = text.substr(at + 3, nl - at - 3);
        at = nl;
        if (sf.size() >= file.size() && sf.compare(sf.size() - file.size(), file.size(), file) == 0) {
            break;
        }
    }
    const size_t end = text.find("end_of_record", at);
    const size_t p = text.find("\n" + prefix, at);
    if (p == std::string::npos || p > end) {
        return "";
    }
    return text.substr(p + 1 + prefix.size(), text.find('\n', p + 1) - p - 1 - prefix.size());
}

TEST(Coverage, LinesFunctionsAndBranchesOfWhatRanAndTheRunUnchanged) {
    const ps_t end = ms(10600);
    Outcome straight, covered;
    auto a = open_image(straight);
    ASSERT_TRUE(a);
    finish(*a, straight, end);

    std::string err;
    auto cov = kemu::Coverage::open(KORVEL_IMAGE, err);
    ASSERT_TRUE(cov) << err;
    auto b = open_image(covered);
    ASSERT_TRUE(b);
    uint32_t base = 0, size = 0;
    const uint8_t *flash = b->debug_port().flash_bytes(base, size);
    cov->set_code(flash, base, size);
    b->debug_port().set_block_observer(kemu::Coverage::block_cb, cov.get());
    finish(*b, covered, end);
    b->debug_port().set_block_observer(nullptr, nullptr);
    covered.check_same(straight);

    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_TRUE(mem);
    ASSERT_TRUE(cov->write_lcov(mem));
    fclose(mem);
    const std::string text(buf, len);
    free(buf);

    // RysujRamke entered as often as a breakpoint on it stops a third run;
    // the fault handler never.
    uint32_t fn = 0, fn_size = 0;
    ASSERT_TRUE(b->symbol("_Z10RysujRamkev", fn, fn_size));
    Outcome counted;
    auto c = open_image(counted);
    ASSERT_TRUE(c);
    struct Count final : kemu::DebugListener {
        kemu::DebugPort *port = nullptr;
        uint32_t at = 0;
        int hits = 0;
        kemu::Resume stopped(const kemu::DebugStop &s) override {
            hits += s.kind == kemu::DebugStop::Break;
            port->set_breakpoints({at});
            return kemu::Resume::Continue;
        }
        bool interrupt_requested() override { return false; }
    } count;
    count.port = &c->debug_port();
    count.at = fn & ~1u;
    c->debug_port().attach(&count, true);
    finish(*c, counted, end);
    ASSERT_GT(count.hits, 0);
    EXPECT_NE(text.find("FN:97,_Z10RysujRamkev"), std::string::npos);
    EXPECT_NE(text.find("FNDA:" + std::to_string(count.hits) + ",_Z10RysujRamkev\n"), std::string::npos)
        << "RysujRamke entered " << count.hits << " times";
    EXPECT_EQ(lcov_line(text, "Core/Src/main.cpp", "DA:98,"), std::to_string(count.hits));
    EXPECT_NE(text.find("FNDA:0,_Z13Error_Handlerv\n"), std::string::npos);
    // Branches both ways: some taken and some not, in the firmware's files.
    size_t taken = 0, not_taken = 0;
    for (size_t at = text.find("\nBRDA:"); at != std::string::npos; at = text.find("\nBRDA:", at + 1)) {
        const std::string line = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
        const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
        const std::string way = line.substr(c2 + 1, c3 - c2 - 1), n = line.substr(c3 + 1);
        if (n != "-" && n != "0") {
            (way == "0" ? taken : not_taken) += 1;
        }
    }
    EXPECT_GT(taken, 50u);
    EXPECT_GT(not_taken, 50u);
}

TEST(RegTrace, OneLinePerAccessInTheWindowPollsCollapsedAndTheRunUnchanged) {
    const ps_t end = ms(10300);
    Outcome straight, traced;
    auto a = open_image(straight);
    ASSERT_TRUE(a);
    finish(*a, straight, end);

    auto b = open_image(traced);
    ASSERT_TRUE(b);
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    ASSERT_TRUE(mem);
    {
        kemu::RegTrace t(*b, mem, {ms(10100), ms(10200), {"adc1", "SPI1"}});
        b->set_access_observer([&t](const kemu::RegisterAccess &x) { t.on_access(x); });
        finish(*b, traced, end);
        b->set_access_observer({});
    }
    fclose(mem);
    const std::string text(buf, len);
    free(buf);
    traced.check_same(straight);

    size_t lines = 0, polls = 0, spi = 0;
    std::vector<std::pair<double, double>> turns; // each poll's time a read, the turn after it
    std::string poll_line; // a collapsed poll of the end of conversion, until the read after it
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        // The poll's count is the chip's reads, the ones the core skipped
        // too: its reads, one a turn of the loop, span count - 1 turns, and
        // the loop's next read comes a turn after its last (longer where an
        // interrupt came between).
        if (!poll_line.empty() && line.find("HAL_ADC_PollForConversion") != std::string::npos) {
            const size_t x = poll_line.find(" x");
            const double t0 = atof(poll_line.c_str()), count = atof(poll_line.c_str() + x + 2),
                         last = atof(poll_line.c_str() + poll_line.find(" to ", x) + 4), next = atof(line.c_str());
            EXPECT_GT(count, 1) << poll_line;
            turns.emplace_back((last - t0) / (count - 1), next - last);
            poll_line.clear();
        }
        ++lines;
        const double t = atof(line.c_str());
        EXPECT_GE(t, 10.1) << line;
        EXPECT_LE(t, 10.2) << line;
        EXPECT_TRUE(line.find(" ADC1.") != std::string::npos || line.find(" SPI1.") != std::string::npos) << line;
        spi += line.find(" SPI1.") != std::string::npos;
        // A poll of the end of conversion: one line, its count and its last read.
        if (line.find("HAL_ADC_PollForConversion") != std::string::npos && line.find(" x") != std::string::npos) {
            ++polls;
            poll_line = line;
        }
    }
    EXPECT_GT(lines, 100u);
    EXPECT_GT(polls, 10u);
    ASSERT_GE(turns.size() + 1, polls);
    double turn = 1;
    for (const auto &[each, after] : turns) {
        turn = std::min(turn, after);
    }
    size_t exact = 0;
    for (const auto &[each, after] : turns) {
        EXPECT_GE(each, turn - 1.5e-9) << "more reads than the loop makes";
        exact += std::fabs(each - turn) < 1.5e-9;
    }
    EXPECT_GE(2 * exact, turns.size()) << "a read a turn of the loop: " << turn;
    EXPECT_GT(spi, 0u);
    EXPECT_NE(text.find("R4 0x4001244c ADC1.DR = 0x"), std::string::npos) << "the data register read, by name";
    // Values with their named fields (those not 0): the end of conversion
    // seen, a start by software.
    EXPECT_NE(text.find("ADC1.SR = 0x00000012 (EOC=1 STRT=1)"), std::string::npos);
    EXPECT_NE(text.find("W4 0x40012408 ADC1.CR2 = 0x005e0001 (ADON=1 EXTSEL=7 EXTTRIG=1 SWSTART=1)"),
              std::string::npos);
}

} // namespace
