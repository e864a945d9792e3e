// Reverse execution on the flashed image: a run restored from its history
// and run on is the run never restored (state digest and every byte the
// panel took); reverse steps retraced by steps come back to the same state;
// reverse-continue reaches the hits a forward run met, last first; a
// debugger's change is made again when the run passes it once more, and a
// change in the past starts a new history.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "image_fixture.h"
#include "kemu.h"

namespace {

using ksim::ms;
using ksim::ps_t;

using kemu_test::image_bytes;

// Every byte the panel took, with its time.
struct Bytes {
    uint64_t digest = 1469598103934665603ull, n = 0;
};

std::unique_ptr<kemu::Emulator> open_image(Bytes &out, bool history) {
    std::string err;
    auto emu = kemu::Emulator::open_bytes(image_bytes(), err);
    EXPECT_TRUE(emu) << err;
    if (!emu) {
        return nullptr;
    }
    ksim::Observer o;
    o.panel_byte = [&out](ps_t t, uint8_t b, bool data) {
        out.digest ^= t * 512 + b * 2u + (data ? 1u : 0u);
        out.digest *= 1099511628211ull;
        ++out.n;
    };
    emu->set_observer(o);
    emu->set_source(std::make_shared<kemu_test::StepInput>(ms(2200)));
    emu->power_on();
    if (history) {
        EXPECT_TRUE(emu->debug_port().keep_history(ms(2)));
    }
    return emu;
}

// A listener that stops the chip once at a virtual time and runs `at_stop`
// there, then lets it run on; every later stop goes to `later`.
class StopAt final : public kemu::DebugListener {
  public:
    StopAt(kemu::Emulator &e, ps_t t) : emu_(e), t_(t) {}
    kemu::Resume stopped(const kemu::DebugStop &s) override {
        if (s.kind == kemu::DebugStop::Reset) {
            return kemu::Resume::Continue;
        }
        if (!done_) {
            done_ = true;
            return at_stop ? at_stop(s) : kemu::Resume::Continue;
        }
        return later ? later(s) : kemu::Resume::Continue;
    }
    bool interrupt_requested() override { return !done_ && emu_.now() >= t_; }
    std::function<kemu::Resume(const kemu::DebugStop &)> at_stop, later;
    bool done_ = false;

