// Measurement and autoranging on the simulated board: the converter and
// divider models, the input sources, and the firmware from power-on with a
// voltage at its terminals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "input.h"
#include "korvel_app.h"
#include "ksim.h"
#include "main.h"

namespace {

using ksim::ps_t;
constexpr ps_t US = ksim::PS_PER_US;
constexpr ps_t MS = ksim::PS_PER_MS;
constexpr ps_t CONVERSION = 7875 * ksim::PS_PER_NS; // 252 cycles at 32 MHz
constexpr ps_t SAMPLE_AT = 7484375;                 // 239.5 cycles at 32 MHz
constexpr ps_t START_COST = 1 * US;                 // 64 core cycles at 64 MHz
constexpr ps_t SDADC_PERIOD = 67500 * ksim::PS_PER_NS;
constexpr double LSB = ksim::ADC_VREF / 4095;

// Every test leaves the world as it found it: no source, no forced codes,
// no noise, no faults, no observer.
class Board : public ::testing::Test {
  protected:
    void TearDown() override {
        ksim::clear_observer();
        ksim::set_source(nullptr);
        ksim::set_adc_codes({}, false);
        ksim::set_adc_noise(0.0, 0);
        ksim::faults() = ksim::Faults{};
    }
};

// The chip set up as the firmware does it, without running main: clocks,
// pins, the tick, ADC1 and SDADC1 (not started).
void bring_up() {
    ksim::reset_for_test();
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_ADC1_Init();
    MX_SDADC1_Init();
}

uint16_t convert_once() {
    HAL_ADC_Start(&hadc1);
    EXPECT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    return static_cast<uint16_t>(HAL_ADC_GetValue(&hadc1));
}

// ---- ADC1 ------------------------------------------------------------------------------
using Adc1 = Board;

TEST_F(Adc1, ConversionTakesSamplingPlusTwelveAndAHalfCycles) {
    bring_up();
    ksim::set_adc_codes({1234}, true);
    EXPECT_EQ(ksim::adc_conversion_time(), CONVERSION);
    const ps_t t0 = ksim::now();
    ASSERT_EQ(HAL_ADC_Start(&hadc1), HAL_OK);
    EXPECT_EQ(ksim::now(), t0 + START_COST);
    ASSERT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(ksim::now(), t0 + START_COST + CONVERSION);
    EXPECT_EQ(HAL_ADC_GetValue(&hadc1), 1234u);
    // Read: nothing waits any more, so the next poll gives up.
    EXPECT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_TIMEOUT);
}

TEST_F(Adc1, StartDropsAnUnreadResultAndCutsAConversionShort) {
    bring_up();
    ksim::set_adc_codes({100, 200, 300}, false);
    HAL_ADC_Start(&hadc1);
    ksim::idle_for(20 * US); // finished, not read
    HAL_ADC_Start(&hadc1);
    const ps_t second = ksim::now();
    ASSERT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(ksim::now(), second + CONVERSION) << "the poll waits for the new conversion";
    EXPECT_EQ(HAL_ADC_GetValue(&hadc1), 200u);
    HAL_ADC_Start(&hadc1);
    ksim::idle_for(3 * US);
    HAL_ADC_Start(&hadc1); // cuts the third short: the fourth converts the input (0 V)
    ASSERT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(HAL_ADC_GetValue(&hadc1), 0u);
    const auto s = ksim::adc_stats();
    EXPECT_EQ(s.started, 4u);
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.aborted, 1u);
    EXPECT_EQ(s.reads, 2u);
}

TEST_F(Adc1, PollGivesUpAfterItsTimeoutOnTheTick) {
    bring_up();
    // No conversion under way, then one that never ends.
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead converter" : "nothing started");
        ksim::faults().adc_dead = dead;
        if (dead) {
            HAL_ADC_Start(&hadc1);
        }
        const uint32_t tick0 = HAL_GetTick();
        const ps_t t0 = ksim::now();
        EXPECT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_TIMEOUT);
        EXPECT_EQ(HAL_GetTick() - tick0, 11u) << "gives up once more than 10 ticks have passed";
        EXPECT_GT(ksim::now() - t0, 10 * MS);
        EXPECT_LE(ksim::now() - t0, 11 * MS);
    }
    EXPECT_EQ(ksim::adc_stats().timeouts, 2u);
}

