#!/usr/bin/env bash
# make bench: the simulator's speed, a frame's cost on the Cortex-M4F and the
# image's footprint, as a table and as build/bench.json.
#   tools/bench.sh [JOBS]
# Builds the optimised host programs (host-release) and the firmware build
# (firmware), then measures:
#   - virtual seconds per wall second of the standard run (a minute, constant
#     input, no outputs) and of the same run with each output of korvel-sim
#     on, best of three, all in this one run of the script;
#   - the host instructions of the standard run under valgrind's callgrind,
#     independent of the machine's load and speed;
#   - a frame's cost in ARM instructions under QEMU with -icount shift=0
#     (bench/frame_cost.cpp);
#   - the frame transfer's loop as the image has it, counted from its code
#     with a stated cycle model;
#   - flash and RAM by section and by module, from korvel.map.
# The raw outputs stay in build/bench/; bench/report.py writes the table and
# the JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
out=build/bench
mkdir -p "$out"

echo "bench: building host-release and firmware" >&2
cmake --preset host-release >/dev/null
cmake --build build/host-release -j "$jobs" --target korvel-sim korvel-sim-speed >/dev/null
cmake --preset firmware >/dev/null
cmake --build build/firmware -j "$jobs" --target korvel korvel_frame_cost >/dev/null

sim=build/host-release/bin/korvel-sim
seconds=60
volts=1

# Wall time of one command, best of three (s).
best_of_three() {
    python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    t0 = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(f"{best:.6f}")
PY
}

echo "bench: simulator speed" >&2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{
    echo "standard $seconds $(best_of_three "$sim" --volts $volts --until $seconds -q)"
    echo "png $seconds $(best_of_three "$sim" --volts $volts --until $seconds -q --png "$tmp/end.png")"
    echo "recording $seconds $(best_of_three "$sim" --volts $volts --until $seconds -q --record "$tmp/run.gif")"
    echo "frame_log $seconds $(best_of_three "$sim" --volts $volts --until $seconds -q --log "$tmp/frames.jsonl")"
    # The trace of one second of frames: the bit-level trace of a whole
    # minute is some 3 GB.
    echo "trace_1s $seconds $(best_of_three "$sim" --volts $volts --until $seconds -q --vcd "$tmp/link.vcd" \
        --vcd-from 20 --vcd-to 21)"
    # The board's own run (bench/sim_speed.cpp): the same minute without the
    # simulator program's observers.
    speed=$(build/host-release/bin/korvel-sim-speed $seconds 3)
    echo "board_only $seconds $(echo "$speed" | awk '{print $4}')"
} >"$out/sim_speed.txt"

echo "bench: host instructions (callgrind)" >&2
if command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$sim" --volts $volts --until $seconds -q \
        2>"$out/callgrind.txt" >/dev/null
else
    echo "valgrind not installed" >"$out/callgrind.txt"
fi

echo "bench: frame cost on the Cortex-M4F (QEMU)" >&2
qemu-system-arm -machine mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none -icount shift=0 \
    -semihosting-config enable=on,target=native,arg=korvel_frame_cost \
    -kernel build/firmware/bench/korvel_frame_cost.elf >"$out/frame_cost.txt"

echo "bench: transfer loop and footprint of the image" >&2
arm-none-eabi-objdump -d --no-show-raw-insn build/firmware/korvel.elf >"$out/korvel.dis"
arm-none-eabi-size -A build/firmware/korvel.elf >"$out/korvel.size"
arm-none-eabi-nm build/firmware/korvel.elf >"$out/korvel.nm"

python3 bench/report.py --dir "$out" --map build/firmware/korvel.map --json build/bench.json
