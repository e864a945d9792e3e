#!/usr/bin/env bash
# clang-tidy (14) over the firmware (Core/) and the board layers (Platform/),
# with the checks of .clang-tidy; every finding fails.
#   tools/clang-tidy.sh [HOST_BUILD] [FIRMWARE_BUILD] [JOBS]
# Files the host build compiles are checked with its compile commands. The
# start-up code and the recording board, which only the firmware build
# compiles, are checked with the firmware build's commands for the
# arm-none-eabi target: the GCC-only options dropped, the cross toolchain's
# C and C++ headers named as its compiler lists them for the image's -m
# options.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${1:-build/host}
fw=${2:-build/firmware}
jobs=${3:-$(nproc)}
out=build/tidy
mkdir -p "$out/host" "$out/firmware"
python3 - "$host" "$fw" "$out" <<'PY'
import json, os, shlex, subprocess, sys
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

def cross_includes(compiler, machine):
    """The cross compiler's own C++ and C library header directories, in its
    search order, for the given -m options (they pick the multilib): what
    `-E -v` lists, without GCC's private headers, which clang has its own
    of."""
    out = subprocess.run([compiler] + machine + ["-E", "-x", "c++", "-", "-v"], input="",
                         capture_output=True, text=True, check=True).stderr.splitlines()
    private = os.path.normpath(subprocess.run([compiler, "-print-file-name=include"], capture_output=True,
                                              text=True, check=True).stdout.strip())
    private = os.path.dirname(private) + os.sep
    start = out.index("#include <...> search starts here:") + 1
    dirs = []
    for line in out[start:out.index("End of search list.")]:
        d = os.path.normpath(line.strip())
        if not (d + os.sep).startswith(private):
            dirs.append(d)
    if not any(os.path.isfile(os.path.join(d, "cstdint")) for d in dirs):
        sys.exit("clang-tidy: %s %s lists no C++ library headers (<cstdint>) in %s"
                 % (compiler, " ".join(machine), dirs))
    return dirs

includes = {}
f = []
for e in unique(json.load(open(os.path.join(fw, "compile_commands.json")))):
    if e["file"] in done:
        continue
    args = [a for a in shlex.split(e["command"]) if not a.startswith(("-fcallgraph-info", "-fstack-usage"))]
    machine = [a for a in args if a.startswith("-m")]
    key = (args[0], tuple(machine))
    if key not in includes:
        includes[key] = cross_includes(args[0], machine)
    extra = ["--target=arm-none-eabi", "-nostdinc++"]
    for d in includes[key]:
        extra += ["-isystem", d]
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
