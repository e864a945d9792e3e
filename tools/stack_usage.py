#!/usr/bin/env python3
"""Worst-case stack depth of the firmware image, and proof that the firmware
itself allocates nothing.

The bound is the deepest call chain of the image, from the reset handler and
from every exception handler of the vector table, with each function's frame:

- our own functions: the frame GCC reports (-fcallgraph-info=su, the same
  numbers as -fstack-usage); a frame the compiler cannot bound (alloca, a
  variable-length array) fails the check;
- the C library's and the compiler runtime's functions, which come without
  such reports: every stack-pointer decrement of the function's code added up
  (push, vpush, stmdb sp!, sub sp), which is at least the deepest frame any
  path through it builds; a decrement by a register fails the check.

Calls are read from the linked image's code (bl, blx to a symbol, and a
branch to another function's entry, a tail call, counted as a call).
Indirect calls must be resolved by the table INDIRECT below; an unresolved
one, or a cycle (recursion), fails the check.

Exceptions nest by priority: every interrupt the firmware enables runs at
priority 0 (SysTick, SDADC1, the DMA, SPI and USART lines, SVCall, PendSV,
DebugMonitor), so at most one of them is active above the main thread; a
HardFault (-1) can come on top of it, and an NMI (-2) on top of that. Each
level costs its handler's chain plus the exception entry frame: with the FPU
in use the extended frame of 26 words, plus 4 bytes of alignment padding.

Allocation: no object file of the firmware may refer to malloc, calloc,
realloc, free (or their reentrant forms) or operator new/delete. The C
library's number formatting takes its working memory from the heap reserve
itself (its _dtoa_r and Balloc); the report lists the library functions that
reach the allocator.

Usage: stack_usage.py --elf korvel.elf --objects DIR [--limit BYTES]
                      [--objdump arm-none-eabi-objdump] [--nm arm-none-eabi-nm]
Exit status 0 when the bound fits the limit (default: the image's
_Min_Stack_Size) and nothing is wrong, 1 otherwise.
"""

import argparse
import os
import re
import subprocess
import sys

# Indirect calls of library code, with their targets in this image.
INDIRECT = {
    # newlib-nano's formatter hands the output routine to its helpers as a
    # pointer; siprintf's is the string writer.
    "_printf_float": ["__ssputs_r"],
    "_printf_common": ["__ssputs_r"],
    "_printf_i": ["__ssputs_r"],
    # Static constructors, from .preinit_array and .init_array (read from
    # the image below).
    "__libc_init_array": None,
}

# Calls the firmware's arguments never take, with the reason. The bound is
# given with and without them; the check holds the firmware's bound to the
# limit.
ARGUMENT_RANGE = {
    ("__ieee754_rem_pio2", "__kernel_rem_pio2"):
        "cos and sin reduce an argument with it only above 2^19 pi/2; the firmware's angles stay "
        "below 6 rad (the scale's up to pi/2, the needle's at most 0.97 pi/2 times the top "
        "normalised value 3.58)",
}

EXCEPTION_FRAME = 26 * 4 + 4  # extended frame with the FPU context, plus alignment
PRIORITY_LEVEL_0 = "level 0 (every enabled interrupt, SysTick, SVCall, PendSV, DebugMonitor)"
CORE_VECTORS = {2: "NMI", 3: "HardFault", 4: "MemManage", 5: "BusFault", 6: "UsageFault"}
ALLOCATORS = re.compile(r"^(malloc|calloc|realloc|free|_malloc_r|_calloc_r|_realloc_r|_free_r|"
                        r"_Zn[wa]j.*|_Zd[la]Pv.*)$")


def fail(msg):
    print("stack check: " + msg, file=sys.stderr)
    sys.exit(1)


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def read_callgraph_info(objects):
    """Frames GCC reported for our functions: mangled name -> (bytes, qualifier)."""
    frames = {}
    node = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \(([^)]+)\)')
    for root, _, files in os.walk(objects):
        for f in files:
            if not f.endswith(".ci"):
                continue
            with open(os.path.join(root, f)) as fh:
                for m in node.finditer(fh.read()):
                    frames[m.group(1)] = (int(m.group(2)), m.group(3))
    return frames


def read_stack_usage(objects):
    """Entries of the .su files whose frame the compiler could not fix."""
    bad = []
    for root, _, files in os.walk(objects):
        for f in files:
            if f.endswith(".su"):
                with open(os.path.join(root, f)) as fh:
                    for line in fh:
                        parts = line.rstrip("\n").split("\t")
                        if len(parts) == 3 and parts[2] != "static":
                            bad.append(line.strip())
    return bad


