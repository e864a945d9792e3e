#!/bin/sh
# Runs a semihosted Cortex-M4F image on QEMU's mps2-an386; the image's exit
# status becomes this script's. Arguments after the image go to its main
# (e.g. --gtest_filter=Link.*).
#   qemu-run.sh QEMU IMAGE.elf [ARG...]
set -eu
qemu=$1
image=$2
shift 2
args=""
for a in "$@"; do
    # QEMU's option syntax: a literal comma is written twice.
    args="$args,arg=$(printf '%s' "$a" | sed 's/,/,,/g')"
done
exec "$qemu" -machine mps2-an386 -cpu cortex-m4 -nographic -monitor none -serial none \
    -semihosting-config "enable=on,target=native,arg=$(basename "$image")$args" -kernel "$image"