  private:
    kemu::Emulator &emu_;
    ps_t t_;
};

TEST(Reverse, BackInTimeAndOnIsTheRunNeverTurnedBack) {
    // The straight run's state at 1.3 s, and its panel bytes to 1.6 s.
    Bytes straight;
    auto a = open_image(straight, false);
    ASSERT_TRUE(a);
    a->run_until(ms(1300));
    const uint64_t h_straight = a->debug_port().state_hash();
    a->run_until(ms(1600));
    const uint64_t h_end = a->debug_port().state_hash();

    // Stopped at 1.5 s, back to 1.3 s (a checkpoint before it restored and
    // the image run on from there), then on to the end: the panel's bytes
    // past the point turned back at are written once.
    Bytes turned;
    auto b = open_image(turned, true);
    ASSERT_TRUE(b);
    StopAt l(*b, ms(1500));
    uint64_t h_back = 0, h_forward_again = 0, h_at_stop = 0;
    l.at_stop = [&](const kemu::DebugStop &) {
        h_at_stop = b->debug_port().state_hash();
        std::string where;
        EXPECT_TRUE(b->debug_port().go_to(ms(1300), where));
        EXPECT_NE(where.find("1.300"), std::string::npos) << where;
        h_back = b->debug_port().state_hash();
        EXPECT_TRUE(b->debug_port().go_to(ms(1450), where));
        EXPECT_TRUE(b->debug_port().go_to(ms(1000), where));
        EXPECT_TRUE(b->debug_port().go_to(ms(1300), where));
        h_forward_again = b->debug_port().state_hash();
        return kemu::Resume::Continue;
    };
    b->debug_port().attach(&l, false);
    b->run_until(ms(1600));
    ASSERT_TRUE(l.done_);
    EXPECT_EQ(h_back, h_straight);
    EXPECT_EQ(h_forward_again, h_straight);
    EXPECT_NE(h_at_stop, h_straight);
    EXPECT_EQ(b->debug_port().state_hash(), h_end);
    EXPECT_EQ(turned.n, straight.n);
    EXPECT_EQ(turned.digest, straight.digest);
}

// From a stop at `at` (or, with `enter`, from the stop 100 steps into the
// first call of that function after it): N reverse steps, then N steps
// forward again.
void retrace_from(ps_t at, const char *enter) {
    Bytes o;
    auto e = open_image(o, true);
    ASSERT_TRUE(e);
    kemu::DebugPort &port = e->debug_port();
    StopAt l(*e, at);
    constexpr int N = 300; // across blocks, calls, returns and interrupts
    std::vector<uint64_t> back_hashes, back_pcs;
    uint64_t h0 = 0, pc0 = 0;
    int steps = 0;
    std::vector<uint64_t> fwd_hashes;
    bool started = false;
    int into = enter ? -1 : 0; // steps taken into `enter` (-1: not there yet)
    uint32_t entry = 0, size = 0;
    if (enter) {
        ASSERT_TRUE(e->symbol(enter, entry, size)) << enter;
    }
    l.at_stop = [&](const kemu::DebugStop &) {
        if (enter) {
            port.set_breakpoints({entry & ~1u});
            return kemu::Resume::Continue;
        }
        return kemu::Resume::Step;
    };
    const auto back = [&] {
        h0 = port.state_hash();
        port.get_register(15, pc0);
        for (int i = 0; i < N; ++i) {
            kemu::DebugStop s;
            EXPECT_EQ(port.reverse_step(s), kemu::DebugPort::Back::Stopped);
            uint64_t pc = 0;
            port.get_register(15, pc);
            EXPECT_EQ(s.pc, pc);
            back_pcs.push_back(pc);
            back_hashes.push_back(port.state_hash());
        }
        return kemu::Resume::Step;
    };
    l.later = [&](const kemu::DebugStop &s) {
        if (into < 0) {
            EXPECT_EQ(s.kind, kemu::DebugStop::Break);
            port.set_breakpoints({});
            into = 1;
            return kemu::Resume::Step;
        }
        EXPECT_EQ(s.kind, kemu::DebugStop::Step);
        if (into > 0 && into < 100) {
            ++into;
            return kemu::Resume::Step;
        }
        if (!started) {
            // From a stop inside a block, as steps make them.
            started = true;
            return back();
        }
        fwd_hashes.push_back(port.state_hash());
        return ++steps < N ? kemu::Resume::Step : kemu::Resume::Continue;
    };
    port.attach(&l, false);
    e->run_until(at + ms(400));
    ASSERT_EQ(steps, N);
    ASSERT_EQ(back_hashes.size(), static_cast<size_t>(N));
    // Step k forward lands where reverse step N - k - 1 did; the last on
    // the state the reverse steps started from.
    for (int k = 0; k + 1 < N; ++k) {
        EXPECT_EQ(fwd_hashes[static_cast<size_t>(k)], back_hashes[static_cast<size_t>(N - k - 2)]) << "step " << k;
    }
    EXPECT_EQ(fwd_hashes.back(), h0);
    // Distinct states all the way back.
    std::vector<uint64_t> sorted = back_hashes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(Reverse, ReverseStepsRetracedByStepsComeBackToTheSameState) {
    // Each stop meets other code: calls, returns and interrupts; the
    // software double division's IT blocks that end a block (a stop is
    // made past them, at the next block's start, which the step reaches
    // charged as a reverse step does) wherever the run stands.
    const struct {
        ps_t at;
        const char *enter;
    } stops[] = {{ms(700), nullptr}, {ms(2300), nullptr}, {ms(700), "__aeabi_ddiv"}};
    for (const auto &c : stops) {
        SCOPED_TRACE(testing::Message() << c.at << " " << (c.enter ? c.enter : ""));
        retrace_from(c.at, c.enter);
    }
}

// Reverse-continue meets the hits of a forward run, the last first, for a
// write watchpoint on the range and for a breakpoint on the frame's drawing.
struct Hits {
    const char *symbol;
    bool watch;
    ps_t from;
    size_t hits; // forward, before going back
};

class ReverseContinue : public ::testing::TestWithParam<Hits> {};

TEST_P(ReverseContinue, MeetsTheForwardRunsHitsLastFirst) {
    const Hits c = GetParam();
    Bytes o;
    auto e = open_image(o, true);
    ASSERT_TRUE(e);
    kemu::DebugPort &port = e->debug_port();
    uint32_t addr = 0, size = 0;
    ASSERT_TRUE(e->symbol(c.symbol, addr, size));
    // Forward: every hit from `from` on, with the state there.
    StopAt arm(*e, c.from);
    std::vector<uint64_t> forward;
    bool stop_now = false;
    const auto set_points = [&] {
        if (c.watch) {
            port.set_watches({{addr, 1, kemu::WatchKind::Write}});
        } else {
            port.set_breakpoints({addr & ~1u});
        }
    };
    std::vector<uint64_t> backward;
    kemu::DebugPort::Back last = kemu::DebugPort::Back::Stopped;
    arm.at_stop = [&](const kemu::DebugStop &) {
        set_points();
        return kemu::Resume::Continue;
    };
    bool over = false;
    arm.later = [&](const kemu::DebugStop &hit) {
        // A watchpoint's hit as gdb takes it: stopped before the store, it
        // steps over it; going back, the stop comes after the store.
        if (c.watch && !over) {
            EXPECT_EQ(hit.kind, kemu::DebugStop::Watch);
            over = true;
            return kemu::Resume::Step;
        }
        over = false;
        const kemu::DebugStop s = {c.watch ? kemu::DebugStop::Watch : kemu::DebugStop::Break};
        EXPECT_EQ(hit.kind, c.watch ? kemu::DebugStop::Step : kemu::DebugStop::Break);
        forward.push_back(port.state_hash());
        if (forward.size() < c.hits) {
            return kemu::Resume::Continue;
        }
        // Back through them all, and past the first to the start.
        for (size_t i = 0; i < forward.size() + 40; ++i) {
            kemu::DebugStop b;
            last = port.reverse_continue(b);
            if (last != kemu::DebugPort::Back::Stopped) {
                break;
            }
            EXPECT_EQ(b.kind, s.kind);
            backward.push_back(port.state_hash());
            if (c.watch) {
                // gdb steps back over the store to see the value change.
                EXPECT_EQ(port.reverse_step(b), kemu::DebugPort::Back::Stopped);
            }
        }
        stop_now = true;
        port.set_watches({});
        port.set_breakpoints({});
        return kemu::Resume::Continue;
    };
    port.attach(&arm, false);
    e->run_until(ms(14000));
    ASSERT_TRUE(stop_now);
    ASSERT_GE(forward.size(), 2u);
    // At a breakpoint the search starts before the one stopped at; after a
    // store that a watchpoint stopped before, that store is the last hit.
    // Those before `from` are found too (the points were not set then, but
    // reverse-continue looks with the points in force now).
    const size_t skip = c.watch ? 0 : 1;
    ASSERT_GE(backward.size(), forward.size() - skip);
    for (size_t i = 0; i + skip < forward.size(); ++i) {
        EXPECT_EQ(backward[i], forward[forward.size() - 1 - skip - i]) << "hit " << i;
    }
    EXPECT_EQ(last, kemu::DebugPort::Back::Begin);
}

INSTANTIATE_TEST_SUITE_P(Points, ReverseContinue,
                         ::testing::Values(Hits{"Zakres", true, ms(2000), 2},
                                           Hits{"_Z10RysujRamkev", false, ms(100), 3}),
                         [](const ::testing::TestParamInfo<Hits> &i) {
                             return std::string(i.param.watch ? "WatchOnTheRange" : "BreakOnTheFrame");
                         });

TEST(Reverse, ADebuggersChangeIsMadeAgainAndOneInThePastStartsAnotherHistory) {
    Bytes o;
    auto e = open_image(o, true);
    ASSERT_TRUE(e);
    kemu::DebugPort &port = e->debug_port();
    uint32_t addr = 0, size = 0;
    ASSERT_TRUE(e->symbol("Zakres", addr, size));
    StopAt l(*e, ms(600));
    uint64_t h_changed = 0, h_again = 0, h_other = 0, h_plain = 0;
    l.at_stop = [&](const kemu::DebugStop &) {
        std::string where;
        // Range 0 forced at 0.6 s, and the input changed: the run to 0.9 s
        // differs from the one without.
        const uint8_t zero = 0;
        EXPECT_TRUE(port.poke(addr, &zero, 1));
        e->set_source(std::make_shared<kemu_test::ConstantInput>(2.5));
        EXPECT_TRUE(port.go_to(ms(900), where));
        EXPECT_NE(where.find("at 0.900"), std::string::npos) << where;
        h_changed = port.state_hash();
        // Back before the change and on again: the change is made again.
        EXPECT_TRUE(port.go_to(ms(400), where));
        EXPECT_TRUE(port.go_to(ms(900), where));
        EXPECT_NE(where.find("at 0.900"), std::string::npos) << where;
        h_again = port.state_hash();
        // A change before it: the history after is another one, without
        // the first change.
        EXPECT_TRUE(port.go_to(ms(300), where));
        const uint8_t one = 1;
        EXPECT_TRUE(port.poke(addr, &one, 1));
        EXPECT_TRUE(port.go_to(ms(900), where));
        EXPECT_NE(where.find("at 0.900"), std::string::npos) << where;
        h_other = port.state_hash();
        // Undone by hand is not the same history either: back before both,
        // and nothing changed there any more.
        EXPECT_TRUE(port.go_to(ms(200), where));
        EXPECT_TRUE(port.go_to(ms(900), where));
        EXPECT_NE(where.find("at 0.900"), std::string::npos) << where;
        h_plain = port.state_hash();
        return kemu::Resume::Continue;
    };
    port.attach(&l, false);
    e->run_until(ms(1000));
    ASSERT_TRUE(l.done_);
    EXPECT_EQ(h_again, h_changed);
    EXPECT_NE(h_other, h_changed);
    EXPECT_EQ(h_plain, h_other) << "the change at 0.3 s is made again";
}

} // namespace
