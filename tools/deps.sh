#!/usr/bin/env bash
# Installs the Debian packages Korvel needs, or says how to.
set -euo pipefail
PKGS=(cmake ninja-build g++ libgtest-dev libgmock-dev libpng-dev libgif-dev libwebp-dev libcli11-dev
      libsdl2-dev gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
      qemu-system-arm sigrok-cli xvfb clang libclang-rt-14-dev valgrind clang-tidy cppcheck python3 libunicorn-dev
      gdb-multiarch libdw-dev lcov)
missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run:  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
