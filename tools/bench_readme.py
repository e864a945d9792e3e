#!/usr/bin/env python3
"""make bench's comparison with the tree before, written into README.md.

  bench_readme.py --readme README.md --bench build/bench

Replaces what stands between the lines
  <!-- bench:begin ... -->
  <!-- bench:end -->
by the tables of the last make bench (OUT/pairs.json from
tools/bench_pairs.py, OUT/counts.json from tools/bench_counts.py), so that
the README's measured ratios are the bench's own. Missing outputs leave the
README as it is.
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