TEST_F(Adc1, StartFromTheInterruptIsRefusedWhileTheLoopHoldsTheLock) {
    bring_up();
    HAL_SDADC_Start_IT(&hsdadc1);
    // The first SDADC1 interrupt comes half a microsecond into the
    // foreground's HAL_ADC_Start: its irqSDadc finds the handle locked.
    ksim::idle_for(SDADC_PERIOD - START_COST / 2);
    const ps_t t0 = ksim::now();
    EXPECT_EQ(HAL_ADC_Start(&hadc1), HAL_OK);
    auto s = ksim::adc_stats();
    EXPECT_EQ(s.sd_interrupts, 1u);
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.started, 1u) << "the refused start had no effect";
    EXPECT_EQ(s.started_in_isr, 0u);
    ASSERT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(ksim::now(), t0 + START_COST + CONVERSION) << "the foreground's start stands";
    HAL_ADC_GetValue(&hadc1);
    // The next interrupt, with the handle free, starts a conversion.
    ksim::idle_for(SDADC_PERIOD);
    s = ksim::adc_stats();
    EXPECT_EQ(s.sd_interrupts, 2u);
    EXPECT_EQ(s.started_in_isr, 1u);
    EXPECT_EQ(s.refused, 1u);
    // A locked handle refuses a start outright.
    hadc1.Lock = HAL_LOCKED;
    EXPECT_EQ(HAL_ADC_Start(&hadc1), HAL_BUSY);
    hadc1.Lock = HAL_UNLOCKED;
    EXPECT_EQ(ksim::adc_stats().started, 2u);
}

TEST_F(Adc1, InputIsTakenAtTheEndOfTheSamplingWindow) {
    bring_up();
    // A 0 -> 1 V step just before or just after the sampling instant.
    for (const ps_t offset : {SAMPLE_AT - 1000, SAMPLE_AT + 1000}) {
        SCOPED_TRACE(testing::Message() << "step " << offset << " ps after the start");
        const ps_t start = ksim::now() + START_COST;
        const double t_step = static_cast<double>(start + offset) / 1e12;
        ksim::set_source(ksim::make_steps({{0.0, 0.0}, {t_step, 1.0}}));
        const uint16_t code = convert_once();
        EXPECT_EQ(code, offset < SAMPLE_AT ? std::lround(1.0 / ksim::DIVIDER_RATIO[0] / LSB) : 0);
    }
    // A range switched during the sampling window counts, one switched
    // after it does not.
    ksim::set_source(ksim::make_const(1.0));
    const long on_range1 = std::lround(1.0 / ksim::DIVIDER_RATIO[1] / LSB);
    HAL_ADC_Start(&hadc1);
    ksim::idle_for(3 * US);
    HAL_GPIO_WritePin(D10_GPIO_Port, D10_Pin, GPIO_PIN_RESET);
    ASSERT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(HAL_ADC_GetValue(&hadc1), static_cast<uint32_t>(on_range1));
    HAL_ADC_Start(&hadc1);
    ksim::idle_for(SAMPLE_AT + 100);
    HAL_GPIO_WritePin(D10_GPIO_Port, D10_Pin, GPIO_PIN_SET);
    ASSERT_EQ(HAL_ADC_PollForConversion(&hadc1, 10), HAL_OK);
    EXPECT_EQ(HAL_ADC_GetValue(&hadc1), static_cast<uint32_t>(on_range1));
}

