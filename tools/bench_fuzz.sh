#!/usr/bin/env bash
# The fuzz targets' speed: executions a second of each, on one core.
#   tools/bench_fuzz.sh OUT_DIR [SECONDS]
# Builds the fuzz preset's targets, then runs each for SECONDS (default 10)
# from its checked-in corpus, pinned to one core, one after the other, with
# the options of make test; new inputs go to a scratch directory, not to the
# corpus. Writes OUT_DIR/fuzz_speed.txt (target, executions, seconds,
# executions a second) and OUT_DIR/fuzz.json, prints a table.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
seconds=${2:-10}
cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
mkdir -p "$out"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
: >"$out/fuzz_speed.txt"
for t in primitives text gauge readout; do
    mkdir -p "$scratch/$t"
    taskset -c "$cpu" "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$scratch/" "$scratch/$t" "fuzz/corpus/$t" \
        >"$scratch/$t.log" 2>&1 || { cat "$scratch/$t.log" >&2; exit 1; }
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$scratch/$t.log")
    rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$scratch/$t.log")
    echo "$t $runs $seconds $rate" >>"$out/fuzz_speed.txt"
done

python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
rows = []
for line in open(f"{out}/fuzz_speed.txt"):
    t, runs, secs, rate = line.split()
    rows.append({"target": t, "executions": int(runs), "seconds": int(secs), "per_second": int(rate)})
json.dump({"fuzz": rows}, open(f"{out}/fuzz.json", "w"), indent=1)
print("| fuzz target | executions | s | executions a second (goal >= 5,000) |")
print("|---|---|---|---|")
for r in rows:
    met = "met" if r["per_second"] >= 5000 else "not met"
    print(f"| {r['target']} | {r['executions']:,} | {r['seconds']} | {r['per_second']:,} ({met}) |")
PY
