#!/usr/bin/env python3
"""An in-process run is a function of its images and settings: each kind of run, run alone, in a suite worker that
reuses its engine, with coverage, under gdb with breakpoints and watchpoints set and removed, and single-stepped,
gives the same outcome document (instruction count, trace, serial, screen, verdict) but for its wall time.

Usage: determinism.py TOOL IMAGE HYPERVISOR PC_KERNEL_DIR [RUN-NAME]"""
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

tool, image, hypervisor, pc_dir = map(os.path.abspath, sys.argv[1:5])
only = sys.argv[5] if len(sys.argv) > 5 else None
work = tempfile.mkdtemp(prefix="determinism.")
atexit.register(shutil.rmtree, work, True)
limit = ["prlimit", "--as=4000000000"]


def symbol(elf, name):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"no symbol {name} in {elf}")


# Each kind of run: its settings (as `tovrask run` options, as suite keys), the image gdb reads symbols from, a
# breakpoint that is hit, a word that is written, and how many single steps to take. The PC kernels take timer
# interrupts: mode 3 ticks waited for in hlt, a storm of ticks every two clocks cut by the budget, ticks waited for in a
# busy loop, and the 8259A's commands with real interrupts.
pc_mode3 = os.path.join(pc_dir, "pc_mode3.elf")
pc_storm = os.path.join(pc_dir, "pc_storm.elf")
pc_pic = os.path.join(pc_dir, "pc_pic.elf")
pc_busy = os.path.join(pc_dir, "pc_busy.elf")
runs = [
    dict(name="guest", image=image, keys={}, symbols=image, stop="test_main", watch="n_phys_frames", steps=200, through=800),
    dict(name="host", image=image, keys={"mode": "host"}, symbols=image, stop="test_main", watch="n_phys_frames", steps=500, through=3000),
    dict(name="hosted", image=image, keys={"hypervisor": hypervisor}, symbols=hypervisor, stop="hv::guest_exception",
         watch=None, steps=3000, through=20000),  # a watchpoint on the hypervisor's data never fires in a hosted run yet
    dict(name="pc-mode3", image=pc_mode3, keys={"mode": "host"}, symbols=pc_mode3, stop="irq0", watch="ticks", steps=2000, through=2100),
    dict(name="pc-storm", image=pc_storm, keys={"mode": "host", "budget": "200000"}, symbols=pc_storm, stop="irq0",
         watch="ticks", steps=5000, through=20000),
    # Stepped through its loop, the fifth tick comes one instruction later than alone: the count drifts by one
    # after a tick taken from a hook inside a block. Held as known until it agrees, and then a failure to mend here.
    dict(name="pc-busy", image=pc_busy, keys={"mode": "host"}, symbols=pc_busy, stop="irq0", watch="ticks", steps=1000,
         through=2700, known={"stepped-through"}),
    dict(name="pc-pic", image=pc_pic, keys={"mode": "host"}, symbols=pc_pic, stop="irq0", watch="phase", steps=300, through=4000),
]


def run_options(r):
    opts = []
    for k, v in r["keys"].items():
        opts += [f"--{k}", v]
    return opts + ["--timeout", "60"]


def comparable(doc):
    """The outcome but for what a way of running may change: the wall clock, and the settings of the way itself."""
    doc = dict(doc)
    doc.pop("wall_time_us", None)
    return doc


def run_alone(r, extra=()):
    p = subprocess.run(limit + [tool, "run", r["image"], *run_options(r), "--json", *extra], capture_output=True,
                       text=True, timeout=120)
    return json.loads(p.stdout)


def run_in_suite(r, verdict, copies=3):
    """Several entries of the same run in one worker: the second and third reuse the engine of the first."""
    suite = os.path.join(work, r["name"] + ".suite")
    with open(suite, "w") as f:
        for i in range(copies):
            f.write(f"[{r['name']}-{i}]\nimage = {r['image']}\n")
            for k, v in r["keys"].items():
                f.write(f"{k} = {v}\n")
            f.write(f"timeout = 60\nexpect = {verdict}\n")
    out = os.path.join(work, r["name"] + ".json")
    logs = os.path.join(work, r["name"] + ".logs")
    subprocess.run(limit + [tool, "suite", suite, "-j", "1", "--json", out, "--logs", logs], capture_output=True, text=True,
                   timeout=300)
    with open(out) as f:
        return [e["outcome"] for e in json.load(f)]