def disassemble(objdump, elf):
    """Per function: entry address, summed SP decrements, dynamic SP use,
    called symbols, indirect call count."""
    text = run([objdump, "-d", "--no-show-raw-insn", elf])
    funcs = {}
    cur = None
    head = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
    call = re.compile(r"\t(bl|blx)\t[0-9a-f]+ <([^>+]+)>")
    branch = re.compile(r"\tb(?:\.w|\.n)?\t[0-9a-f]+ <([^>+]+)>")
    for line in text.splitlines():
        m = head.match(line)
        if m:
            cur = {"addr": int(m.group(1), 16), "frame": 0, "dynamic": False, "calls": set(), "indirect": 0}
            funcs[m.group(2)] = cur
            continue
        if cur is None or "\t" not in line:
            continue
        ins = line.split(":", 1)[1] if ":" in line else line
        m = call.search(ins)
        if m:
            cur["calls"].add(m.group(2))
            continue
        m = branch.search(ins)
        if m:
            cur["calls"].add(m.group(1))  # a tail call; a branch to itself is dropped below
            continue
        # A load of pc from the stack is a return (pop), not a call.
        if re.search(r"\tblx\tr\d|\tbx\tr\d|\tmov\tpc|\tldr(?:\.w)?\tpc, \[(?!sp)", ins):
            cur["indirect"] += 1
            continue
        m = re.search(r"\t(?:push|stmdb\tsp!,)\s*\{([^}]*)\}", ins)
        if m:
            cur["frame"] += 4 * count_regs(m.group(1))
            continue
        m = re.search(r"\tvpush\s*\{([^}]*)\}", ins)
        if m:
            regs = m.group(1)
            cur["frame"] += (8 if "d" in regs else 4) * count_regs(regs)
            continue
        m = re.search(r"\tsub(?:\.w|w)?\tsp, (?:sp, )?#(\d+)", ins)
        if m:
            cur["frame"] += int(m.group(1))
            continue
        if re.search(r"\tsub(?:\.w)?\tsp, (?:sp, )?r\d", ins) or re.search(r"\tmov\tsp, r\d", ins):
            cur["dynamic"] = True
            continue
        m = re.search(r"\tstr(?:\.w)?\t\w+, \[sp, #-(\d+)\]!", ins)
        if m:
            cur["frame"] += int(m.group(1))
    for name, f in funcs.items():
        f["calls"].discard(name)
        f["calls"] = {c for c in f["calls"] if c in funcs}
    return funcs


def count_regs(spec):
    n = 0
    for part in spec.replace(" ", "").split(","):
        if "-" in part:
            a, b = part.split("-")
            n += int(re.sub(r"\D", "", b)) - int(re.sub(r"\D", "", a)) + 1
        elif part:
            n += 1
    return n


def vector_table(objdump, nm_out, elf):
    """(index, handler name) for every non-zero entry after the stack pointer."""
    dump = run([objdump, "-s", "-j", ".isr_vector", elf])
    words = []
    for line in dump.splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{8} ?){1,4})", line)
        if m:
            for w in m.group(1).split():
                words.append(int.from_bytes(bytes.fromhex(w), "little"))
    by_addr = {}
    for line in nm_out.splitlines():
        p = line.split()
        if len(p) == 3 and p[1] in "tTwW":
            by_addr.setdefault(int(p[0], 16), p[2])
    out = []
    for i, w in enumerate(words[1:], start=1):
        if w == 0:
            continue
        name = by_addr.get(w & ~1)
        if name is None:
            fail("vector %d points to 0x%08x, which is no function" % (i, w))
        out.append((i, name))
    return out


