// Scenario files: errors name the file, the line and the problem (status 2);
// a scenario whose expectations hold exits 0; the first that fails is
// reported with its time, what was expected and what was found (status 1).
#include <gtest/gtest.h>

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

TEST(SimScenario, FirstFailingExpectationIsReported) {
    TempDir dir;
    write_file(dir.file("fail.scn"), "at 0 volts 5\n"
                                     "at 12 expect range == 1\n"
                                     "at 12.5 expect range == 2   # wrong on purpose\n"
                                     "at 13 expect range == 0\n");
    const auto r = sim({"--scenario", "fail.scn"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "fail.scn:3: expectation failed at 12.5 s")) << r.err;
    EXPECT_TRUE(has(r.err, "expected: range == 2")) << r.err;
    EXPECT_TRUE(has(r.err, "actual:   range = 1")) << r.err;
    EXPECT_FALSE(has(r.err, "fail.scn:4")) << "only the first failure is reported: " << r.err;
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

TEST(SimScenario, TheEmulatedChipsLsiSetsTheWatchdogsTimeout) {
    // The firmware hangs at 1 s: the watchdog restarts it 16 x 4096 / f_LSI
    // after the last refresh, 1.31 s at 50 kHz, 1.64 s at the default 40 kHz.
    TempDir dir;
    write_file(dir.file("lsi.scn"), "at 0 volts 5\n"
                                    "at 1 fault stall on\n"
                                    "at 2.45 expect boots == 2\n");
    const auto fast = sim({"--image", KORVEL_IMAGE, "--lsi-hz", "50000", "--scenario", "lsi.scn"}, dir.path());
    EXPECT_EQ(fast.status, 0) << fast.err;
    const auto typical = sim({"--image", KORVEL_IMAGE, "--scenario", "lsi.scn"}, dir.path());
    EXPECT_EQ(typical.status, 1);
    EXPECT_TRUE(has(typical.err, "actual:   boots = 1")) << typical.err;
}

} // namespace
