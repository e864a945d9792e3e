#!/usr/bin/env python3
"""The peak resident memory of korvel-sim runs of 1 h, 4 h and 24 h (make bench).

  tools/bench_memory.py SIM OUT_DIR

Runs SIM --until 3600, 14400 and 86400 (one after another, -q) and takes
each run's own peak resident set from the kernel's account of that child
(wait4's rusage, ru_maxrss in KiB), then writes OUT_DIR/memory.json:
  {"runs": [{"until_s": 3600, "peak_rss_kb": 7296}, ...]}
tools/readme_figures.py writes the span of the peaks into README.md.
"""
import json
import os
import sys

RUNS = [3600, 14400, 86400]


def peak_kb(cmd):
    pid = os.posix_spawn(cmd[0], cmd, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, ru = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"bench_memory: {' '.join(cmd)} ended with status {code}")
    return ru.ru_maxrss


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.split("\n\n")[1])
    sim, out = os.path.abspath(sys.argv[1]), sys.argv[2]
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
