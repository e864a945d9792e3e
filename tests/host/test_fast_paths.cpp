// The board's fast paths (the burst's cycle in line, runs of bytes to the
// panel, time moved in line over quiet stretches) against its plain paths:
// the same fixed runs must give the same board state, panel pictures, frame
// records and events, byte for byte, and the digests stored here. A stored
// digest that no longer matches is a change of the board's behaviour: find
// where with korvel-sim-digest (KORVEL_DIGEST_DUMP=1) before storing a new one.
#include <gtest/gtest.h>

#include <functional>

#include "board_digest.h"

using namespace board_digest;

namespace {

struct Case {
    const char *name;
    Watch watch;
    std::function<Result(Watch)> run;
    uint64_t stable; // the fast run's stable digest
};

Result steady25(Watch w) { return steady(w, 25); }
Result stepped_run(Watch w) { return stepped(w); }
Result faults_run(Watch w) { return faults(w); }
Result held_run(Watch w) { return held(w); }

const Case CASES[] = {
    {"steady_unobserved", Watch::None, steady25, 0xf62d42b5658d92c5ull},
    {"steady_frames", Watch::Frames, steady25, 0x96797767cd2e0115ull},
    {"steady_observed", Watch::Everything, steady25, 0x7a505d07110a0b83ull},
    {"stepped_unobserved", Watch::None, stepped_run, 0xa47a477b583e8d57ull},
    {"stepped_frames", Watch::Frames, stepped_run, 0x8aa5fc27e809584dull},
    {"stepped_observed", Watch::Everything, stepped_run, 0x6d15aac37411428cull},
    {"faults_unobserved", Watch::None, faults_run, 0x5c56b9ce91af5076ull},
    {"faults_frames", Watch::Frames, faults_run, 0xe6dbe309f2646330ull},
    {"faults_observed", Watch::Everything, faults_run, 0xdc05f4f56b75e812ull},
    {"held_unobserved", Watch::None, held_run, 0x1ecffaf039a7d442ull},
    {"held_frames", Watch::Frames, held_run, 0x9d10248fa2706a24ull},
    {"steady_bytes", Watch::Bytes, steady25, 0xab11120dbcc1f1a2ull},
    {"stepped_bytes", Watch::Bytes, stepped_run, 0xa765ccefe54fa76aull},
    {"faults_bytes", Watch::Bytes, faults_run, 0x16a9de5072ed3d42ull},
};

class FastPaths : public testing::TestWithParam<Case> {
  protected:
    void TearDown() override { ksim::set_plain_paths(false); }
};

TEST_P(FastPaths, SameRunAsPlainPathsAndAsStored) {
    const Case &c = GetParam();
    ksim::set_plain_paths(false);
    const Result fast = c.run(c.watch);
    ksim::set_plain_paths(true);
    const Result plain = c.run(c.watch);
    EXPECT_EQ(fast.full, plain.full) << "the fast paths change the run";
    EXPECT_EQ(fast.stable, plain.stable) << "the fast paths change the run";
    EXPECT_EQ(fast.stable, c.stable) << std::hex << "the board's behaviour changed: 0x" << fast.stable;
}

INSTANTIATE_TEST_SUITE_P(Runs, FastPaths, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
