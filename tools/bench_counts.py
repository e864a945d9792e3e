#!/usr/bin/env python3
"""Host instructions per event, counted under valgrind's callgrind, for this
tree and another one (the figures do not depend on the machine's load):

  bench_counts.py --this DIR --base DIR --base-name NAME --out build/bench

The simulated board, `korvel-sim --until 120 -q` (the meter's steady state
after its 10 s start-up screen):
  per SPI byte    the frame transfer TFT_ILI9163C_Display with all it calls
                  (the window items, the burst, the wake-ups served inside
                  it), over the bytes it sends (32768 + 11 a call);
  per wake-up     everything else but the drawing RysujRamke, over the
                  interrupts taken (SDADC1 and SysTick handlers' calls).
The emulated chip, `korvel-emu-run IMAGE 3 1` (3 s at 1 V):
  per register access   from translated code: the library's dispatch of an
                  access to a register (memory_region_dispatch_read/write)
                  or the emulator's direct path from the library's memory
                  helpers (Core::direct_*), with everything under it, and the
                  part of it that is the emulator's own handlers, over the
                  register accesses made from translated code;
  per register access in the transfer loop   the core's own run of the
                  frame's transfer loop (everything it does: blocks, accesses,
                  the SPI model, the panel) over the accesses it makes;
  per exception   the exception entry (Core::enter) and the return (in
                  Core::on_intr) with all they call, over their calls.
Writes OUT/counts.json and prints a table.
"""
import argparse
import json
import os
import re
import subprocess
import sys


def callgrind(cmd, outfile):
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={outfile}"] + cmd,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"callgrind of {cmd} failed:\n{r.stderr[-2000:]}")
    return r.stdout


def tree(outfile):
    """{function: (inclusive Ir, calls)} from callgrind_annotate's caller tree."""
    text = subprocess.run(["callgrind_annotate", "--tree=caller", "--inclusive=yes", "--threshold=100",
                           outfile], capture_output=True, text=True).stdout
    res, calls = {}, 0
    total = None
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+PROGRAM TOTALS", line)
        if m:
            total = int(m.group(1).replace(",", ""))
            continue
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+<\s+.*\((\d[\d,]*)x\)", line)
        if m:
            calls += int(m.group(2).replace(",", ""))
            continue
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+\*\s+\S*?:(.*?) \[", line)
        if m:
            name = m.group(2)
            ir = int(m.group(1).replace(",", ""))
            old = res.get(name, (0, 0))
            res[name] = (old[0] + ir, old[1] + calls)
            calls = 0
            continue
        if not line.strip():
            calls = 0
    return total, res


def find(res, pattern):
    """Inclusive Ir and calls summed over the functions whose name matches,
    leaving out callgrind's recursion copies (NAME'2)."""
    ir = n = 0
    for name, (i, c) in res.items():
        if re.search(pattern, name) and "'" not in name:
            ir += i
            n += c
    return ir, n


def board(tree_dir, out):
    f = os.path.join(out, f"cg-board-{os.path.basename(os.path.abspath(tree_dir))}.out")
    callgrind([f"{tree_dir}/build/host-release/bin/korvel-sim", "--until", "120", "-q"], f)
    total, res = tree(f)
    disp, disp_calls = find(res, r"^TFT_ILI9163C_Display\(\)$")
    draw, _ = find(res, r"^RysujRamke\(\)$")
    _, sd = find(res, r"^SDADC1_IRQHandler$")
    _, st = find(res, r"^SysTick_Handler$")
    wakeups = sd + st
    nbytes = disp_calls * (32768 + 11)
    return {"instructions": total, "burst_instructions": disp, "bursts": disp_calls, "spi_bytes": nbytes,
            "wakeups": wakeups, "per_spi_byte": disp / nbytes if nbytes else None,
            "per_wakeup": (total - disp - draw) / wakeups if wakeups else None}


def chip(tree_dir, out):
    f = os.path.join(out, f"cg-chip-{os.path.basename(os.path.abspath(tree_dir))}.out")
    text = callgrind([f"{tree_dir}/build/host-release/tests/emu/korvel-emu-run",
                      f"{tree_dir}/build/firmware/korvel.elf", "3", "1"], f)
    m = re.search(r"exceptions (\d+), register accesses (\d+)", text)
    exceptions, accesses = int(m.group(1)), int(m.group(2))
    # A tree whose core runs the frame's transfer loop itself counts the
    # accesses made there apart (their cost is the loop's: all its work).
    m = re.search(r"transfer loop runs made by the core itself \d+, register accesses in them (\d+)", text)
    in_loop = int(m.group(1)) if m else 0
    outside = accesses - in_loop
    total, res = tree(f)
    dispatch, _ = find(res, r"^memory_region_dispatch_(read|write)_arm$")
    callbacks, _ = find(res, r"Core::(periph|ppb|sbb|pbb)_(rd|wr)")
    # Accesses that reach the access point from the library's memory
    # helpers without its dispatch (uc_accesses.cpp).
    direct, _ = find(res, r"Core::direct_(dev|ppb)_(rd|wr)")
    loop, _ = find(res, r"Core::native_loop\(")
    enter, enter_calls = find(res, r"Core::enter\(")
    ret, ret_calls = find(res, r"Core::on_intr\(")
    return {"instructions": total, "register_accesses": accesses, "exceptions": exceptions,
            "loop_accesses": in_loop,
            "per_register_access": (dispatch + direct) / outside if outside else None,
            "per_register_access_ours": (callbacks + direct) / outside if outside else None,
            "per_loop_access": loop / in_loop if in_loop else None,
            "per_exception_entry": enter / enter_calls if enter_calls else None,
            "per_exception_return": ret / ret_calls if ret_calls else None}


def fmt(v):
    return "n/a" if v is None else f"{v:,.1f}"


def print_table(res):
    print(f"| host instructions (callgrind) | this tree | {res['base']} |")
    print("|---|---|---|")
    rows = [("board", "per_spi_byte", "per SPI byte of the frame transfer"),
            ("board", "per_wakeup", "per wake-up (outside the transfer and the drawing)"),
            ("chip", "per_register_access", "emulated chip: per register access from translated code"),
            ("chip", "per_register_access_ours", "emulated chip: of which the emulator's handlers"),
            ("chip", "per_loop_access", "emulated chip: per register access in the transfer loop run by the core (all its work)"),
            ("chip", "per_exception_entry", "emulated chip: per exception entry"),
            ("chip", "per_exception_return", "emulated chip: per exception return")]
    for part, key, label in rows:
        print(f"| {label} | {fmt(res['this'][part].get(key))} | {fmt(res['base_figures'][part].get(key))} |")
    b, c = res["this"]["board"], res["base_figures"]["board"]
    print(f"| board, 120 s steady run, all | {b['instructions'] / 1e9:.3f} G | {c['instructions'] / 1e9:.3f} G |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--this", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--base-name", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    res = {"base": a.base_name}
    for key, d in (("this", a.this), ("base_figures", a.base)):
        print(f"bench: callgrind counts of {d}", file=sys.stderr)
        res[key] = {"board": board(d, a.out), "chip": chip(d, a.out)}
    json.dump(res, open(os.path.join(a.out, "counts.json"), "w"), indent=1)
    print_table(res)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--table":
        print_table(json.load(open(sys.argv[2])))
    else:
        main()
