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
#include <functional>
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

// The flashed image's files beside korvel.elf, and copies of them with one
// thing wrong each.
std::string image_sibling(const char *ext) {
    std::string p = KORVEL_IMAGE;
    return p.substr(0, p.rfind('.')) + ext;
}

std::string with_bytes(std::string b, size_t off, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
        b[off + i] = static_cast<char>(v >> (8 * i));
    }
    return b;
}
std::string with_u32(std::string b, size_t off, uint32_t v) {
    return with_bytes(std::move(b), off, v, 4);
}

// Intel HEX's records (objcopy ends its lines with CR LF).
std::vector<std::string> hex_lines(const std::string &hex) {
    std::vector<std::string> ls = simtest::lines(hex);
    for (std::string &l : ls) {
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
    }
    return ls;
}

// The Intel HEX text with line `n` (1-based) replaced, inserted before, or
// removed (`text` nullptr).
std::string hex_edit(const std::string &hex, size_t n, const char *text, bool insert = false) {
    std::vector<std::string> ls = hex_lines(hex);
    if (text == nullptr) {
        ls.erase(ls.begin() + static_cast<long>(n - 1));
    } else if (insert) {
        ls.insert(ls.begin() + static_cast<long>(n - 1), text);
    } else {
        ls[n - 1] = text;
    }
    std::string out;
    for (const std::string &l : ls) {
        out += l + "\r\n";
    }
    return out;
}

