#!/usr/bin/env python3
"""The GDB server of korvel-sim --image with the real debugger (gdb-multiarch,
batch mode) and with a raw client: each case starts the simulator on a free
port, talks to it, and checks what gdb printed and how the run ended. Every
wait has a time-out: a hung server fails the case, it never hangs the test.

usage: gdb_session.py KORVEL_SIM IMAGE WORKDIR
"""
import os
import re
import socket
import subprocess
import sys
import time

SIM, IMAGE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(WORK, exist_ok=True)
failures = []


def start(args):
    p = subprocess.Popen([SIM, "--image", IMAGE, "--gdb", "0"] + args, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    line = ""
    while time.time() < deadline:
        line = p.stderr.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if m:
            return p, int(m.group(1))
        if not line and p.poll() is not None:
            break
    p.kill()
    raise RuntimeError("korvel-sim did not say where it listens: " + line)


def finish(p, timeout=120):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return -1, out, err
    return p.returncode, out, err


def gdb(port, commands, timeout=120):
    args = ["gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
            "-ex", "target extended-remote 127.0.0.1:%d" % port]
    for c in commands:
        args += ["-ex", c]
    args.append(IMAGE)
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
        return r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        return "TIMEOUT " + str(e.stdout)


def check(case, cond, what, text=""):
    if not cond:
        failures.append("%s: %s\n%s" % (case, what, text[-3000:]))


def expect(case, text, patterns):
    for pat in patterns:
        check(case, re.search(pat, text, re.M) is not None, "no match for /%s/" % pat, text)


# The frame log of a run without a debugger, to compare with.
ref_log = os.path.join(WORK, "ref.jsonl")
subprocess.run([SIM, "--image", IMAGE, "--until", "11", "-q", "--log", ref_log], check=True, timeout=300)
ref = open(ref_log).read()

# Break, backtrace, variables, registers, steps; detach and the run completes
# with the frame log of a run never stopped.
case = "break-and-detach"
log = os.path.join(WORK, "detach.jsonl")
p, port = start(["--gdb-wait", "--until", "11", "-q", "--log", log])
out = gdb(port, ["load", "break RysujRamke", "continue", "bt", "print Zakres", "print wartDlaAuto",
                 "print/x $control", "print $primask", "info registers fpscr",
                 "stepi", "stepi", "stepi", "info registers pc", "monitor time", "monitor regs spi1", "x/2wx 0x40013000", "detach"])
rc, _, err = finish(p)
expect(case, out, [r"Transfer rate", r"Breakpoint 1, RysujRamke \(\) at .*main\.cpp", r"#1 .* main \(\)", r"\$1 = \d+ ",
                   r"\$2 = [-0-9.e]+", r"\$3 = 0x[0-9a-f]+", r"\$4 = 0", r"fpscr\s+0x",
                   r"pc\s+0x80052[0-9a-f]+", r"virtual time [0-9.]+ s, \d+ instructions, \d+ cycles",
                   r"SPI1 at 0x40013000", r"CR1\s+\+0x000\s+0x[0-9a-f]{8}  CPHA=\d CPOL=\d MSTR=1 BR=\d SPE=1", r"0x40013000:\s+0x[0-9a-f]{8}\s+0x",
                   r"detached"])
check(case, rc == 0, "korvel-sim exit status %d" % rc, err)
check(case, os.path.exists(log) and open(log).read() == ref, "frame log differs from the run without gdb")

# A watchpoint on the range to its change at a step of the input, and the
# monitor's reset bringing the start-up again.
case = "watch-and-reset"
p, port = start(["--gdb-wait", "--until", "13", "-q", "--input", "step:0.3@0,30@10.5"])
out = gdb(port, ["watch Zakres", "continue", "continue", "continue", "continue", "continue",
                 "delete", "monitor reset", "maintenance flush register-cache", "info registers pc", "break main", "continue", "kill"])
rc, _, err = finish(p)
expect(case, out, [r"Hardware watchpoint 1: Zakres", r"Old value = 165 '\\245'\s+New value = 2",
                   r"in ZakresUp \(\)", r"reset \(pin\) at [0-9.]+ s: pc 0x08008d9c|reset \(pin\)",
                   r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler", r"Breakpoint 2, main \(\)"])
check(case, rc != 0, "killed by the debugger, yet korvel-sim reported success", err)

# Reverse execution (--reverse): the watchpoint on the range to its change at
# the step of the input, back to the write before it (ten virtual seconds
# earlier), a reverse step into the line before, finish and reverse-finish
# across a function's return, goto in both directions; detach, and the run
# completes with the frame log of a run never stopped.
case = "reverse"
log = os.path.join(WORK, "reverse.jsonl")
p, port = start(["--gdb-wait", "--reverse", "--until", "13", "-q", "--input", "step:0.3@0,30@10.5",
                 "--log", log])
ref_step = os.path.join(WORK, "ref-step.jsonl")
subprocess.run([SIM, "--image", IMAGE, "--until", "13", "-q", "--input", "step:0.3@0,30@10.5", "--log",
                ref_step], check=True, timeout=300)
out = gdb(port, ["watch Zakres", "continue", "continue", "continue", "continue", "monitor time",
                 "reverse-continue", "reverse-continue", "monitor time", "delete", "reverse-step", "reverse-step",
                 "finish", "reverse-finish", "monitor goto 2", "monitor goto 11.5", "monitor goto 14",
                 "maintenance flush register-cache", "monitor time", "detach"])
rc, _, err = finish(p)
# goto stops at the first instruction at or after the time it is given; where
# that falls moves with the image (its build time is drawn on the start-up screen).
expect(case, out, [r"Old value = 0 '\\000'\s+New value = 1 '\\001'\s+0x[0-9a-f]+ in ZakresUp",
                   r"virtual time 11\.0[0-9]+ s",
                   # back: gdb shows the values as they go backwards
                   r"Old value = 1 '\\001'\s+New value = 0 '\\000'\s+ZakresUp \(\) at .*app_pomiar\.cpp",
                   r"Old value = 0 '\\000'\s+New value = 1 '\\001'\s+0x[0-9a-f]+ in ZakresDown",
                   r"virtual time 1\.0[0-9]+ s",
                   r"AutoZakres \(\) at .*app_pomiar\.cpp:\d+", r"__aeabi_dcmplt \(\)",
                   r"__aeabi_dcmplt \(\) at .*\n(.*\n)*0x[0-9a-f]+ in AutoZakres \(\) at .*app_pomiar\.cpp:\d+",
                   r"in AutoZakres \(\) at .*\n.*\nmain \(\) at .*main\.cpp:\d+",
                   r"at 2\.00000[0-9]+ s, \d+ instructions, pc 0x0800", r"at 11\.5000[0-9]+ s",
                   r"as far as the run goes now", r"virtual time 1[12]\.[0-9]+ s", r"detached"])
check(case, "No more reverse-execution history" not in out, "reverse went to the start of the history", out)
check(case, rc == 0, "korvel-sim exit status %d" % rc, err)
check(case, os.path.exists(log) and open(log).read() == open(ref_step).read(),
      "frame log differs from the run without gdb")

# Ctrl-C: a running chip stopped by the interrupt byte (a run long enough
# to be under way two seconds in on a fast host).
case = "interrupt"
p, port = start(["--until", "180", "-q"])
g = subprocess.Popen(["gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off", "-ex",
                      "target extended-remote 127.0.0.1:%d" % port, "-ex", "continue", "-ex",
                      "info registers pc", "-ex", "detach", IMAGE],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
time.sleep(2)
g.send_signal(2)
try:
    out = g.communicate(timeout=60)[0]
except subprocess.TimeoutExpired:
    g.kill()
    out = "TIMEOUT " + g.communicate()[0]
rc, _, err = finish(p)
expect(case, out, [r"received signal SIGINT", r"pc\s+0x8", r"detached"])
check(case, rc == 0, "korvel-sim exit status %d" % rc, err)

# Bad input from a raw client: a bad checksum, an unparsable packet, a read
# of nothing, a watch too large, then a disconnect inside a packet: answers
# for each, and the run completes.
case = "raw-client"
p, port = start(["--gdb-wait", "--until", "1", "-q"])
s = socket.create_connection(("127.0.0.1", port), timeout=20)


def send(payload, raw=None):
    data = raw if raw is not None else "$%s#%02x" % (payload, sum(payload.encode()) & 0xFF)
    s.sendall(data.encode("latin-1"))
    time.sleep(0.05)
    got = b""
    s.settimeout(5)
    try:
        while True:
            chunk = s.recv(4096)
            got += chunk
            if got.endswith(b"#") is False and re.search(rb"#[0-9a-f]{2}$", got) or got == b"-":
                break
    except socket.timeout:
        pass
    return got.decode("latin-1")


r = send(None, "$g#00")
check(case, r.startswith("-"), "bad checksum not refused: %r" % r)
r = send("m10000000,4")
check(case, "$E01#" in r, "unmapped read: %r" % r)
r = send("mzz")
check(case, "$E01#" in r, "unparsable read: %r" % r)
r = send("Z2,20000000,10000")
check(case, "$E01#" in r, "oversized watch: %r" % r)
r = send("bs")
check(case, "$E02#" in r, "reverse step without --reverse: %r" % r)
r = send("qSupported:swbreak+;hwbreak+")
check(case, "ReverseStep+" not in r, "reverse execution offered without --reverse: %r" % r)
r = send("qXfer:memory-map:read::0,400")
check(case, "flash" in r and "0x800" in r, "memory map: %r" % r)
s.sendall(b"$m2000")
s.close()
rc, _, err = finish(p)
check(case, rc == 0, "korvel-sim exit status %d after the client went away" % rc, err)
check(case, "went away inside a packet" in err, "the disconnect is not reported", err)

# A port in use: a clear error, no run.
case = "port-in-use"
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen(1)
r = subprocess.run([SIM, "--image", IMAGE, "--gdb", str(busy.getsockname()[1]), "--until", "1"],
                   capture_output=True, text=True, timeout=60)
check(case, r.returncode == 2 and "Address already in use" in r.stderr, "rc %d" % r.returncode, r.stderr)
busy.close()

# The register trace from the command line: a window of two blocks, and the
# mistakes named.
case = "trace-regs"
trace = os.path.join(WORK, "trace.txt")
r = subprocess.run([SIM, "--image", IMAGE, "--until", "10.3", "-q", "--trace-regs", trace, "--trace-from", "10.1",
                    "--trace-to", "10.2", "--trace-blocks", "SPI1,adc1"], capture_output=True, text=True, timeout=300)
check(case, r.returncode == 0, "rc %d" % r.returncode, r.stderr)
text = open(trace).read() if os.path.exists(trace) else ""
expect(case, text, [r"^10\.1\d+ pc 0x080\w+ HAL_ADC_PollForConversion\(.*\)\+0x\w+ R4 0x40012400 ADC1\.SR = 0x\w+ \(STRT=1\) x\d+ to 10\.1",
                    r" W[12] 0x4001300c SPI1\.DR = 0x"])
check(case, all(l.startswith("10.1") for l in text.splitlines()), "a line outside the window", text[:2000])
for args, msg in [(["--trace-regs", trace, "--trace-blocks", "SPI9"], "no block named 'SPI9'"),
                  (["--trace-from", "1"], "give --trace-regs FILE"),
                  (["--trace-regs", trace, "--trace-from", "2", "--trace-to", "1"], "is not after")]:
    r = subprocess.run([SIM, "--image", IMAGE, "--until", "1"] + args, capture_output=True, text=True, timeout=60)
    check(case, r.returncode == 2 and msg in r.stderr, "%s: rc %d" % (args, r.returncode), r.stderr)

# Coverage from the command line, rendered by genhtml with branches.
case = "coverage"
info = os.path.join(WORK, "image.info")
r = subprocess.run([SIM, "--image", IMAGE, "--until", "11", "-q", "--coverage", info], capture_output=True,
                   text=True, timeout=300)
check(case, r.returncode == 0, "rc %d" % r.returncode, r.stderr)
text = open(info).read() if os.path.exists(info) else ""
expect(case, text, [r"^SF:.*/Core/Src/main\.cpp$", r"^FNDA:[1-9]\d*,_Z10RysujRamkev$", r"^BRDA:\d+,\d+,1,[1-9]"])
html = os.path.join(WORK, "html")
r = subprocess.run(["genhtml", "--branch-coverage", "-q", "-o", html, info], capture_output=True, text=True,
                   timeout=300)
check(case, r.returncode == 0 and os.path.exists(os.path.join(html, "index.html")), "genhtml rc %d" % r.returncode,
      r.stderr)
r = subprocess.run([SIM, "--until", "1", "--coverage", info], capture_output=True, text=True, timeout=60)
check(case, r.returncode == 2 and "give --image" in r.stderr, "--coverage without --image: rc %d" % r.returncode,
      r.stderr)

for f in failures:
    print("FAILED", f, "\n")
print("%d case(s) failed" % len(failures) if failures else "all gdb cases passed")
sys.exit(1 if failures else 0)
