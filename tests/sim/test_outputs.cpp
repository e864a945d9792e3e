// What korvel-sim writes: the recording (frames and their timing, read back
// with giflib and libwebp), the trace (decoded by sigrok into the bytes the
// panel received; the PWM rebuilt from the compare history), the pictures,
// and the same bytes for the same run.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <webp/demux.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "ksim.h"
#include "sim_run.h"

namespace {

using simtest::Picture;
using simtest::read_file;
using simtest::sim;
using simtest::TempDir;

constexpr ksim::ps_t S = ksim::PS_PER_S;

// The same board run in this process: what the simulator must have seen.
struct Reference {
    std::vector<ksim::ps_t> bursts;
    std::vector<uint8_t> panel_bytes;
    std::vector<ksim::ps_t> panel_byte_times;
    std::vector<ksim::ps_t> refreshes;
    explicit Reference(ksim::ps_t until) {
        ksim::Observer o;
        o.frame = [this](ksim::ps_t t, size_t) { bursts.push_back(t); };
        o.panel_byte = [this](ksim::ps_t t, uint8_t b, bool) {
            panel_bytes.push_back(b);
            panel_byte_times.push_back(t);
        };
        o.iwdg_refresh = [this](ksim::ps_t t) { refreshes.push_back(t); };
        ksim::set_observer(o);
        ksim::power_on();
        ksim::run_until(until);
        ksim::clear_observer();
    }
};

long centis(ksim::ps_t t) {
    return static_cast<long>((t + 5 * ksim::PS_PER_MS) / (10 * ksim::PS_PER_MS));
}

// Composes a GIF's frames on its canvas, as a viewer does (frames are never
// disposed), and returns the last picture.
Picture last_gif_picture(GifFileType *gif) {
    Picture pic;
    pic.w = gif->SWidth;
    pic.h = gif->SHeight;
    pic.rgb.assign(static_cast<size_t>(pic.w) * pic.h * 3, 0);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage &im = gif->SavedImages[i];
        const ColorMapObject *map =
            im.ImageDesc.ColorMap != nullptr ? im.ImageDesc.ColorMap : gif->SColorMap;
        for (int y = 0; y < im.ImageDesc.Height; ++y) {
            for (int x = 0; x < im.ImageDesc.Width; ++x) {
                const GifColorType &c = map->Colors[im.RasterBits[y * im.ImageDesc.Width + x]];
                uint8_t *p = &pic.rgb[(static_cast<size_t>(y + im.ImageDesc.Top) * pic.w + x +
                                       im.ImageDesc.Left) *
                                      3];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
            }
        }
    }
    return pic;
}

TEST(SimRecording, GifHasOneFramePerBurstHeldForItsRealDuration) {
    const ksim::ps_t until = 11 * S + S / 2;
    const Reference ref(until);
    ASSERT_GE(ref.bursts.size(), 3u) << "the start-up screen and some frames";

    TempDir dir;
    const auto r = sim({"--until", "11.5", "--record", "r.gif", "--scale", "2", "--log", "r.jsonl",
                        "--png", "end.png"},
                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    int err = 0;
    GifFileType *gif = DGifOpenFileName(dir.file("r.gif").c_str(), &err);
    ASSERT_NE(gif, nullptr) << GifErrorString(err);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    EXPECT_EQ(gif->SWidth, 256);
    EXPECT_EQ(gif->SHeight, 256);
    ASSERT_EQ(static_cast<size_t>(gif->ImageCount), ref.bursts.size());
    // Each frame from its burst to the next (the last to the end of the run),
    // on a clock that starts with the first burst.
    const ksim::ps_t t0 = ref.bursts[0];
    for (int i = 0; i < gif->ImageCount; ++i) {
        SCOPED_TRACE(i);
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK);
        const ksim::ps_t next =
            static_cast<size_t>(i + 1) < ref.bursts.size() ? ref.bursts[i + 1] : until;
        EXPECT_EQ(gcb.DelayTime, centis(next - t0) - centis(ref.bursts[i] - t0));
        EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT);
    }
    // The start-up screen stays about 10 s; frames come every 150 ms.
    GraphicsControlBlock first, later;
    DGifSavedExtensionToGCB(gif, 0, &first);
    DGifSavedExtensionToGCB(gif, gif->ImageCount - 2, &later);
    EXPECT_NEAR(first.DelayTime, 1000, 10);
    EXPECT_EQ(later.DelayTime, 15);

    // The frames compose to the picture the panel shows at the end.
    Picture end;
    ASSERT_TRUE(simtest::read_png(dir.file("end.png"), end));
    const Picture last = last_gif_picture(gif);
    EXPECT_EQ(last.w, end.w);
    EXPECT_TRUE(last.rgb == end.rgb);
    DGifCloseFile(gif, &err);

    // The log holds the frames, not the start-up screen.
    EXPECT_EQ(simtest::lines(read_file(dir.file("r.jsonl"))).size(), ref.bursts.size() - 1);
}

