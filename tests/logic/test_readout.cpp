// The readout text, the range label, the bounded search behind the decimal
// comma, and the start-up screen's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Pantric.h"
#include "app_czas.h"
#include "korvel_app.h"
#include "main.h"
#include "testboard.h"

namespace {

constexpr uint16_t DZIEL[4] = {1, 11, 101, 1001};

// The converter's top code in volts, and the normalised value it gives on
// each range after that range's calibration (in double, rounded once to float).
const float TOP_VOLTS = static_cast<float>(4095 * 3.2984 / 4095);
float calibrated(float volts, double factor) { return static_cast<float>(static_cast<double>(volts) * factor); }

std::string readout(uint8_t zakres, float wartosc) {
    char txt[50];
    memset(txt, 0x55, sizeof txt);
    FormatOdczyt(txt, zakres, DZIEL[zakres], wartosc);
    return std::string(txt, strnlen(txt, sizeof txt));
}

TEST(Readout, WorkedValues) {
    const struct {
        float wartosc;
        uint8_t zakres;
        const char *want;
    } cases[] = {
        {0.52693206f, 0, "526 mV"}, // 526.93 truncated
        {0.5f, 1, "5,50 V"},
        {0.3f, 2, "30,3 V"},
        {0.5f, 3, "500 V"},
        {calibrated(TOP_VOLTS, 1.05386416861827), 0, "3476 mV"},
        {calibrated(TOP_VOLTS, 1.08481262327416), 1, "39,36 V"},
        {TOP_VOLTS, 2, "333,1 V"},
        {0.0f, 0, "0 mV"},
        {0.0f, 1, "0,00 V"},
        {0.0f, 2, "0,0 V"},
        {0.0f, 3, "0 V"},
        {0.0009999f, 0, "0 mV"},  // below one count of the last digit
        {0.9999999f, 3, "1000 V"}, // 1000.9999 truncated
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "range " << int(c.zakres) << " value " << c.wartosc);
        EXPECT_EQ(readout(c.zakres, c.wartosc), c.want);
    }
}

// Range 0 truncates the single-precision product: 0.57 f times 1000 rounds
// up to 570.0 in float, while the same product in double (569.99999) would
// truncate to 569.
TEST(Readout, RangeZeroTruncatesTheSinglePrecisionProduct) {
    ASSERT_EQ(static_cast<int>(static_cast<double>(0.57f) * 1000.0), 569);
    EXPECT_EQ(readout(0, 0.57f), "570 mV");
}

TEST(Readout, RangeNumberOutsideTheTableKeepsTheText) {
    for (uint8_t zakres : {4, 7, 255}) {
        SCOPED_TRACE(int(zakres));
        char txt[50] = "30,3 V";
        FormatOdczyt(txt, zakres, 1001, 0.5f);
        EXPECT_STREQ(txt, "30,3 V");
    }
}

TEST(Strnstr, FindsTheFirstMatchWithinTheBound) {
    const struct {
        char hay[8];
        const char *needle;
        size_t len;
        int want; // offset, -1 for none
    } cases[] = {
        {"30.3 V", ".", 6, 2}, {"5.50 V", ".", 6, 1}, {"526 mV", ".", 6, -1}, {"1.2.3", ".", 5, 1},
        {"30.3 V", ".", 2, -1}, {"30.3 V", ".", 3, 2}, {"abcabc", "ca", 6, 2}, {"abcabc", "ca", 3, -1},
        {"abcabc", "ca", 4, 2}, {"ab", "abc", 9, -1}, {"a\0.b", ".", 4, -1}, {"xyz", "", 0, 0},
        {"", ".", 5, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.hay << "\" \"" << c.needle << "\" " << c.len);
        char hay[8];
        memcpy(hay, c.hay, sizeof hay);
        const char *at = korvel::strnstr(hay, c.needle, c.len);
        EXPECT_EQ(at == nullptr ? -1 : static_cast<int>(at - hay), c.want);
    }
}

