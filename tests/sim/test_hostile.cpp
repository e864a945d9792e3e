// korvel-sim used carelessly or with ill intent: outputs that name inputs or
// each other, outputs that cannot be written, empty and out-of-range values,
// file size limits, interrupts, files without line ends. For each: the exit
// status, the message, and every file in the folder afterwards — nothing
// lost (what was there is still there, byte for byte), nothing false (no
// partial file under a target's name, no temporary left, the summary lists
// only what was written).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim_run.h"

namespace {

using simtest::read_file;
using simtest::TempDir;

constexpr const char *CSV = "time_s,volts\n0,0.5\n20,0.5\n";
constexpr const char *OLD = "what was here before\n";

struct Case {
    const char *what;
    std::map<std::string, std::string> files; // made before the run
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;          // each in the messages
    std::vector<std::string> written = {};  // new or replaced, and listed as "wrote"
    simtest::Abuse abuse = {};
};

// Runs a case in a fresh folder: its status and messages, then the folder
// holds exactly the files made before (unchanged unless written) and the
// ones written, each of those listed in the summary and nothing else listed.
void check(const Case &c) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0777);
    for (const auto &[name, text] : c.files) {
        simtest::write_file(dir.file(name), text);
    }
    const simtest::Result r = simtest::sim_abused(c.args, dir.path(), c.abuse);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    for (const std::string &s : c.said) {
        EXPECT_NE(r.err.find(s), std::string::npos) << "'" << s << "' not in: " << r.err;
    }
    std::vector<std::string> expected{"sub"};
    for (const auto &[name, text] : c.files) {
        if (name.rfind("sub/", 0) != 0) {
            expected.push_back(name);
        }
    }
    for (const std::string &w : c.written) {
        if (c.files.count(w) == 0) {
            expected.push_back(w);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(simtest::listing(dir.path()), expected) << "no temporary or partial file stays";
    for (const auto &[name, text] : c.files) {
        const bool replaced =
            std::find(c.written.begin(), c.written.end(), name) != c.written.end();
        if (!replaced) {
            EXPECT_EQ(read_file(dir.file(name)), text) << name << " must be untouched";
        }
    }
    const size_t wrote = r.out.find("korvel-sim: wrote ");
    if (c.written.empty()) {
        EXPECT_EQ(wrote, std::string::npos) << r.out;
    } else {
        ASSERT_NE(wrote, std::string::npos) << r.out;
        const std::string line = r.out.substr(wrote, r.out.find('\n', wrote) - wrote);
        std::string want = "korvel-sim: wrote ";
        for (size_t i = 0; i < c.written.size(); ++i) {
            want += (i == 0 ? "" : ", ") + c.written[i];
            EXPECT_GT(read_file(dir.file(c.written[i])).size(), 0u) << c.written[i];
        }
        EXPECT_EQ(line, want);
    }
}

TEST(SimHostile, OutputsNamingAnInputOrEachOtherAreUsageErrors) {
    const Case cases[] = {
        {"the log over the input CSV",
         {{"in.csv", CSV}},
         {"--input", "in.csv", "--until", "10.5", "--log", "in.csv"},
         2,
         {"--log in.csv", "--input in.csv"}},
        {"the input CSV by another spelling",
         {{"in.csv", CSV}},
         {"--input", "csv:./sub/../in.csv", "--until", "1", "--vcd", "in.csv"},
         2,
         {"--vcd in.csv", "--input"}},
        {"a picture over the scenario",
         {{"s.scn", "at 1 expect boots == 1\n"}},
         {"--scenario", "s.scn", "--png", "s.scn"},
         2,
         {"--png s.scn", "--scenario s.scn"}},
        {"a scenario's picture over itself",
         {{"s.scn", "at 1 png s.scn\n"}},
         {"--scenario", "s.scn"},
         2,
         {"s.scn:1: png s.scn", "--scenario s.scn"}},
        {"a recording over a CSV the scenario reads",
         {{"sub/s.scn", "at 0 input in.csv\nat 1 expect boots == 1\n"}, {"sub/in.csv", CSV}},
         {"--scenario", "sub/s.scn", "--record", "sub/in.csv.gif", "--log", "sub/in.csv"},
         2,
         {"--log sub/in.csv", "sub/s.scn (input) sub/in.csv"}},
        {"two outputs, one file",
         {},
         {"--until", "0.1", "--log", "same.gif", "--record", "same.gif"},
         2,
         {"--log same.gif", "--record same.gif"}},
        {"two outputs, one file under two names",
         {{"same.png", OLD}},
         {"--until", "0.1", "--png", "same.png", "--png-at", "0.05=sub/../same.png"},
         2,
         {"--png same.png", "--png-at sub/../same.png"}},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(SimHostile, AnOutputThatCannotBeWrittenChangesNothing) {
    const Case cases[] = {
        {"the trace in no folder: the earlier outputs keep their old contents",
         {{"good.gif", OLD}, {"good.jsonl", OLD}},
         {"--until", "0.1", "--record", "good.gif", "--log", "good.jsonl", "--vcd",
          "nowhere/x.vcd"},
         1,
         {"--vcd nowhere/x.vcd", "no folder nowhere"}},
        {"an output over a folder",
         {},
         {"--until", "0.1", "--png", "sub"},
         1,
         {"--png sub", "is a folder"}},
        {"the window's picture in no folder, checked before the window opens",
         {},
         {"--live", "--live-png", "nowhere/z.png", "--until", "0.1"},
         1,
         {"--live-png nowhere/z.png"}},
        {"a picture after the run's end: a usage error before it starts",
         {{"end.png", OLD}},
         {"--until", "0.1", "--png", "end.png", "--png-at", "0.2=late.png"},
         2,
         {"--png-at 0.2=late.png", "after the end of the run"}},
        {"a file size limit: the PNG fails whole, the old one stays",
         {{"big.png", OLD}},
         {"--until", "0.1", "--scale", "16", "--png", "big.png", "--log", "l.jsonl"},
         1,
         {"cannot write big.png: File too large", "nothing written"},
         {},
         {4096}},
        {"a file size limit: the recording fails, reported once",
         {{"r.gif", OLD}},
         {"--until", "12", "--scale", "4", "--record", "r.gif", "--png", "p.png"},
         1,
         {"cannot write r.gif", "nothing written"},
         {},
         {8192}},
        {"every output written when all can be",
         {{"a.png", OLD}},
         {"--until", "10.5", "--png", "a.png", "--png-at", "10.2=b.png", "--record", "r.gif",
          "--log", "l.jsonl", "--vcd", "v.vcd", "--vcd-from", "10.3"},
         0,
         {},
         {"a.png", "r.gif", "l.jsonl", "v.vcd", "b.png"}},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(SimHostile, TheGifErrorIsPrintedOnce) {
    TempDir dir;
    const auto r = simtest::sim_abused({"--until", "12", "--scale", "4", "--record", "r.gif"},
                                       dir.path(), {8192});
    EXPECT_EQ(r.status, 1);
    const size_t first = r.err.find("cannot write r.gif");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot write r.gif", first + 1), std::string::npos) << r.err;
}

TEST(SimHostile, ValuesThatMeanNothingAreUsageErrors) {
    const std::vector<std::string> empty_ones{
        "--scenario", "--png", "--log", "--vcd", "--input", "--until", "--volts", "--seed",
        "--record",   "--image", "--reset", "--png-at", "--scale"};
    std::vector<Case> cases;
    for (const std::string &opt : empty_ones) {
        cases.push_back({"an empty value", {}, {opt, ""}, 2, {opt + ": an empty value"}});
    }
    const Case more[] = {
        {"a time that wraps", {}, {"--until", "18446745"}, 2, {"--until", "beyond the range"}},
        {"a time past the range, in ms",
         {},
         {"--until", "9223372036855ms"},
         2,
         {"--until", "beyond the range"}},
        {"a scenario's time that wraps",
         {{"s.scn", "at 18446745 expect frames == 0\n"}},
         {"--scenario", "s.scn"},
         2,
         {"s.scn:1", "beyond the range"}},
        {"a time finer than a picosecond",
         {},
         {"--until", "1.0000000000001"},
         2,
         {"--until", "1 ps"}},
        {"a negative seed", {}, {"--seed", "-1"}, 2, {"--seed", "'-1'"}},
        {"a seed past 64 bits",
         {},
         {"--seed", "18446744073709551616"},
         2,
         {"--seed", "'18446744073709551616'"}},
        {"hexadecimal volts", {}, {"--volts", "0x10"}, 2, {"--volts", "'0x10'"}},
        {"hexadecimal volts in a scenario",
         {{"s.scn", "at 0 volts 0x10\n"}},
         {"--scenario", "s.scn"},
         2,
         {"s.scn:1", "volts"}},
        {"a trace window after the run",
         {},
         {"--until", "1", "--vcd", "t.vcd", "--vcd-from", "2"},
         2,
         {"--vcd-from", "--until"}},
        {"a trace window after the scenario's end",
         {{"s.scn", "until 1\n"}},
         {"--scenario", "s.scn", "--vcd", "t.vcd", "--vcd-from", "1"},
         2,
         {"--vcd-from", "not before the end of the run"}},
        {"the input set at 0 s twice",
         {{"s.scn", "at 0 volts 3\nat 1 expect boots == 1\n"}},
         {"--scenario", "s.scn", "--volts", "2"},
         2,
         {"--volts", "s.scn:1"}},
        {"an input without line ends", {}, {"--input", "/dev/zero"}, 2, {"/dev/zero:1", "4096"}},
        {"a scenario without line ends",
         {},
         {"--scenario", "/dev/zero"},
         2,
         {"/dev/zero:1", "4096"}},
        {"a scenario line past the limit",
         {{"s.scn", "at 1 expect boots == 1\n# " + std::string(5000, 'x') + "\n"}},
         {"--scenario", "s.scn"},
         2,
         {"s.scn:2", "longer than 4096"}},
        {"a CSV line past the limit",
         {{"in.csv", "0,1\n" + std::string(4097, '1') + "\n"}},
         {"--input", "in.csv"},
         2,
         {"in.csv:2", "longer than 4096"}},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(SimHostile, ScenarioCsvNamesAreFoundBesideTheScenario) {
    // Run from the folder above: the CSV beside the scenario is the one read.
    check({"a relative CSV name",
           {{"sub/s.scn", "at 0 input data.csv\nat 1 expect input ~= 0.75 tol 1e-9\n"},
            {"sub/data.csv", "0,0.75\n5,0.75\n"},
            {"data.csv", "0,9\n5,9\n"}},
           {"--scenario", "sub/s.scn", "--png", "p.png"},
           0,
           {},
           {"p.png"}});
}

TEST(SimHostile, AnInterruptLeavesEveryTargetAsItWasAndShowsProgressOnATerminal) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Case c{"interrupted",
               {{"r.gif", OLD}, {"l.jsonl", OLD}},
               {"--until", "100000", "--record", "r.gif", "--log", "l.jsonl", "--png", "p.png"},
               128 + sig,
               {"stopped by signal", "nothing written"}};
        c.abuse.signal = sig;
        c.abuse.signal_after_s = 1.6;
        c.abuse.stderr_terminal = sig == SIGINT;
        if (c.abuse.stderr_terminal) {
            // A second into the run: the line with virtual time, speed and end.
            c.said.push_back("\rkorvel-sim: ");
            c.said.push_back(" of 100000.0 s, ");
            c.said.push_back("x real time, ends in about ");
        }
        check(c);
    }
}

TEST(SimHostile, NoProgressWhenStandardErrorIsNoTerminal) {
    TempDir dir;
    const auto r = simtest::sim_abused({"--until", "100000"}, dir.path(), {-1, SIGINT, 1.6});
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.err.find("real time"), std::string::npos) << r.err;
}

} // namespace
