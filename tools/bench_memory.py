#!/usr/bin/env python3
"""The peak resident memory of korvel-sim runs of 1 h, 4 h and 24 h (make bench).

  tools/bench_memory.py SIM OUT_DIR

Runs SIM --until 3600, 14400 and 86400 (one after another, -q) under GNU
time (-f %M: the run's ru_maxrss, in KiB), then writes OUT_DIR/memory.json:
  {"runs": [{"until_s": 3600, "peak_rss_kb": 7296}, ...]}
tools/readme_figures.py writes the span of the peaks into README.md.

The run is started by GNU time, not by this script: a process's ru_maxrss
keeps the peak of the image it was before exec, and a child spawned from
Python starts from Python's own resident set, larger than korvel-sim's.
"""
import json
import os
import subprocess
import sys
import tempfile

RUNS = [3600, 14400, 86400]
TIME = "/usr/bin/time"


def peak_kb(cmd):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "maxrss")
        r = subprocess.run([TIME, "-f", "%M", "-o", out] + cmd, stdout=subprocess.DEVNULL)
        if r.returncode != 0:
            raise SystemExit(f"bench_memory: {' '.join(cmd)} ended with status {r.returncode}")
        return int(open(out, encoding="utf-8").read().split()[-1])


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.split("\n\n")[1])
    sim, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not os.access(TIME, os.X_OK):
        raise SystemExit("bench_memory: GNU time is missing: apt-get install time (tools/deps.sh bench)")
    runs = []
    for until in RUNS:
        kb = peak_kb([sim, "--until", str(until), "-q"])
        print(f"bench: korvel-sim --until {until}: peak resident {kb / 1024:.1f} MB", file=sys.stderr)
        runs.append({"until_s": until, "peak_rss_kb": kb})
    os.makedirs(out, exist_ok=True)
    tmp = os.path.join(out, "memory.json.tmp")
    with open(tmp, "w", encoding="utf-8") as fh:
        json.dump({"runs": runs}, fh)
        fh.write("\n")
    os.replace(tmp, os.path.join(out, "memory.json"))


if __name__ == "__main__":
    main()