TEST(SimRecording, WebpLastsTheRunAndEndsOnTheFinalPicture) {
    const ksim::ps_t until = 10 * S + S / 2;
    const Reference ref(until);
    TempDir dir;
    const auto r = sim({"--until", "10.5", "--record", "r.webp", "--png", "end.png"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = read_file(dir.file("r.webp"));
    WebPData wd{reinterpret_cast<const uint8_t *>(data.data()), data.size()};
    WebPAnimDecoderOptions opt;
    ASSERT_TRUE(WebPAnimDecoderOptionsInit(&opt));
    opt.color_mode = MODE_RGBA;
    WebPAnimDecoder *dec = WebPAnimDecoderNew(&wd, &opt);
    ASSERT_NE(dec, nullptr);
    WebPAnimInfo info;
    ASSERT_TRUE(WebPAnimDecoderGetInfo(dec, &info));
    EXPECT_EQ(info.canvas_width, 128u);
    EXPECT_GE(info.frame_count, 2u);
    uint8_t *buf = nullptr;
    int ts = 0;
    while (WebPAnimDecoderHasMoreFrames(dec)) {
        ASSERT_TRUE(WebPAnimDecoderGetNext(dec, &buf, &ts));
    }
    // The last frame's end is the run's end, in ms from the first burst.
    EXPECT_EQ(ts,
              static_cast<int>((until - ref.bursts[0] + ksim::PS_PER_MS / 2) / ksim::PS_PER_MS));
    Picture end;
    ASSERT_TRUE(simtest::read_png(dir.file("end.png"), end));
    bool same = true;
    for (int i = 0; i < 128 * 128; ++i) {
        same = same && buf[i * 4] == end.rgb[i * 3] && buf[i * 4 + 1] == end.rgb[i * 3 + 1] &&
               buf[i * 4 + 2] == end.rgb[i * 3 + 2];
    }
    EXPECT_TRUE(same);
    WebPAnimDecoderDelete(dec);
}

TEST(SimRecording, RunWithoutPicturesOnTheGlassRecordsWhatItShows) {
    TempDir dir;
    // 5 ms: the panel is still being set up and has received no picture.
    const auto r = sim({"--until", "0.005", "--record", "r.gif"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("r.gif")).compare(0, 6, "GIF89a"), 0);
}

// ---- The trace -------------------------------------------------------------------
struct Vcd {
    std::map<std::string, char> ids; // name -> identifier
    struct Change {
        ksim::ps_t t;
        char v;
    };
    std::map<char, std::vector<Change>> changes; // from $dumpvars on
    ksim::ps_t first_t = ksim::NEVER, last_t = 0;
    std::string timescale;
};

Vcd parse_vcd(const std::string &text) {
    Vcd v;
    std::istringstream in(text);
    std::string line;
    ksim::ps_t t = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream ls(line);
            std::string var, type, size, id, name;
            ls >> var >> type >> size >> id >> name;
            v.ids[name] = id[0];
        } else if (line.rfind("$timescale", 0) == 0) {
            v.timescale = line;
        } else if (!line.empty() && line[0] == '#') {
            t = std::strtoull(line.c_str() + 1, nullptr, 10);
            v.first_t = std::min(v.first_t, t);
            v.last_t = std::max(v.last_t, t);
        } else if (line.size() == 2 &&
                   (line[0] == '0' || line[0] == '1' || line[0] == 'x' || line[0] == 'z')) {
            v.changes[line[1]].push_back({t, line[0]});
        }
    }
    return v;
}

