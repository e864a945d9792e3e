// The frame log: one JSON object per frame, with what the board and the
// firmware held at that frame, checked against the same run in this process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvel_app.h"
#include "ksim.h"
#include "input.h"
#include "readout.h"
#include "sim_run.h"

namespace {

using simtest::read_file;
using simtest::sim;
using simtest::TempDir;

// The raw text of a field of a flat JSON object ("" when absent).
std::string field(const std::string &obj, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = obj.find(k);
    if (at == std::string::npos) {
        return "";
    }
    size_t b = at + k.size(), e = b;
    if (obj[b] == '"') {
        e = obj.find('"', b + 1) + 1;
    } else {
        while (e < obj.size() && obj[e] != ',' && obj[e] != '}') {
            ++e;
        }
    }
    return obj.substr(b, e - b);
}

std::string ms_text(ksim::ps_t t) {
    // The log's exact form: whole ms, then up to 9 digits without trailing zeros.
    std::string frac = std::to_string(t % ksim::PS_PER_MS + ksim::PS_PER_MS).substr(1);
    while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
    }
    return std::to_string(t / ksim::PS_PER_MS) + (frac.empty() ? "" : "." + frac);
}

TEST(SimLog, EachFrameCarriesWhatTheBoardShowed) {
    struct Seen {
        ksim::ps_t start, end;
        int range, divider;
        float value;
        std::string readout, d10;
    };
    std::vector<Seen> seen;
    {
        ksim::ps_t start = 0;
        bool have_start = false;
        int bursts = 0;
        ksim::Observer o;
        o.pin = [&](ksim::ps_t t, ksim::Line l, ksim::Level v) {
            if (l == ksim::Line::LCD_CS && v == ksim::Level::Low && !have_start) {
                have_start = true;
                start = t;
            }
        };
        o.frame = [&](ksim::ps_t t, size_t) {
            if (bursts++ > 0) { // the first is the start-up screen
                seen.push_back(
                    {start, t, Zakres, dzielWej, wartDlaAuto, korvel_sim::read_readout(ksim::panel()),
                     ksim::line_level(ksim::Line::D10) == ksim::Level::Low ? "low" : "released"});
            }
            have_start = false;
        };
        ksim::set_observer(o);
        ksim::set_source(ksim::make_const(5.0));
        ksim::power_on();
        ksim::run_until(11 * ksim::PS_PER_S);
        ksim::clear_observer();
        ksim::set_source(nullptr);
    }
    ASSERT_GE(seen.size(), 5u);

    TempDir dir;
    ASSERT_EQ(sim({"--volts", "5", "--until", "11", "--log", "f.jsonl"}, dir.path()).status, 0);
    const auto rows = simtest::lines(read_file(dir.file("f.jsonl")));
    ASSERT_EQ(rows.size(), seen.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        const Seen &s = seen[i];
        EXPECT_EQ(field(rows[i], "frame"), std::to_string(i + 1));
        EXPECT_EQ(field(rows[i], "boot"), "1");
        EXPECT_EQ(field(rows[i], "t_ms"), ms_text(s.start));
        EXPECT_EQ(field(rows[i], "end_ms"), ms_text(s.end));
        EXPECT_EQ(field(rows[i], "range"), std::to_string(s.range));
        EXPECT_EQ(field(rows[i], "divider"), std::to_string(s.divider));
        // %.9g reads back to the very float.
        EXPECT_EQ(std::strtof(field(rows[i], "value").c_str(), nullptr), s.value);
        EXPECT_EQ(field(rows[i], "volts_in"), "5");
        EXPECT_EQ(field(rows[i], "readout"), "\"" + s.readout + "\"");
        EXPECT_EQ(field(rows[i], "D10"), "\"" + s.d10 + "\"");
        EXPECT_EQ(field(rows[i], "D1000"), "\"released\"");
    }
    // The first frame is measured on range 0 (3,476 V beyond its full scale),
    // later ones on range 1.
    EXPECT_EQ(seen.front().range, 0);
    EXPECT_EQ(seen.back().range, 1);
    EXPECT_EQ(seen.back().readout, "5,00 V");
}

// A stripped image on the emulated chip: the range, divider and value it
// cannot show are null on every line (never the 0 a missing symbol would
// read as), what it can show is there, and the summary says which are
// unknown.
TEST(SimLog, AnImageWithoutSymbolsLogsNullForWhatItCannotKnow) {
    const std::string objcopy = simtest::which("arm-none-eabi-objcopy");
    ASSERT_NE(objcopy, "") << "arm-none-eabi-objcopy is not installed";
    TempDir dir;
    ASSERT_EQ(simtest::run({objcopy, "--strip-all", KORVEL_IMAGE, dir.file("s.elf")}, dir.path()).status, 0);
    const auto r = sim({"--image", "s.elf", "--volts", "3", "--until", "10.5", "--log", "f.jsonl"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("korvel-sim: image s.elf has no symbols of the firmware's state: range, divider, "
                         "value unknown"),
              std::string::npos)
        << r.out;
    const auto rows = simtest::lines(read_file(dir.file("f.jsonl")));
    ASSERT_GE(rows.size(), 3u);
    for (const std::string &row : rows) {
        SCOPED_TRACE(row);
        EXPECT_EQ(field(row, "range"), "null");
        EXPECT_EQ(field(row, "divider"), "null");
        EXPECT_EQ(field(row, "value"), "null");
        EXPECT_EQ(field(row, "volts_in"), "3");
        EXPECT_EQ(field(row, "chip_faults"), "0");
    }
    EXPECT_EQ(field(rows.back(), "readout"), "\"3,00 V\"");
}

} // namespace
