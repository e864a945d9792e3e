// The README's examples run as written. Its fenced blocks are read from the
// file itself, so the text cannot drift from what is run:
//   ```sh   every line is a command, run in order in one folder for the
//           block: `korvel-sim ...` lines through the program built here,
//           `make ...` lines checked by `make -n` (the target exists and its
//           recipe expands), any other line as written (sigrok-cli on a trace
//           the lines before wrote);
//   ```scn  a scenario, run with `korvel-sim --scenario`;
// each must exit 0. A block right after the line
//   <!-- not run by the tests: REASON -->
// is left out (a window that stays until it is closed, a probe on the desk).
// Commands run in a fresh folder where `scenarios/` and `build/firmware/`
// (korvel.elf, .bin, .hex) are those of this tree, with `korvel-sim` first
// on PATH; `#` starts a comment, as in the shell.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "sim_run.h"

namespace {

using simtest::read_file;
using simtest::TempDir;

struct Example {
    int block;         // commands of one block share a folder
    int line;          // in README.md
    std::string kind;  // "korvel-sim", "make" or "scn"
    std::string text;  // the command, or the scenario's text
};

const char *const NOT_RUN = "<!-- not run by the tests:";

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t");
    const size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The examples of a README.
std::vector<Example> examples(const std::string &readme) {
    std::vector<Example> out;
    int block = 0;
    const std::vector<std::string> lines = simtest::lines(readme);
    std::string previous; // the last non-empty line before a fence
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string l = trim(lines[i]);
        if (l.rfind("```", 0) != 0) {
            if (!l.empty()) {
                previous = l;
            }
            continue;
        }
        const std::string info = trim(l.substr(3));
        const bool skipped = previous.rfind(NOT_RUN, 0) == 0;
        const int first = static_cast<int>(i) + 2; // the block's first line, from 1
        std::string body;
        size_t j = i + 1;
        for (; j < lines.size() && trim(lines[j]).rfind("```", 0) != 0; ++j) {
            body += lines[j] + "\n";
        }
        const size_t end = j;
        previous.clear();
        i = end;
        if (skipped) {
            continue;
        }
        ++block;
        if (info == "scn") {
            out.push_back({block, first, "scn", body});
        } else if (info == "sh") {
            for (size_t k = first - 1; k < end; ++k) {
                std::string cmd = lines[k];
                const size_t hash = cmd.find(" #");
                cmd = trim(cmd.rfind('#', 0) == 0 ? "" : cmd.substr(0, hash));
                if (cmd.empty()) {
                    continue;
                }
                const std::string prog = cmd.substr(0, cmd.find(' '));
                out.push_back({block, static_cast<int>(k) + 1,
                               prog == "korvel-sim" || prog == "make" ? prog : "other", cmd});
            }
        }
    }
    return out;
}

TEST(SimReadme, EveryExampleRunsAsWritten) {
    const std::string source = KORVEL_SOURCE_DIR;
    const std::string readme = read_file(source + "/README.md");
    ASSERT_FALSE(readme.empty()) << source << "/README.md";
    const std::vector<Example> ex = examples(readme);
    // The README shows commands of both kinds and a scenario: finding none
    // means the blocks are no longer read.
    size_t n_sim = 0, n_make = 0, n_scn = 0;
    for (const Example &e : ex) {
        n_sim += e.kind == "korvel-sim";
        n_make += e.kind == "make";
        n_scn += e.kind == "scn";
    }
    EXPECT_GE(n_sim, 5u);
    EXPECT_GE(n_make, 2u);
    EXPECT_GE(n_scn, 1u);

    const std::string bin = std::filesystem::path(simtest::sim_path()).parent_path();
    const char *path = getenv("PATH");
    const std::string env_path = "PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    // make's own settings from a make that runs these tests are not the
    // README's.
    const std::vector<std::string> unset = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES",
                                            "DISPLAY", "WAYLAND_DISPLAY"};
    std::unique_ptr<TempDir> folder;
    int block = -1;
    for (const Example &e : ex) {
        SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": " +
                     (e.kind == "scn" ? "the scenario" : e.text));
        if (e.block != block) {
            block = e.block;
            folder = std::make_unique<TempDir>();
            std::filesystem::create_symlink(source + "/scenarios", folder->file("scenarios"));
            std::filesystem::create_directories(folder->file("build"));
            std::filesystem::create_directory_symlink(
                std::filesystem::path(KORVEL_IMAGE).parent_path(), folder->file("build/firmware"));
        }
        const TempDir &dir = *folder;
        std::vector<std::string> argv = {"/usr/bin/env", env_path, "/bin/sh", "-c"};
        if (e.kind == "scn") {
            simtest::write_file(dir.file("example.scn"), e.text);
            argv.push_back("korvel-sim -q --scenario example.scn");
        } else if (e.kind == "make") {
            argv.push_back("make -s -n -C '" + source + "' " + e.text.substr(5) + " >/dev/null");
        } else {
            argv.push_back(e.text);
        }
        const simtest::Result r = simtest::run(argv, dir.path(), unset);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
    }
}

// make help: one line for every target the Makefile has.
TEST(SimReadme, MakeHelpListsEveryTarget) {
    const std::string source = KORVEL_SOURCE_DIR;
    std::set<std::string> targets;
    for (const std::string &l : simtest::lines(read_file(source + "/Makefile"))) {
        const size_t colon = l.find(':');
        if (l.empty() || !islower(static_cast<unsigned char>(l[0])) || colon == std::string::npos ||
            l.compare(colon, 2, ":=") == 0 || l.find_first_of("=$(") < colon) {
            continue;
        }
        std::istringstream names(l.substr(0, colon));
        for (std::string n; names >> n;) {
            targets.insert(n);
        }
    }
    EXPECT_GE(targets.size(), 10u);
    const simtest::Result r =
        simtest::run({"/usr/bin/make", "-s", "-C", source, "help"}, source, {"MAKEFLAGS", "MAKELEVEL"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> listed;
    for (const std::string &l : simtest::lines(r.out)) {
        std::istringstream w(l);
        std::string make, name, what;
        w >> make >> name >> what;
        EXPECT_EQ(make, "make") << l;
        EXPECT_FALSE(what.empty()) << "no description: " << l;
        EXPECT_TRUE(listed.insert(name).second) << "listed twice: " << name;
    }
    for (const std::string &t : targets) {
        EXPECT_TRUE(listed.count(t) == 1) << "make help does not list " << t;
    }
    for (const std::string &t : listed) {
        EXPECT_TRUE(targets.count(t) == 1) << "make help lists " << t << ", which is no target";
    }
}

// make flash and make flash-openocd without their tool: the line that
// installs it, before anything is built.
TEST(SimReadme, MakeFlashNamesTheMissingPackage) {
    const std::string source = KORVEL_SOURCE_DIR;
    TempDir empty; // PATH: no st-flash, no openocd
    for (const auto &[target, package] :
         {std::pair<std::string, std::string>{"flash", "stlink-tools"}, {"flash-openocd", "openocd"}}) {
        SCOPED_TRACE(target);
        const simtest::Result r =
            simtest::run({"/usr/bin/env", "PATH=" + empty.path(), "SOURCE_DATE_EPOCH=0",
                          "/usr/bin/make", "-C", source, target},
                         empty.path(), {"MAKEFLAGS", "MFLAGS", "MAKELEVEL"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("sudo apt-get install -y " + package), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("cmake"), std::string::npos) << "nothing is built first: " << r.out;
    }
}

} // namespace
