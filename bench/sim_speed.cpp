// korvel-sim-speed: the simulator's speed on the standard run.
//
// Boots the firmware on the simulated board with a constant input and no
// observer, runs the given virtual seconds (default 60) and prints the wall
// time and the ratio of virtual to wall time. Repeats the run and keeps the
// fastest, so a busy machine shows less in the figure.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "ksim.h"

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 60.0;
    const int repeats = argc > 2 ? atoi(argv[2]) : 3;
    if (!(seconds > 0) || repeats < 1) {
        fprintf(stderr, "usage: korvel-sim-speed [virtual seconds] [repeats]\n");
        return 2;
    }
    double best = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ksim::power_on();
        ksim::run_until(static_cast<ksim::ps_t>(seconds * 1e12));
        const auto t1 = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        if (i == 0 || wall < best) {
            best = wall;
        }
    }
    printf("virtual_s %.3f wall_s %.6f ratio %.1f spi_bytes %llu\n", seconds, best, seconds / best,
           static_cast<unsigned long long>(ksim::spi_bytes_sent()));
    return 0;
}
