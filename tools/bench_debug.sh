#!/usr/bin/env bash
# What the debugging aids cost the flashed image on the emulated chip, as
# ratios of one run (each pinned to one core, interleaved, median of three):
#   tools/bench_debug.sh OUT_DIR
# The standard run (a minute of virtual time at 1 V) plain; with gdb-multiarch
# attached through --gdb (batch mode, `continue` with no breakpoints, until
# the run ends); with --coverage; with --trace-regs to standard output, thrown away. Each time
# is korvel-sim's wall time from start to exit. Writes OUT_DIR/debug.json and
# prints a table. Goals: gdb attached at least 0.90 of plain, coverage 0.80.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"
cpu=$(( $(nproc) - 1 ))
cmake --build build/host-release -j "${JOBS:-4}" --target korvel-sim korvel-sim-image >/dev/null
python3 - "$out" "$cpu" <<'PY'
import json, re, statistics, subprocess, sys, time
out, cpu = sys.argv[1], sys.argv[2]
sim = "build/host-release/bin/korvel-sim"
image = "build/firmware/korvel.elf"
base = ["taskset", "-c", cpu, sim, "--image", image, "--volts", "1", "--until", "60", "-q"]

def plain(extra):
    t0 = time.perf_counter()
    subprocess.run(base + extra, check=True, stdout=subprocess.DEVNULL, timeout=900)
    return time.perf_counter() - t0

def with_gdb():
    t0 = time.perf_counter()
    p = subprocess.Popen(base + ["--gdb", "0", "--gdb-wait"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    port = None
    while port is None:
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", p.stderr.readline())
        port = m and int(m.group(1))
    subprocess.run(["gdb-multiarch", "-nx", "-batch", "-ex", "target extended-remote 127.0.0.1:%d" % port,
                    "-ex", "continue", image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
    p.wait(timeout=900)
    return time.perf_counter() - t0

runs = {"plain": [], "gdb": [], "coverage": [], "trace": []}
for _ in range(3):
    runs["plain"].append(plain([]))
    runs["gdb"].append(with_gdb())
    runs["coverage"].append(plain(["--coverage", f"{out}/bench_coverage.info"]))
    runs["trace"].append(plain(["--trace-regs", "-"]))
med = {k: statistics.median(v) for k, v in runs.items()}
res = {
    "debug_plain_s": med["plain"],
    "debug_gdb_attached_speed": med["plain"] / med["gdb"],
    "debug_coverage_speed": med["plain"] / med["coverage"],
    "debug_trace_on_speed": med["plain"] / med["trace"],
}
json.dump(res, open(f"{out}/debug.json", "w"), indent=1)
print("the image, a minute at 1 V: plain %.2f s; speed against plain: gdb attached %.3f (goal 0.90), "
      "coverage %.3f (goal 0.80), register trace on %.3f" % (med["plain"], res["debug_gdb_attached_speed"],
                                                              res["debug_coverage_speed"], res["debug_trace_on_speed"]))
PY
