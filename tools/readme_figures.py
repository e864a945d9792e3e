#!/usr/bin/env python3
"""The measured figures of README.md, written there between marks and checked.

  readme_figures.py --write [--readme README.md] [SOURCES]   make readme-figures (and make bench)
  readme_figures.py --check [--readme README.md] [SOURCES]   the readme_figures test of make test

A figure in the README stands between two marks that do not show when it is
rendered:  <!--fig:NAME-->43,196<!--/fig-->. --write replaces every marked
figure by what the builds measure; --check fails (status 1) naming each
figure that differs, with its line. Only figures that do not depend on the
machine are written: bytes, stack bounds, instruction counts (QEMU's and
callgrind's), virtual times (the suites' too), the soak's counts, and the
peak resident memory the soak and make bench's 1 h, 4 h and 24 h runs
measured. Timings stay in make bench's and make soak's output.

SOURCES (each optional; a figure whose source is missing is left as it is,
and --check says it was not checked):
  --firmware DIR   the firmware build (korvel.elf, its objects, the frame-cost image)
  --sim FILE       a korvel-sim with the emulated chip, for the image's frame offset
  --tests FILE     the host suites (korvel_tests), for the recovery from injected faults
  --bench DIR      make bench's raw outputs (callgrind.txt, memory.json)
  --soak DIR       make soak's counts (figures.json, written by Soak.Hours)
  --qemu, --nm, --objdump   the programs, if not on PATH under their usual names

To add a figure: a function below that returns {NAME: text} from one source,
listed in SOURCES_OF, and the marks around the figure in README.md. A mark
naming no figure of this script is an error, so a mark cannot go stale
unnoticed.
"""
import argparse
import decimal
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MARK = re.compile(r"<!--fig:([a-z0-9_.]+)-->(.*?)<!--/fig-->")


def thousands(n):
    return f"{n:,}"


def span(lo, hi, fmt=thousands):
    return fmt(lo) if lo == hi else f"{fmt(lo)}–{fmt(hi)}"


# ---- The firmware build -----------------------------------------------------------
def footprint(a):
    """flash and RAM as the build's size report counts them (cmake/firmware-size.cmake)."""
    out = subprocess.run([a.nm, os.path.join(a.firmware, "korvel.elf")], check=True,
                         capture_output=True, text=True).stdout
    sym = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            sym[parts[2]] = int(parts[0], 16)
    data = sym["_edata"] - sym["_sdata"]
    return {"flash": thousands(sym["_sidata"] + data - 0x08000000),
            "ram": thousands(sym["_user_heap_stack_end"] - 0x20000000)}


def stack(a):
    """The static stack bound the build computes (tools/stack_usage.py)."""
    out = subprocess.run([sys.executable, os.path.join(HERE, "stack_usage.py"),
                          "--elf", os.path.join(a.firmware, "korvel.elf"),
                          "--objects", os.path.join(a.firmware, "CMakeFiles", "korvel.dir"),
                          "--objdump", a.objdump, "--nm", a.nm],
                         check=True, capture_output=True, text=True).stdout
    f = {}
    f["stack_bound"] = re.search(r"bound: (\d+) bytes", out).group(1)
    f["stack_main"] = re.search(r"main thread, from \S+: (\d+) bytes", out).group(1)
    f["stack_level0"] = re.search(r"level 0 \([^)]*\): (\d+) bytes", out).group(1)
    f["stack_hardfault"] = re.search(r"HardFault \(-1\): (\d+) bytes", out).group(1)
    f["stack_nmi"] = re.search(r"NMI \(-2\): (\d+) bytes", out).group(1)
    return f


