// Scenario files: errors name the file, the line and the problem (status 2);
// a scenario whose expectations hold exits 0; every one that fails is
// reported with its time, what was expected and what was found (status 1).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "machine.h"
#include "session.h"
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
    // A scenario of inputs and pictures alone says it checked nothing.
    write_file(dir.file("none.scn"), "until 10.5\nat 0 volts 5\n");
    const auto none = sim({"--scenario", "none.scn"}, dir.path());
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(has(none.out, "none.scn: no expectations to check")) << none.out;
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

// ---- Panel protocol errors and the run's status ----------------------------------------

namespace status_rule {

using namespace korvel_sim;

// A front end that records a protocol error at the panel at given times, as
// a firmware that garbles its link would make it record one.
struct ErrorsAt final : Frontend {
    std::vector<ksim::ps_t> at;
    size_t next = 0;
    ksim::ps_t next_stop(Session &, ksim::ps_t limit) override {
        return next < at.size() ? std::min(limit, at[next]) : limit;
    }
    bool update(Session &) override {
        while (next < at.size() && machine().now() >= at[next]) {
            machine().panel().link_error(machine().now(), "an error of the test's");
            ++next;
        }
        return true;
    }
};

Action action(Action::Kind k, ksim::ps_t t, bool on = false) {
    Action a;
    a.kind = k;
    a.t = t;
    a.fault = Fault::SpiStuck;
    a.on = on;
    return a;
}

// Errors a stuck link, a pin reset or a power cycle explains are those from
// its moment to the end of the first picture after it (after the fault is
// off, for a stuck link); any other fails the run (main's status), on the
// host build as on the image.
TEST(SimStatus, PanelErrorsExplainedOnlyByWhatWasInjected) {
    constexpr ksim::ps_t S = ksim::PS_PER_S;
    struct Case {
        const char *name;
        std::vector<Action> actions;
        std::vector<ksim::ps_t> errors;
        uint64_t unexplained;
    };
    const Case cases[] = {
        {"nothing injected", {}, {S / 2}, 1},
        {"inside a stuck link's stretch", {action(Action::SetFault, S / 4, true), action(Action::SetFault, S / 2)},
         {S / 3, 3 * S}, 0},
        {"after the first picture once the link moved again",
         {action(Action::SetFault, S / 4, true), action(Action::SetFault, S / 2)},
         {S / 3, 12 * S}, 1},
        {"just after a pin reset", {action(Action::ResetPin, S)}, {S + S / 1000}, 0},
        {"just after a power cycle, and long after", {action(Action::PowerCycle, S)}, {S + S / 1000, 12 * S}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use_machine(host_machine());
        SessionSetup setup;
        setup.plan.actions = c.actions;
        setup.plan.until = 12 * S + S / 2;
        Session s(std::move(setup));
        std::string err;
        ASSERT_TRUE(s.open(err)) << err;
        ErrorsAt fe;
        fe.at = c.errors;
        s.run(&fe);
        EXPECT_EQ(s.unexplained_panel_errors(), c.unexplained);
    }
}

} // namespace status_rule

namespace {

uint32_t le32_at(const std::string &b, size_t o) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[o])) | static_cast<uint32_t>(static_cast<uint8_t>(b[o + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[o + 3])) << 24;
}
uint16_t le16_at(const std::string &b, size_t o) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
}

// A copy of the image whose SPI1 set-up asks for 16-bit frames
// (MX_SPI1_Init's `mov.w rd, #0x700`, the data size, becomes #0xF00): the
// panel takes garbage and records protocol errors nothing injected explains.
std::string garbled_link_image() {
    std::ifstream f(KORVEL_IMAGE, std::ios::binary);
    std::string elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto nm = simtest::run({simtest::which("arm-none-eabi-nm"), "-S", KORVEL_IMAGE}, ".");
    uint32_t addr = 0, size = 0;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        char name[128] = {}, kind = 0;
        unsigned a = 0, n = 0;
        if (sscanf(line.c_str(), "%x %x %c %127s", &a, &n, &kind, name) == 4 && std::string(name) == "_Z12MX_SPI1_Initv") {
            addr = a & ~1u;
            size = n;
        }
    }
    if (size == 0 || elf.size() < 52) {
        return "";
    }
    const uint32_t phoff = le32_at(elf, 28);
    const uint16_t phentsize = le16_at(elf, 42), phnum = le16_at(elf, 44);
    for (unsigned i = 0; i < phnum; ++i) {
        const size_t h = phoff + size_t{phentsize} * i;
        const uint32_t off = le32_at(elf, h + 4), paddr = le32_at(elf, h + 12), filesz = le32_at(elf, h + 16);
        if (le32_at(elf, h) != 1 || addr < paddr || addr - paddr >= filesz) {
            continue;
        }
        const size_t o = off + (addr - paddr);
        for (size_t k = o; k + 4 <= o + size; k += 2) {
            if (le16_at(elf, k) == 0xF44F && (le16_at(elf, k + 2) & 0xF0FF) == 0x60E0) {
                elf[k + 2] = 0x70;
                return elf;
            }
        }
    }
    return "";
}

TEST(SimStatus, AnImageThatGarblesItsLinkFailsTheRunUnlessExpected) {
    const std::string garbled = garbled_link_image();
    ASSERT_FALSE(garbled.empty()) << "MX_SPI1_Init's data size not found in " << KORVEL_IMAGE;
    TempDir dir;
    write_file(dir.file("garbled.elf"), garbled);
    const auto r = sim({"--image", "garbled.elf", "--until", "0.1"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "explained by no injected fault")) << r.out;
    write_file(dir.file("errors.scn"), "until 0.1\nexpect panel_errors > 0\n");
    const auto expected = sim({"--image", "garbled.elf", "--scenario", "errors.scn"}, dir.path());
    EXPECT_EQ(expected.status, 0) << expected.out << expected.err;
    // The good image, the same way: nothing to explain.
    const auto good = sim({"--image", KORVEL_IMAGE, "--until", "0.1"}, dir.path());
    EXPECT_EQ(good.status, 0) << good.out << good.err;
}

} // namespace
