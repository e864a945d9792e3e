// Scenario files: errors name the file, the line and the problem (status 2);
// a scenario whose expectations hold exits 0; every one that fails is
// reported with its time, what was expected and what was found (status 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sim_run.h"

namespace {

using simtest::sim;
using simtest::TempDir;
using simtest::write_file;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(SimScenario, BadStatementsNameFileLineAndProblem) {
    TempDir dir;
    struct Case {
        const char *body;
        int line;
        const char *said;
    };
    const Case cases[] = {
        {"at 1 volts 2\nat 2 jump\n", 2, "'jump'"},
        {"bogus 3\n", 1, "'bogus'"},
        {"at soon volts 2\n", 1, "'soon'"},
        {"at 1\n", 1, "nothing to do"},
        {"at 1 volts\n", 1, "volts needs one number"},
        {"at 1 volts 2 3\n", 1, "volts needs one number"},
        {"at 1 input wobble:3\n", 1, "wobble"},
        {"at 1 fault laser on\n", 1, "fault needs"},
        {"at 1 fault stall maybe\n", 1, "fault needs"},
        {"at 1 power off\n", 1, "power cycle"},
        {"at 1 reset button\n", 1, "reset pin"},
        {"at 1 png\n", 1, "png needs"},
        {"# fine\n\nat 1 expect rnage == 1\n", 3, "'rnage'"},
        {"at 1 expect range 1\n", 1, "operator"},
        {"at 1 expect range ==\n", 1, "value"},
        {"at 1 expect range == one\n", 1, "'one'"},
        {"at 1 expect value ~= 0.5\n", 1, "tol"},
        {"at 1 expect value ~= 0.5 tol -1\n", 1, "'-1'"},
        {"at 1 expect readout == 5,50\n", 1, "double quotes"},
        {"at 1 expect readout == \"5,50 V\n", 1, "unterminated"},
        {"at 1 expect readout < \"5\"\n", 1, "== or !="},
        {"at 1 expect pin D11 == low\n", 1, "'D11'"},
        {"at 1 expect pin D10 == lowish\n", 1, "'lowish'"},
        {"at 1 expect reset == brownout\n", 1, "'brownout'"},
        {"at 1 expect boots == 1 extra\n", 1, "'extra'"},
        {"until 0\n", 1, "until"},
        {"until 5\nat 6 volts 1\n", 2, "after the end of the run"},
        {"at 1.0000000000001 volts 1\n", 1, "'1.0000000000001'"},
        // Near misses name what was meant.
        {"at 10 s volts 1\n", 1, "a time is written 10 or 10s or 10000ms"},
        {"at 2.5 s volts 1\n", 1, "a time is written 2.5 or 2.5s or 2500ms"},
        {"at 1500 ms volts 1\n", 1, "a time is written 1.5 or 1.5s or 1500ms"},
        {"at 1 volt 2\n", 1, "did you mean volts?"},
        {"at 1 expect rnage == 1\n", 1, "did you mean range?"},
        {"at 1 fault spi_stuk on\n", 1, "did you mean spi_stuck?"},
        {"expcet boots == 1\n", 1, "did you mean expect?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        const std::string file = dir.file("bad.scn");
        write_file(file, c.body);
        const auto r = sim({"--scenario", file}, dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(has(r.err, file + ":" + std::to_string(c.line) + ":")) << r.err;
        EXPECT_TRUE(has(r.err, c.said)) << r.err;
    }
}

constexpr const char *AUTORANGE =
    R"(# 5 V at the input: the meter starts on range 2, steps down to 0 before
# the first frame, then climbs to range 1, where 5 V reads 0.4545 of 11 V.
at 0 volts 5
at 0.5 expect range == 1
at 1.5 expect range == 0
at 1.5 expect pin D10 == high
at 9.9 expect frames == 0
at 12 expect range == 1
at 12 expect divider == 11
at 12 expect pin D10 == low
at 12 expect value ~= 0.4545 tol 0.002
at 12 expect input == 5
expect boots == 1
expect reset == power
expect panel_errors == 0
)";

TEST(SimScenario, HoldingExpectationsExitZero) {
    TempDir dir;
    write_file(dir.file("ok.scn"), AUTORANGE);
    const auto r = sim({"--scenario", "ok.scn"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "all 12 expectations held")) << r.out;
}

TEST(SimScenario, EveryFailingExpectationIsReported) {
    TempDir dir;
    write_file(dir.file("fail.scn"), "at 0 volts 5\n"
                                     "at 12 expect range == 1\n"
                                     "at 12.5 expect range == 2   # wrong on purpose\n"
                                     "at 13 expect range == 1\n"
                                     "at 13 expect readout == \"4,00 V\"   # wrong too\n"
                                     "expect boots == 3   # and at the end\n");
    const auto r = sim({"--scenario", "fail.scn"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // Each failure with its file and line, what was expected and what was found.
    struct Failure {
        const char *where, *expected, *actual;
    };
    const Failure failures[] = {
        {"fail.scn:3: expectation failed at 12.5 s", "expected: range == 2", "actual:   range = 1"},
        {"fail.scn:5: expectation failed at 13 s", "expected: readout == \"4,00 V\"",
         "actual:   readout = \"5,00 V\""},
        {"fail.scn:6: expectation failed at 13 s", "expected: boots == 3", "actual:   boots = 1"},
    };
    size_t from = 0;
    for (const Failure &f : failures) {
        const size_t at = r.err.find(f.where, from);
        ASSERT_NE(at, std::string::npos) << f.where << " in order, in: " << r.err;
        const std::string block = r.err.substr(at, r.err.find("actual:", at) + 60 - at);
        EXPECT_TRUE(has(block, f.expected)) << block;
        EXPECT_TRUE(has(block, f.actual)) << block;
        from = at + 1;
    }
    EXPECT_FALSE(has(r.err, "fail.scn:2:")) << r.err;
    EXPECT_FALSE(has(r.err, "fail.scn:4:")) << r.err;
    EXPECT_TRUE(has(r.out, "fail.scn: 3 of 5 expectations failed")) << r.out;
}

TEST(SimScenario, NearComparisonReportsTolerance) {
    TempDir dir;
    write_file(dir.file("near.scn"), "at 0 volts 5\nat 12 expect value ~= 0.5 tol 0.01\n");
    const auto r = sim({"--scenario", "near.scn"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "expected: value ~= 0.5 tol 0.01")) << r.err;
    EXPECT_TRUE(has(r.err, "actual:   value = 0.45")) << r.err;
}

TEST(SimScenario, ExpectationBeyondTheRunDoesNotHold) {
    TempDir dir;
    write_file(dir.file("late.scn"), "at 0 volts 5\nat 12 expect range == 1\n");
    const auto r = sim({"--scenario", "late.scn", "--until", "5"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "late.scn:2: expectation not checked")) << r.err;
}

// Every path in a scenario is relative to its folder; a bare picture name
// that would land elsewhere than the working folder it used to is refused.
TEST(SimScenario, PathsAreRelativeToTheScenariosFolder) {
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0777);
    write_file(dir.file("sub/in.csv"), "0,5\n");
    const auto run_with = [&](const std::string &png, const std::string &cwd) {
        write_file(dir.file("sub/p.scn"), "at 0 input in.csv\nat 0.5 png " + png + "\n");
        return sim({"--scenario", cwd == dir.path() ? "sub/p.scn" : "p.scn"}, cwd);
    };
    // From its own folder: the name as written, the CSV beside it.
    auto r = run_with("here.png", dir.file("sub"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(simtest::read_file(dir.file("sub/here.png")).size() > 0);
    // From elsewhere: ./NAME is the scenario's folder.
    r = run_with("./beside.png", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(simtest::read_file(dir.file("sub/beside.png")).size() > 0);
    EXPECT_FALSE(has(simtest::read_file(dir.file("beside.png")), "PNG"));
    // A bare name that once meant the working folder: a usage error saying where it would go.
    r = run_with("moved.png", dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "sub/p.scn:2: png moved.png")) << r.err;
    EXPECT_TRUE(has(r.err, "relative to the scenario's folder")) << r.err;
    EXPECT_TRUE(has(r.err, "sub/moved.png")) << r.err;
}

TEST(SimScenario, WatchdogRestartsAStalledFirmware) {
    TempDir dir;
    // The watchdog period is 1.6384 s from the last refresh.
    write_file(dir.file("stall.scn"), "at 11 fault stall on\n"
                                      "at 12.6 expect boots == 1\n"
                                      "at 12.7 expect boots == 2\n"
                                      "at 12.7 fault stall off\n"
                                      "at 12.7 expect reset == watchdog\n");
    const auto r = sim({"--scenario", "stall.scn"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SimScenario, FirstBootCauseFromTheCommandLine) {
    TempDir dir;
    write_file(dir.file("cause.scn"),
               "at 0.1 expect reset == watchdog\nat 0.1 expect boots == 1\n");
    EXPECT_EQ(sim({"--scenario", "cause.scn", "--reset", "watchdog"}, dir.path()).status, 0);
    EXPECT_EQ(sim({"--scenario", "cause.scn", "--reset", "pin"}, dir.path()).status, 1);
}

} // namespace
