#!/usr/bin/env bash
# The flashed image on the emulated chip, beside the host build and QEMU:
#   tools/bench_image.sh OUT_DIR
# Expects the host-release and firmware builds (tools/bench.sh makes them) and
# OUT_DIR/frame_cost.txt from QEMU with -icount shift=0 (the instructions of a
# frame). Measures, in this one run, each pinned to one core, median of three:
#   - the standard run (a minute of virtual time at 1 V) of the image on the
#     emulated chip (korvel-emu-run: its emulated MIPS and counts) and of the
#     host build (korvel-sim), interleaved;
#   - QEMU (mps2-an386, plain TCG) on the firmware's drawing: 5000 frames of
#     korvel_frame_cost.elf timed by the semihosting clock.
# Writes OUT_DIR/image_speed.txt and OUT_DIR/image.json, prints a table.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench}
image=build/firmware/korvel.elf
emu=build/host-release/tests/emu/korvel-emu-run
sim=build/host-release/bin/korvel-sim
cpu=$(( $(nproc) - 1 ))
seconds=60

cmake --build build/host-release --target korvel-emu-run korvel-sim >/dev/null

emu_lines=()
host_walls=()
for _ in 1 2 3; do
    emu_lines+=("$(taskset -c "$cpu" "$emu" "$image" $seconds 1 | head -2 | tr '\n' ' ')")
    host_walls+=("$(python3 - "$cpu" "$sim" $seconds <<'PY'
import subprocess, sys, time
cpu, sim, secs = sys.argv[1:]
t0 = time.perf_counter()
subprocess.run(["taskset", "-c", cpu, sim, "--volts", "1", "--until", secs, "-q"], check=True,
               stdout=subprocess.DEVNULL)
print(f"{time.perf_counter() - t0:.6f}")
PY
)")
done
qemu_lines=()
for _ in 1 2 3; do
    qemu_lines+=("$(taskset -c "$cpu" qemu-system-arm -machine mps2-an386 -cpu cortex-m4 -nographic \
        -monitor none -serial none -semihosting-config enable=on,target=native,arg=korvel_frame_cost \
        -kernel build/firmware/bench/korvel_frame_cost.elf | grep '^clock speed.frames5000')")
done
frame_instr=$(awk '$1 == "cost" && $2 == "speed.frame" {print $3}' "$out/frame_cost.txt")

{
    for l in "${emu_lines[@]}"; do echo "emu $l"; done
    for w in "${host_walls[@]}"; do echo "host $w"; done
    for l in "${qemu_lines[@]}"; do echo "qemu $l"; done
    echo "frame_instructions $frame_instr"
} >"$out/image_speed.txt"

python3 - "$out" $seconds <<'PY'
import json, re, statistics, sys
out, secs = sys.argv[1], float(sys.argv[2])
emu, host, qemu, frame = [], [], [], None
for line in open(f"{out}/image_speed.txt"):
    w = line.split()
    if w[0] == "emu":
        m = re.search(r"in ([\d.]+) s host .* ([\d.]+) emulated MIPS", line)
        i = re.search(r"instructions (\d+), cycles (\d+), exceptions (\d+), register accesses (\d+)", line)
        emu.append((float(m.group(1)), float(m.group(2)), [int(x) for x in i.groups()]))
    elif w[0] == "host":
        host.append(float(w[1]))
    elif w[0] == "qemu":
        qemu.append(int(w[3]) / int(w[4]))
    elif w[0] == "frame_instructions":
        frame = int(w[1])
emu.sort()
e_wall, e_mips, counts = emu[len(emu) // 2]
h_wall = statistics.median(host)
q_wall = statistics.median(qemu)
q_mips = frame * 5000 / q_wall / 1e6 if q_wall > 0 else 0.0
res = {
    "image_x_real_time": secs / e_wall,
    "image_host_s_per_virtual_s": e_wall / secs,
    "image_emulated_mips": e_mips,
    "image_instructions_per_virtual_s": counts[0] / secs,
    "image_cycles_per_virtual_s": counts[1] / secs,
    "image_exceptions_per_virtual_s": counts[2] / secs,
    "image_register_accesses_per_virtual_s": counts[3] / secs,
    "host_build_x_real_time": secs / h_wall,
    "qemu_drawing_mips": q_mips,
}
json.dump(res, open(f"{out}/image.json", "w"), indent=1)
print()
print("| The flashed image (standard run, one core) | |")
print("|---|---|")
print(f"| image on the emulated chip | {res['image_x_real_time']:.1f}x real time, "
      f"{res['image_host_s_per_virtual_s']:.3f} host s per virtual s, {e_mips:.1f} emulated MIPS |")
print(f"| per virtual second | {counts[0] / secs / 1e6:.2f} M instructions, "
      f"{counts[2] / secs / 1e3:.1f} k exceptions, {counts[3] / secs / 1e6:.2f} M register accesses |")
print(f"| host build on the simulated board | {res['host_build_x_real_time']:.0f}x real time |")
print(f"| QEMU (mps2-an386) on the firmware's drawing | {q_mips:.0f} MIPS "
      f"({frame} instructions a frame, 5000 frames in {q_wall:.2f} s) |")
PY