// The host build's trace, and the flashed image's on the emulated chip: the
// same bytes as the host build's panel received.
class SimTraceOf : public ::testing::TestWithParam<bool> {};

TEST_P(SimTraceOf, SigrokDecodesTheBytesThePanelReceived) {
    const std::string sigrok = simtest::which("sigrok-cli");
    ASSERT_NE(sigrok, "") << "sigrok-cli is not installed (tools/deps.sh installs it)";
    const Reference ref(S / 10);
    ASSERT_GT(ref.panel_bytes.size(), 32768u) << "set-up commands and the start-up screen";

    TempDir dir;
    std::vector<std::string> args = {"--until", "0.1", "--vcd", "t.vcd"};
    if (GetParam()) {
        args.insert(args.end(), {"--image", KORVEL_IMAGE});
    }
    const auto r = sim(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // 1 ps resolution; sigrok samples it at 1.6 GHz (50 samples a half clock).
    const auto d = simtest::run({sigrok, "-I", "vcd:downsample=625", "-i", "t.vcd", "-P",
                                 "spi:clk=SCK:mosi=MOSI:cs=LCD_CS", "-A", "spi=mosi-data"},
                                dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    std::vector<uint8_t> decoded;
    for (const auto &l : simtest::lines(d.out)) {
        const size_t colon = l.find(": ");
        ASSERT_NE(colon, std::string::npos) << l;
        decoded.push_back(static_cast<uint8_t>(std::strtoul(l.c_str() + colon + 2, nullptr, 16)));
    }
    EXPECT_EQ(decoded.size(), ref.panel_bytes.size());
    EXPECT_TRUE(decoded == ref.panel_bytes);
}

INSTANTIATE_TEST_SUITE_P(Builds, SimTraceOf, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Image" : "HostBuild");
                         });

TEST(SimTrace, WindowPwmAndRefreshesFollowTheBoard) {
    // The compare values and refreshes as the board records them.
    std::vector<ksim::Ccr2Write> writes;
    std::vector<ksim::ps_t> refreshes;
    ksim::ps_t pwm_start = 0;
    {
        ksim::Observer o;
        o.ccr2 = [&](ksim::ps_t t, uint32_t v) { writes.push_back({t, v}); };
        o.iwdg_refresh = [&](ksim::ps_t t) { refreshes.push_back(t); };
        o.pin = [&](ksim::ps_t t, ksim::Line l, ksim::Level v) {
            if (l == ksim::Line::PWM && v != ksim::Level::Floating && pwm_start == 0) {
                pwm_start = t;
            }
        };
        ksim::set_observer(o);
        ksim::power_on();
        ksim::run_until(S / 2);
        ksim::clear_observer();
    }
    ASSERT_NE(pwm_start, 0u);
    const ksim::PwmTiming pt = ksim::pwm_timing();
    ASSERT_EQ(pt.counter_hz, 256000u);
    ASSERT_EQ(pt.period_counts, 256u);

    TempDir dir;
    const auto r = sim({"--until", "0.5", "--vcd", "w.vcd", "--vcd-from", "0.3", "--vcd-to", "0.4"},
                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir.file("w.vcd"));
    const Vcd v = parse_vcd(text);
    EXPECT_NE(v.timescale.find("1ps"), std::string::npos);
    // Times count from the window's start, which the header gives.
    EXPECT_EQ(v.first_t, 0u);
    EXPECT_EQ(v.last_t, S / 10);
    EXPECT_NE(text.find("$comment time 0 is 300000000000 ps of virtual time (0.3 s)"),
              std::string::npos);
    const ksim::ps_t from = 3 * S / 10;
    for (const char *name :
         {"LCD_CS", "LCD_A0", "SCK", "MOSI", "D10", "D100", "D1000", "PWM", "IWDG_REFRESH"}) {
        EXPECT_EQ(v.ids.count(name), 1u) << name;
    }

    // PWM: each 1 ms period from the timer's start is high for the compare
    // value (in counts of 1/256 kHz) written before the period began.
    const auto &pwm = v.changes.at(v.ids.at("PWM"));
    ASSERT_FALSE(pwm.empty());
    const ksim::ps_t period = ksim::PS_PER_MS, count = ksim::PS_PER_S / 256000;
    int checked = 0;
    for (size_t i = 1; i + 1 < pwm.size(); ++i) {
        if (pwm[i].v != '1') {
            continue;
        }
        const ksim::ps_t rise = from + pwm[i].t;
        ASSERT_EQ((rise - pwm_start) % period, 0u) << "rises on period boundaries";
        uint32_t cmp = 0;
        for (const auto &w : writes) {
            if (w.t < rise) {
                cmp = w.value;
            }
        }
        ASSERT_EQ(pwm[i + 1].v, '0');
        EXPECT_EQ(pwm[i + 1].t - pwm[i].t, cmp * count) << "period at " << rise;
        ++checked;
    }
    EXPECT_GT(checked, 50);

    // A pulse at every refresh inside the window.
    const auto &w = v.changes.at(v.ids.at("IWDG_REFRESH"));
    size_t rises = 0;
    for (const auto &c : w) {
        rises += c.v == '1';
    }
    size_t inside = 0;
    for (const ksim::ps_t t : refreshes) {
        inside += t >= 3 * S / 10 && t <= 4 * S / 10;
    }
    EXPECT_EQ(rises, inside);
    EXPECT_GT(inside, 50u);
}

// A window of 50 ms at 20 s, in each time unit: its times count from the
// window's start, so sigrok reads only the window, and decodes exactly the
// bytes the panel received in it. (Absolute times made it walk 20 s of empty
// samples first: more than 5 minutes.)
struct UnitCase {
    const char *timescale;
    std::vector<std::string> sigrok_input; // -I
};
class SimTraceUnit : public ::testing::TestWithParam<UnitCase> {};

TEST_P(SimTraceUnit, AWindowLateInTheRunDecodesToThePanelsBytes) {
    const std::string sigrok = simtest::which("sigrok-cli");
    ASSERT_NE(sigrok, "") << "sigrok-cli is not installed (tools/deps.sh installs it)";
    const ksim::ps_t from = 20 * S + 40 * ksim::PS_PER_MS, to = from + 50 * ksim::PS_PER_MS;
    const Reference ref(to);
    std::vector<uint8_t> inside;
    for (size_t i = 0; i < ref.panel_bytes.size(); ++i) {
        if (ref.panel_byte_times[i] >= from && ref.panel_byte_times[i] <= to) {
            inside.push_back(ref.panel_bytes[i]);
        }
    }
    ASSERT_GT(inside.size(), 32768u) << "a whole frame in the window";

    TempDir dir;
    const auto r = sim({"--until", "20.09", "--vcd", "w.vcd", "--vcd-from", "20.04", "--vcd-to",
                        "20.09", "--vcd-timescale", GetParam().timescale},
                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir.file("w.vcd"));
    const Vcd v = parse_vcd(text);
    EXPECT_NE(v.timescale.find(std::string(" ") + GetParam().timescale + " "), std::string::npos)
        << v.timescale;
    EXPECT_EQ(v.first_t, 0u);
    const ksim::ps_t unit = std::string(GetParam().timescale) == "1ps"   ? 1
                            : std::string(GetParam().timescale) == "1ns" ? 1000
                                                                          : 10000;
    EXPECT_EQ(v.last_t, (to - from) / unit);
    EXPECT_NE(text.find("$comment time 0 is 20040000000000 ps of virtual time (20.04 s)"),
              std::string::npos);
    EXPECT_NE(text.find("$version korvel-sim, window from 20.04 s"), std::string::npos);

    std::vector<std::string> cmd{sigrok};
    cmd.insert(cmd.end(), GetParam().sigrok_input.begin(), GetParam().sigrok_input.end());
    cmd.insert(cmd.end(), {"-i", "w.vcd", "-P", "spi:clk=SCK:mosi=MOSI:cs=LCD_CS", "-A",
                           "spi=mosi-data"});
    const auto wall0 = std::chrono::steady_clock::now();
    const auto d = simtest::run(cmd, dir.path());
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    ASSERT_EQ(d.status, 0) << d.err;
    RecordProperty("sigrok_seconds", std::to_string(took));
    std::vector<uint8_t> decoded;
    for (const auto &l : simtest::lines(d.out)) {
        const size_t colon = l.find(": ");
        ASSERT_NE(colon, std::string::npos) << l;
        decoded.push_back(static_cast<uint8_t>(std::strtoul(l.c_str() + colon + 2, nullptr, 16)));
    }
    EXPECT_EQ(decoded.size(), inside.size());
    EXPECT_TRUE(decoded == inside);
}

INSTANTIATE_TEST_SUITE_P(
    Units, SimTraceUnit,
    ::testing::Values(UnitCase{"10ns", {"-I", "vcd"}}, UnitCase{"1ns", {"-I", "vcd"}},
                      UnitCase{"1ps", {"-I", "vcd:downsample=625"}}),
    [](const ::testing::TestParamInfo<UnitCase> &i) {
        return std::string(i.param.timescale) == "1ps" ? "ps1" : std::string(i.param.timescale) == "1ns" ? "ns1" : "ns10";
    });

// ---- Streams -------------------------------------------------------------------------
TEST(SimStreams, LogAndTraceGoToStandardOutputAndTheSummaryToErrors) {
    TempDir dir;
    const auto file = sim({"--until", "10.5", "--log", "l.jsonl", "-q"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.err;
    const auto log = sim({"--until", "10.5", "--log", "-"}, dir.path());
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.out, read_file(dir.file("l.jsonl"))) << "the same lines as the file";
    EXPECT_EQ(simtest::lines(log.out).size(), 4u);
    EXPECT_NE(log.err.find("korvel-sim: host build: 10.500 s of virtual time"), std::string::npos)
        << log.err;

    ASSERT_EQ(sim({"--until", "0.05", "--vcd", "t.vcd", "-q"}, dir.path()).status, 0);
    const auto vcd = sim({"--until", "0.05", "--vcd", "-", "-q"}, dir.path());
    ASSERT_EQ(vcd.status, 0) << vcd.err;
    EXPECT_GT(vcd.out.size(), 1000u);
    EXPECT_TRUE(vcd.out == read_file(dir.file("t.vcd")));
    // A stream is no file: nothing named "-", nothing to rename.
    EXPECT_EQ(simtest::listing(dir.path()), (std::vector<std::string>{"l.jsonl", "t.vcd"}));
}

TEST(SimLogValues, InputIsTheShortestDecimalThatReadsBack) {
    struct Case {
        const char *volts, *logged;
    };
    for (const Case &c : {Case{"0.3", "0.3"}, Case{"2.675", "2.675"}, Case{"1e-7", "1e-07"},
                          Case{"12", "12"}}) {
        SCOPED_TRACE(c.volts);
        TempDir dir;
        ASSERT_EQ(sim({"--volts", c.volts, "--until", "10.1", "--log", "l.jsonl"}, dir.path()).status,
                  0);
        const std::string want = std::string("\"volts_in\":") + c.logged + ",";
        EXPECT_NE(read_file(dir.file("l.jsonl")).find(want), std::string::npos)
            << read_file(dir.file("l.jsonl"));
    }
}

TEST(SimRecording, RecordFromStartsWithThePictureShownThen) {
    const ksim::ps_t until = 12 * S, from = 11 * S;
    const Reference ref(until);
    size_t after = 0;
    for (const ksim::ps_t t : ref.bursts) {
        after += t > from;
    }
    TempDir dir;
    const auto r = sim({"--until", "12", "--record", "r.gif", "--record-from", "11", "--png",
                        "end.png"},
                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    int err = 0;
    GifFileType *gif = DGifOpenFileName(dir.file("r.gif").c_str(), &err);
    ASSERT_NE(gif, nullptr) << GifErrorString(err);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK);
    // The picture in force at 11 s, then one a burst after it.
    EXPECT_EQ(static_cast<size_t>(gif->ImageCount), after + 1);
    int total = 0;
    for (int i = 0; i < gif->ImageCount; ++i) {
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(gif, i, &gcb), GIF_OK);
        total += gcb.DelayTime;
    }
    EXPECT_EQ(total, 100) << "one second, not twelve";
    Picture end;
    ASSERT_TRUE(simtest::read_png(dir.file("end.png"), end));
    EXPECT_TRUE(last_gif_picture(gif).rgb == end.rgb);
    DGifCloseFile(gif, &err);
}

// ---- What runs -----------------------------------------------------------------------
TEST(SimSummary, TheFirstLineNamesTheBuild) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    const Case cases[] = {
        {{"--until", "0.05"}, "korvel-sim: host build: 0.050 s of virtual time"},
        {{"--until", "0.05", "--image", KORVEL_IMAGE},
         std::string("korvel-sim: image ") + KORVEL_IMAGE + ": 0.050 s of virtual time"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const auto r = sim(c.args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
    }
}

// ---- Pictures and determinism -------------------------------------------------------
TEST(SimPictures, RawIsThePanelsOwnScanOfTheMountedPicture) {
    TempDir dir;
    ASSERT_EQ(sim({"--until", "0.2", "--png", "m.png"}, dir.path()).status, 0);
    ASSERT_EQ(sim({"--until", "0.2", "--png", "r.png", "--raw"}, dir.path()).status, 0);
    ASSERT_EQ(sim({"--until", "0.2", "--png", "m3.png", "--scale", "3"}, dir.path()).status, 0);
    Picture m, raw, m3;
    ASSERT_TRUE(simtest::read_png(dir.file("m.png"), m));
    ASSERT_TRUE(simtest::read_png(dir.file("r.png"), raw));
    ASSERT_TRUE(simtest::read_png(dir.file("m3.png"), m3));
    ASSERT_EQ(m.w, 128);
    ASSERT_EQ(m3.w, 384);
    bool rotated = true, scaled = true;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            // Mounted a quarter turn: the picture's x runs up the panel's rows.
            rotated = rotated && memcmp(m.at(x, y), raw.at(y, 127 - x), 3) == 0;
            scaled = scaled && memcmp(m.at(x, y), m3.at(3 * x + 2, 3 * y + 1), 3) == 0;
        }
    }
    EXPECT_TRUE(rotated);
    EXPECT_TRUE(scaled);
    bool uniform = true;
    for (int y = 1; y < 128; ++y) {
        uniform = uniform && memcmp(m.at(0, 0), m.at(0, y), 3) == 0;
    }
    EXPECT_FALSE(uniform) << "the start-up screen is not blank";
}

