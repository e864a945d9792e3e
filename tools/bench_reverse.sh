#!/usr/bin/env bash
# What reverse execution costs the flashed image on the emulated chip and how
# quickly it goes back, in one run (each korvel-sim pinned to one core):
#   tools/bench_reverse.sh OUT_DIR
# Forward: the standard run (a minute of virtual time at 1 V) with gdb-multiarch
# attached and continuing with no breakpoints, with --reverse against without
# (interleaved, median of three), at checkpoint intervals of 1, 2 and 4 ms
# (KORVEL_REVERSE_INTERVAL_US). Back: with the step input of the README's
# session, a watchpoint on the range continued to its change at 11.07 s,
# then, with the watchpoint deleted, reverse-stepi fifty times (the median of
# each as gdb sees it), and with it set again
# reverse-continue to the write of the range ten virtual seconds before, at
# 1.07 s (gdb steps back over each write of the same value, once a second,
# and goes on: ten round trips), then to the one before that.
# Writes OUT_DIR/reverse.json and prints a table. Goals: forward with
# --reverse at least 0.75 of without; reverse-stepi at most 5 ms;
# reverse-continue across ten virtual seconds at most 1 s.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
mkdir -p "$out"
cpu=$(( $(nproc) - 1 ))
cmake --build build/host-release -j "${JOBS:-4}" --target korvel-sim korvel-sim-image >/dev/null
python3 - "$out" "$cpu" <<'PY'
import json, os, re, statistics, subprocess, sys, time
out, cpu = sys.argv[1], sys.argv[2]
sim = "build/host-release/bin/korvel-sim"
image = "build/firmware/korvel.elf"

def start(args, env=None):
    p = subprocess.Popen(["taskset", "-c", cpu, sim, "--image", image, "-q", "--gdb", "0", "--gdb-wait"] + args,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    port = None
    while port is None:
        line = p.stderr.readline()
        if not line and p.poll() is not None:
            raise RuntimeError("korvel-sim ended before it listened")
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        port = m and int(m.group(1))
    return p, port

def gdb(port, commands, timeout=900):
    args = ["gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
            "-ex", "target extended-remote 127.0.0.1:%d" % port]
    for c in commands:
        args += ["-ex", c]
    return subprocess.run(args + [image], capture_output=True, text=True, timeout=timeout).stdout

def forward(interval_us):
    env = dict(os.environ)
    args = ["--volts", "1", "--until", "60"]
    if interval_us:
        env["KORVEL_REVERSE_INTERVAL_US"] = str(interval_us)
        args.append("--reverse")
    t0 = time.perf_counter()
    p, port = start(args, env)
    gdb(port, ["continue"])
    p.wait(timeout=900)
    return time.perf_counter() - t0

intervals = [1000, 2000, 4000]
runs = {0: [], **{i: [] for i in intervals}}
for _ in range(3):
    for k in runs:
        runs[k].append(forward(k))
med = {k: statistics.median(v) for k, v in runs.items()}

timing = """python
import gdb, time, statistics
def timed(cmd):
    t0 = time.perf_counter()
    gdb.execute(cmd, to_string=True)
    return time.perf_counter() - t0
gdb.execute("delete")
bs = [timed("reverse-stepi") for _ in range(50)]
gdb.execute("watch Zakres", to_string=True)
bc1 = timed("reverse-continue")
bc10 = timed("reverse-continue")
print("REVERSE %.6f %.6f %.6f %s" % (statistics.median(bs), bc1, bc10, gdb.execute("monitor time", to_string=True).strip()))
end
"""
script = os.path.join(out, "bench_reverse.gdb")
open(script, "w").write(timing)
p, port = start(["--reverse", "--until", "13", "--input", "step:0.3@0,30@10.5"])
text = gdb(port, ["watch Zakres", "continue", "continue", "continue", "continue", "source " + script, "kill"])
p.wait(timeout=900)
m = re.search(r"REVERSE ([0-9.]+) ([0-9.]+) ([0-9.]+) virtual time ([0-9.]+) s", text)
if not m:
    sys.exit("bench_reverse: the gdb session gave no figures:\n" + text[-2000:])
res = {
    "reverse_forward_plain_s": med[0],
    **{"reverse_forward_speed_%dus" % i: med[0] / med[i] for i in intervals},
    "reverse_stepi_s": float(m.group(1)),
    "reverse_continue_last_s": float(m.group(2)),
    "reverse_continue_10s_s": float(m.group(3)),
    "reverse_continue_10s_to": float(m.group(4)),
}
json.dump(res, open(f"{out}/reverse.json", "w"), indent=1)
print("reverse execution: forward with --reverse against without (gdb attached, a minute at 1 V, %.2f s): %s; "
      "reverse-stepi %.2f ms; reverse-continue to the write ten virtual seconds back %.3f s, to the one before "
      "it (at %.3f s of virtual time) %.3f s" % (
          med[0], ", ".join("%g ms %.3f" % (i / 1000, med[0] / med[i]) for i in intervals),
          1000 * res["reverse_stepi_s"], res["reverse_continue_last_s"], res["reverse_continue_10s_to"],
          res["reverse_continue_10s_s"]))
PY
