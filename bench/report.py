#!/usr/bin/env python3
"""The table and build/bench.json of make bench, from the raw outputs that
tools/bench.sh leaves in build/bench/.

  report.py --dir build/bench --map build/firmware/korvel.map --json build/bench.json
"""
import argparse
import json
import os
import re
import sys

FLASH_BASE, FLASH_SIZE = 0x08000000, 64 * 1024
RAM_BASE, RAM_SIZE = 0x20000000, 16 * 1024
SPI1_BASE = 0x40013000

# Goals of the README's "Performance" section.
GOAL_DRAWING_INSTR = 80000
GOAL_CYCLES_PER_BYTE = 32  # 8 bits at 16 MHz SCK, in 64 MHz core cycles
GOAL_SIM_RATIO = 1000          # the standard minute
GOAL_STEADY_RATIO = 1600       # ten minutes of the meter running, on one core
FLOOR_STEADY_RATIO = 1200      # never below
GOAL_TRACE_RATIO = 150         # the standard minute with a 1 s trace window
GOAL_STARTUP_OVER_TRUE_MS = 2  # a run to 1 ms against /bin/true
GOAL_FLASH = 48 * 1024
GOAL_RAM = 14 * 1024

# Cycle model of the Cortex-M4 at 64 MHz for the transfer loop: flash with 2
# wait states behind the prefetch buffer (straight-line code streams at one
# instruction a cycle; a taken branch refills the pipeline and waits for the
# flash), SRAM without wait states, SPI1 on APB2 at the core clock behind the
# AHB-to-APB bridge. Loads are counted without overlapping (an upper bound).
CYCLES = {
    "alu": 1,             # data processing, shifts, extends, compares
    "branch_not_taken": 1,
    "branch_taken": 5,    # 1 + 2 pipeline refill + 2 flash wait states
    "load_sram": 2,
    "load_flash": 4,      # 2 + 2 wait states (data reads bypass the prefetch buffer)
    "load_periph": 3,     # 2 + 1 for the bridge
    "store_periph": 2,    # 1 + 1 for the bridge (buffered)
    "store_sram": 1,
}


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# ---- Simulator ----------------------------------------------------------------
def speed_lines(text):
    """{build: {run: {virtual_s, wall_s, ratio}}} from lines "build run virtual wall"."""
    builds = {}
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        build, name, virtual, wall = line.split()
        builds.setdefault(build, {})[name] = {"virtual_s": float(virtual), "wall_s": float(wall),
                                              "ratio": float(virtual) / float(wall)}
    return builds


def sim_speed(d):
    builds = speed_lines(read(os.path.join(d, "sim_speed.txt")))
    here = os.path.dirname(os.path.abspath(__file__))
    # The previous tree's figures as the README records them (bench/previous.txt).
    recorded = speed_lines(read(os.path.join(here, "previous.txt")))
    builds.update(recorded)
    return builds


def callgrind(d, virtual_s):
    text = read(os.path.join(d, "callgrind.txt"))
    m = re.search(r"Collected\s*:\s*(\d+)", text) or re.search(r"I\s+refs:\s*([\d,]+)", text)
    if not m:
        return None
    ir = int(m.group(1).replace(",", ""))
    return {"virtual_s": virtual_s, "instructions": ir, "instructions_per_virtual_s": ir / virtual_s}


# ---- Cortex-M4F: QEMU counts ------------------------------------------------------
def frame_cost(d):
    cost = {}
    for line in read(os.path.join(d, "frame_cost.txt")).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "cost":
            cost[parts[1]] = int(parts[2])
    return cost


# ---- Cortex-M4F: the transfer loop in the image -----------------------------------
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?:@.*)?$")
WORD = re.compile(r"^\s*([0-9a-f]+):\s+\.word\s+0x([0-9a-f]+)")


def function_lines(dis, name):
    out, inside = [], False
    for line in dis.splitlines():
        if re.match(r"^[0-9a-f]+ <" + re.escape(name) + r">:", line):
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            out.append(line)
    return out