def frame_cost(a):
    """A frame's ARM instructions under QEMU (bench/frame_cost.cpp), as make bench counts them."""
    elf = os.path.join(a.firmware, "bench", "korvel_frame_cost.elf")
    out = subprocess.run([a.qemu, "-machine", "mps2-an386", "-cpu", "cortex-m4", "-nographic",
                          "-monitor", "none", "-serial", "none", "-icount", "shift=0",
                          "-semihosting-config", "enable=on,target=native,arg=korvel_frame_cost",
                          "-kernel", elf], check=True, capture_output=True, text=True).stdout
    cost = {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 3 and p[0] == "cost":
            cost[p[1]] = int(p[2])
    frames = sorted({k.split(".")[1] for k in cost if k.startswith("frame.")})

    def of(part):
        return [cost[f"frame.{fr}.{part}"] for fr in frames]

    drawing, first = of("drawing"), of("first")
    f = {"frame_drawing": span(min(drawing), max(drawing)),
         "frame_first": span(min(first), max(first))}
    # The one frame whose first drawing after a reset differs from its others.
    differs = [(d, s) for d, s in zip(drawing, first) if d != s]
    worst = max(differs, key=lambda p: abs(p[1] - p[0])) if differs else (drawing[0], first[0])
    f["frame_first_differs"] = thousands(worst[1])
    f["frame_first_differs_against"] = thousands(worst[0])
    for part, name in [("clear", "clear"), ("label", "range_label"), ("maker", "maker_label"),
                       ("gauge", "gauge"), ("readout", "readout")]:
        v = of(part)
        f["frame_part_" + name] = span(min(v), max(v))
    return f


def stack_probe(a):
    """The deepest stack the firmware's paths use on a painted stack under QEMU (tests/target)."""
    elf = os.path.join(a.firmware, "tests", "target", "korvel_stack_probe.elf")
    out = subprocess.run([a.qemu, "-machine", "mps2-an386", "-cpu", "cortex-m4", "-nographic",
                          "-monitor", "none", "-serial", "none", "-semihosting-config",
                          "enable=on,target=native,arg=korvel_stack_probe,arg=--limit,arg=1024",
                          "-kernel", elf], check=True, capture_output=True, text=True).stdout
    return {"stack_high_water": re.search(r"deepest firmware path (\d+) bytes", out).group(1),
            "heap_formatting": re.search(r"heap taken by the number formatting: (\d+) bytes",
                                         out).group(1)}


def transfer(a):
    """The frame transfer's loop in the image, with make bench's cycle model (bench/report.py)."""
    sys.path.insert(0, os.path.join(HERE, "..", "bench"))
    import report  # noqa: E402 (bench/report.py, make bench's own reading of the loop)
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "korvel.dis"), "w") as fh:
            subprocess.run([a.objdump, "-d", "--no-show-raw-insn", os.path.join(a.firmware, "korvel.elf")],
                           check=True, stdout=fh)
        loop = report.transfer_loop(tmp)
    if not loop:
        raise RuntimeError("no transfer loop found in korvel.elf")
    n = loop["instructions_per_byte"]
    return {"transfer_instructions_per_byte": str(int(n)) if n == int(n) else f"{n:.2f}",
            "transfer_cycles_per_byte": f"{loop['cycles_per_byte']:.2f}"}


# ---- The emulated chip ------------------------------------------------------------
def image_offset(a):
    """How much later the image starts each frame than the host build, in the demonstration's run."""
    elf = os.path.join(a.firmware, "korvel.elf")
    run = ["--input", "step:0.3@0,3@12.9,30@18.9", "--until", "25", "-q"]
    with tempfile.TemporaryDirectory() as tmp:
        logs = []
        for extra, name in [([], "host.jsonl"), (["--image", elf], "image.jsonl")]:
            path = os.path.join(tmp, name)
            subprocess.run([a.sim] + extra + run + ["--log", path], check=True)
            with open(path) as fh:
                logs.append([json.loads(l, parse_float=decimal.Decimal) for l in fh])
    host, image = logs
    if len(host) != len(image) or not host:
        raise RuntimeError(f"{len(host)} frames on the host build, {len(image)} on the image")
    d = [i["t_ms"] - h["t_ms"] for h, i in zip(host, image)]
    q = decimal.Decimal("0.001")
    return {"image_frame_offset_ms": span(min(d).quantize(q), max(d).quantize(q), str)}


