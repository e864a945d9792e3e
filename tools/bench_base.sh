#!/usr/bin/env bash
# The tree the bench compares against, built beside this one:
#   tools/bench_base.sh COMMIT JOBS
# A git worktree of COMMIT (detached) at build/base-COMMIT, built there with
# its own presets: korvel-sim and korvel-emu-run (host-release), the image
# (firmware), the fuzz targets (fuzz). Built once; a later bench only checks
# that the builds are up to date. Prints the worktree's path.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$1
jobs=${2:-4}
base=build/base-$commit
if [ ! -e "$base/.git" ]; then
    git worktree prune
    git worktree add --detach "$base" "$commit" >&2
fi
(
    cd "$base"
    cmake --preset host-release >/dev/null
    cmake --build build/host-release -j "$jobs" --target korvel-sim korvel-emu-run >/dev/null
    cmake --preset firmware >/dev/null
    cmake --build build/firmware -j "$jobs" --target korvel >/dev/null
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs" >/dev/null
) >&2
echo "$base"
