// Runs the flashed image on the emulated chip for a while and prints what
// happened: boots, frames, chip faults, warnings and the core's figures.
//   korvel-emu-run IMAGE [SECONDS] [VOLTS] [STEP_US]
#include <stdio.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>

#include "kemu.h"
#include "uc_paths.h"

namespace {

// Takes a firmware image through one emulated run under a constant input voltage and prints a
// report. Observer callbacks count frames, time bursts and digest panel bytes while run_until
// moves virtual time on; the remaining figures are read from the emulator once the run is over.
// Observer and source are set before power_on, so the first boot already runs with both in place.
struct Const : ksim::Source {
    double v;
    explicit Const(double x) : v(x) {}
    double volts(ksim::ps_t) const override { return v; }
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s IMAGE [SECONDS] [VOLTS] [STEP_US]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
    const double volts = argc > 3 ? atof(argv[3]) : 0.5;
    // Run in steps of this many microseconds (0: one run), as a front end
    // that shows the panel as it goes would.
    const double step_us = argc > 4 ? atof(argv[4]) : 0.0;
    std::string err;
    auto emu = kemu::Emulator::open(argv[1], err);
    if (!emu) {
        fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    uint64_t frames = 0;
    ksim::ps_t first_frame = 0;
    ksim::Observer obs;
    // A digest of everything the panel received, with its times: the same
    // run cut into different steps must give the same digest.
    uint64_t digest = 1469598103934665603ull;
    // XOR comes before the multiply, so the digest depends on the order of the values as well as
    // on the values; the product wraps at 64 bits.
    auto mix = [&](uint64_t v) {
        digest ^= v;
        digest *= 1099511628211ull;
    };
    // Burst length: from the memory-write command to the burst's end.
    ksim::ps_t ramwr = 0, burst_sum = 0;
    // The callbacks capture main's locals by reference, so these must outlive every run_until
    // call.
    obs.frame = [&](ksim::ps_t t, size_t) {
        if (frames++ == 0) {
            first_frame = t;
        }
        burst_sum += t - ramwr;
        mix(t);
    };
    obs.panel_byte = [&](ksim::ps_t t, uint8_t b, bool data) {
        // Only a command byte marks the start; 0x2C may also turn up as pixel data and must not
        // move it.
        if (!data && b == 0x2C) {
            ramwr = t;
        }
        // Byte and data flag together stay below 512, so they never overlap the time: 0x2C adds 88
        // as a command and 89 as data.
        mix(t * 512 + b * 2 + (data ? 1 : 0));
    };
    emu->set_observer(obs);
    emu->set_source(std::make_shared<Const>(volts));
    emu->power_on();
    // Both clocks start after opening and power_on, so the speed figures leave out that set-up.
    const auto t0 = std::chrono::steady_clock::now();
    const clock_t c0 = clock();
    const auto end = static_cast<ksim::ps_t>(seconds * 1e12);
    if (step_us > 0) {
        const auto step = static_cast<ksim::ps_t>(step_us * 1e6);
        // Targets are absolute times, and the loop stops short of the end; the call after it
        // covers the rest. With 1000 us in steps of 300 it runs to 300, 600 and 900, then to 1000.
        for (ksim::ps_t t = step; t < end; t += step) {
            emu->run_until(t);
        }
    }
    emu->run_until(end);
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(clock() - c0) / CLOCKS_PER_SEC;
    const kemu::Stats s = emu->stats();
    printf("virtual %.3f s in %.3f s host (%.3f s CPU): %.1f x real time (%.1f x by CPU time), %.1f "
           "emulated MIPS\n",
           seconds, host, cpu, seconds / host, seconds / cpu, static_cast<double>(s.instructions) / cpu / 1e6);
    printf("instructions %llu, cycles %llu, exceptions %llu, register accesses %llu, polls skipped "
           "%llu, sleeps %llu\n",
           static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.cycles),
           static_cast<unsigned long long>(s.exceptions), static_cast<unsigned long long>(s.mmio),
           static_cast<unsigned long long>(s.polls_skipped), static_cast<unsigned long long>(s.sleeps));
    printf("frame transfer loop runs made by the core itself %llu, register accesses in them %llu, iterations "
           "taken in bulk %llu\n",
           static_cast<unsigned long long>(s.native_runs), static_cast<unsigned long long>(s.native_accesses),
           static_cast<unsigned long long>(s.native_bulk));
    printf("exception entries, returns and wake-ups gone on inside Unicorn's loop %llu\n",
           static_cast<unsigned long long>(s.in_loop));
    printf("SYSCLK %u Hz, RCC CSR 0x%08X, boots %zu, frames %llu (first at %.3f ms), panel errors %llu, "
           "IWDG refreshes %llu\n",
           emu->sysclk_hz(), emu->rcc_csr(), emu->boots().size(), static_cast<unsigned long long>(frames),
           ksim::to_ms(first_frame), static_cast<unsigned long long>(emu->panel().error_count()),
           static_cast<unsigned long long>(emu->iwdg_refresh_count()));
    // Without a frame the mean is given as 0, which avoids dividing by zero.
    printf("panel digest %016llx, mean burst %.3f ms\n", static_cast<unsigned long long>(digest),
           frames ? ksim::to_ms(burst_sum) / static_cast<double>(frames) : 0.0);
    for (const auto &b : emu->boots()) {
        printf("  boot at %.3f ms, CSR 0x%08X\n", ksim::to_ms(b.t), b.csr);
    }
    // Indexed by the numeric value of uc_paths(), so the strings must keep the enumerators' order.
    static const char *const paths[] = {"fast", "plain (KORVEL_EMU_PLAIN=1)", "plain (another Unicorn)",
                                        "plain (functions missing)"};
    printf("Unicorn paths: %s\n", paths[static_cast<int>(kemu::uc_paths())]);
    printf("chip faults %llu\n", static_cast<unsigned long long>(emu->chip_fault_count()));
    size_t shown = 0;
    for (const auto &f : emu->chip_faults()) {
        if (shown++ == 20) {
            break;
        }
        printf("  %.6f ms pc 0x%08X addr 0x%08X value 0x%08X: %s\n", ksim::to_ms(f.t), f.pc, f.addr, f.value,
               f.what.c_str());
    }
    for (const auto &w : emu->warnings()) {
        printf("warning: %s\n", w.c_str());
    }
    for (const auto &e : emu->panel().errors()) {
        printf("panel: %.3f ms %s\n", ksim::to_ms(e.t_ps), e.what.c_str());
        // The count carries on from the fault list: up to 31 panel errors appear after no faults,
        // but only ten after more than twenty.
        if (++shown > 30) {
            break;
        }
    }
    // Only chip faults decide the status here; warnings and panel errors are printed but still end
    // in 0.
    return emu->chip_fault_count() == 0 ? 0 : 1;
}