// The label of each range against the same texts drawn as one string: the
// unit follows the magnitude with no blank; range 3 and any other number draw
// "1kV" alone. Yellow on the untouched blue, foreground only.
TEST(RangeLabel, MagnitudeThenUnitInYellow) {
    const struct {
        uint8_t zakres;
        const char *as_drawn;
    } cases[] = {{0, "1000mV"}, {1, "10V"}, {2, "100V"}, {3, "1kV"}, {4, "1kV"}, {255, "1kV"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.zakres));
        tb::reset();
        tb::link_up();
        TFT_ILI9163C_setRotation(0);
        TFT_ILI9163C_setRotation4dma(3);
        TFT_ILI9163C_SetFont(16, 16);
        TFT_ILI9163C_clearScreen(4);
        TFT_ILI9163C_PrintString_P(0, 0, c.as_drawn, 3);
        const std::vector<uint8_t> want(TFT_ILI9163C_GetFrameBuffer(), TFT_ILI9163C_GetFrameBuffer() + 8192);
        TFT_ILI9163C_clearScreen(4);
        PrintZakres(c.zakres);
        const std::vector<uint8_t> got(TFT_ILI9163C_GetFrameBuffer(), TFT_ILI9163C_GetFrameBuffer() + 8192);
        EXPECT_TRUE(got == want);
        size_t yellow = 0, other = 0;
        for (uint8_t b : got) {
            for (uint8_t v : {uint8_t(b & 15), uint8_t(b >> 4)}) {
                yellow += v == 3;
                other += v != 3 && v != 4;
            }
        }
        EXPECT_GT(yellow, 100u);
        EXPECT_EQ(other, 0u);
    }
}

TEST(BuildTime, CivilDateAndTimeInUtc) {
    static_assert(czas_tekst(1578520690).s[4] == ' ', "a single-digit day has a leading blank");
    const struct {
        int64_t t;
        const char *want;
    } cases[] = {
        {0, "Jan  1 1970 00:00:00"},          {1578520690, "Jan  8 2020 21:58:10"},
        {946684799, "Dec 31 1999 23:59:59"},  {951868800, "Mar  1 2000 00:00:00"},
        {1709210096, "Feb 29 2024 12:34:56"}, {2147483648, "Jan 19 2038 03:14:08"},
        {4107542399, "Feb 28 2100 23:59:59"}, {4107542400, "Mar  1 2100 00:00:00"},
        {CZAS_TEKST_KONIEC - 1, "Dec 31 9999 23:59:59"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(czas_tekst(c.t).s, c.want) << c.t;
    }
}

TEST(StartupTexts, LengthsAndTheBuildTimeForm) {
    const struct {
        const char *text;
        size_t len;
    } cases[] = {{_name1, 6},  {_name2, 5},  {_ver, 12},    {_date_time, 20}, {_auth, 11}, {_email, 15},
                 {_prawa1, 14}, {_prawa2, 13}, {_prawa3, 24}, {_prawa4, 18},    {_prawa5, 20}};
    for (const auto &c : cases) {
        EXPECT_EQ(strlen(c.text), c.len) << c.text;
    }
    EXPECT_STREQ(_name1, "Korvel");
    EXPECT_STREQ(_ver, "v1.0 rev2001");
    // "Mmm dd yyyy hh:mm:ss"
    const std::string d = _date_time;
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const size_t m = months.find(d.substr(0, 3));
    EXPECT_TRUE(m != std::string::npos && m % 3 == 0) << d;
    const char *form = "aaa_dd_dddd_dd:dd:dd";
    for (size_t i = 3; i < 20; ++i) {
        const bool digit = d[i] >= '0' && d[i] <= '9';
        if (form[i] == 'd') {
            EXPECT_TRUE(digit || (i == 4 && d[i] == ' ')) << d;
        } else {
            EXPECT_EQ(d[i], form[i] == '_' ? ' ' : form[i]) << d;
        }
    }
}

} // namespace
