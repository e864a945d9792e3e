// The terminal preview on a pseudo-terminal, as a person meets it: keys read
// without echo act as in the window, q ends the run as its end does, Ctrl-C
// and SIGTERM write nothing and give the terminal back, and what is drawn
// fits the terminal however large it is.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "sim_run.h"

namespace {

using simtest::read_file;
using simtest::TempDir;
using simtest::Terminal;

constexpr const char *OLD = "what was here before\n";

// The text lines the terminal shows: escape sequences taken out (a cursor
// placement starts a new line), in columns (UTF-8 code points).
std::vector<std::pair<std::string, size_t>> shown_lines(const std::string &out) {
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
            size_t j = i + 2;
            while (j < out.size() && (out[j] < '@' || out[j] > '~')) {
                ++j;
            }
            // A cursor placement, or the switch back to the main screen.
            if (j < out.size() && (out[j] == 'H' || out.compare(i, 8, "\x1b[?1049l") == 0)) {
                text += '\n';
            }
            i = j;
        } else if (out[i] != '\r') {
            text += out[i];
        }
    }
    std::vector<std::pair<std::string, size_t>> lines;
    for (const std::string &l : simtest::lines(text)) {
        const size_t cols = static_cast<size_t>(std::count_if(
            l.begin(), l.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        lines.emplace_back(l, cols);
    }
    return lines;
}

// The virtual time of the last status line drawn ("t 12.345 s  input ...").
std::string last_time(const std::string &out) {
    const size_t end = out.rfind(" s  input ");
    if (end == std::string::npos) {
        return "";
    }
    const size_t start = out.rfind("t ", end);
    return start == std::string::npos ? "" : out.substr(start + 2, end - start - 2);
}

TEST(SimTerminalKeys, EachKeyActsAsInTheWindowAndNothingIsEchoed) {
    TempDir dir;
    Terminal t({"--term", "--volts", "3", "--until", "100000", "--speed", "4", "--png", "p.png"},
               dir.path(), 140, 70);
    ASSERT_TRUE(t.wait_for("input 3 V", 0, 30)) << t.out();
    EXPECT_FALSE(t.echo()) << "keys are not echoed over the picture";
    EXPECT_FALSE(t.canonical()) << "keys are read as they are pressed";
    struct Step {
        const char *keys, *what;
        std::string shows; // appears after the keys
    };
    const Step steps[] = {
        {"\x1b[A", "up: a hundredth of the decade", "input 3.01 V"},
        {"\x1b[1;2A", "shift+up: a tenth", "input 3.11 V"},
        {"\x1b[5~", "PgUp doubles", "input 6.22 V"},
        {"\x1b[6~", "PgDn halves", "input 3.11 V"},
        {"\x1bOB", "down (application mode)", "input 3.1 V"},
        {"12.5\r", "a number and Enter", "input 12.5 V"},
        {"p", "power cycle", "boots 2 (power)"},
        {"r", "reset pin", "boots 3 (pin)"},
        {"s", "hang: the watchdog restarts it", "boots 4 (watchdog)"},
        {" ", "space pauses", "paused: space goes on"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const size_t from = t.out().size();
        t.type(s.keys);
        ASSERT_TRUE(t.wait_for(s.shows, from, 30)) << t.out().substr(from, 2000);
    }
    // Paused, time stands still; space goes on.
    t.wait_for("never shown", 0, 0.3);
    const std::string paused_at = last_time(t.out());
    t.wait_for("never shown", 0, 0.6);
    EXPECT_EQ(last_time(t.out()), paused_at);
    EXPECT_EQ(t.out().find("^["), std::string::npos) << "no key was echoed";
    size_t from = t.out().size();
    t.type(" ");
    ASSERT_TRUE(t.wait_for("q quit", from, 30));
    t.wait_for("never shown", 0, 0.5);
    EXPECT_NE(last_time(t.out()), paused_at);
    // q ends the run as its end does: the outputs are written.
    from = t.out().size();
    t.type("q");
    EXPECT_EQ(t.wait_exit(60), 0) << t.out().substr(from);
    EXPECT_NE(t.out().find("wrote p.png", from), std::string::npos) << t.out().substr(from);
    EXPECT_GT(read_file(dir.file("p.png")).size(), 0u);
    EXPECT_TRUE(t.echo()) << "the terminal's echo comes back";
}

TEST(SimTerminalSignals, InterruptWritesNothingAndGivesTheTerminalBack) {
    struct Case {
        const char *what;
        int sig;
        bool from_keyboard; // Ctrl-C typed, else kill()
    };
    for (const Case &c : {Case{"Ctrl-C", SIGINT, true}, Case{"SIGTERM", SIGTERM, false},
                          Case{"SIGINT by kill", SIGINT, false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        simtest::write_file(dir.file("r.gif"), OLD);
        simtest::write_file(dir.file("l.jsonl"), OLD);
        Terminal t({"--term", "--volts", "3", "--until", "100000", "--speed", "0", "--record",
                    "r.gif", "--log", "l.jsonl", "--png", "p.png"},
                   dir.path(), 100, 40);
        ASSERT_TRUE(t.wait_for("frames ", 0, 30)) << t.out();
        // Well into the run, with frames drawn and recorded.
        ASSERT_TRUE(t.wait_for("frames 2", 0, 60)) << t.out().substr(t.out().size() - 500);
        if (c.from_keyboard) {
            t.type("\x03");
        } else {
            t.signal(c.sig);
        }
        EXPECT_EQ(t.wait_exit(60), 128 + c.sig);
        EXPECT_NE(t.out().find("stopped by signal"), std::string::npos);
        EXPECT_NE(t.out().find("nothing written"), std::string::npos);
        EXPECT_EQ(simtest::listing(dir.path()), (std::vector<std::string>{"l.jsonl", "r.gif"}))
            << "no temporary stays, no new file";
        EXPECT_EQ(read_file(dir.file("r.gif")), OLD);
        EXPECT_EQ(read_file(dir.file("l.jsonl")), OLD);
        // The terminal as it was: the main screen, the cursor, the echo.
        const size_t entered = t.out().rfind("\x1b[?1049h");
        ASSERT_NE(entered, std::string::npos);
        EXPECT_NE(t.out().find("\x1b[?1049l", entered), std::string::npos);
        EXPECT_NE(t.out().find("\x1b[?25h", entered), std::string::npos);
        EXPECT_TRUE(t.echo());
        EXPECT_TRUE(t.canonical());
    }
}

TEST(SimTerminalSizes, WhatIsDrawnFitsTheTerminal) {
    struct Case {
        int cols, rows;
        std::vector<std::string> shows;
        size_t picture_cols; // the widest line of blocks, 0: none
    };
    const Case cases[] = {
        {140, 70, {"frames 4  panel errors 0", "q quit  up/dn/PgUp/PgDn input"}, 128},
        {80, 24, {"frames 4", "q quit  up/dn/PgUp/PgDn input"}, 42},
        {50, 30, {"frames 4", "q quit  up/dn PgUp/Dn"}, 42},
        {30, 10, {"Terminal too small", "at least 42 x 23"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        TempDir dir;
        Terminal t({"--term", "--volts", "3", "--until", "10.5", "--speed", "0"}, dir.path(),
                   c.cols, c.rows);
        ASSERT_EQ(t.wait_exit(120), 0) << t.out();
        for (const std::string &s : c.shows) {
            EXPECT_NE(t.out().find(s), std::string::npos) << s;
        }
        size_t widest_picture = 0;
        for (const auto &[line, width] : shown_lines(t.out())) {
            if (line.find("korvel-sim: ") == 0 || line.find("==") == 0) {
                continue; // the summary after the preview, a sanitizer's notes
            }
            EXPECT_LE(width, static_cast<size_t>(c.cols)) << line;
            if (line.find("\xe2\x96\x80") != std::string::npos) {
                widest_picture = std::max(widest_picture, width);
            } else if (line.find(" frames ") != std::string::npos) {
                EXPECT_LT(width, static_cast<size_t>(c.cols)) << "the last column stays free";
                // Shortened, not cut: the line ends with a whole count.
                EXPECT_TRUE(isdigit(static_cast<unsigned char>(line.back()))) << line;
            }
        }
        EXPECT_EQ(widest_picture, c.picture_cols);
    }
}

} // namespace
