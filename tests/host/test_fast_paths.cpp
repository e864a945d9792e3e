// The board's fast paths (the burst's cycle in line, runs of bytes to the
// panel, time moved in line over quiet stretches) against its plain paths:
// the same fixed runs must give the same board state, panel pictures, frame
// records and events, byte for byte, and the digests stored here. A stored
// digest that no longer matches is a change of the board's behaviour: find
// where with korvel-sim-digest (KORVEL_DIGEST_DUMP=1) before storing a new one.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "Pantric.h"
#include "board_digest.h"
#include "input.h"
#include "ksim.h"
#include "main.h"

using namespace board_digest;

namespace {

struct Case {
    const char *name;
    Watch watch;
    std::function<Result(Watch)> run;
    uint64_t stable; // the fast run's stable digest
};

Result steady25(Watch w) { return steady(w, 25); }
Result stepped_run(Watch w) { return stepped(w); }
Result faults_run(Watch w) { return faults(w); }
Result held_run(Watch w) { return held(w); }

// Stops just after SDADC1's ends of conversion inside frame bursts, at
// offsets up to a byte's time: the stop is then due before the byte the
// conversion's end falls in has ended, so the wake-up served in the burst
// meets a second event at once. The conversions' instants are found to the
// nanosecond by scanning with stops (they come one period apart).
Result wakes_run(Watch w) {
    Scenario s(w, nullptr);
    ksim::set_source(ksim::make_const(0.7));
    ksim::power_on();
    const ksim::ps_t period = ksim::sdadc_conversion_period();
    const auto count = [] { return ksim::irq_count(SDADC1_IRQn); };
    // The first end after lo: (lo, hi] holds it, hi - lo at most the step.
    const auto bracket = [&](ksim::ps_t lo, ksim::ps_t step) {
        ksim::run_until(lo);
        const uint64_t before = count();
        for (ksim::ps_t t = lo + step;; t += step) {
            ksim::run_until(t);
            if (count() != before) {
                return std::pair{t - step, t};
            }
        }
    };
    for (const double burst_ms : {10150.5, 16750.2}) { // inside two frames' bursts
        auto [lo, hi] = bracket(ksim::ms(burst_ms), 250000);
        for (const ksim::ps_t step : {10000, 1000}) {
            std::tie(lo, hi) = bracket(lo + period, step);
        }
        const ksim::ps_t bt = 8 * (1000000000000ull / ksim::spi_clock_hz());
        const ksim::ps_t offsets[] = {1, bt / 5, bt / 3, bt / 2, 2 * bt / 3, bt - 1};
        ksim::ps_t at = hi; // the last end found, to within a nanosecond
        for (int k = 1; k <= 180; ++k) {
            at += period;
            s.stop_at(ksim::to_ms(at + offsets[k % 6]));
        }
    }
    s.stop_at(17500);
    return s.finish();
}

const Case CASES[] = {
    {"steady_unobserved", Watch::None, steady25, 0xf62d42b5658d92c5ull},
    {"steady_frames", Watch::Frames, steady25, 0x96797767cd2e0115ull},
    {"steady_observed", Watch::Everything, steady25, 0x7a505d07110a0b83ull},
    {"stepped_unobserved", Watch::None, stepped_run, 0xa47a477b583e8d57ull},
    {"stepped_frames", Watch::Frames, stepped_run, 0x8aa5fc27e809584dull},
    {"stepped_observed", Watch::Everything, stepped_run, 0x6d15aac37411428cull},
    {"faults_unobserved", Watch::None, faults_run, 0x5c56b9ce91af5076ull},
    {"faults_frames", Watch::Frames, faults_run, 0xe6dbe309f2646330ull},
    {"faults_observed", Watch::Everything, faults_run, 0xdc05f4f56b75e812ull},
    {"held_unobserved", Watch::None, held_run, 0x1ecffaf039a7d442ull},
    {"held_frames", Watch::Frames, held_run, 0x9d10248fa2706a24ull},
    {"wakes_unobserved", Watch::None, wakes_run, 0xe4532666e467a2bbull},
    {"wakes_bytes", Watch::Bytes, wakes_run, 0xeb87ee4e470ca777ull},
    {"steady_bytes", Watch::Bytes, steady25, 0xab11120dbcc1f1a2ull},
    {"stepped_bytes", Watch::Bytes, stepped_run, 0xa765ccefe54fa76aull},
    {"faults_bytes", Watch::Bytes, faults_run, 0x16a9de5072ed3d42ull},
};

class FastPaths : public testing::TestWithParam<Case> {
  protected:
    void TearDown() override { ksim::set_plain_paths(false); }
};

TEST_P(FastPaths, SameRunAsPlainPathsAndAsStored) {
    const Case &c = GetParam();
    ksim::set_plain_paths(false);
    const Result fast = c.run(c.watch);
    ksim::set_plain_paths(true);
    const Result plain = c.run(c.watch);
    EXPECT_EQ(fast.full, plain.full) << "the fast paths change the run";
    EXPECT_EQ(fast.stable, plain.stable) << "the fast paths change the run";
    EXPECT_EQ(fast.stable, c.stable) << std::hex << "the board's behaviour changed: 0x" << fast.stable;
}

INSTANTIATE_TEST_SUITE_P(Runs, FastPaths, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace

// The link driven at its registers in orders the frame's loop never takes
// (two writes in a row, a write while a byte waits, reads past the wait,
// a wait for the transmitter to go idle), mixed with the loop's own order,
// over several milliseconds: every read's value, every access's time, every
// byte on the wire and what the panel made of them are the same on the fast
// paths (the burst's cycle entered from each of its phases, at and short of
// its byte limit) as on the plain ones.
namespace {

std::vector<uint64_t> link_patterns_run(bool plain) {
    ksim::set_plain_paths(plain);
    ksim::reset_for_test();
    // The bytes as the observer is told of them (after the burst's cycle
    // they were written in), and apart from them what the accesses saw.
    std::vector<uint64_t> wire, log;
    ksim::Observer o;
    o.spi_byte = [&wire](ksim::ps_t start, ksim::ps_t period, uint8_t b) {
        wire.insert(wire.end(), {b, start, period});
    };
    ksim::set_observer(o);
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_SPI1_Init();
    MX_ADC1_Init();
    TFT_ILI9163C_SpiEnable();
    TFT_ILI9163C_setAddrWindow(0, 0, 127, 127);
    HAL_GPIO_WritePin(LCD_A0_GPIO_Port, LCD_A0_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, GPIO_PIN_RESET);
    // Each read's value; the time and the tick at every 16th access (a look
    // at the board ends the burst's cycle, so the cycle runs in line between).
    uint32_t accesses = 0;
    const auto timed = [&log, &accesses] {
        if (++accesses % 16 == 0) {
            log.insert(log.end(), {ksim::now(), ksim::hal_tick()});
        }
    };
    const auto rd = [&log, &timed] {
        const uint32_t v = SPI1->SR;
        log.push_back(v);
        timed();
        return v;
    };
    uint8_t next = 0;
    const auto wr = [&next, &timed] {
        SPI_DR8(SPI1) = next;
        next = static_cast<uint8_t>(next * 5 + 3);
        timed();
    };
    const auto wait_room = [&rd] {
        while (!(rd() & SPI_SR_TXE)) {
        }
    };
    const auto step = [&](uint32_t kind) {
        switch (kind) {
        case 0: // two writes in a row
            wr();
            wr();
            wait_room();
            break;
        case 1: // a write while the byte before it waits
            wr();
            rd();
            wr();
            wait_room();
            break;
        case 2: // a read more: once the transmitter is empty, a wait for the next interrupt
            rd();
            break;
        case 3: // the transmitter idle
            while (rd() & (SPI_SR_FTLVL | SPI_SR_BSY)) {
            }
            break;
        default: // the frame's loop
            wait_room();
            wr();
            wait_room();
            break;
        }
    };
    uint32_t seed = 12345;
    for (int i = 0; i < 30000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t pick = (seed >> 16) % 1024;
        step(pick < 2 ? 2 + pick : pick < 256 ? pick / 128 : 4);
    }
    // The same orders just before the tick, the bytes at offsets from it
    // that are not whole bytes' times (set by ADC1's conversions, 7.875 us
    // each): the cycle entered with its byte limit reached at once.
    for (uint32_t k = 0; k < 48; ++k) {
        step(3);
        const uint32_t tick = ksim::hal_tick();
        while (ksim::hal_tick() == tick) {
            step(2); // to the tick
        }
        for (uint32_t c = 0; c < k % 4; ++c) {
            HAL_ADC_Start(&hadc1);
            HAL_ADC_PollForConversion(&hadc1, 10);
        }
        step(0); // a write first: a read would wait for the next interrupt
        const ksim::ps_t at = ksim::now() + ksim::PS_PER_MS - 3 * ksim::PS_PER_US + (k / 4) * 250000;
        while (ksim::now() < at) {
            step(4);
        }
        for (uint32_t j = 0; j < 6; ++j) {
            step((k + j) % 2);
            step(4);
        }
    }
    // A write by itself just before the tick (after a conversion of ADC1,
    // which ends the cycle): the cycle entered as the byte starts, with its
    // byte limit reached at once.
    for (uint32_t k = 0; k < 40; ++k) {
        step(3);
        const uint32_t tick = ksim::hal_tick();
        while (ksim::hal_tick() == tick) {
            step(2);
        }
        const ksim::ps_t at = ksim::now() + ksim::PS_PER_MS - 9 * ksim::PS_PER_US - k * 25000;
        step(0);
        while (ksim::now() < at) {
            step(4);
        }
        HAL_ADC_Start(&hadc1);
        HAL_ADC_PollForConversion(&hadc1, 10);
        step(k % 2);
        step(4);
    }
    HAL_GPIO_WritePin(LCD_CS_GPIO_Port, LCD_CS_Pin, GPIO_PIN_SET);
    ksim::Panel &p = ksim::panel();
    for (int r = 0; r < ksim::Panel::H; ++r) {
        for (int c = 0; c < ksim::Panel::W; ++c) {
            log.push_back(p.pixel(c, r));
        }
    }
    log.insert(log.end(), {ksim::now(), ksim::spi_bytes_sent(), p.pixels_written(), p.error_count(),
                           ksim::irq_count(-1)});
    ksim::clear_observer();
    ksim::set_plain_paths(false);
    log.insert(log.end(), wire.begin(), wire.end());
    return log;
}

TEST(LinkPatterns, SameAccessesOnTheFastAndThePlainPaths) {
    const std::vector<uint64_t> fast = link_patterns_run(false);
    const std::vector<uint64_t> plain = link_patterns_run(true);
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i], plain[i]) << "entry " << i << " of " << fast.size();
    }
    EXPECT_GT(fast.size(), 20000u); // milliseconds of traffic, not a few bytes
}

} // namespace

