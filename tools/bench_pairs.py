#!/usr/bin/env python3
"""This tree against another, run interleaved on one core: the ratios of make bench.

  bench_pairs.py --this DIR --base DIR --base-name NAME --out build/bench [--pairs 7]
                 [--only steady,trace_1s]

DIR is a source tree with its builds (build/host-release, build/firmware,
build/fuzz). Each workload runs as pairs, this tree and the other one after
the other (the order alternating from pair to pair), every run pinned to the
same core with taskset, so that both see the machine as it is at that moment.
For each workload: the median of each tree's figure over the pairs, the
spread (lowest - highest), and the median of the pairs' ratios. Workloads:

  steady     korvel-sim --until 600 -q                  virtual s per wall s
  standard   korvel-sim --volts 1 --until 60 -q         virtual s per wall s
  trace_1s   the standard minute with --vcd, 20-21 s    virtual s per wall s
  image      korvel-emu-run on the tree's own image, a minute at 1 V
  fuzz_*     each fuzz target for FUZZ_S seconds        executions per second
  startup    korvel-sim --until 1ms -q against /bin/true (ms, medians of 15)

Writes OUT/pairs.txt (every run), OUT/pairs.json and prints a table.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def cpu():
    return str(max(os.sched_getaffinity(0)))


def timed(cmd, env=None):
    t0 = time.perf_counter()
    subprocess.run(["taskset", "-c", cpu()] + cmd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - t0


def sim_rate(tree, args, virtual):
    return virtual / timed([f"{tree}/build/host-release/bin/korvel-sim"] + args)


def image_rate(tree):
    exe = f"{tree}/build/host-release/tests/emu/korvel-emu-run"
    img = f"{tree}/build/firmware/korvel.elf"
    out = subprocess.run(["taskset", "-c", cpu(), exe, img, "60", "1"], check=False,
                         capture_output=True, text=True).stdout
    m = re.search(r"in ([\d.]+) s host", out)
    if not m:
        raise RuntimeError(f"korvel-emu-run gave no time:\n{out}")
    return 60.0 / float(m.group(1))


def fuzz_rate(tree, target, seconds, scratch):
    exe = f"{tree}/build/fuzz/fuzz/fuzz_{target}"
    work = tempfile.mkdtemp(dir=scratch)
    r = subprocess.run(["taskset", "-c", cpu(), exe, f"-max_total_time={seconds}", "-timeout=20",
                        "-rss_limit_mb=2048", "-detect_leaks=0", "-print_final_stats=1",
                        f"-artifact_prefix={work}/", work, f"{tree}/fuzz/corpus/{target}"],
                       capture_output=True, text=True)
    m = re.search(r"stat::average_exec_per_sec:\s*(\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"fuzz_{target} failed:\n{r.stderr[-2000:]}")
    return float(m.group(1))


def startup_ms(tree, n=15):
    exe = f"{tree}/build/host-release/bin/korvel-sim"
    return 1000 * statistics.median(timed([exe, "--until", "1ms", "-q"]) for _ in range(n))


def true_ms(n=15):
    return 1000 * statistics.median(timed(["/bin/true"]) for _ in range(n))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--this", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--base-name", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--fuzz-seconds", type=int, default=2)
    ap.add_argument("--only", default="", help="comma-separated workloads to run (default all)")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    scratch = tempfile.mkdtemp()
    trace = os.path.join(scratch, "link.vcd")
    workloads = [
        ("steady", "x real time", lambda t: sim_rate(t, ["--until", "600", "-q"], 600.0)),
        ("standard", "x real time", lambda t: sim_rate(t, ["--volts", "1", "--until", "60", "-q"], 60.0)),
        ("trace_1s", "x real time", lambda t: sim_rate(t, ["--volts", "1", "--until", "60", "-q", "--vcd", trace,
                                                           "--vcd-from", "20", "--vcd-to", "21"], 60.0)),
        ("image", "x real time", image_rate),
    ]
    for target in ("primitives", "text", "gauge", "readout"):
        workloads.append((f"fuzz_{target}", "executions/s",
                          lambda t, target=target: fuzz_rate(t, target, a.fuzz_seconds, scratch)))
    workloads.append(("startup", "ms", startup_ms))
    if a.only:
        keep = a.only.split(",")
        unknown = [k for k in keep if k not in [w[0] for w in workloads]]
        if unknown:
            ap.error(f"--only: no workload {', '.join(unknown)}")
        workloads = [w for w in workloads if w[0] in keep]

    runs = {}
    with open(os.path.join(a.out, "pairs.txt"), "w") as log:
        for name, unit, fn in workloads:
            print(f"bench: {name}, {a.pairs} pairs", file=sys.stderr)
            for i in range(a.pairs):
                order = [("this", a.this), ("base", a.base)]
                if i % 2:
                    order.reverse()
                for who, tree in order:
                    v = fn(tree)
                    runs.setdefault(name, {}).setdefault(who, []).append(v)
                    print(name, i, who, f"{v:.6g}", file=log)
                if name == "startup":
                    v = true_ms()
                    runs[name].setdefault("true", []).append(v)
                    print(name, i, "true", f"{v:.6g}", file=log)

    res = {"base": a.base_name, "pairs": a.pairs, "cpu": int(cpu()), "workloads": {}}
    for name, unit, _ in workloads:
        r = runs[name]
        this, base = r["this"], r["base"]
        # For a rate the ratio is this / base; for start-up, base / this (a
        # shorter start is the faster one).
        ratios = [(x / y if unit != "ms" else y / x) for x, y in zip(this, base)]
        w = {"unit": unit,
             "this": statistics.median(this), "this_lo": min(this), "this_hi": max(this),
             "base": statistics.median(base), "base_lo": min(base), "base_hi": max(base),
             "ratio": statistics.median(ratios), "ratio_lo": min(ratios), "ratio_hi": max(ratios)}
        if name == "startup":
            t = r["true"]
            w.update({"true": statistics.median(t), "over_true": statistics.median(
                [x - y for x, y in zip(this, t)])})
        res["workloads"][name] = w
    json.dump(res, open(os.path.join(a.out, "pairs.json"), "w"), indent=1)
    print_table(res)


GOALS = {"steady": 1.8, "standard": 1.8, "trace_1s": 1.5, "image": 2.5,
         "fuzz_primitives": 1.5, "fuzz_text": 1.5, "fuzz_gauge": 1.5, "fuzz_readout": 1.5}


def print_table(res):
    print(f"| against {res['base']}, {res['pairs']} interleaved pairs on CPU {res['cpu']} "
          "| this tree (median, spread) | that tree | ratio (median, spread) | goal |")
    print("|---|---|---|---|---|")
    for name, w in res["workloads"].items():
        fmt = (lambda v: f"{v:,.0f}" if v >= 100 else f"{v:.1f}") if w["unit"] != "ms" else (lambda v: f"{v:.2f}")
        goal = GOALS.get(name)
        if name == "startup":
            g = f"within 2 ms of /bin/true ({w['true']:.2f} ms): {w['over_true']:.2f} ms over, " + \
                ("met" if w["over_true"] <= 2 else "not met")
        else:
            g = f">= {goal}x: " + ("met" if w["ratio"] >= goal else "not met")
        print(f"| {name} ({w['unit']}) | {fmt(w['this'])} ({fmt(w['this_lo'])} - {fmt(w['this_hi'])}) "
              f"| {fmt(w['base'])} ({fmt(w['base_lo'])} - {fmt(w['base_hi'])}) "
              f"| {w['ratio']:.2f}x ({w['ratio_lo']:.2f} - {w['ratio_hi']:.2f}) | {g} |")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--table":
        print_table(json.load(open(sys.argv[2])))
    else:
        main()
