#!/usr/bin/env bash
# make bench: the simulator's speed, a frame's cost on the Cortex-M4F and the
# image's footprint, as a table and as build/bench.json.
#   tools/bench.sh [JOBS]
# Builds the optimised host programs (host-release) and the firmware build
# (firmware), then measures:
#   - virtual seconds per wall second of the steady state (ten minutes), of
#     the standard run (a minute, constant input, no outputs) and of the same
#     minute with each output of korvel-sim on, and the process's start-up
#     against /bin/true: medians of runs interleaved with each other (and
#     with those of another build, KORVEL_BENCH_PREVIOUS), in this one run of
#     the script; the previous tree's figures recorded in bench/previous.txt
#     are shown beside them;
#   - the host instructions of the standard run under valgrind's callgrind,
#     independent of the machine's load and speed;
#   - the peak resident memory of runs of 1 h, 4 h and 24 h
#     (tools/bench_memory.py: build/bench/memory.json);
#   - a frame's cost in ARM instructions under QEMU with -icount shift=0
#     (bench/frame_cost.cpp);
#   - the frame transfer's loop as the image has it, counted from its code
#     with a stated cycle model;
#   - flash and RAM by section and by module, from korvel.map;
#   - this tree against the tree of KORVEL_BENCH_BASE (default fef9299), built
#     beside it in a git worktree under build/ (tools/bench_base.sh): each
#     workload as 7 pairs interleaved on one core, medians, spreads and
#     ratios (tools/bench_pairs.py), and host instructions per event under
#     callgrind (tools/bench_counts.py);
#   - the debugging aids on the image (tools/bench_debug.sh) and reverse
#     execution's cost and speed (tools/bench_reverse.sh: reverse.json).
# The raw outputs stay in build/bench/; bench/report.py writes the table and
# the JSON; tools/bench_readme.py writes the comparison into README.md
# between its marks.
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
# KORVEL_BENCH_PREVIOUS=path/to/korvel-sim: the same runs of another build
# (the previous tree, say), interleaved with this one's.
previous=${KORVEL_BENCH_PREVIOUS:-}

echo "bench: simulator speed (medians of interleaved runs)" >&2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Each line of sim_speed.txt: build, run, virtual seconds, median wall time (s).
#   steady     ten minutes, constant input: the meter as it runs for hours
#   standard   the first minute (its 10 s start-up screen draws nothing)
#   png, recording, frame_log   the standard minute with an output of korvel-sim
#   trace_1s   the standard minute with a 1 s bit-level trace window (20-21 s)
#   startup    a run to 1 ms: the process's start, against /bin/true
python3 - "$sim" "$previous" "$tmp" >"$out/sim_speed.txt" <<'PY'
import os, statistics, subprocess, sys, time
sim, previous, tmp = sys.argv[1:4]
# One core: every run on the same CPU (the last this script may use), so the
# figures neither mix cores nor move between them.
os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
runs = [
    ("steady", 600, ["--until", "600", "-q"], 10),
    ("standard", 60, ["--volts", "1", "--until", "60", "-q"], 10),
    ("png", 60, ["--volts", "1", "--until", "60", "-q", "--png", f"{tmp}/end.png"], 5),
    ("recording", 60, ["--volts", "1", "--until", "60", "-q", "--record", f"{tmp}/run.gif"], 5),
    ("frame_log", 60, ["--volts", "1", "--until", "60", "-q", "--log", f"{tmp}/frames.jsonl"], 5),
    ("trace_1s", 60, ["--volts", "1", "--until", "60", "-q", "--vcd", f"{tmp}/link.vcd",
                      "--vcd-from", "20", "--vcd-to", "21"], 5),
    ("startup", 0.001, ["--until", "1ms", "-q"], 60),
]
builds = [("this", sim)] + ([("previous", previous)] if previous else [])
times = {}
def once(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0
for name, virtual, args, n in runs:
    for _ in range(n):
        if name == "startup":
            times.setdefault(("true", name), []).append(once(["/bin/true"]))
        for b, exe in builds:
            times.setdefault((b, name), []).append(once([exe] + args))
for (b, name), ts in times.items():
    virtual = next(v for r, v, _, _ in runs if r == name)
    print(b, name, virtual, f"{statistics.median(ts):.6f}")
PY
{
    # The board's own run (bench/sim_speed.cpp): the standard minute without
    # the simulator program's observers, best of three, on the same core.
    cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
    speed=$(taskset -c "$cpu" build/host-release/bin/korvel-sim-speed $seconds 3)
    echo "this board_only $seconds $(echo "$speed" | awk '{print $4}')"
} >>"$out/sim_speed.txt"

echo "bench: host instructions (callgrind)" >&2
if command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$sim" --volts $volts --until $seconds -q \
        2>"$out/callgrind.txt" >/dev/null
else
    echo "valgrind not installed" >"$out/callgrind.txt"
fi

echo "bench: peak resident memory of 1 h, 4 h and 24 h runs" >&2
python3 tools/bench_memory.py "$sim" "$out"

echo "bench: frame cost on the Cortex-M4F (QEMU)" >&2
qemu-system-arm -machine mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none -icount shift=0 \
    -semihosting-config enable=on,target=native,arg=korvel_frame_cost \
    -kernel build/firmware/bench/korvel_frame_cost.elf >"$out/frame_cost.txt"

echo "bench: transfer loop and footprint of the image" >&2
arm-none-eabi-objdump -d --no-show-raw-insn build/firmware/korvel.elf >"$out/korvel.dis"
arm-none-eabi-size -A build/firmware/korvel.elf >"$out/korvel.size"
arm-none-eabi-nm build/firmware/korvel.elf >"$out/korvel.nm"

python3 bench/report.py --dir "$out" --map build/firmware/korvel.map --json build/bench.json

echo "bench: the flashed image on the emulated chip, the host build and QEMU" >&2
tools/bench_image.sh "$out"

base_commit=${KORVEL_BENCH_BASE:-fef9299}
echo "bench: building $base_commit beside this tree" >&2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null
base=$(tools/bench_base.sh "$base_commit" "$jobs")

echo "bench: this tree against $base_commit, interleaved pairs on one core" >&2
python3 tools/bench_pairs.py --this . --base "$base" --base-name "$base_commit" --out "$out" | tee "$out/pairs.md"

echo "bench: host instructions per event (callgrind), this tree and $base_commit" >&2
if command -v valgrind >/dev/null; then
    python3 tools/bench_counts.py --this . --base "$base" --base-name "$base_commit" --out "$out" | tee "$out/counts.md"
fi

echo "bench: the debugging aids on the image (gdb attached, coverage, register trace)" >&2
tools/bench_debug.sh "$out"

echo "bench: reverse execution on the image (forward with --reverse, reverse-stepi, reverse-continue)" >&2
tools/bench_reverse.sh "$out"

python3 tools/bench_readme.py --readme README.md --bench "$out"