TEST_F(Adc1, QuantisesToTheNearestCodeAndClamps) {
    bring_up();
    // Input volts at the terminals on range 0 for a given converter level (LSB).
    auto at = [](double lsb) { return lsb * LSB * ksim::DIVIDER_RATIO[0]; };
    const struct {
        double volts;
        uint16_t code;
    } cases[] = {
        {at(0.49), 0},      {at(0.51), 1},      {at(2047.49), 2047}, {at(2047.51), 2048},
        {at(4094.6), 4095}, {at(4095.0), 4095}, {250.0, 4095},       {-1.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V");
        ksim::set_source(ksim::make_const(c.volts));
        EXPECT_EQ(convert_once(), c.code);
    }
}

TEST_F(Adc1, NoiseIsSeededAndHasTheAskedSpread) {
    // Mid-code input, noise of 2 LSB: the codes' mean stays, their spread is
    // the noise (plus a twelfth of an LSB squared from rounding).
    auto run = [](uint64_t seed, int n) {
        bring_up();
        ksim::set_source(ksim::make_const(2000.0 * LSB * ksim::DIVIDER_RATIO[0]));
        ksim::set_adc_noise(2.0, seed);
        std::vector<int> codes;
        for (int i = 0; i < n; ++i) {
            codes.push_back(convert_once());
        }
        return codes;
    };
    const auto a = run(42, 4000);
    double sum = 0, sq = 0;
    for (int c : a) {
        sum += c;
        sq += (c - 2000.0) * (c - 2000.0);
    }
    const double mean = sum / a.size();
    const double sd = std::sqrt(sq / a.size() - (mean - 2000) * (mean - 2000));
    EXPECT_NEAR(mean, 2000.0, 0.15);
    EXPECT_NEAR(sd, std::sqrt(4.0 + 1.0 / 12), 0.2);
    EXPECT_EQ(run(42, 200), std::vector<int>(a.begin(), a.begin() + 200))
        << "same seed, same codes";
    EXPECT_NE(run(43, 200), std::vector<int>(a.begin(), a.begin() + 200));
}

// ---- The divider ---------------------------------------------------------------------
using Divider = Board;

TEST_F(Divider, SwitchesSelectTheRatioAndDoubleLowIsAFault) {
    bring_up();
    const double r0 = ksim::DIVIDER_RATIO[0];
    const struct {
        const char *name;
        GPIO_PinState d10, d100, d1000;
        double ratio;
    } cases[] = {
        {"released", GPIO_PIN_SET, GPIO_PIN_SET, GPIO_PIN_SET, r0},
        {"D10", GPIO_PIN_RESET, GPIO_PIN_SET, GPIO_PIN_SET, ksim::DIVIDER_RATIO[1]},
        {"D100", GPIO_PIN_SET, GPIO_PIN_RESET, GPIO_PIN_SET, ksim::DIVIDER_RATIO[2]},
        {"D1000", GPIO_PIN_SET, GPIO_PIN_SET, GPIO_PIN_RESET, ksim::DIVIDER_RATIO[3]},
        {"released again", GPIO_PIN_SET, GPIO_PIN_SET, GPIO_PIN_SET, r0},
        {"D10+D100", GPIO_PIN_RESET, GPIO_PIN_RESET, GPIO_PIN_SET,
         ksim::DIVIDER_RATIO[1] + ksim::DIVIDER_RATIO[2] - r0},
    };
    ksim::set_source(ksim::make_const(2.5));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HAL_GPIO_WritePin(D10_GPIO_Port, D10_Pin, c.d10);
        HAL_GPIO_WritePin(D100_GPIO_Port, D100_Pin, c.d100);
        HAL_GPIO_WritePin(D1000_GPIO_Port, D1000_Pin, c.d1000);
        EXPECT_DOUBLE_EQ(ksim::divider_ratio(), c.ratio);
        EXPECT_DOUBLE_EQ(ksim::converter_volts(), 2.5 / c.ratio);
        EXPECT_EQ(convert_once(), std::min(4095L, std::lround(2.5 / c.ratio / LSB)));
    }
    // The double-low state of the last case lasts until D100 lets go.
    const ps_t from = ksim::pin_history().back().t;
    ksim::idle_for(5 * MS);
    HAL_GPIO_WritePin(D100_GPIO_Port, D100_Pin, GPIO_PIN_SET);
    const auto f = ksim::divider_faults();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].from, from);
    EXPECT_EQ(f[0].to - f[0].from, 5 * MS + START_COST + CONVERSION);
    EXPECT_EQ(f[0].mask, 3u);
}

// ---- SDADC1 ------------------------------------------------------------------------------
using Sdadc1 = Board;

TEST_F(Sdadc1, InterruptsEvery360ClockCyclesAndRestartsAdc1) {
    bring_up();
    EXPECT_EQ(ksim::sdadc_conversion_period(), SDADC_PERIOD);
    HAL_SDADC_Start_IT(&hsdadc1);
    ksim::idle_for(SDADC_PERIOD - 1);
    EXPECT_EQ(ksim::adc_stats().sd_interrupts, 0u);
    ksim::idle_for(1);
    EXPECT_EQ(ksim::adc_stats().sd_interrupts, 1u);
    ksim::idle_for(10 * MS); // 148.1 periods
    const auto s = ksim::adc_stats();
    EXPECT_EQ(s.sd_interrupts, 149u);
    EXPECT_EQ(ksim::irq_count(SDADC1_IRQn), 149u);
    EXPECT_EQ(s.started_in_isr, 149u) << "every interrupt restarts ADC1";
    EXPECT_EQ(s.sd_overruns, 0u) << "irqSDadc reads every result";
}

