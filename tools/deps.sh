#!/usr/bin/env bash
# Installs the Debian packages a job needs, or says how to.
#   tools/deps.sh GROUP...     the packages of these groups (default: all)
# The groups, by what uses them:
#   sim       korvel-sim alone (make run): compiler, CMake, the picture, recording,
#             command-line and window libraries
#   host      the host test build: the above with GoogleTest, Unicorn (the emulated chip),
#             libdw (the image's coverage from its DWARF) and the cross binutils (the image
#             tests' stripped copy)
#   firmware  the image and the logic suites for the Cortex-M4F: the cross toolchain
#   suites    running the suites: QEMU (the logic suites on the Cortex-M4F), sigrok
#             (the trace decoded), Xvfb (the window), gdb-multiarch (the GDB server's
#             sessions), lcov (genhtml over the image's coverage)
#   fuzz      the fuzz targets: clang and its sanitizer runtime
#   check     the static checks: clang-tidy, cppcheck
#   bench     make bench: valgrind (callgrind), QEMU and GNU time (peak resident memory)
#   all       every group (make test)
set -euo pipefail

group() {
    case "$1" in
    sim) echo cmake ninja-build g++ pkgconf libpng-dev libgif-dev libwebp-dev libcli11-dev libsdl2-dev ;;
    host) echo "$(group sim) libgtest-dev libgmock-dev libunicorn-dev libdw-dev python3 binutils-arm-none-eabi" ;;
    firmware) echo cmake ninja-build python3 libgtest-dev gcc-arm-none-eabi libnewlib-arm-none-eabi \
                   libstdc++-arm-none-eabi-newlib ;;
    suites) echo qemu-system-arm sigrok-cli xvfb gdb-multiarch lcov ;;
    fuzz) echo "$(group host) clang libclang-rt-14-dev" ;;
    check) echo clang-tidy cppcheck ;;
    bench) echo valgrind qemu-system-arm time ;;
    all) for g in sim host firmware suites fuzz check bench; do group "$g"; done ;;
    *) echo "tools/deps.sh: no group '$1' (sim host firmware suites fuzz check bench all)" >&2
       return 1 ;;
    esac
}

PKGS=()
for g in "${@:-all}"; do
    list=$(group "$g") || exit 2
    for p in $list; do
        [[ " ${PKGS[*]} " == *" $p "* ]] || PKGS+=("$p")
    done
done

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
