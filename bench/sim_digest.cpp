// korvel-sim-digest: fingerprints of the simulated board's behaviour.
//
// Runs the fixed scenarios of tests/host/board_digest.h (a steady run, a run
// stopped at odd instants inside bursts, resets and every fault) under each
// set of observers, on the fast paths and on the plain ones, and prints
// their digests (full / stable, see there). The fast-path guard in the host
// tests checks the same; this prints them for a longer steady run and for
// finding where two builds part (KORVEL_DIGEST_DUMP=1 prints every event).
//   korvel-sim-digest [steady seconds, default 60]
#include <stdio.h>
#include <stdlib.h>

#include <functional>

#include "board_digest.h"

using namespace board_digest;

namespace {

void line(const char *name, Watch w, const std::function<Result(Watch, FILE *)> &f, FILE *dump) {
    static const char *const watch_names[] = {"unobserved", "frames", "observed"};
    ksim::set_plain_paths(false);
    const Result fast = f(w, dump);
    ksim::set_plain_paths(true);
    const Result plain = f(w, nullptr);
    ksim::set_plain_paths(false);
    printf("%-8s %-10s full %016llx stable %016llx  %s\n", name, watch_names[static_cast<int>(w)],
           static_cast<unsigned long long>(fast.full), static_cast<unsigned long long>(fast.stable),
           fast == plain ? "plain paths agree" : "PLAIN PATHS DIFFER");
}

} // namespace

int main(int argc, char **argv) {
    FILE *dump = getenv("KORVEL_DIGEST_DUMP") != nullptr ? stderr : nullptr;
    const double seconds = argc > 1 ? atof(argv[1]) : 60;
    for (Watch w : {Watch::None, Watch::Frames, Watch::Bytes, Watch::Everything}) {
        line("steady", w, [seconds](Watch v, FILE *d) { return steady(v, seconds, d); }, dump);
        line("stepped", w, [](Watch v, FILE *d) { return stepped(v, d); }, dump);
        line("faults", w, [](Watch v, FILE *d) { return faults(v, d); }, dump);
    }
    return 0;
}