TEST_F(Sdadc1, ReadingTheResultAcknowledgesIt) {
    ksim::reset_for_test();
    SystemClock_Config();
    // Skip the hook so the interrupt line stays off: nobody reads the results.
    hsdadc1.State = HAL_SDADC_STATE_READY;
    MX_SDADC1_Init();
    HAL_SDADC_Start_IT(&hsdadc1);
    ksim::idle_for(3 * SDADC_PERIOD);
    auto s = ksim::adc_stats();
    EXPECT_EQ(s.sd_interrupts, 0u);
    EXPECT_EQ(s.sd_conversions, 3u);
    EXPECT_EQ(s.sd_overruns, 2u);
    HAL_SDADC_GetValue(&hsdadc1);
    ksim::idle_for(SDADC_PERIOD);
    s = ksim::adc_stats();
    EXPECT_EQ(s.sd_conversions, 4u);
    EXPECT_EQ(s.sd_overruns, 2u) << "the read cleared the flag";
}

// ---- Input sources ---------------------------------------------------------------------
ksim::ps_t at_s(double s) {
    return static_cast<ps_t>(s * 1e12 + 0.5);
}

TEST(InputSource, DescriptionsGiveTheirWaveforms) {
    const struct {
        const char *desc;
        double t_s;
        double volts;
    } cases[] = {
        {"5", 3.0, 5.0},
        {"-0.25", 0.0, -0.25},
        {"const:1e3", 7.0, 1000.0},
        {"step:0@0,50@2,0.2@10", 1.999, 0.0},
        {"step:0@0,50@2,0.2@10", 2.0, 50.0},
        {"step:0@0,50@2,0.2@10", 9.999, 50.0},
        {"step:0@0,50@2,0.2@10", 100.0, 0.2},
        {"step:3@1", 0.0, 3.0},
        {"ramp:0@0,5@10", 5.0, 2.5},
        {"ramp:0@0,5@10", 20.0, 5.0},
        {"ramp:1@2,3@4", 0.0, 1.0},
        {"ramp:1@2,3@4,-1@6", 5.0, 1.0},
        {"sine:1,2,50", 0.005, 3.0},
        {"sine:1,2,50", 0.015, -1.0},
        {"sine:0,1,1,90", 0.0, 1.0},
        {"noise:1.5,0", 4.0, 1.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.desc << " at " << c.t_s << " s");
        const auto r = ksim::parse_source(c.desc);
        ASSERT_TRUE(r) << r.error;
        EXPECT_NEAR(r.source->volts(at_s(c.t_s)), c.volts, 1e-9);
    }
}

// The stretch a source names must hold its value to its last instant and,
// where a step or the ramp's first point ends it, end exactly there.
TEST(InputSource, HeldStretchesHoldTheirValueAndEndAtTheNextPoint) {
    const struct {
        const char *desc;
        double t_s;
        bool ends_at_change; // the value at the stretch's end differs
        bool for_ever;
    } cases[] = {
        {"5", 3.0, false, true},
        {"step:0@0,50@2.0000001,0.2@10.123456789", 1.5, true, false},
        {"step:0@0,50@2.0000001,0.2@10.123456789", 2.0000001, true, false},
        {"step:0@0,50@2.0000001,0.2@10.123456789", 10.2, false, true},
        {"step:3@1.7", 0.0, false, false}, // the first value also before the first point
        {"ramp:1@2.3,3@4", 0.5, false, false},
        {"ramp:1@2.3,3@4", 4.0, false, true},
        {"ramp:1@2.3,3@4", 3.0, false, false}, // on the slope: only the instant itself
        {"sine:1,2,50", 0.005, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.desc << " at " << c.t_s << " s");
        const auto r = ksim::parse_source(c.desc);
        ASSERT_TRUE(r) << r.error;
        const ksim::Source &src = *r.source;
        const ps_t t = at_s(c.t_s);
        const ps_t end = src.held_until(t);
        ASSERT_GT(end, t);
        EXPECT_EQ(end == ksim::NEVER, c.for_ever);
        const double v = src.volts(t);
        const ps_t last = end == ksim::NEVER ? t + ksim::ms(100000) : end - 1;
        for (ps_t u : {t + (last - t) / 3, t + (last - t) / 2, last}) {
            EXPECT_EQ(src.volts(u), v) << "at " << u << " ps, the stretch ends at " << end;
        }
        if (c.ends_at_change) {
            EXPECT_NE(src.volts(end), v);
        }
    }
}

