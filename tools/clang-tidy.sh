#!/usr/bin/env bash
# clang-tidy (14) over the firmware (Core/) and the board layers (Platform/),
# with the checks of .clang-tidy; every finding fails.
#   tools/clang-tidy.sh [HOST_BUILD] [FIRMWARE_BUILD] [JOBS]
# Files the host build compiles are checked with its compile commands. The
# start-up code and the recording board, which only the firmware build
# compiles, are checked with the firmware build's commands for the
# arm-none-eabi target: the GCC-only options dropped, the cross toolchain's
# C and C++ headers named.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/host}
fw=${2:-build/firmware}
jobs=${3:-$(nproc)}
out=build/tidy
mkdir -p "$out/host" "$out/firmware"
python3 - "$host" "$fw" "$out" <<'PY'
import json, os, shlex, sys
host, fw, out = sys.argv[1:4]
root = os.getcwd()
def ours(f):
    return f.startswith(os.path.join(root, "Core") + os.sep) or f.startswith(os.path.join(root, "Platform") + os.sep)
def unique(entries):
    seen, keep = set(), []
    for e in entries:
        if ours(e["file"]) and e["file"] not in seen:
            seen.add(e["file"])
            keep.append(e)
    return keep
h = unique(json.load(open(os.path.join(host, "compile_commands.json"))))
json.dump(h, open(os.path.join(out, "host", "compile_commands.json"), "w"), indent=1)
done = {e["file"] for e in h}
inc = "/usr/lib/arm-none-eabi/include"
extra = ["--target=arm-none-eabi", "-nostdinc++", "-isystem", inc + "/c++/12.2.1",
         "-isystem", inc + "/c++/12.2.1/arm-none-eabi/thumb/v7e-m+fp/hard", "-isystem", inc]
f = []
for e in unique(json.load(open(os.path.join(fw, "compile_commands.json")))):
    if e["file"] in done:
        continue
    args = [a for a in shlex.split(e["command"]) if not a.startswith(("-fcallgraph-info", "-fstack-usage"))]
    e = dict(e)
    e["command"] = " ".join(shlex.quote(a) for a in [args[0]] + extra + args[1:])
    f.append(e)
json.dump(f, open(os.path.join(out, "firmware", "compile_commands.json"), "w"), indent=1)
print("clang-tidy: %d files with the host build's commands, %d with the firmware build's" % (len(h), len(f)))
PY
status=0
for db in "$out/host" "$out/firmware"; do
    run-clang-tidy -p "$db" -quiet -j "$jobs" >"$db/report.txt" 2>&1 || status=1
    sed 's/\x1b\[[0-9;]*m//g' "$db/report.txt" | grep -E "(warning|error):" | sort -u || true
done
if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings (full output in $out/*/report.txt)" >&2
    exit 1
fi
echo "clang-tidy: no findings"