// --image given what is no image for this chip: a usage error naming the
// file and saying what is wrong, before anything is written, without
// waiting on the file or reading it past the 64 MiB bound (a run that reads
// 100 GiB of a sparse file or waits on a FIFO is killed after 20 s, far
// beyond the milliseconds the check takes, and so fails its status).
TEST(SimHostile, ImageFilesThatAreNoImageAreUsageErrors) {
    const std::string elf = read_file(KORVEL_IMAGE);
    const std::string hex = read_file(image_sibling(".hex"));
    ASSERT_GT(elf.size(), 52u) << "build the firmware first: " << KORVEL_IMAGE;
    ASSERT_EQ(hex.rfind(":020000040800F2", 0), 0u) << "korvel.hex starts with the flash's base";
    const uint32_t phoff = 52; // the image's program headers follow its ELF header
    ASSERT_EQ(static_cast<uint8_t>(elf[28]), phoff);
    const std::string objcopy = simtest::which("arm-none-eabi-objcopy");
    // The first data record with its checksum wrong.
    const std::string record = hex_lines(hex)[1];
    const std::string sum = record.substr(record.size() - 2), bad_sum = sum == "00" ? "01" : "00";

    using Make = std::function<void(const std::string &path)>;
    auto bytes = [](std::string b) -> Make {
        return [b = std::move(b)](const std::string &p) { simtest::write_file(p, b); };
    };
    struct ImageCase {
        const char *what;
        std::string image; // the value of --image, in the run's folder
        Make make;         // makes it there (none: it is outside the folder)
        std::vector<std::string> said;
        std::string scenario = {}; // a scenario for the run, s.scn
    };
    const ImageCase cases[] = {
        {"a folder", "dir", [](const std::string &p) { mkdir(p.c_str(), 0777); }, {"a folder"}},
        {"a device that never ends", "/dev/zero", nullptr, {"a character device"}},
        {"a FIFO, which nobody writes", "pipe.elf",
         [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         {"a FIFO"}},
        {"a sparse file of 100 GiB", "huge.elf",
         [](const std::string &p) {
             ASSERT_EQ(simtest::run({"truncate", "-s", "100G", p}, ".").status, 0);
         },
         {"107374182400 bytes, more than the 64 MiB"}},
        {"one byte past the bound", "over.elf",
         [](const std::string &p) {
             ASSERT_EQ(simtest::run({"truncate", "-s", std::to_string((64u << 20) + 1), p}, ".").status, 0);
         },
         {"67108865 bytes, more than the 64 MiB"}},
        {"exactly the bound: read whole, then no image", "bound.elf",
         [](const std::string &p) {
             ASSERT_EQ(simtest::run({"truncate", "-s", std::to_string(64u << 20), p}, ".").status, 0);
         },
         {"neither an ELF file nor Intel HEX"}},
        {"no such file", "nowhere.elf", nullptr, {"cannot read: No such file"}},
        {"an empty file", "empty.elf", bytes(""), {"an empty file"}},
        {"text", "notes.txt", bytes("flash me\n"), {"neither an ELF file nor Intel HEX"}},
        {"an ELF header cut short", "short.elf", bytes(elf.substr(0, 40)), {"ELF header cut short"}},
        {"the image cut in its first segment", "cut.elf", bytes(elf.substr(0, 30000)),
         {"segment 0: ", "run past the end of the file (30000 bytes)"}},
        {"the image cut in its section headers", "cut2.elf", bytes(elf.substr(0, elf.size() - 100)),
         {"the section headers run past the end of the file"}},
        {"an ELF file for x86-64", "x86.elf", bytes(with_bytes(elf, 18, 62, 2)),
         {"an ELF file for x86-64 (e_machine 62), not for ARM"}},
        {"code linked past the end of the flash", "far.elf",
         bytes(with_u32(with_u32(elf, phoff + 8, 0x08100000), phoff + 12, 0x08100000)),
         {"segment 0: ", "at 0x08100000 lie outside the chip's flash (0x08000000-0x0800FFFF) and SRAM"}},
        {"data run outside the SRAM", "ram.elf", bytes(with_u32(elf, phoff + 32 + 8, 0x20004000)),
         {"segment 1: ", "at 0x20004000 lie outside"}},
        {"data loaded over the code", "over_code.elf", bytes(with_u32(elf, phoff + 32 + 12, 0x08000100)),
         {"segments 0 and 1 both load 0x08000100"}},
        {"a segment's bytes beyond the file", "long.elf",
         bytes(with_u32(with_u32(elf, phoff + 16, 0x01000000), phoff + 20, 0x01000000)),
         {"segment 0: 16777216 bytes at file offset", "run past the end of the file"}},
        {"a wrong checksum", "sum.hex",
         bytes(hex_edit(hex, 2, (record.substr(0, record.size() - 2) + bad_sum).c_str())),
         {"line 2: checksum 0x" + bad_sum + ", the record's bytes need 0x" + sum}},
        {"a byte given twice", "twice.hex", bytes(hex_edit(hex, 4, hex_lines(hex)[1].c_str(), true)),
         {"line 4: 0x08000000 given again (first on line 2)"}},
        {"data for the SRAM", "ram.hex", bytes(hex_edit(hex, 1, ":020000042000DA")),
         {"line 2: 16 bytes at 0x20000000 lie outside the flash", "lost at the reset"}},
        {"data past the flash", "far.hex", bytes(hex_edit(hex, 1, ":020000040801F1")),
         {"line 2: 16 bytes at 0x08010000 lie outside the flash (0x08000000-0x0800FFFF)"}},
        {"no end-of-file record", "cut.hex", bytes(hex_edit(hex, hex_lines(hex).size(), nullptr)),
         {"no end-of-file record"}},
        {"a record after the end", "after.hex", bytes(hex + ":00000001FF\n"),
         {"more after the end-of-file record on line "}},
        {"an x86 start address", "x86.hex", bytes(hex_edit(hex, 2, ":0400000300003800C1", true)),
         {"line 2: record type 03"}},
        {"an unknown record type", "type.hex", bytes(hex_edit(hex, 2, ":00000006FA", true)),
         {"line 2: record type 0x06 (the types are 00, 01, 02, 04 and 05)"}},
        {"a byte count that does not match", "count.hex", bytes(hex_edit(hex, 2, ":0200000000FE", true)),
         {"line 2: the byte count says 2 data bytes, the record has 1"}},
        {"not a hexadecimal digit", "digit.hex", bytes(hex_edit(hex, 2, ":0000000G01", true)),
         {"line 2: column 9: 'G' is not a hexadecimal digit"}},
        {"a record across its 64 KB segment", "wrap.hex", bytes(hex_edit(hex, 2, ":02FFFF00AA5501", true)),
         {"line 2: 2 bytes from offset FFFF run past the end of their 64 KB segment"}},
        {"a raw image larger than the flash", "big.bin", bytes(std::string(65537, '\0')),
         {"a raw image of 65537 bytes, more than the flash's 65536"}},
        {"text as a raw image", "notes.bin", bytes("flash me, I am an image\n"),
         {"no vector table this chip starts from: the first word, 0x73616C66, is no stack top in SRAM"}},
        {"a raw image whose reset vector is no Thumb address", "arm.bin",
         bytes(with_u32(read_file(image_sibling(".bin")), 4, 0x08000100)),
         {"the reset vector, 0x08000100, is no Thumb address in flash"}},
        {"an expectation on the range with a stripped image", "stripped.elf",
         [&](const std::string &p) {
             ASSERT_NE(objcopy, "") << "arm-none-eabi-objcopy is not installed";
             ASSERT_EQ(simtest::run({objcopy, "--strip-all", KORVEL_IMAGE, p}, ".").status, 0);
         },
         {"s.scn:2: expect range: unknown with --image stripped.elf: the image has no symbol Zakres"},
         "at 10.2 expect readout == \"0,00 V\"\nat 10.2 expect range == 0\n"},
    };
    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.make) {
            c.make(dir.file(c.image));
        }
        std::vector<std::string> args{"--image", c.image, "--until", "11", "--png", "p.png", "--log", "l.jsonl"};
        if (!c.scenario.empty()) {
            simtest::write_file(dir.file("s.scn"), c.scenario);
            args.insert(args.end(), {"--scenario", "s.scn"});
        }
        const std::vector<std::string> before = simtest::listing(dir.path());
        simtest::Abuse watchdog;
        watchdog.kill_after_s = 20;
        const simtest::Result r = simtest::sim_abused(args, dir.path(), watchdog);
        EXPECT_EQ(r.status, 2) << r.err << r.out;
        if (c.scenario.empty()) {
            EXPECT_EQ(r.err.rfind("korvel-sim: --image " + c.image + ": ", 0), 0u) << r.err;
        }
        for (const std::string &s : c.said) {
            EXPECT_NE(r.err.find(s), std::string::npos) << "'" << s << "' not in: " << r.err;
        }
        EXPECT_EQ(simtest::listing(dir.path()), before) << "nothing written";
    }
}

} // namespace
