#!/usr/bin/env bash
# The chip's cos and sin (newlib, on the Cortex-M4F under QEMU) against the
# host's (glibc) wherever the gauge's pixels could depend on a difference.
#   tools/trig_survey/run.sh [JOBS]      (about 7 minutes with 7 jobs)
#
# A truncated product n * cos(fi) (n = 102 for the needle; 118, 110, 105 for
# the ticks) can differ between two libraries, each within an ulp, only where
# it lies within about 1e-14 of an integer. Three parts:
#   1. every angle the firmware can form: 65536 codes on each calibration
#      factor, and the 21 tick angles;
#   2. every finite float angle with |fi| >= 2^-16: screened on the host for
#      102 cos or 102 sin within 1e-9 of a nonzero integer (a margin 10^4
#      times what two libraries within an ulp can differ by), the candidates
#      and NaN and infinity then evaluated on both;
#   3. every float angle with |fi| < 2^-16, where cos is 1.0 or just below it
#      and the screen's margin would take them all: exhaustively on both,
#      compared by a hash per block of 2^16.
# Outputs in build/trig-survey/; the exit status is compare.py's.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-7}
out=$PWD/build/trig-survey
mkdir -p "$out/flat"
here=tools/trig_survey

cpu=(-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
arm-none-eabi-g++ -std=c++20 -O2 -Wall -Wextra -ffp-contract=off "${cpu[@]}" -fno-exceptions -fno-rtti \
    -ffunction-sections -fdata-sections --specs=nano.specs -nostartfiles --specs=rdimon.specs \
    -Wl,--gc-sections -T tests/target/mps2_an386.ld \
    $here/survey.cpp tests/target/mps2_startup.cpp tests/target/stubs.cpp -lm -o "$out/survey.elf"
g++ -std=c++20 -O2 -Wall -Wextra -ffp-contract=off $here/survey.cpp -lm -o "$out/survey"
chip() { tests/target/qemu-run.sh qemu-system-arm "$out/survey.elf" "$@"; }
export -f chip
export out
status=0

echo "== 1. the angles the firmware forms"
chip reach "$out/reach_chip.bin"
"$out/survey" reach "$out/reach_host.bin"
python3 $here/compare.py records "$out/reach_chip.bin" "$out/reach_host.bin" 102,118,110,105 || status=1

echo "== 2. all finite angles with |fi| >= 2^-16: the screen's candidates"
seq 0 $((jobs - 1)) | xargs -P "$jobs" -I{} bash -c \
    'lo=$(( {} * (1 << 32) / '"$jobs"' )); hi=$(( ({} + 1) * (1 << 32) / '"$jobs"' ));
     "$0/survey" screen $lo $hi "$0/screen_{}.bin"' "$out"
cat $(seq -f "$out/screen_%g.bin" 0 $((jobs - 1))) >"$out/candidates.bin"
python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack("<8I", 0x7f800000, 0xff800000,
    0x7fc00000, 0xffc00000, 0x7f800001, 0x7fbfffff, 0x7fffffff, 0xffffffff))' >>"$out/candidates.bin"
echo "$(($(stat -c %s "$out/candidates.bin") / 4)) candidates (8 of them NaN or infinite)"
chip list "$out/candidates.bin" "$out/cand_chip.bin"
"$out/survey" list "$out/candidates.bin" "$out/cand_host.bin"
python3 $here/compare.py records "$out/cand_chip.bin" "$out/cand_host.bin" 102 || status=1
python3 $here/compare.py one_ulp "$out/cand_chip.bin" >"$out/one_ulp.txt"
tail -1 "$out/one_ulp.txt"

echo "== 3. all angles with |fi| < 2^-16"
for base in 0x00000000 0x80000000; do
    for i in 0 1 2 3 4 5 6; do
        lo=$((base + i * 0x08000000))
        hi=$((lo + 0x08000000 < base + 0x37800000 ? lo + 0x08000000 : base + 0x37800000))
        printf "0x%08x 0x%08x\n" $lo $hi
    done
done >"$out/flat/chunks.txt"
xargs -P "$jobs" -L1 bash -c 'chip flat $0 $1 "$out/flat/chip_$0.bin"' <"$out/flat/chunks.txt"
while read -r lo hi; do "$out/survey" flat "$lo" "$hi" "$out/flat/host_$lo.bin"; done <"$out/flat/chunks.txt"
python3 $here/compare.py flat "$out/flat/chunks.txt" "$out/flat" || status=1
exit $status
