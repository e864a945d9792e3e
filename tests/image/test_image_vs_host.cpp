// The flashed image on the emulated chip against the host build of the same
// firmware, through korvel-sim's own session and plans: every picture the
// panel receives, in the same order, pixel for pixel; the same frames with the
// same ranges, divider ratios, values and readouts; frame starts within the
// time the chip's CPU spends before a frame's first byte (the host build's
// CPU costs no time); no chip faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kemu.h"
#include "korvel_app.h"
#include "machine.h"
#include "outputs.h"
#include "scenario.h"
#include "session.h"
#include "stage.h"

using namespace korvel_sim;

namespace {

// How much later, counted from its own start, the image may start a frame
// than the host build. The host build's CPU costs no time; the chip's
// start-up code runs before the 1 ms tick does (at 8 MHz, before the clock
// set-up), which shifts every tick-timed event of that start, and a frame
// starts at the first chip-select fall after the CPU has drawn the whole
// framebuffer. Both count the frame timer on the tick, so nothing adds up
// from frame to frame.
constexpr ksim::ps_t FRAME_START_TOLERANCE = 3 * ksim::PS_PER_MS;

struct Seen {
    ksim::ps_t t = 0;
    bool frame = false;
    FrameInfo info;
    Image img;
};

struct Capture final : PictureSink {
    void picture(ksim::ps_t t, const FrameInfo *f, const Image &img) override {
        Seen s;
        s.t = t;
        s.frame = f != nullptr;
        if (f != nullptr) {
            s.info = *f;
        }
        s.img = img;
        seen.push_back(std::move(s));
    }
    std::vector<Seen> seen;
};

struct Outcome {
    int status = -1;
    std::vector<Seen> seen;
    uint64_t boots = 0;
    uint64_t chip_faults = 0;
    std::vector<std::string> fault_texts;
    std::vector<std::string> warnings;
};

Outcome run(std::unique_ptr<Machine> m, const Plan &plan) {
    use_machine(std::move(m));
    Capture cap;
    Outcome out;
    {
        SessionSetup setup;
        setup.plan = plan;
        setup.sink = &cap;
        Session s(std::move(setup));
        std::string err;
        EXPECT_TRUE(s.open(err)) << err;
        out.status = s.run(nullptr);
        out.boots = s.boots();
    }
    out.chip_faults = machine().chip_fault_count();
    out.fault_texts = machine().chip_fault_texts(10);
    out.warnings = machine().warnings();
    use_machine(host_machine());
    out.seen = std::move(cap.seen);
    return out;
}

Action input_at(ksim::ps_t t, double v) {
    Action a;
    a.kind = Action::Input;
    a.t = t;
    a.source = std::make_shared<ConstVolts>(v);
    return a;
}

// korvel-sim's demonstration: 0.3 V, 3 V from 12.9 s, 30 V from 18.9 s, 25 s.
// An input that changes between frames: a step at the instant a frame takes
// its value would be seen by the host build, whose frame comes on the tick at
// once, one frame before the image sees it, so the two runs would differ by
// the lag above, not by what either computes.
Plan demo_plan() {
    Plan p;
    p.actions = {input_at(0, 0.3), input_at(12900 * ksim::PS_PER_MS, 3.0),
                 input_at(18900 * ksim::PS_PER_MS, 30.0)};
    p.until = 25 * ksim::PS_PER_S;
    return p;
}

Plan scenario_plan(const std::string &name) {
    ScenarioFile sc;
    std::string err;
    Plan p;
    const std::string path = std::string(KORVEL_SCENARIOS) + "/" + name + ".scn";
    EXPECT_TRUE(load_scenario(path, 1, sc, err)) << err;
    EXPECT_TRUE(add_scenario(std::move(sc), true, std::nullopt, 11 * ksim::PS_PER_S, p, err)) << err;
    std::stable_sort(p.actions.begin(), p.actions.end(),
                     [](const Action &a, const Action &b) { return a.t < b.t; });
    return p;
}

std::unique_ptr<Machine> image() {
    std::string err;
    std::unique_ptr<Machine> m = emulated_image_machine(KORVEL_IMAGE, err);
    EXPECT_NE(m, nullptr) << KORVEL_IMAGE << ": " << err;
    return m;
}

// The first pixel where two pictures differ, for the message.
std::string first_difference(const Image &a, const Image &b) {
    for (int y = 0; y < a.h; ++y) {
        for (int x = 0; x < a.w; ++x) {
            if (!(a.at(x, y) == b.at(x, y))) {
                char t[96];
                snprintf(t, sizeof t, "(%d, %d): host %02x%02x%02x, image %02x%02x%02x", x, y,
                         a.at(x, y).r, a.at(x, y).g, a.at(x, y).b, b.at(x, y).r, b.at(x, y).g,
                         b.at(x, y).b);
                return t;
            }
        }
    }
    return "sizes differ";
}

void compare_runs(const Plan &plan) {
    const Outcome host = run(host_machine(), plan);
    std::unique_ptr<Machine> m = image();
    ASSERT_NE(m, nullptr);
    const Outcome img = run(std::move(m), plan);

    std::string faults;
    for (const std::string &t : img.fault_texts) {
        faults += "\n  " + t;
    }
    EXPECT_EQ(img.chip_faults, 0u) << faults;
    // No warning but the one the design chose knowingly (ADC1 at 32 MHz).
    ASSERT_EQ(img.warnings.size(), 1u);
    EXPECT_EQ(img.warnings[0], "ADC1 clock 32 MHz above its limit of 14 MHz (rating)");
    EXPECT_EQ(host.status, 0) << "the plan's expectations on the host build";
    EXPECT_EQ(img.status, 0) << "the plan's expectations on the image";
    EXPECT_EQ(img.boots, host.boots);
    ASSERT_GT(host.seen.size(), 1u);
    ASSERT_EQ(img.seen.size(), host.seen.size()) << "pictures the panel received";
    for (size_t i = 0; i < host.seen.size(); ++i) {
        const Seen &h = host.seen[i];
        const Seen &e = img.seen[i];
        SCOPED_TRACE("picture " + std::to_string(i) + " at " + std::to_string(ksim::to_ms(h.t)) +
                     " ms on the host build");
        ASSERT_EQ(e.frame, h.frame) << "a frame against a start-up screen";
        ASSERT_TRUE(e.img == h.img) << first_difference(h.img, e.img);
        if (!h.frame) {
            continue;
        }
        EXPECT_EQ(e.info.frame, h.info.frame);
        EXPECT_EQ(e.info.boot, h.info.boot);
        EXPECT_EQ(e.info.range, h.info.range);
        EXPECT_EQ(e.info.divider, h.info.divider);
        EXPECT_EQ(e.info.value, h.info.value);
        EXPECT_EQ(e.info.readout, h.info.readout);
        EXPECT_EQ(e.info.d10, h.info.d10);
        EXPECT_EQ(e.info.d100, h.info.d100);
        EXPECT_EQ(e.info.d1000, h.info.d1000);
        const ksim::ps_t host_after_boot = h.info.start - h.info.boot_at;
        const ksim::ps_t image_after_boot = e.info.start - e.info.boot_at;
        EXPECT_GE(image_after_boot, host_after_boot);
        EXPECT_LE(image_after_boot, host_after_boot + FRAME_START_TOLERANCE);
    }
}

// The panel link in a VCD as its signals show it: the bytes sampled on SCK's
// rising edges while LCD_CS is 0 (with LCD_A0's level), and the stretches in
// which SCK or MOSI is not a 0 or 1.
struct TraceLink {
    std::vector<std::pair<uint8_t, char>> bytes;
    std::vector<std::pair<ksim::ps_t, ksim::ps_t>> undriven; // [from, to) of SCK or MOSI at z or x
    std::vector<ksim::ps_t> cs_falls;
};

TraceLink decode_trace(const std::string &path) {
    TraceLink out;
    std::ifstream f(path);
    std::map<std::string, std::string> name_of;
    std::map<std::string, char> level;
    std::string line;
    ksim::ps_t t = 0, undriven_from = 0;
    bool undriven = false;
    unsigned n = 0;
    uint8_t shift = 0;
    while (std::getline(f, line)) {
        if (line.rfind("$var", 0) == 0) {
            char id[8] = {}, name[32] = {};
            if (sscanf(line.c_str(), "$var wire 1 %7s %31s", id, name) == 2) {
                name_of[id] = name;
            }
            continue;
        }
        if (line.empty() || line[0] == '$') {
            continue;
        }
        if (line[0] == '#') {
            t = std::stoull(line.substr(1));
            continue;
        }
        const auto it = name_of.find(line.substr(1));
        if (it == name_of.end()) {
            continue;
        }
        const std::string &sig = it->second;
        const char was = level.count(sig) ? level[sig] : 'x';
        level[sig] = line[0];
        if (sig == "LCD_CS") {
            n = 0;
            if (line[0] == '0') {
                out.cs_falls.push_back(t);
            }
        }
        if (sig == "SCK" && was == '0' && line[0] == '1' && level["LCD_CS"] == '0') {
            shift = static_cast<uint8_t>(shift << 1 | (level["MOSI"] == '1' ? 1 : 0));
            if (++n == 8) {
                out.bytes.push_back({shift, level["LCD_A0"]});
                n = 0;
            }
        }
        if (sig == "SCK" || sig == "MOSI") {
            const bool now_undriven = (level["SCK"] != '0' && level["SCK"] != '1') ||
                                      (level["MOSI"] != '0' && level["MOSI"] != '1');
            if (now_undriven && !undriven) {
                undriven_from = t;
            } else if (!now_undriven && undriven && t > undriven_from) {
                out.undriven.push_back({undriven_from, t});
            }
            undriven = now_undriven;
        }
    }
    if (undriven) {
        out.undriven.push_back({undriven_from, ksim::NEVER});
    }
    return out;
}

// A run's panel link traced from the start to `until`.
TraceLink traced(std::unique_ptr<Machine> m, const Plan &plan, const std::string &path,
                 uint64_t &boots) {
    use_machine(std::move(m));
    Outputs outputs;
    SessionSetup setup;
    setup.plan = plan;
    setup.outputs = &outputs;
    setup.vcd = outputs.add("--vcd", path, "vcd");
    std::string err;
    EXPECT_EQ(outputs.prepare(err), 0) << err;
    {
        Session s(std::move(setup));
        EXPECT_TRUE(s.open(err)) << err;
        EXPECT_EQ(s.run(nullptr), 0);
        boots = s.boots();
    }
    use_machine(host_machine());
    std::vector<std::string> wrote;
    EXPECT_TRUE(outputs.commit(wrote, err)) << err;
    TraceLink link = decode_trace(path);
    unlink(path.c_str());
    return link;
}

// The VCD of the link carries the same bytes on both builds. Where it
// differs: the image's SCK and MOSI are pins that float (z) from each start
// of the chip until SPI1 is set up and enabled, which the host build, a
// byte-level link, draws as 0: one stretch a start (the first from time 0),
// each over before the panel is next selected.
TEST(ImageAgainstHostBuild, SameLinkInTheTraceFloatingOnlyBeforeSetUp) {
    Plan plan = scenario_plan("watchdog");
    plan.until = 13 * ksim::PS_PER_S; // past the watchdog's reset and the panel's set-up after it
    plan.actions.erase(std::remove_if(plan.actions.begin(), plan.actions.end(),
                                      [&](const Action &a) { return a.t > plan.until; }),
                       plan.actions.end());
    uint64_t host_boots = 0, image_boots = 0;
    const std::string dir = ::testing::TempDir();
    const TraceLink host = traced(host_machine(), plan, dir + "korvel-link-host.vcd", host_boots);
    std::unique_ptr<Machine> m = image();
    ASSERT_NE(m, nullptr);
    const TraceLink img = traced(std::move(m), plan, dir + "korvel-link-image.vcd", image_boots);
    ASSERT_GT(host.bytes.size(), 32768u);
    EXPECT_TRUE(img.bytes == host.bytes) << img.bytes.size() << " bytes against " << host.bytes.size();
    EXPECT_TRUE(host.undriven.empty());
    ASSERT_EQ(image_boots, 2u) << "the plan has a watchdog reset";
    EXPECT_EQ(host_boots, image_boots);
    ASSERT_EQ(img.undriven.size(), image_boots);
    EXPECT_EQ(img.undriven[0].first, 0u);
    for (size_t i = 0; i < img.undriven.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i));
        const auto fall = std::lower_bound(img.cs_falls.begin(), img.cs_falls.end(), img.undriven[i].first);
        ASSERT_NE(fall, img.cs_falls.end());
        EXPECT_LT(img.undriven[i].second, *fall);
    }
}