TEST(InputSource, NoiseIsGaussianAndRepeatable) {
    const auto a = ksim::parse_source("noise:1,0.5,7");
    const auto b = ksim::parse_source("noise:1,0.5,7");
    const auto c = ksim::parse_source("noise:1,0.5,8");
    ASSERT_TRUE(a && b && c);
    double sum = 0, sq = 0;
    int differ = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const ps_t t = static_cast<ps_t>(i) * 67 * US;
        const double v = a.source->volts(t);
        EXPECT_EQ(v, b.source->volts(t));
        differ += v != c.source->volts(t);
        sum += v;
        sq += (v - 1) * (v - 1);
    }
    EXPECT_NEAR(sum / n, 1.0, 0.02);
    EXPECT_NEAR(std::sqrt(sq / n), 0.5, 0.02);
    EXPECT_EQ(differ, n) << "another seed, other values";
}

TEST(InputSource, BadDescriptionsSayWhatIsWrong) {
    const struct {
        const char *desc;
        const char *says;
    } cases[] = {
        {"", "empty description"},
        {"const:abc", "expected const:VOLTS"},
        {"const:nan", "expected const:VOLTS"},
        {"const:1e999", "expected const:VOLTS"},
        {"step:", "expected VOLTS@SECONDS"},
        {"ramp:5", "expected VOLTS@SECONDS, got \"5\""},
        {"step:0@0,5@0", "not after the previous"},
        {"step:0@-1", "is negative"},
        {"step:1@x", "got \"1@x\""},
        {"sine:1,2", "expected sine:OFFSET,AMP,FREQ_HZ"},
        {"sine:1,2,3,4,5", "expected sine:OFFSET,AMP,FREQ_HZ"},
        {"sine:1,2,-50", "Hz is negative"},
        {"noise:0,-1", "V is negative"},
        {"noise:0,1,x", "seed \"x\""},
        {"noise:0", "expected noise:MEAN,SD"},
        {"sinus:1,2,3", "none of const, step, ramp, sine, noise, csv"},
        {"/no/such/file.csv", "cannot open /no/such/file.csv"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        const auto r = ksim::parse_source(c.desc);
        EXPECT_FALSE(r);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        if (*c.desc != 0 && c.desc[0] != '/') {
            EXPECT_NE(r.error.find(std::string("\"") + c.desc + "\""), std::string::npos)
                << "names the description: " << r.error;
        }
    }
}

std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = testing::TempDir() + "korvel_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(InputSource, CsvIsInterpolatedAndHeldAtTheEnds) {
    const std::string path =
        write_file("ok.csv", "# bench run\r\ntime_s,volts\r\n\r\n1, 0\r\n2,10\n 3 ,-2 \n");
    for (const std::string &desc : {path, "csv:" + path}) {
        SCOPED_TRACE(desc);
        const auto r = ksim::parse_source(desc);
        ASSERT_TRUE(r) << r.error;
        const struct {
            double t_s, volts;
        } pts[] = {{0.0, 0.0}, {1.0, 0.0},  {1.25, 2.5}, {2.0, 10.0},
                   {2.5, 4.0}, {3.0, -2.0}, {60.0, -2.0}};
        for (const auto &p : pts) {
            EXPECT_NEAR(r.source->volts(at_s(p.t_s)), p.volts, 1e-9) << p.t_s << " s";
        }
    }
}

TEST(InputSource, BadCsvNamesTheFileAndLine) {
    const struct {
        const char *name;
        const char *text;
        const char *says; // after "<path>"
    } cases[] = {
        {"semicolon.csv", "time_s,volts\n0,1\n1.0;2\n",
         ":3: expected a \"time_s,volts\" row of two numbers, got \"1.0;2\""},
        {"backwards.csv", "0,1\n2,1\n# note\n1,5\n",
         ":4: time 1.000000 s is not after the previous 2.000000 s"},
        {"three.csv", "0,1,2\n", ":1: expected a \"time_s,volts\" row"},
        {"nan.csv", "0,nan\n", ":1: expected a \"time_s,volts\" row"},
        {"negative.csv", "-1,0\n", ":1: time -1.000000 s is negative"},
        {"header_only.csv", "time_s,volts\n", ": no \"time_s,volts\" rows"},
        {"empty.csv", "", ": no \"time_s,volts\" rows"},
        {"late_header.csv", "0,1\ntime_s,volts\n", ":2: expected a \"time_s,volts\" row"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file(c.name, c.text);
        const auto r = ksim::parse_source(path);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error.rfind(path + c.says, 0), 0u) << r.error;
    }
}

// ---- The firmware on the board ---------------------------------------------------------
// What each frame showed: copied when the frame's pixels have reached the
// panel (the frame value is then the frame's).
struct Frame {
    ps_t t;
    uint8_t zakres;
    uint16_t dzielWej;
    float wart;
};