def init_array_targets(objdump, nm_out, elf):
    targets = []
    by_addr = {int(l.split()[0], 16): l.split()[2] for l in nm_out.splitlines()
               if len(l.split()) == 3 and l.split()[1] in "tTwW"}
    for sec in (".preinit_array", ".init_array"):
        try:
            dump = run([objdump, "-s", "-j", sec, elf])
        except subprocess.CalledProcessError:
            continue
        for line in dump.splitlines():
            m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{8} ?){1,4})", line)
            if m:
                for w in m.group(1).split():
                    a = int.from_bytes(bytes.fromhex(w), "little") & ~1
                    if a in by_addr:
                        targets.append(by_addr[a])
    return targets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objects", required=True, help="directory with the image's .o, .su and .ci files")
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()

    problems = []
    nm_out = run([args.nm, args.elf])
    limit = args.limit
    if limit is None:
        m = re.search(r"^([0-9a-f]+) A _Min_Stack_Size$", nm_out, re.M)
        if not m:
            fail("no _Min_Stack_Size in %s and no --limit" % args.elf)
        limit = int(m.group(1), 16)

    ci = read_callgraph_info(args.objects)
    if not ci:
        fail("no call-graph info (.ci) under %s: build with -fcallgraph-info=su" % args.objects)
    for line in read_stack_usage(args.objects):
        problems.append("frame not fixed at compile time: " + line)
    funcs = disassemble(args.objdump, args.elf)

    # Frames: the compiler's where it reported one, else the summed decrements.
    frame = {}
    source = {}
    for name, f in funcs.items():
        if name in ci:
            size, qual = ci[name]
            if qual != "static":
                problems.append("%s: frame %s (%s)" % (name, size, qual))
            frame[name] = size
            source[name] = "gcc"
        else:
            if f["dynamic"]:
                problems.append("%s: the stack pointer moves by a register" % name)
            frame[name] = f["frame"]
            source[name] = "code"

    calls = {name: set(f["calls"]) for name, f in funcs.items()}
    init_targets = init_array_targets(args.objdump, nm_out, args.elf)
    for name, f in funcs.items():
        if f["indirect"] == 0:
            continue
        if name not in INDIRECT:
            problems.append("%s: %d indirect call(s) without known targets" % (name, f["indirect"]))
            continue
        targets = INDIRECT[name] if INDIRECT[name] is not None else init_targets
        for t in targets:
            if t not in funcs:
                problems.append("%s: indirect target %s is not in the image" % (name, t))
            else:
                calls[name].add(t)

    vectors = vector_table(args.objdump, nm_out, args.elf)
    thread_root = dict(vectors).get(1)
    if thread_root is None:
        fail("no reset handler in the vector table")

    def bound(edges):
        """Deepest chain per root and the nested total over the priority levels."""
        depth, best, state, cycles = {}, {}, {}, []

        def deepest(n, path):
            if state.get(n) == "done":
                return depth[n]
            if state.get(n) == "open":
                cycles.append(" -> ".join(path[path.index(n):] + [n]))
                return 0
            state[n] = "open"
            path.append(n)
            d, via = 0, None
            for c in sorted(edges.get(n, ())):
                cd = deepest(c, path)
                if cd > d:
                    d, via = cd, c
            path.pop()
            state[n] = "done"
            depth[n] = frame[n] + d
            best[n] = via
            return depth[n]

        thread = deepest(thread_root, [])
        levels = {PRIORITY_LEVEL_0: (0, None), "HardFault (-1)": (0, None), "NMI (-2)": (0, None)}
        for idx, name in vectors[1:]:
            # MemManage, BusFault and UsageFault are not enabled: they
            # escalate to HardFault, whose handler is the one that runs.
            if idx in (4, 5, 6):
                continue
            d = deepest(name, []) + EXCEPTION_FRAME
            level = "NMI (-2)" if idx == 2 else "HardFault (-1)" if idx == 3 else PRIORITY_LEVEL_0
            if d > levels[level][0]:
                levels[level] = (d, name)
        total = thread + sum(v[0] for v in levels.values())
        return total, thread, levels, best, cycles

    def chain(best, n):
        out = []
        while n is not None:
            out.append("%s (%d, %s)" % (n, frame[n], source[n]))
            n = best.get(n)
        return out

    full_total, full_thread, _, full_best, cycles = bound(calls)
    for c in cycles:
        problems.append("recursion: " + c)
    narrowed = {n: set(cs) for n, cs in calls.items()}
    for (a, b), why in ARGUMENT_RANGE.items():
        narrowed.get(a, set()).discard(b)
    total, thread, levels, best, _ = bound(narrowed)

    print("Stack bound of %s (frames: gcc = the compiler's report, code = summed decrements)" %
          os.path.basename(args.elf))
    print("  main thread, from %s: %d bytes" % (thread_root, thread))
    for c in chain(best, thread_root):
        print("      " + c)
    for level, (d, name) in levels.items():
        if name is None:
            continue
        print("  %s: %d bytes with its %d-byte entry frame, deepest %s" % (level, d, EXCEPTION_FRAME, name))
        for c in chain(best, name):
            print("      " + c)
    print("  bound: %d bytes; reserved: %d bytes (%s)" % (total, limit, "fits" if total <= limit else "OVER"))
    if full_total != total:
        print("  for any argument, with the calls the firmware's arguments never take:")
        for (a, b), why in ARGUMENT_RANGE.items():
            print("      %s -> %s: %s" % (a, b, why))
        print("    main thread %d bytes, bound %d bytes (%s the reserve)" %
              (full_thread, full_total, "within" if full_total <= limit else "over"))
        for c in chain(full_best, thread_root):
            print("      " + c)

    # Allocation: which of our objects refer to the allocator, which library
    # functions reach it.
    for root, _, files in os.walk(args.objects):
        for f in files:
            if f.endswith(".o"):
                und = run([args.nm, "-u", os.path.join(root, f)])
                for line in und.splitlines():
                    sym = line.split()[-1]
                    if ALLOCATORS.match(sym):
                        problems.append("%s refers to %s" % (os.path.relpath(os.path.join(root, f), args.objects), sym))
    reach = sorted(n for n in funcs if any(ALLOCATORS.match(c) for c in calls[n]))
    print("  allocator callers in the image: %s" % (", ".join(reach) if reach else "none"))
    ours = [n for n in reach if n in ci]
    for n in ours:
        problems.append("our function %s calls the allocator" % n)

    if total > limit:
        problems.append("stack bound %d bytes exceeds the %d reserved" % (total, limit))
    for p in problems:
        print("stack check: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