def transfer_loop(d):
    lines = function_lines(read(os.path.join(d, "korvel.dis")), "_Z20TFT_ILI9163C_Displayv")
    if not lines:
        return None
    words = {}
    insns = []
    for line in lines:
        w = WORD.match(line)
        if w:
            words[int(w.group(1), 16)] = int(w.group(2), 16)
            continue
        m = INSN.match(line)
        if m:
            comment = line.split("@", 1)[1] if "@" in line else ""
            insns.append((int(m.group(1), 16), m.group(2), m.group(3), comment))
    # The byte loop: the backward branch inside the function that reaches
    # furthest back (calls and the polls' short loops left aside).
    first, last = insns[0][0], insns[-1][0]
    back = []
    for i, (a, mn, ops, _) in enumerate(insns):
        t = re.match(r"([0-9a-f]+)\s*<", ops)
        if mn.startswith("b") and not mn.startswith(("bl", "bx", "bic", "bfi", "bfc")) and t:
            target = int(t.group(1), 16)
            if first <= target < a:
                back.append((i, target))
    if not back:
        return None
    end, head_addr = min(back, key=lambda x: x[1])
    start = next(i for i, x in enumerate(insns) if x[0] == head_addr)
    body = insns[start:end + 1]
    # What each base register points at, from the literal loads before the loop.
    region = {}
    for a, mn, ops, comment in insns[:start]:
        m = re.match(r"(r\d+), \[pc, #\d+\]", ops)
        lit = re.search(r"\(([0-9a-f]+)", comment)
        if mn == "ldr" and m and lit and int(lit.group(1), 16) in words:
            v = words[int(lit.group(1), 16)]
            region[m.group(1)] = ("periph" if v == SPI1_BASE else "flash" if FLASH_BASE <= v < FLASH_BASE + FLASH_SIZE
                                  else "sram" if RAM_BASE <= v < RAM_BASE + RAM_SIZE else "other")
    cycles, classes, spi_stores = 0, {}, 0
    for i, (a, mn, ops, _) in enumerate(body):
        base = re.search(r"\[(r\d+)", ops)
        reg = region.get(base.group(1), "sram") if base else None
        if mn.startswith("ldr"):
            cls = "load_" + ("periph" if reg == "periph" else "flash" if reg == "flash" else "sram")
        elif mn.startswith("str"):
            cls = "store_periph" if reg == "periph" else "store_sram"
            spi_stores += reg == "periph"
        elif mn.startswith("b") and not mn.startswith(("bic", "bfi", "bfc")):
            # The polls find room at once: only the loop's own branch is taken.
            cls = "branch_taken" if i == len(body) - 1 else "branch_not_taken"
        else:
            cls = "alu"
        classes[cls] = classes.get(cls, 0) + 1
        cycles += CYCLES[cls]
    if spi_stores == 0:
        return None
    return {
        "instructions_per_turn": len(body),
        "bytes_per_turn": spi_stores,
        "instructions_per_byte": len(body) / spi_stores,
        "cycles_per_turn": cycles,
        "cycles_per_byte": cycles / spi_stores,
        "instruction_classes": classes,
        "cycle_model": CYCLES,
        "loop": [f"{a:08x}: {mn} {ops}".rstrip() for a, mn, ops, _ in body],
    }


# ---- Footprint ------------------------------------------------------------------
def sections(d):
    out = {}
    for line in read(os.path.join(d, "korvel.size")).splitlines():
        m = re.match(r"^(\.\S+)\s+(\d+)\s+(\d+)", line)
        if m and int(m.group(3)) != 0:
            out[m.group(1)] = {"size": int(m.group(2)), "addr": int(m.group(3))}
    return out


def module_of(path, section, size):
    p = path.replace("\\", "/")
    if "TFT_ILI9163C" in section and section.startswith(".bss") and size == 8192:
        return "framebuffer"
    if "/font_" in p:
        return "fonts"
    if "arm-none-eabi/lib" in p or "/gcc/arm-none-eabi/" in p or p.endswith(".a") or ".a(" in p:
        return "C and C++ libraries"
    if "/Core/Startup/" in p:
        return "start-up code"
    if "/Core/Src/" in p:
        return "application (Core/Src)"
    if "/Core/lcd/" in p:
        return "display driver (Core/lcd)"
    if "/Platform/chip/" in p:
        return "board layer (Platform/chip)"
    return "other"