// Every ADC1 result the firmware read, with the measurement as it stood
// just before the read (the previous pass has finished by then).
struct Read {
    ps_t t;
    uint16_t code;
    uint16_t pomiar;
    float napiecie;
};

struct Trace {
    std::vector<Frame> frames;
    std::vector<Read> reads;
    void attach(bool with_reads) {
        ksim::Observer o;
        o.frame = [this](ps_t t, size_t px) {
            if (px == 128 * 128 && t > 9 * ksim::PS_PER_S) {
                frames.push_back({t, Zakres, dzielWej, wartDlaAuto});
            }
        };
        if (with_reads) {
            o.adc_read = [this](ps_t t, uint16_t c) {
                reads.push_back({t, c, PomiarAdc1, NapiecieAdc1});
            };
        }
        ksim::set_observer(o);
    }
};

// Range changes seen on the switch outputs: (time, range) after each edge
// that completes a selection, the time of the last edge of a selection.
struct Change {
    ps_t t;
    int range;
};
std::vector<Change> range_changes() {
    std::vector<Change> out;
    int low[3] = {0, 0, 0};
    for (const auto &c : ksim::pin_history()) {
        int k = c.line == ksim::Line::D10     ? 0
                : c.line == ksim::Line::D100  ? 1
                : c.line == ksim::Line::D1000 ? 2
                                              : -1;
        if (k < 0) {
            continue;
        }
        low[k] = c.level == ksim::Level::Low;
        const int n = low[0] + low[1] + low[2];
        if (n > 1) {
            continue; // inside a selection
        }
        const int range = low[0] ? 1 : low[1] ? 2 : low[2] ? 3 : 0;
        if (!out.empty() && out.back().t == c.t) {
            out.back().range = range; // same selection, later write
        } else if (out.empty() ? range != 0 : out.back().range != range) {
            out.push_back({c.t, range});
        }
    }
    return out;
}

// The averaging rule, checked at every read: the measurement seen equals
// the floor average of the last complete block of eight reads before it,
// and its voltage the double-precision scaling of that.
void expect_blocks_of_eight(const std::vector<Read> &reads) {
    uint32_t sum = 0;
    uint16_t expect = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (i > 0 && i % 8 == 0) {
            expect = static_cast<uint16_t>(sum / 8);
            sum = 0;
        }
        ASSERT_EQ(reads[i].pomiar, expect) << "read " << i;
        ASSERT_EQ(reads[i].napiecie, static_cast<float>(expect * 3.2984 / 4095)) << "read " << i;
        sum += reads[i].code;
    }
}

using Firmware = Board;

TEST_F(Firmware, ConvertersRunAtTheirConfiguredRates) {
    ksim::power_on();
    ksim::run_until(2 * ksim::PS_PER_S);
    EXPECT_EQ(ksim::adc_conversion_time(), CONVERSION);
    EXPECT_EQ(ksim::sdadc_conversion_period(), SDADC_PERIOD);
    const auto a = ksim::adc_stats();
    ksim::run_until(3 * ksim::PS_PER_S);
    const auto b = ksim::adc_stats();
    // 1 s / 67.5 us = 14814.8 conversions, each restarting ADC1; the loop
    // reads about one result per interrupt.
    EXPECT_GE(b.sd_interrupts - a.sd_interrupts, 14814u);
    EXPECT_LE(b.sd_interrupts - a.sd_interrupts, 14815u);
    EXPECT_EQ(b.started_in_isr - a.started_in_isr, b.sd_interrupts - a.sd_interrupts);
    EXPECT_GT(b.reads - a.reads, 14000u);
    EXPECT_EQ(b.timeouts, 0u);
    EXPECT_EQ(b.sd_overruns, 0u);
}

TEST_F(Firmware, AveragesBlocksOfEightSamples) {
    // With SDADC1 silent only the loop restarts ADC1, one conversion per
    // tick, so the forced codes arrive in order: a full-scale block, a block
    // summing to 7, then a block of 2048.
    std::vector<uint16_t> codes(8, 4095);
    codes.insert(codes.end(), {1, 1, 1, 1, 1, 1, 1, 0});
    codes.insert(codes.end(), 8, 2048);
    ksim::set_adc_codes(codes, false);
    Trace run;
    run.attach(true);
    ksim::power_on();
    ksim::faults().sdadc_dead = true; // faults are cleared with the power
    ksim::run_until(200 * MS);
    ASSERT_GE(run.reads.size(), 25u);
    for (size_t i = 0; i < codes.size(); ++i) {
        ASSERT_EQ(run.reads[i].code, codes[i]) << "read " << i;
    }
    const struct {
        size_t read;
        uint16_t pomiar;
        float volts;
    } after[] = {{7, 0, 0.0f}, {8, 4095, 3.2984f}, {16, 0, 0.0f}, {24, 2048, 1.6496027708053589f}};
    for (const auto &a : after) {
        SCOPED_TRACE(testing::Message() << "at read " << a.read);
        EXPECT_EQ(run.reads[a.read].pomiar, a.pomiar);
        EXPECT_EQ(run.reads[a.read].napiecie, a.volts);
    }
    expect_blocks_of_eight(run.reads);
}

