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
        {{"--panel-max-clock", "16000000"}, {"--panel-max-clock", "--image"}},
        {{"--image", "k.elf", "--panel-max-clock", "fast"}, {"--panel-max-clock", "'fast'"}},
        {{"--frobnicate"}, {"--frobnicate"}},
        {{"--volt", "5"}, {"'--volt'", "did you mean --volts?"}},
        {{"--vcd-frm", "1"}, {"'--vcd-frm'", "did you mean --vcd-from?"}},
        {{"--until=3", "--sacle=2"}, {"'--sacle'", "did you mean --scale?"}},
        {{"--scenario", "missing.scn"}, {"missing.scn"}},
        {{"--image", "korvel.elf", "--lsi-hz", "29999"}, {"--lsi-hz", "'29999'"}},
        {{"--image", "korvel.elf", "--lsi-hz", "40kHz"}, {"--lsi-hz", "'40kHz'"}},
        {{"--lsi-hz", "40000"}, {"--lsi-hz", "--image"}},
        // Checked before anything runs: names of another format, pictures
        // after the end, standard output given twice or to a picture.
        {{"--until", "1", "--png", "x.jpg"}, {"--png", "'x.jpg'", ".png"}},
        {{"--until", "1", "--png-at", "0.5=x.gif"}, {"--png-at", "'x.gif'", ".png"}},
        {{"--until", "1", "--log", "frames.txt"}, {"--log", "'frames.txt'", ".jsonl or .json"}},
        {{"--until", "1", "--vcd", "t.txt"}, {"--vcd", "'t.txt'", ".vcd"}},
        {{"--until", "3", "--png-at", "5=a.png"}, {"--png-at", "5=a.png", "after the end"}},
        {{"--png", "-"}, {"--png", "'-'", "--log and --vcd"}},
        {{"--until", "1", "--log", "-", "--vcd", "-"}, {"--log -", "--vcd -", "standard output"}},
        {{"--term", "--volts", "1"}, {"--term", "not a terminal"}},
        {{"--vcd", "t.vcd", "--vcd-timescale", "1us"}, {"--vcd-timescale", "'1us'"}},
        {{"--vcd-timescale", "1ns"}, {"--vcd-timescale", "--vcd"}},
        {{"--record-from", "2"}, {"--record-from", "--record"}},
        {{"--until", "3", "--record", "r.gif", "--record-from", "3"}, {"--record-from", "before"}},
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

TEST(SimCommandLine, HelpShowsTheDefaultsThatApplyAndVersionNamesTheBuild) {
    TempDir dir;
    const auto h = sim({"--help"}, dir.path());
    ASSERT_EQ(h.status, 0);
    // The demonstration's own values beside the plain defaults.
    for (const char *text : {"default 1, the demonstration 2", "default 11, the demonstration 25",
                             "--vcd-timescale", "--record-from", "--version"}) {
        EXPECT_NE(h.out.find(text), std::string::npos) << text;
    }
    const auto v = sim({"--version"}, dir.path());
    ASSERT_EQ(v.status, 0) << v.err;
    const auto l = simtest::lines(v.out);
    ASSERT_EQ(l.size(), 3u) << v.out;
    EXPECT_EQ(l[0].rfind("korvel-sim 1.", 0), 0u) << l[0];
    EXPECT_EQ(l[1].rfind("commit ", 0), 0u) << l[1];
    EXPECT_GT(l[1].size(), 7u);
    // The firmware's build time, as the start-up screen counts it.
    EXPECT_EQ(l[2].rfind("firmware built 20", 0), 0u) << l[2];
    EXPECT_NE(l[2].find(" UTC"), std::string::npos) << l[2];
}

TEST(SimCommandLine, SpeedZeroIsTheBatchRunsOwnPace) {
    TempDir dir;
    const auto r = sim({"--until", "0.5", "--speed", "0", "--png", "p.png"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wrote p.png"), std::string::npos) << r.out;
}

TEST(SimCommandLine, AnOutputThatCannotBeMadeFailsTheRun) {
    TempDir dir;
    const auto r = sim({"--until", "0.1", "--png", "no/such/dir/a.png"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no/such/dir/a.png"), std::string::npos) << r.err;

}

} // namespace