class ImageAgainstHost : public ::testing::TestWithParam<std::string> {};

// Both builds show their build time on the start-up screen: they must carry
// the same one for their pictures to be the same.
TEST(ImageAgainstHostBuild, SameBuildTime) {
    std::string err;
    std::unique_ptr<kemu::Emulator> e = kemu::Emulator::open(KORVEL_IMAGE, err);
    ASSERT_NE(e, nullptr) << err;
    char image_time[sizeof _date_time] = {};
    ASSERT_TRUE(e->read_symbol("_date_time", image_time));
    EXPECT_STREQ(image_time, _date_time)
        << KORVEL_IMAGE << " has another build time: build both in one make run or with one SOURCE_DATE_EPOCH";
}

TEST_P(ImageAgainstHost, SamePicturesAndFrames) {
    const std::string name = GetParam();
    compare_runs(name == "demo" ? demo_plan() : scenario_plan(name));
}

// The demonstration and the example scenarios (KORVEL_EXAMPLE_SCENARIOS in
// tests/CMakeLists.txt, but those KORVEL_EXAMPLES_NOT_COMPARED: "a,b,c").
std::vector<std::string> runs() {
    std::vector<std::string> v = {"demo"};
    const std::string list = KORVEL_EXAMPLE_SCENARIOS;
    for (size_t i = 0; i <= list.size();) {
        const size_t semi = std::min(list.find(',', i), list.size());
        if (semi > i) {
            v.push_back(list.substr(i, semi - i));
        }
        i = semi + 1;
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, ImageAgainstHost, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

} // namespace
