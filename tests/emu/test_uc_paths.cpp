// The emulated chip's stand-ins for Unicorn's internals: taken only for the
// release they were made for, and giving the same run as the library's own
// paths.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "uc_paths.h"

namespace {

using kemu::UcPaths;

TEST(UcPaths, TakenOnlyForTheReleaseTheyWereMadeForWithEveryFunctionFound) {
    struct Case {
        unsigned version;
        bool found;
        const char *env;
        UcPaths want;
    };
    const Case cases[] = {
        {0x020001FFu, true, nullptr, UcPaths::Fast},
        {0x02000100u, true, "0", UcPaths::Fast},                // a release candidate of 2.0.1; "0" asks nothing
        {0x020001FFu, true, "1", UcPaths::PlainAsked},
        {0x020001FFu, false, "1", UcPaths::PlainAsked},
        {0x020001FFu, false, nullptr, UcPaths::PlainMissingSymbols},
        {0x020002FFu, true, nullptr, UcPaths::PlainOtherVersion}, // 2.0.2
        {0x020100FFu, true, nullptr, UcPaths::PlainOtherVersion}, // 2.1.0
        {0x010003FFu, true, nullptr, UcPaths::PlainOtherVersion}, // 1.0.3
        {0x030001FFu, true, nullptr, UcPaths::PlainOtherVersion},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " found " << c.found << " env "
                                        << (c.env ? c.env : "unset"));
        EXPECT_EQ(kemu::choose_uc_paths(c.version, c.found, c.env), c.want);
    }
}

struct RunOut {
    std::string text;
    int status = -1;
};

RunOut run(const std::string &env) {
    const std::string cmd = env + " '" KORVEL_EMU_RUN "' '" KORVEL_IMAGE "' 2 1 2>&1";
    RunOut r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.text.append(buf, n);
    }
    r.status = pclose(p);
    return r;
}

// The line of korvel-emu-run's output that starts with `key`.
std::string line(const std::string &text, const std::string &key) {
    const size_t at = text.find("\n" + key);
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(UcPaths, PlainAndFastPathsGiveTheSameRun) {
    const RunOut fast = run("env -u KORVEL_EMU_PLAIN");
    const RunOut plain = run("env KORVEL_EMU_PLAIN=1");
    ASSERT_EQ(fast.status, 0) << fast.text;
    ASSERT_EQ(plain.status, 0) << plain.text;
    ASSERT_EQ(line(plain.text, "Unicorn paths:"), "Unicorn paths: plain (KORVEL_EMU_PLAIN=1)");
    if (line(fast.text, "Unicorn paths:") != "Unicorn paths: fast") {
        GTEST_SKIP() << "this Unicorn is not the release of the fast paths: " << fast.text;
    }
    // Every byte the panel took with its time, and the core's counts.
    for (const char *key : {"panel digest", "instructions", "SYSCLK", "chip faults"}) {
        SCOPED_TRACE(key);
        const std::string f = line(fast.text, key);
        EXPECT_FALSE(f.empty()) << fast.text;
        EXPECT_EQ(f, line(plain.text, key));
    }
}

} // namespace
