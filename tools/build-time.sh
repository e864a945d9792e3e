#!/usr/bin/env bash
# Prints the build time (seconds since 1970, UTC) for every build of one make
# run, so that the host builds and the firmware image show the same one:
# SOURCE_DATE_EPOCH when it is set; otherwise the time kept in
# build/build-time, taken afresh (now) when there is none yet or when a file
# of the firmware or its boards (Core/, Platform/) is newer than it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
    exit 0
fi
stamp=build/build-time
if [ -s "$stamp" ] && grep -qx '[0-9]\+' "$stamp" &&
   [ -z "$(find Core Platform -newer "$stamp" -print -quit)" ]; then
    cat "$stamp"
    exit 0
fi
mkdir -p build
date +%s >"$stamp.new"
mv "$stamp.new" "$stamp"
cat "$stamp"
