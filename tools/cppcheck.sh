#!/usr/bin/env bash
# cppcheck over the firmware (Core/) and the board layers (Platform/): the
# files of the host build's compile commands, and those only the firmware
# build compiles (start-up code, recording board) with its commands.
# Suppressions, each with its reason: tools/cppcheck-suppressions.txt.
#   tools/cppcheck.sh [HOST_BUILD] [FIRMWARE_BUILD] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/host}
fw=${2:-build/firmware}
jobs=${3:-$(nproc)}
out=build/cppcheck
mkdir -p "$out/cache"
python3 - "$host" "$fw" "$out" <<'PY'
import json, os, sys
host, fw, out = sys.argv[1:4]
root = os.getcwd()
def ours(f):
    return f.startswith(os.path.join(root, "Core") + os.sep) or f.startswith(os.path.join(root, "Platform") + os.sep)
seen, keep = set(), []
for db in (host, fw):
    for e in json.load(open(os.path.join(db, "compile_commands.json"))):
        if ours(e["file"]) and e["file"] not in seen:
            seen.add(e["file"])
            keep.append(e)
json.dump(keep, open(os.path.join(out, "compile_commands.json"), "w"), indent=1)
print("cppcheck: %d files" % len(keep))
PY
cppcheck --project="$out/compile_commands.json" --cppcheck-build-dir="$out/cache" \
    --enable=warning,style,performance,portability --std=c++20 --inline-suppr \
    --suppressions-list=tools/cppcheck-suppressions.txt --error-exitcode=1 -q -j "$jobs" \
    --template='{file}:{line}: {severity}: {message} [{id}]'
echo "cppcheck: no findings"