TEST_F(Firmware, FailedPollsCostSamplesNotBlocks) {
    // Distinct codes, so a block boundary in the wrong place shows.
    std::vector<uint16_t> codes;
    for (uint16_t c = 0; c < 4096; c += 37) {
        codes.push_back(c);
    }
    ksim::set_adc_codes(codes, true);
    Trace run;
    run.attach(true);
    ksim::power_on();
    ksim::run_until(300 * MS);
    const auto before = ksim::adc_stats();
    ksim::faults().adc_dead = true; // 25 ms without a finished conversion
    ksim::run_until(325 * MS);
    ksim::faults().adc_dead = false;
    ksim::run_until(400 * MS);
    const auto s = ksim::adc_stats();
    EXPECT_EQ(before.timeouts, 0u);
    EXPECT_EQ(s.timeouts, 2u) << "two 10 ms polls fail inside 25 ms";
    // Each successful poll read once and restarted once; the failed ones
    // did neither (the start-up step made the first start).
    EXPECT_EQ(s.started - s.started_in_isr, s.reads + 1);
    // No read inside the dead window, reads again right after it.
    bool gap = false;
    for (size_t i = 1; i < run.reads.size(); ++i) {
        if (run.reads[i].t - run.reads[i - 1].t > 20 * MS) {
            gap = true;
            EXPECT_LE(run.reads[i - 1].t, 300 * MS + 100 * US);
            EXPECT_GE(run.reads[i].t, 325 * MS);
            EXPECT_LE(run.reads[i].t, 325 * MS + 100 * US);
        }
    }
    EXPECT_TRUE(gap);
    expect_blocks_of_eight(run.reads);
}

TEST_F(Firmware, PowerUpWalksFromRangeTwoToZeroWhateverTheInput) {
    for (const double volts : {0.0, 0.5, 5.0, 50.0, 500.0}) {
        SCOPED_TRACE(testing::Message() << volts << " V");
        ksim::set_source(ksim::make_const(volts));
        Trace run;
        run.attach(false);
        ksim::power_on();
        ksim::run_until(ksim::ms(10200));
        const auto ch = range_changes();
        ASSERT_GE(ch.size(), 3u);
        // Range 2 at start-up step 8, 1 on the first pass, 0 a second later.
        EXPECT_EQ(ch[0].range, 2);
        EXPECT_EQ(ch[1].range, 1);
        EXPECT_EQ(ch[2].range, 0);
        EXPECT_LT(ch[1].t - ch[0].t, 1 * MS + 10 * US) << "first pass within a tick of start-up";
        EXPECT_GE(ch[2].t - ch[1].t, 999 * MS);
        EXPECT_LE(ch[2].t - ch[1].t, 1000 * MS + 10 * US);
        EXPECT_LT(ch[2].t, 2 * ksim::PS_PER_S);
        ASSERT_GE(run.frames.size(), 1u);
        EXPECT_GE(run.frames[0].t, 10 * ksim::PS_PER_S);
        EXPECT_EQ(run.frames[0].zakres, 0) << "the first frame is measured on range 0";
        EXPECT_EQ(run.frames[0].dzielWej, 1);
        // D1000 is never touched; the step from 2 to 1 engages D10 before it
        // releases D100 (two calls apart on the chip; no virtual time here).
        for (const auto &c : ksim::pin_history()) {
            EXPECT_FALSE(c.line == ksim::Line::D1000 && c.level == ksim::Level::Low);
        }
        const auto f = ksim::divider_faults();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].from, ch[1].t);
        EXPECT_EQ(f[0].to, ch[1].t);
        EXPECT_EQ(f[0].mask, 3u);
    }
}