def modules(map_path, secs):
    text = read(map_path)
    text = text[text.index("Linker script and memory map"):]
    flash_out = {n for n, s in secs.items() if FLASH_BASE <= s["addr"] < FLASH_BASE + FLASH_SIZE}
    ram_out = {n for n, s in secs.items() if RAM_BASE <= s["addr"] < RAM_BASE + RAM_SIZE}
    use = {}

    def add(mod, where, n):
        use.setdefault(mod, {"flash": 0, "ram": 0})[where] += n

    libobj = {}
    out_sec, pending = None, None
    for line in text.splitlines():
        m = re.match(r"^(\.\S+)(?:\s+0x[0-9a-f]+\s+0x[0-9a-f]+)?", line)
        if m and not line.startswith(" "):
            out_sec = m.group(1)
            pending = None
            continue
        if out_sec is None:
            continue
        fill = re.match(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", line)
        if fill and out_sec != "._user_heap_stack":
            n = int(fill.group(2), 16)
            if out_sec in flash_out or out_sec == ".data":
                add("alignment fill", "flash", n)
            if out_sec in ram_out:
                add("alignment fill", "ram", n)
            continue
        m = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if not m and pending:
            m2 = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m2:
                m = (pending, m2.group(1), m2.group(2), m2.group(3))
            pending = None
        elif not m:
            p = re.match(r"^ (\.\S+)\s*$", line)
            pending = p.group(1) if p else None
            continue
        else:
            m = m.groups()
        if not m:
            continue
        sec, _, size, path = m
        n = int(size, 16)
        if n == 0:
            continue
        mod = module_of(path.strip(), sec, n)
        if mod == "C and C++ libraries" and out_sec in flash_out:
            obj = re.search(r"\(([^)]+)\)\s*$", path.strip())
            name = obj.group(1) if obj else os.path.basename(path.strip())
            libobj[name] = libobj.get(name, 0) + n
        if out_sec == "._user_heap_stack":
            add("heap and stack reserve", "ram", n)
            continue
        if out_sec in flash_out:
            add(mod, "flash", n)
        elif out_sec in ram_out:
            add(mod, "ram", n)
            if out_sec == ".data":
                add(mod, "flash", n)  # the initial values, copied at start-up
    if "._user_heap_stack" in secs and "heap and stack reserve" not in use:
        use["heap and stack reserve"] = {"flash": 0, "ram": secs["._user_heap_stack"]["size"]}
    return use, dict(sorted(libobj.items(), key=lambda x: -x[1]))


def symbols(d):
    out = {}
    for line in read(os.path.join(d, "korvel.nm")).splitlines():
        parts = line.split()
        if len(parts) >= 3:
            out[parts[-1]] = int(parts[0], 16)
    return out


def footprint(d, map_path):
    secs = sections(d)
    sym = symbols(d)
    # As the build's size report counts them: flash up to the end of the
    # initial values of .data, RAM up to the end of the heap and stack reserve.
    data = sym["_edata"] - sym["_sdata"]
    flash = sym["_sidata"] + data - FLASH_BASE
    ram = sym["_user_heap_stack_end"] - RAM_BASE
    mods, lib = modules(map_path, secs)
    gap = flash - sum(u["flash"] for u in mods.values())
    if gap > 0:
        mods["alignment between sections"] = {"flash": gap, "ram": 0}
    return {"flash": flash, "ram": ram, "sections": secs, "modules": mods, "library_objects": lib}


# ---- Report -----------------------------------------------------------------------
def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--json", required=True)
    a = ap.parse_args()

    builds = sim_speed(a.dir)
    sim = builds["this"]
    cg = callgrind(a.dir, sim["standard"]["virtual_s"])
    startup_over_true_ms = (sim["startup"]["wall_s"] - builds["true"]["startup"]["wall_s"]) * 1000
    cost = frame_cost(a.dir)
    loop = transfer_loop(a.dir)
    fp = footprint(a.dir, a.map)

    frames = sorted({k.split(".")[1] for k in cost if k.startswith("frame.")})
    # Every frame counts, the first after a boot included.
    drawing = {f: max(cost.get(f"frame.{f}.drawing", 0), cost.get(f"frame.{f}.first", 0)) for f in frames}
    worst = max(drawing.values()) if drawing else 0

    goals = {
        "frame_drawing_instructions": {"goal": f"< {GOAL_DRAWING_INSTR}", "measured": worst,
                                       "met": worst < GOAL_DRAWING_INSTR},
        "transfer_cycles_per_byte": {"goal": f"< {GOAL_CYCLES_PER_BYTE}",
                                     "measured": round(loop["cycles_per_byte"], 2) if loop else None,
                                     "met": bool(loop) and loop["cycles_per_byte"] < GOAL_CYCLES_PER_BYTE},
        "simulator_ratio": {"goal": f">= {GOAL_SIM_RATIO}", "measured": round(sim["standard"]["ratio"], 1),
                            "met": sim["standard"]["ratio"] >= GOAL_SIM_RATIO},
        "simulator_steady_ratio": {"goal": f">= {GOAL_STEADY_RATIO}", "measured": round(sim["steady"]["ratio"], 1),
                                   "met": sim["steady"]["ratio"] >= GOAL_STEADY_RATIO},
        "simulator_steady_floor": {"goal": f">= {FLOOR_STEADY_RATIO}", "measured": round(sim["steady"]["ratio"], 1),
                                   "met": sim["steady"]["ratio"] >= FLOOR_STEADY_RATIO},
        "simulator_trace_1s_ratio": {"goal": f">= {GOAL_TRACE_RATIO}", "measured": round(sim["trace_1s"]["ratio"], 1),
                                     "met": sim["trace_1s"]["ratio"] >= GOAL_TRACE_RATIO},
        "startup_over_true_ms": {"goal": f"<= {GOAL_STARTUP_OVER_TRUE_MS}", "measured": round(startup_over_true_ms, 2),
                                 "met": startup_over_true_ms <= GOAL_STARTUP_OVER_TRUE_MS},
        "flash_bytes": {"goal": f"< {GOAL_FLASH}", "measured": fp["flash"], "met": fp["flash"] < GOAL_FLASH},
        "ram_bytes": {"goal": f"< {GOAL_RAM}", "measured": fp["ram"], "met": fp["ram"] < GOAL_RAM},
    }
    result = {"simulator": {"runs": builds, "callgrind": cg}, "cortex_m4f": {"qemu_instructions": cost,
              "transfer_loop": loop}, "footprint": fp, "goals": goals}
    os.makedirs(os.path.dirname(a.json) or ".", exist_ok=True)
    with open(a.json, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1)

    w = sys.stdout.write
    w("\nSimulator (virtual seconds per wall second, medians of interleaved runs, one core)\n")
    others = [b for b in builds if b not in ("this", "true")]
    w(f"  {'':<12} {'this tree':>22}" + "".join(f" {b:>22}" for b in others) + "\n")
    for name, r in sim.items():
        if name == "startup":
            continue
        line = f"  {name:<12} {r['ratio']:8.1f} x {r['wall_s'] * 1000:8.1f} ms"
        for b in others:
            o = builds[b].get(name)
            line += f" {o['ratio']:8.1f} x {o['wall_s'] * 1000:8.1f} ms" if o else f" {'':>22}"
        w(line + "\n")
    line = f"  {'startup':<12} {sim['startup']['wall_s'] * 1000:19.2f} ms"
    for b in others:
        o = builds[b].get("startup")
        line += f" {o['wall_s'] * 1000:19.2f} ms" if o else f" {'':>22}"
    w(line + f"   (/bin/true {builds['true']['startup']['wall_s'] * 1000:.2f} ms)\n")
    if cg:
        w(f"  host instructions, standard run: {cg['instructions']:,} ({cg['instructions_per_virtual_s']:,.0f}"
          " per virtual second, callgrind)\n")

    w("\nCortex-M4F, ARM instructions (QEMU mps2-an386, -icount shift=0, recording board)\n")
    parts = ["clear", "label", "value", "maker", "gauge", "readout", "first", "drawing", "transfer"]
    w("  frame            " + "".join(f"{p:>10}" for p in parts) + "\n")
    for f in frames:
        w(f"  {f:<16} " + "".join(f"{cost.get(f'frame.{f}.{p}', 0):>10}" for p in parts) + "\n")
    for k in ("tick.handler", "sdadc.handler", "loop.pass", "transfer.window"):
        if k in cost:
            w(f"  {k:<16} {cost[k]:>8}\n")
    parts_keys = sorted(k for k in cost if k.startswith("part."))
    if parts_keys:
        w("  parts: " + ", ".join(f"{k[5:]} {cost[k]}" for k in parts_keys) + "\n")
    if loop:
        w(f"\nTransfer loop in korvel.elf: {loop['instructions_per_turn']} instructions per turn of"
          f" {loop['bytes_per_turn']} bytes = {loop['instructions_per_byte']:.1f} per byte;"
          f" {loop['cycles_per_byte']:.1f} cycles per byte at 64 MHz by the model (wire: 32)\n")

    w("\nFootprint of korvel.elf (bytes)\n")
    for n, s in fp["sections"].items():
        w(f"  {n:<20} {s['size']:>7}\n")
    w(f"  flash {fp['flash']} of {FLASH_SIZE}, RAM {fp['ram']} of {RAM_SIZE} (with the heap and stack reserve)\n")
    w("  by module            flash      RAM\n")
    for mod, u in sorted(fp["modules"].items(), key=lambda x: -(x[1]["flash"] + x[1]["ram"])):
        w(f"  {mod:<28} {u['flash']:>7} {u['ram']:>8}\n")
    top = list(fp["library_objects"].items())[:10]
    w("  largest library objects (flash): " + ", ".join(f"{k} {v}" for k, v in top) + "\n")

    w("\nGoals\n")
    for k, g in goals.items():
        w(f"  {k:<28} {str(g['measured']):>10}  goal {g['goal']:<8} {'met' if g['met'] else 'MISSED'}\n")
    w(f"\nwritten: {a.json}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