# ---- The host suites --------------------------------------------------------------
def faults(a):
    """Recovery from the injected faults, in virtual time (tests/host/test_faults.cpp)."""
    out = subprocess.run([a.tests, "--gtest_filter=Faults.*"], check=True, capture_output=True,
                         text=True).stdout
    lines = [l for l in out.splitlines() if l.startswith("[ measured ]")]

    def numbers(pattern):
        return [decimal.Decimal(m.group(1)) for l in lines for m in [re.search(pattern, l)] if m]

    def ms(values, places):
        v = max(values)
        return str(v.quantize(decimal.Decimal(1).scaleb(-places)))

    wd = numbers(r"watchdog reset ([\d.]+) ms later")
    frame = numbers(r"first frame done ([\d.]+) ms after the hang")
    early = numbers(r" 1 ms after a re-initialisation: whole again after ([\d.]+) ms")
    mid = numbers(r" 2500 ms after a re-initialisation: whole again after ([\d.]+) ms")
    gap = {k: numbers(k + r": longest watchdog refresh gap ([\d.]+) ms") for k in
           ["ADC1 stops converting", "SDADC1 stops interrupting", "both stop"]}
    if not (wd and frame and early and mid and all(gap.values())):
        raise RuntimeError("the fault suite printed fewer measurements than it used to")
    return {"fault_watchdog_reset_ms": ms(wd, 1), "fault_first_frame_ms": ms(frame, 1),
            "fault_panel_early_ms": ms(early, 0), "fault_panel_mid_ms": ms(mid, 0),
            "fault_gap_adc_ms": ms(gap["ADC1 stops converting"], 1),
            "fault_gap_sdadc_ms": ms(gap["SDADC1 stops interrupting"], 1),
            "fault_gap_both_ms": ms(gap["both stop"], 1)}


# ---- make bench -------------------------------------------------------------------
def callgrind(a):
    """The standard minute's host instructions (make bench's callgrind run)."""
    path = os.path.join(a.bench, "callgrind.txt")
    if not os.path.exists(path):
        return {}
    text = open(path, encoding="utf-8", errors="replace").read()
    m = re.search(r"Collected\s*:\s*(\d+)", text) or re.search(r"I\s+refs:\s*([\d,]+)", text)
    if not m:
        return {}
    return {"callgrind_standard_minute": f"{int(m.group(1).replace(',', '')) / 1e9:.3f} G"}