// An evaluation comes on the first pass after the hold timer has run out:
// 999 to 1000 ms after the one before, or, when a frame was being drawn
// then, in the pass right after that frame.
void expect_next_evaluation(ps_t prev, ps_t t, const std::vector<Frame> &frames) {
    const ps_t due_from = prev + 999 * MS;
    const ps_t due_to = prev + 1000 * MS + 10 * US;
    EXPECT_GE(t, due_from);
    if (t <= due_to) {
        return;
    }
    bool after_frame = false;
    for (const auto &f : frames) {
        after_frame |= f.t > due_to && f.t <= t && t - f.t <= 100 * US;
    }
    EXPECT_TRUE(after_frame) << ksim::to_ms(t - prev)
                             << " ms after the previous evaluation, not after a frame";
}

// Range, its divider ratio and calibration (volts at the terminals per volt
// read at the converter after calibration).
double half_lsb_at_input(int range) {
    static const double K[4] = {1.05386416861827, 1.08481262327416, 1.0, 1.0};
    static const int D[4] = {1, 11, 101, 1001};
    return 0.5 * LSB * K[range] * D[range];
}

TEST_F(Firmware, SettlesOnTheRangeThatFitsTheInput) {
    const struct {
        double volts;
        int range;
    } cases[] = {{0.5, 0}, {0.031, 0}, {5.0, 1}, {10.5, 1}, {50.0, 2}, {500.0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.volts << " V");
        ksim::set_source(ksim::make_const(c.volts));
        Trace run;
        run.attach(false);
        ksim::power_on();
        ksim::run_until(ksim::ms(14000));
        ASSERT_GT(run.frames.size(), 20u);
        // The climb: one step per evaluation, a second apart, then nothing.
        const auto ch = range_changes();
        std::vector<Change> climb(ch.begin() + 3, ch.end());
        ASSERT_EQ(climb.size(), static_cast<size_t>(c.range));
        for (size_t i = 0; i < climb.size(); ++i) {
            EXPECT_EQ(climb[i].range, static_cast<int>(i) + 1);
            EXPECT_GT(climb[i].t, run.frames[0].t);
            if (i > 0) {
                expect_next_evaluation(climb[i - 1].t, climb[i].t, run.frames);
            }
        }
        // The last frames: the range, and the value on it.
        for (size_t i = run.frames.size() - 5; i < run.frames.size(); ++i) {
            const Frame &f = run.frames[i];
            EXPECT_EQ(f.zakres, c.range);
            if (c.volts / f.dzielWej > 3.2984 * 0.999) {
                EXPECT_EQ(f.wart, 3.2984f) << "above full scale on range 2, not clamped";
            } else {
                EXPECT_NEAR(f.wart * f.dzielWej, c.volts,
                            half_lsb_at_input(c.range) * 1.0001 + 1e-6 * c.volts);
            }
        }
    }
}

TEST_F(Firmware, TopCodeClimbsThroughTheCalibrations) {
    // Every conversion at the top code: the frames show it calibrated per
    // range while the range climbs to 2 and stays there.
    ksim::set_adc_codes({4095}, true);
    Trace run;
    run.attach(false);
    ksim::power_on();
    ksim::run_until(ksim::ms(14000));
    const struct {
        int range;
        float wart;
    } want[] = {{0, 3.4760653972625732f}, {1, 3.578145980834961f}, {2, 3.2984f}};
    for (const auto &w : want) {
        SCOPED_TRACE(testing::Message() << "range " << w.range);
        int n = 0;
        for (const auto &f : run.frames) {
            if (f.zakres == w.range) {
                ++n;
                EXPECT_EQ(f.wart, w.wart);
            }
        }
        EXPECT_GE(n, w.range == 0 ? 1 : 3);
    }
    EXPECT_EQ(run.frames.back().zakres, 2);
}

TEST_F(Firmware, StepDownWalksOneRangeASecond) {
    const auto src = ksim::parse_source("step:50@0,0.2@15");
    ASSERT_TRUE(src) << src.error;
    ksim::set_source(src.source);
    Trace run;
    run.attach(false);
    ksim::power_on();
    ksim::run_until(ksim::ms(19000));
    std::vector<Change> down;
    for (const auto &c : range_changes()) {
        if (c.t > 15 * ksim::PS_PER_S) {
            down.push_back(c);
        }
    }
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].range, 1);
    EXPECT_EQ(down[1].range, 0);
    EXPECT_LT(down[0].t, ksim::ms(16200)) << "the first evaluation after a frame of the new input";
    expect_next_evaluation(down[0].t, down[1].t, run.frames);
    const Frame &last = run.frames.back();
    EXPECT_EQ(last.zakres, 0);
    EXPECT_NEAR(last.wart * last.dzielWej, 0.2, half_lsb_at_input(0) * 1.0001);
}

} // namespace