// ADC1 driven in the meter's wake-up order (the sleep to SDADC1's interrupt,
// whose handler starts a conversion; the poll, the read, the restart) with
// other calls and changes slipped in between its steps now and then: a
// second start, poll or read, the input stepping, forced codes set and
// cleared, an observer of the reads coming and going, the records looked
// at, idle time. Every status, value, time and record is the same on the
// fast paths (the in-line forms of the start, the poll and the read, from
// the handler and from the foreground, each taken or handed to the model)
// as on the plain ones. (Outside the firmware's run the input's stretch is
// not kept, so the wake-up's marks are not set here: the whole runs above
// cover them.)
namespace {

std::vector<uint64_t> adc_patterns_run(bool plain, ksim::AdcStats &end) {
    ksim::set_plain_paths(plain);
    ksim::reset_for_test();
    ksim::set_source(ksim::make_steps({{0.0, 0.5}, {0.004, 1.5}, {0.009, 0.25}, {0.0155, 2.75}}));
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_ADC1_Init();
    MX_SDADC1_Init();
    HAL_SDADC_Start_IT(&hsdadc1);
    std::vector<uint64_t> log;
    const auto stats = [&log] {
        const ksim::AdcStats s = ksim::adc_stats();
        log.insert(log.end(), {s.started, s.started_in_isr, s.refused, s.aborted, s.dropped, s.reads,
                               s.polls_ok, s.timeouts, s.sd_conversions, s.sd_interrupts, s.sd_overruns});
    };
    uint32_t seed = 2024, step = 0;
    for (int i = 0; i < 40000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t pick = (seed >> 16) % 128;
        // The loop's next step, or (one time in eight) something else.
        const uint32_t op = pick < 112 ? step++ % 4 : 4 + pick % 10;
        switch (op) {
        case 0:
            ksim::wfi();
            break;
        case 1:
        case 5:
            log.push_back(HAL_ADC_PollForConversion(&hadc1, 10));
            break;
        case 2:
        case 6:
            log.push_back(HAL_ADC_GetValue(&hadc1));
            break;
        case 3:
        case 4:
            log.push_back(HAL_ADC_Start(&hadc1));
            break;
        case 7:
            stats();
            break;
        case 8:
            ksim::set_adc_codes({static_cast<uint16_t>(seed % 4096)}, true);
            break;
        case 9:
            ksim::set_adc_codes({}, false);
            break;
        case 10: {
            ksim::Observer o;
            o.adc_read = [&log](ksim::ps_t t, uint16_t v) { log.insert(log.end(), {t, v}); };
            ksim::set_observer(o);
            break;
        }
        case 11:
            ksim::clear_observer();
            break;
        case 12:
            ksim::idle_for((seed >> 8) % 9000000);
            break;
        default:
            log.push_back(ksim::now());
            break;
        }
        log.push_back(ksim::now());
    }
    stats();
    end = ksim::adc_stats();
    ksim::clear_observer();
    ksim::set_adc_codes({}, false);
    ksim::set_source(nullptr);
    ksim::set_plain_paths(false);
    return log;
}

TEST(AdcPatterns, SameConversionsOnTheFastAndThePlainPaths) {
    ksim::AdcStats end{}, end_plain{};
    const std::vector<uint64_t> fast = adc_patterns_run(false, end);
    const std::vector<uint64_t> plain = adc_patterns_run(true, end_plain);
    ASSERT_EQ(fast.size(), plain.size());
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i], plain[i]) << "entry " << i << " of " << fast.size();
    }
    // Thousands of wake-ups, most of them with the loop's whole order.
    EXPECT_GT(end.sd_interrupts, 8000u);
    EXPECT_GT(end.reads, 6000u);
}

} // namespace