def memory(a):
    """The peak resident memory of the 1 h, 4 h and 24 h runs (make bench: tools/bench_memory.py)."""
    path = os.path.join(a.bench, "memory.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as fh:
        mb = [r["peak_rss_kb"] / 1024 for r in json.load(fh)["runs"]]
    return {"sim_peak_rss_mb": span(min(mb), max(mb), lambda v: f"{v:.1f}")}


# ---- make soak --------------------------------------------------------------------
def soak(a):
    """The long soak's counts (make soak: Soak.Hours of tests/host/test_soak.cpp)."""
    path = os.path.join(a.soak, "figures.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as fh:
        r = json.load(fh, parse_float=decimal.Decimal)
    hours = decimal.Decimal(r["virtual_seconds"]) / 3600
    def count(n, one, many):
        return f"no {many}" if n == 0 else f"1 {one}" if n == 1 else f"{thousands(n)} {many}"

    said = ", ".join([count(r["resets"], "reset", "resets"),
                      count(r["late_frames"], "timing violation", "timing violations"),
                      count(r["panel_errors"], "panel error", "panel errors"),
                      count(r["wrong_readouts"], "readout mismatch", "readout mismatches")])
    if r["other_violations"]:
        said += ", " + count(r["other_violations"], "other violation", "other violations") + " of its checks"
    return {"soak_hours": f"{hours.normalize():f}",
            "soak_frames": thousands(r["frames"]), "soak_reinits": thousands(r["reinits"]),
            "soak_range_steps": thousands(r["range_steps"]), "soak_faults": said,
            "soak_longest_frame_ms": f"{r['longest_frame_ms']}",
            "soak_peak_rss_mb": f"{r['peak_rss_mb']}"}


# Figures that move with the build time the image carries: the start-up
# screen shows it, so the time it takes to draw moves the phase of SDADC1's
# conversions against the tick, and with it the latest frame's start (20
# build times spread over a year gave 2.172 to 2.226 ms as the span's upper
# end, its lower end 2.157 in all). They are checked within these bounds
# (each end of a span); every other figure exactly.
TOLERANCE = {"image_frame_offset_ms": decimal.Decimal("0.100")}


def within_tolerance(name, shown, measured):
    if name not in TOLERANCE:
        return False
    try:
        a = [decimal.Decimal(x) for x in shown.split("–")]
        b = [decimal.Decimal(x) for x in measured.split("–")]
    except decimal.InvalidOperation:
        return False
    if len(a) == 1:
        a = a * 2
    if len(b) == 1:
        b = b * 2
    return len(a) == len(b) == 2 and all(abs(x - y) <= TOLERANCE[name] for x, y in zip(a, b))


SOURCES_OF = {"firmware": [footprint, stack, stack_probe, frame_cost, transfer], "sim": [image_offset],
              "tests": [faults], "bench": [callgrind, memory], "soak": [soak]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    ap.add_argument("--readme", default=os.path.join(HERE, "..", "README.md"))
    ap.add_argument("--firmware")
    ap.add_argument("--sim")
    ap.add_argument("--tests")
    ap.add_argument("--bench")
    ap.add_argument("--soak")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    a = ap.parse_args()
    if a.sim and not a.firmware:
        ap.error("--sim needs --firmware (the image it runs)")

    # Why a figure was not measured: its source not given, or given without
    # what the figure is read from (a make bench that has not run yet).
    measured, why_not = {}, {}
    for source, functions in SOURCES_OF.items():
        given = getattr(a, source)
        for fn in functions:
            got = fn(a) if given else {}
            measured.update(got)
            for name in NAMES.get(fn.__name__, ()):
                if name not in got:
                    why_not[name] = (f"nothing in --{source} {given} to read it from" if given
                                     else f"no --{source}")

    text = open(a.readme, encoding="utf-8").read()
    problems, unchecked, changed = [], set(), 0
    known = set(measured)
    for fns in SOURCES_OF.values():
        for fn in fns:
            known.update(NAMES.get(fn.__name__, ()))
    lines = text.split("\n")
    for n, line in enumerate(lines, 1):
        def put(m):
            nonlocal changed
            name, shown = m.group(1), m.group(2)
            if name not in known:
                problems.append(f"README.md:{n}: a mark of '{name}', which no source of "
                                f"tools/readme_figures.py measures")
                return m.group(0)
            if name not in measured:
                unchecked.add(name)
                return m.group(0)
            if shown != measured[name]:
                # --write always puts the figure as measured; --check takes
                # a figure of TOLERANCE within its bounds.
                if a.check and not within_tolerance(name, shown, measured[name]):
                    problems.append(f"README.md:{n}: {name} is {shown}, the build measures "
                                    f"{measured[name]} (make readme-figures writes it)")
                changed += 1
            return f"<!--fig:{name}-->{measured[name]}<!--/fig-->"
        lines[n - 1] = MARK.sub(put, line)
    for name in sorted(measured):
        if f"<!--fig:{name}-->" not in text:
            print(f"readme-figures: {name} = {measured[name]} is measured but marked nowhere",
                  file=sys.stderr)
    for reason in sorted(set(why_not[n] for n in unchecked)):
        names = sorted(n for n in unchecked if why_not[n] == reason)
        print(f"readme-figures: not measured here ({reason}): " + ", ".join(names), file=sys.stderr)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    if a.write:
        if changed:
            with open(a.readme, "w", encoding="utf-8") as fh:
                fh.write("\n".join(lines))
        print(f"readme-figures: {len(measured)} figures measured, {changed} marked places changed")
    else:
        print(f"readme-figures: {len(measured)} figures measured, the README agrees")
    return 0


# The names each source gives, for telling a stale mark from one whose source
# was not given this time.
NAMES = {
    "footprint": ["flash", "ram"],
    "stack": ["stack_bound", "stack_main", "stack_level0", "stack_hardfault", "stack_nmi"],
    "frame_cost": ["frame_drawing", "frame_first", "frame_first_differs", "frame_first_differs_against",
                   "frame_part_clear", "frame_part_range_label", "frame_part_maker_label",
                   "frame_part_gauge", "frame_part_readout"],
    "stack_probe": ["stack_high_water", "heap_formatting"],
    "transfer": ["transfer_instructions_per_byte", "transfer_cycles_per_byte"],
    "image_offset": ["image_frame_offset_ms"],
    "faults": ["fault_watchdog_reset_ms", "fault_first_frame_ms", "fault_panel_early_ms", "fault_panel_mid_ms",
               "fault_gap_adc_ms", "fault_gap_sdadc_ms", "fault_gap_both_ms"],
    "callgrind": ["callgrind_standard_minute"],
    "memory": ["sim_peak_rss_mb"],
    "soak": ["soak_hours", "soak_frames", "soak_reinits", "soak_range_steps", "soak_faults",
             "soak_longest_frame_ms", "soak_peak_rss_mb"],
}

if __name__ == "__main__":
    sys.exit(main())
