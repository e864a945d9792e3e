// The terminal preview draws the panel as it is; the demonstration run with
// no arguments writes its picture and recording and says where.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sim_run.h"

namespace {

using simtest::Picture;
using simtest::read_file;
using simtest::sim;
using simtest::TempDir;

// Replays the preview's output: colours set by SGR 38;2 (top pixel) and
// 48;2 (bottom pixel), one upper half block a cell, rows of 128 cells; the
// last complete picture wins.
bool last_term_picture(const std::string &out, Picture &pic) {
    const std::string block = "\xe2\x96\x80";
    pic.w = 128;
    pic.h = 128;
    pic.rgb.assign(128 * 128 * 3, 0);
    int fg[3] = {}, bg[3] = {};
    int cell = -1; // cells of the current picture, -1 before its start
    bool complete = false;
    for (size_t i = 0; i < out.size();) {
        if (out.compare(i, 3, "\x1b[H") == 0) {
            cell = 0;
            i += 3;
        } else if (out.compare(i, 7, "\x1b[38;2;") == 0 || out.compare(i, 7, "\x1b[48;2;") == 0) {
            int *c = out[i + 2] == '3' ? fg : bg;
            char *end = nullptr;
            c[0] = static_cast<int>(strtol(out.c_str() + i + 7, &end, 10));
            c[1] = static_cast<int>(strtol(end + 1, &end, 10));
            c[2] = static_cast<int>(strtol(end + 1, &end, 10));
            i = static_cast<size_t>(end - out.c_str()) + 1;
        } else if (out.compare(i, 3, block) == 0) {
            if (cell >= 0 && cell < 128 * 64) {
                const int x = cell % 128, y = cell / 128 * 2;
                for (int k = 0; k < 3; ++k) {
                    pic.rgb[(static_cast<size_t>(y) * 128 + x) * 3 + k] =
                        static_cast<uint8_t>(fg[k]);
                    pic.rgb[(static_cast<size_t>(y + 1) * 128 + x) * 3 + k] =
                        static_cast<uint8_t>(bg[k]);
                }
                complete = ++cell == 128 * 64 || complete;
            }
            i += 3;
        } else {
            ++i;
        }
    }
    return complete;
}

TEST(SimTerminal, PreviewShowsThePanelAndAStatusLine) {
    TempDir dir;
    // Wide enough for one cell a pixel.
    simtest::Terminal t({"--term", "--volts", "3", "--until", "10.5", "--speed", "0", "--png",
                         "end.png"},
                        dir.path(), 140, 70);
    ASSERT_EQ(t.wait_exit(120), 0) << t.out();
    Picture shown, end;
    ASSERT_TRUE(last_term_picture(t.out(), shown)) << "no whole picture in the preview";
    ASSERT_TRUE(simtest::read_png(dir.file("end.png"), end));
    EXPECT_TRUE(shown.rgb == end.rgb);
    EXPECT_NE(t.out().find("input 3 V"), std::string::npos);
    EXPECT_NE(t.out().find("range 1 (10 V)"), std::string::npos);
    EXPECT_NE(t.out().find("\x1b[?25h"), std::string::npos) << "the cursor comes back";
}

TEST(SimDemo, NoArgumentsWritesPictureAndRecordingAndSaysWhere) {
    TempDir dir;
    // Neither a display nor a terminal: the run alone.
    const auto r = simtest::run({simtest::sim_path()}, dir.path(), {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("out/korvel.png"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("out/korvel.gif"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("25.000 s of virtual time"), std::string::npos) << r.out;
    Picture pic;
    ASSERT_TRUE(simtest::read_png(dir.file("out/korvel.png"), pic));
    EXPECT_EQ(pic.w, 256);
    EXPECT_EQ(read_file(dir.file("out/korvel.gif")).compare(0, 6, "GIF89a"), 0);
}

// Options of how the run is shown and how long it runs keep the
// demonstration (its input, its outputs); an input option makes the run the
// command line's own.
TEST(SimDemo, OptionsOfShowingAndLengthKeepIt) {
    struct Case {
        std::vector<std::string> args;
        bool demo;
        int width;           // of out/korvel.png
        const char *length;  // in the summary
        const char *readout; // of the last frame, with --log (no option of the demonstration)
    };
    const Case cases[] = {
        {{"--until", "14"}, true, 256, "14.000 s of virtual time", nullptr},
        {{"--until", "13", "--scale", "3"}, true, 384, "13.000 s of virtual time", nullptr},
        {{"--scale", "1", "--until", "12"}, true, 128, "12.000 s of virtual time", nullptr},
        {{"--speed", "0"}, true, 256, "25.000 s of virtual time", nullptr},
        {{"--image", KORVEL_IMAGE, "--until", "11"}, true, 256, "11.000 s of virtual time", nullptr},
        {{"--volts", "5", "--until", "12"}, false, 0, "12.000 s of virtual time", "\"5,00 V\""},
        {{"--until", "12", "--input", "const:5"}, false, 0, "12.000 s of virtual time",
         "\"5,00 V\""},
        // make run's --demo: an input replaces the demonstration's input only.
        {{"--demo", "--volts", "5"}, true, 256, "25.000 s of virtual time", "\"5,00 V\""},
        {{"--demo", "--input", "const:5", "--until", "12", "--scale", "1"}, true, 128,
         "12.000 s of virtual time", "\"5,00 V\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        TempDir dir;
        std::vector<std::string> argv = {simtest::sim_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.readout != nullptr) {
            argv.insert(argv.end(), {"--log", "f.jsonl"});
        }
        const auto r = simtest::run(argv, dir.path(), {"DISPLAY", "WAYLAND_DISPLAY"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.length), std::string::npos) << r.out;
        Picture pic;
        EXPECT_EQ(simtest::read_png(dir.file("out/korvel.png"), pic), c.demo);
        EXPECT_EQ(read_file(dir.file("out/korvel.gif")).rfind("GIF89a", 0) == 0, c.demo);
        if (c.demo) {
            EXPECT_EQ(pic.w, c.width);
        }
        // The last frame shows the input the run was given.
        if (c.readout != nullptr) {
            const std::vector<std::string> frames = simtest::lines(read_file(dir.file("f.jsonl")));
            ASSERT_FALSE(frames.empty());
            EXPECT_NE(frames.back().find(c.readout), std::string::npos) << frames.back();
        }
    }
}

} // namespace