def run_under_gdb(r, commands):
    """`tovrask run --gdb 0 --json` driven by the real gdb through `commands`, then let run to its end."""
    tool_run = subprocess.Popen(limit + [tool, "run", r["image"], *run_options(r), "--json", "--gdb", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = None
    err = ""
    deadline = time.monotonic() + 30
    while port is None and time.monotonic() < deadline:
        line = tool_run.stderr.readline()
        if not line:
            break
        err += line
        m = re.search(r"waiting for gdb on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = m.group(1)
    if port is None:
        tool_run.kill()
        raise SystemExit(f"{r['name']}: no listening line: {err}")
    args = ["gdb", "-batch", "-nx", "-ex", "set confirm off", "-ex", f"target remote 127.0.0.1:{port}"]
    for c in commands + ["continue"]:
        args += ["-ex", c]
    g = subprocess.run(args + [r["symbols"]], capture_output=True, text=True, timeout=120)
    out, rest = tool_run.communicate(timeout=120)
    return json.loads(out), g.stdout + g.stderr


def ways(r):
    stop = r["stop"]
    gdb_ways = {
        "breakpoints": [f"break {stop}", "continue", "continue", "delete", "stepi", "continue"] if "storm" not in r["name"]
        else [f"break {stop}", "continue", "continue", "delete"],
        "single-stepped": [f"stepi {r['steps']}", f"break {stop}", "continue", "delete", "stepi 100"],
        # Through the spots where a block's end and an instruction differ: an OUT that unmasks a waiting line, a
        # timer edge inside a block.
        "stepped-through": [f"stepi {r['through']}", "print $pc"],
    }
    if r["watch"]:
        gdb_ways["watchpoints"] = [f"watch *(int *)&{r['watch']}", "continue", "continue", "delete", f"rwatch *(int *)&{r['watch']}",
                                   "continue", "delete", f"break {stop}", "continue", "delete"]
    return gdb_ways


failures = 0


def differences(a, b, path=""):
    if type(a) is not type(b):
        return [f"{path}: {a!r} against {b!r}"]
    if isinstance(a, dict):
        out = []
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                out.append(f"{path}.{k}: only in one")
            else:
                out += differences(a[k], b[k], f"{path}.{k}")
        return out
    if isinstance(a, list):
        if len(a) != len(b):
            return [f"{path}: {len(a)} items against {len(b)}"] + differences(a[:min(len(a), len(b))], b[:min(len(a), len(b))], path)
        out = []
        for i, (x, y) in enumerate(zip(a, b)):
            out += differences(x, y, f"{path}[{i}]")
        return out
    return [] if a == b else [f"{path}: {a!r} against {b!r}"]


for r in runs:
    if only and r["name"] != only:
        continue
    alone = comparable(run_alone(r))
    got = {}
    for i, o in enumerate(run_in_suite(r, alone["verdict"])):
        got[f"suite entry {i}"] = o
    if not r["image"].startswith(pc_dir):  # the PC kernels have no line table to cover
        got["coverage"] = run_alone(r, ["--coverage", os.path.join(work, r["name"] + ".info")])
    for way, commands in ways(r).items():
        doc, session = run_under_gdb(r, commands)
        # The session must have stopped where it meant to, or it compared a run gdb never touched.
        want = {"breakpoints": r"Breakpoint 1, ", "watchpoints": r"(Hardware|Software) watchpoint 1: .*\n\nOld value",
                "single-stepped": r"Breakpoint 1, ", "stepped-through": r"\$1 = "}[way]
        if not re.search(want, session):
            failures += 1
            print(f"FAIL [{r['name']} {way}]: gdb printed no /{want}/:\n{session}")
        got[way] = doc
    for way, doc in got.items():
        d = differences(alone, comparable(doc))
        if way in r.get("known", ()):
            if d:
                print(f"known [{r['name']} {way}]: {len(d)} differences from the run alone, the first: {d[0][:200]}")
            else:
                failures += 1
                print(f"FAIL [{r['name']} {way}]: agrees with the run alone now; drop it from the row's known differences")
        elif d:
            failures += 1
            print(f"FAIL [{r['name']} {way}]: {len(d)} differences from the run alone, the first:")
            for line in d[:int(os.environ.get("SHOW", "8"))]:
                print("   ", line[:400])
        else:
            print(f"ok [{r['name']} {way}]: {alone['verdict']}, {alone['instructions']} instructions")

print(f"{failures} failures")
sys.exit(1 if failures else 0)
