// The command line: every usage error exits with status 2 and names the
// option and the value at fault; help is not an error.
#include <gtest/gtest.h>

#include "sim_run.h"

namespace {

using simtest::sim;
using simtest::TempDir;

TEST(SimCommandLine, UsageErrorsNameTheOptionAndValue) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said; // all must appear in the message
    };
    const Case cases[] = {
        {{"--until", "abc"}, {"--until", "'abc'"}},
        {{"--until", "0"}, {"--until", "'0'"}},
        {{"--until", "-2"}, {"--until", "'-2'"}},
        {{"--until"}, {"--until"}},
        {{"--volts", "five"}, {"--volts", "five"}},
        {{"--volts", "1", "--input", "const:2"}, {"--volts", "--input"}},
        {{"--input", "wobble:3"}, {"--input", "wobble"}},
        {{"--scale", "0"}, {"--scale", "'0'"}},
        {{"--scale", "17"}, {"--scale", "'17'"}},
        {{"--png-at", "3"}, {"--png-at", "'3'"}},
        {{"--png-at", "soon=a.png"}, {"--png-at", "'soon'"}},
        {{"--record", "run.avi"}, {"--record", "'run.avi'"}},
        {{"--vcd-from", "1"}, {"--vcd-from", "--vcd"}},
        {{"--vcd", "t.vcd", "--vcd-from", "2", "--vcd-to", "1"}, {"--vcd-to", "--vcd-from"}},
        {{"--speed", "2"}, {"--speed", "--live"}},
        {{"--term", "--speed", "-1"}, {"--speed", "'-1'"}},
        {{"--term", "--live"}, {"--term", "--live"}},
        {{"--live-png", "w.png"}, {"--live-png", "--live"}},
        {{"--reset", "brownout"}, {"--reset", "'brownout'"}},
        {{"--seed", "x"}, {"--seed", "x"}},
        {{"--frobnicate"}, {"--frobnicate"}},
        {{"--scenario", "missing.scn"}, {"missing.scn"}},
        {{"--image", "korvel.elf", "--lsi-hz", "29999"}, {"--lsi-hz", "'29999'"}},
        {{"--image", "korvel.elf", "--lsi-hz", "40kHz"}, {"--lsi-hz", "'40kHz'"}},
        {{"--lsi-hz", "40000"}, {"--lsi-hz", "--image"}},
    };
    for (const Case &c : cases) {
        std::string cmd;
        for (const auto &a : c.args) {
            cmd += a + " ";
        }
        SCOPED_TRACE(cmd);
        const auto r = sim(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        for (const auto &s : c.said) {
            EXPECT_NE(r.err.find(s), std::string::npos) << "message: " << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
}

TEST(SimCommandLine, HelpListsTheOptionsAndSucceeds) {
    TempDir dir;
    const auto r = sim({"--help"}, dir.path());
    EXPECT_EQ(r.status, 0);
    for (const char *opt : {"--volts", "--input", "--until", "--seed", "--png", "--png-at",
                            "--scale", "--record", "--log", "--vcd", "--vcd-from", "--vcd-to",
                            "--raw", "--term", "--live", "--speed", "--reset", "--scenario"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}

TEST(SimCommandLine, AnOutputThatCannotBeMadeFailsTheRun) {
    TempDir dir;
    const auto r = sim({"--until", "0.1", "--png", "no/such/dir/a.png"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no/such/dir/a.png"), std::string::npos) << r.err;
    const auto late = sim({"--until", "0.1", "--png-at", "0.2=late.png"}, dir.path());
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.err.find("no picture late.png"), std::string::npos) << late.err;
}

} // namespace
