// The flashed image in each form it is flashed in: korvel.elf, korvel.bin
// (at the flash's base), korvel.hex and a stripped copy of the ELF run the
// same, picture for picture and frame for frame at the same instants. Only
// the ELF with its symbols shows the firmware's own range, divider and
// value; the others show them unknown: null in the frame log, "unknown" in
// the status, never a number they cannot know.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontends.h"
#include "machine.h"
#include "outputs.h"
#include "session.h"
#include "stage.h"

extern char **environ;

using namespace korvel_sim;

namespace {

struct Seen {
    ksim::ps_t t = 0;
    bool frame = false;
    FrameInfo info;
    Image img;
};

struct Capture final : PictureSink {
    void picture(ksim::ps_t t, const FrameInfo *f, const Image &img) override {
        seen.push_back({t, f != nullptr, f != nullptr ? *f : FrameInfo{}, img});
    }
    std::vector<Seen> seen;
};

struct FormRun {
    int status = -1;
    uint64_t chip_faults = 0;
    std::vector<Seen> seen;
    std::vector<std::string> log; // the frame log's lines
    StatusText shown;             // the status at the end of the run
    std::string range_unknowable;  // why the range cannot be known, "" when it can
};

std::vector<std::string> file_lines(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) {
        out.push_back(l);
    }
    return out;
}

// 3 V from power-on to 10.8 s: the start-up screen and the first frames.
FormRun run_form(const std::string &image, const std::string &log_path) {
    FormRun out;
    std::string err;
    std::unique_ptr<Machine> m = emulated_image_machine(image, err);
    EXPECT_NE(m, nullptr) << image << ": " << err;
    if (!m) {
        return out;
    }
    out.range_unknowable = m->unknowable(ksim::Quantity::Range);
    use_machine(std::move(m));
    Capture cap;
    {
        Outputs outputs;
        SessionSetup setup;
        Action in;
        in.kind = Action::Input;
        in.source = std::make_shared<ConstVolts>(3.0);
        setup.plan.actions.push_back(in);
        setup.plan.until = 10800 * ksim::PS_PER_MS;
        setup.sink = &cap;
        setup.log = outputs.add("--log", log_path);
        EXPECT_EQ(outputs.prepare(err), 0) << err;
        setup.outputs = &outputs;
        Session s(std::move(setup));
        EXPECT_TRUE(s.open(err)) << err;
        out.status = s.run(nullptr);
        out.shown = status_text(s);
        std::vector<std::string> wrote;
        EXPECT_TRUE(outputs.commit(wrote, err)) << err;
    }
    out.chip_faults = machine().chip_fault_count();
    use_machine(host_machine());
    out.seen = std::move(cap.seen);
    out.log = file_lines(log_path);
    return out;
}

// A stripped copy of the ELF, made by the toolchain's objcopy.
bool strip_copy(const std::string &from, const std::string &to) {
    const std::string tool = KORVEL_OBJCOPY;
    std::vector<char *> argv{const_cast<char *>(tool.c_str()), const_cast<char *>("--strip-all"),
                             const_cast<char *>(from.c_str()), const_cast<char *>(to.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A frame log line with range, divider and value null, as a form without
// symbols writes it.
std::string with_state_unknown(const std::string &line) {
    const size_t from = line.find("\"range\":");
    const size_t value = line.find("\"value\":", from);
    const size_t to = line.find(',', value);
    if (from == std::string::npos || value == std::string::npos || to == std::string::npos) {
        return "(no range, divider and value in " + line + ")";
    }
    return line.substr(0, from) + "\"range\":null,\"divider\":null,\"value\":null" + line.substr(to);
}

std::string sibling(const char *ext) {
    const std::string p = KORVEL_IMAGE;
    return p.substr(0, p.rfind('.')) + ext;
}

TEST(ImageForms, BinHexAndStrippedRunAsTheElfAndShowUnknownForWhatTheyCannotKnow) {
    char tmpl[] = "/tmp/korvel-image-forms-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string stripped = dir + "/stripped.elf";
    ASSERT_TRUE(strip_copy(KORVEL_IMAGE, stripped)) << KORVEL_OBJCOPY;

    const FormRun elf = run_form(KORVEL_IMAGE, dir + "/elf.jsonl");
    ASSERT_EQ(elf.status, 0);
    EXPECT_EQ(elf.chip_faults, 0u);
    ASSERT_GT(elf.seen.size(), 3u) << "the start-up screen and frames";
    ASSERT_EQ(elf.log.size(), elf.seen.size() - 1);
    EXPECT_EQ(elf.range_unknowable, "");
    EXPECT_NE(elf.shown.range, "unknown");
    for (const Seen &s : elf.seen) {
        if (s.frame) {
            EXPECT_TRUE(s.info.range && s.info.divider && s.info.value) << "the ELF's symbols are read";
        }
    }
    EXPECT_EQ(elf.seen.back().info.readout, "3,00 V");

    const std::string forms[] = {sibling(".bin"), sibling(".hex"), stripped};
    for (const std::string &form : forms) {
        SCOPED_TRACE(form);
        const FormRun r = run_form(form, dir + "/form.jsonl");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.chip_faults, 0u);
        EXPECT_NE(r.range_unknowable.find("no symbol Zakres"), std::string::npos) << r.range_unknowable;
        EXPECT_EQ(r.shown.range, "unknown");
        EXPECT_EQ(r.shown.divider, "unknown");
        ASSERT_EQ(r.seen.size(), elf.seen.size()) << "pictures the panel received";
        for (size_t i = 0; i < elf.seen.size(); ++i) {
            const Seen &want = elf.seen[i], &got = r.seen[i];
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_EQ(got.t, want.t);
            ASSERT_EQ(got.frame, want.frame);
            EXPECT_TRUE(got.img == want.img);
            if (got.frame) {
                EXPECT_EQ(got.info.start, want.info.start);
                EXPECT_EQ(got.info.readout, want.info.readout);
                EXPECT_FALSE(got.info.range || got.info.divider || got.info.value);
            }
        }
        ASSERT_EQ(r.log.size(), elf.log.size());
        for (size_t i = 0; i < elf.log.size(); ++i) {
            EXPECT_EQ(r.log[i], with_state_unknown(elf.log[i]));
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
