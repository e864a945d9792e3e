#!/usr/bin/env python3
"""make bench's comparison with the tree before, written into README.md.

  bench_readme.py --readme README.md --bench build/bench

Replaces what stands between the lines
  <!-- bench:begin ... -->
  <!-- bench:end -->
by the tables of the last make bench (OUT/pairs.json from
tools/bench_pairs.py, OUT/counts.json from tools/bench_counts.py,
OUT/reverse.json from tools/bench_reverse.sh), so that the README's measured
ratios are the bench's own. Missing outputs leave the README as it is.
"""
import argparse
import contextlib
import io
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_counts  # noqa: E402
import bench_pairs  # noqa: E402

BEGIN = re.compile(r"^<!-- bench:begin.*-->$")
END = "<!-- bench:end -->"


def reverse_table(r):
    # tools/bench_reverse.sh: reverse execution on the image, one run.
    fwd = sorted((int(k.rsplit("_", 1)[1][:-2]), v) for k, v in r.items() if k.startswith("reverse_forward_speed_"))
    print("| reverse execution (tools/bench_reverse.sh, one run) | measured | goal |")
    print("|---|---|---|")
    for us, v in fwd:
        chosen = " (the interval --reverse uses)" if us == 2000 else ""
        print("| forward with --reverse, checkpoints every %g ms%s, against without (gdb attached) | %.3f | "
              "≥ 0.75 |" % (us / 1000, chosen, v))
    print("| reverse-stepi, median of 50 as gdb sees it | %.2f ms | ≤ 5 ms |" % (1000 * r["reverse_stepi_s"]))
    print("| reverse-continue to a watched write 10 virtual seconds back (11.07 s to 1.07 s) | %.3f s | ≤ 1 s |"
          % r["reverse_continue_last_s"])
    print("| reverse-continue to the write before it (to %.3f s) | %.3f s | |"
          % (r["reverse_continue_10s_to"], r["reverse_continue_10s_s"]))


def tables(bench):
    pairs = os.path.join(bench, "pairs.json")
    counts = os.path.join(bench, "counts.json")
    if not os.path.exists(pairs):
        return None
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        bench_pairs.print_table(json.load(open(pairs)))
        if os.path.exists(counts):
            print()
            bench_counts.print_table(json.load(open(counts)))
        reverse = os.path.join(bench, "reverse.json")
        if os.path.exists(reverse):
            print()
            reverse_table(json.load(open(reverse)))
    return out.getvalue().rstrip("\n").split("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--bench", required=True)
    a = ap.parse_args()
    new = tables(a.bench)
    if new is None:
        print("bench_readme: no pairs.json, README left as it is", file=sys.stderr)
        return 0
    lines = open(a.readme, encoding="utf-8").read().split("\n")
    try:
        b = next(i for i, l in enumerate(lines) if BEGIN.match(l))
        e = next(i for i in range(b, len(lines)) if lines[i] == END)
    except StopIteration:
        print(f"bench_readme: no bench:begin/bench:end lines in {a.readme}", file=sys.stderr)
        return 1
    lines[b + 1:e] = new
    open(a.readme, "w", encoding="utf-8").write("\n".join(lines))
    print(f"bench_readme: {a.readme} written from {a.bench}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