TEST(SimDeterminism, SameRunSameBytesHoweverItIsCut) {
    TempDir dir;
    const std::vector<std::string> base{"--volts",    "0.7",  "--until",  "10.6",
                                        "--vcd-from", "10.1", "--vcd-to", "10.3"};
    const char *const outputs[][2] = {
        {"--png", ".png"}, {"--log", ".jsonl"}, {"--vcd", ".vcd"}, {"--record", ".gif"}};
    auto with = [&](const std::string &tag, std::vector<std::string> extra) {
        std::vector<std::string> a = base;
        for (const auto &o : outputs) {
            a.push_back(o[0]);
            a.push_back(tag + o[1]);
        }
        a.insert(a.end(), extra.begin(), extra.end());
        const auto r = sim(a, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
    };
    with("a", {});
    with("b", {});
    // Pictures at times stop the board in between; nothing else changes.
    with("c", {"--png-at", "10.05=x.png", "--png-at", "10.2001=y.png"});
    for (const auto &o : outputs) {
        SCOPED_TRACE(o[1]);
        const std::string a = read_file(dir.file(std::string("a") + o[1]));
        EXPECT_GT(a.size(), 100u);
        EXPECT_TRUE(a == read_file(dir.file(std::string("b") + o[1])));
        EXPECT_TRUE(a == read_file(dir.file(std::string("c") + o[1])));
    }
}

// ---- The window --------------------------------------------------------------------------
TEST(SimLive, WindowOpensDrawsThePanelAndQuitsAtTheEnd) {
    TempDir dir;
    const auto probe = sim({"--live", "--until", "0.01", "-q"}, dir.path());
    if (probe.status == 2 && probe.err.find("without SDL2") != std::string::npos) {
        GTEST_SKIP() << "built without SDL2";
    }
    const std::string xvfb = simtest::which("xvfb-run");
    ASSERT_NE(xvfb, "") << "xvfb-run is not installed (tools/deps.sh installs it)";
    const auto r =
        simtest::run({xvfb, "-a", "-s", "-screen 0 1024x768x24", simtest::sim_path(), "--live",
                      "--volts", "3", "--until", "0.3", "--live-png", "w.png", "--png", "p.png"},
                     dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Picture w, p;
    ASSERT_TRUE(simtest::read_png(dir.file("w.png"), w));
    ASSERT_TRUE(simtest::read_png(dir.file("p.png"), p));
    // The panel sits at (16, 16), four window pixels to a panel pixel.
    ASSERT_GE(w.w, 16 + 512);
    ASSERT_GE(w.h, 16 + 512);
    bool same = true;
    for (int y = 0; y < 128 * 4; ++y) {
        for (int x = 0; x < 128 * 4; ++x) {
            same = same && memcmp(w.at(16 + x, 16 + y), p.at(x / 4, y / 4), 3) == 0;
        }
    }
    EXPECT_TRUE(same);
    // Something is written beside the panel.
    int lit = 0;
    for (int y = 0; y < w.h; ++y) {
        for (int x = 16 + 512 + 16; x < w.w; ++x) {
            lit += w.at(x, y)[0] > 150;
        }
    }
    EXPECT_GT(lit, 500);
}

TEST(SimLive, NoWindowThatCannotBeSeen) {
    TempDir dir;
    const auto probe = sim({"--live", "--until", "0.01", "-q"}, dir.path());
    if (probe.status == 2 && probe.err.find("without SDL2") != std::string::npos) {
        GTEST_SKIP() << "built without SDL2";
    }
    struct Case {
        std::vector<std::string> env; // for env(1)
        std::string said;
    };
    const Case cases[] = {
        {{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, "neither DISPLAY nor WAYLAND_DISPLAY"},
        {{"DISPLAY=:97", "SDL_VIDEODRIVER=offscreen"}, "'offscreen' video driver"},
        {{"DISPLAY=:97", "SDL_VIDEODRIVER=dummy"}, "'dummy' video driver"},
    };
    // Without an end of its own: such a window would run for ever. And the
    // demonstration (--live and --until keep it), which falls back to the run
    // alone only when no window was asked for: out/ is not left behind.
    const std::vector<std::vector<std::string>> runs = {{"--live", "--volts", "3", "--png", "p.png"},
                                                        {"--live", "--until", "0.5"}};
    for (const Case &c : cases) {
        for (const auto &args : runs) {
            SCOPED_TRACE(c.said + " / " + args[1]);
            std::vector<std::string> cmd{"env"};
            cmd.insert(cmd.end(), c.env.begin(), c.env.end());
            cmd.push_back(simtest::sim_path());
            cmd.insert(cmd.end(), args.begin(), args.end());
            const auto r = simtest::run(cmd, dir.path());
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("--live"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(simtest::listing(dir.path()), std::vector<std::string>{});
        }
    }
}

TEST(SimLive, UnderAnImageTheHeaderNamesIt) {
    TempDir dir;
    const auto probe = sim({"--live", "--until", "0.01", "-q"}, dir.path());
    if (probe.status == 2 && probe.err.find("without SDL2") != std::string::npos) {
        GTEST_SKIP() << "built without SDL2";
    }
    const std::string xvfb = simtest::which("xvfb-run");
    ASSERT_NE(xvfb, "") << "xvfb-run is not installed (tools/deps.sh installs it)";
    Picture pic[2];
    for (int image = 0; image < 2; ++image) {
        std::vector<std::string> cmd{xvfb, "-a", "-s", "-screen 0 1024x768x24", simtest::sim_path(),
                                     "--live", "--until", "0.2", "--live-png", "w.png"};
        if (image != 0) {
            cmd.insert(cmd.end(), {"--image", KORVEL_IMAGE});
        }
        const auto r = simtest::run(cmd, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(simtest::read_png(dir.file("w.png"), pic[image]));
    }
    // Beside the panel: the header's two rows (the image's name, its chip
    // faults) where the host build has one, the rest moved down.
    const int x0 = 16 * 2 + 512, rows = 2 * 22;
    int differ = 0;
    for (int y = 16; y < 16 + rows; ++y) {
        for (int x = x0; x < pic[0].w; ++x) {
            differ += memcmp(pic[0].at(x, y), pic[1].at(x, y), 3) != 0;
        }
    }
    EXPECT_GT(differ, 200);
}

} // namespace
