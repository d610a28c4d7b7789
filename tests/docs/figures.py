# The figures the docs quote in prose, each a row of FIGURES, against what the tool and QEMU measure today.
import json, os, re, socket, subprocess, time


def guest_run(shell, build):
    """Today's default guest run, as `tovrask run --json` reports it."""
    rc, out, err = shell(f"tovrask run {build}/kernel/tovrask.elf --json")
    run = json.loads(out)
    return {"instructions": run["instructions"], "memory MiB": run["config"]["memory"] >> 20,
            "frames": run["config"]["frames"]}


def qemu_guest_run(shell, build):
    """Today's default guest run on QEMU under the bare-metal hypervisor, as `tovrask run --json` reports it."""
    rc, out, err = shell(f"tovrask run {build}/kernel/tovrask.elf --backend qemu --json")
    return {"QEMU guest gdb exchanges": json.loads(out)["qemu"]["gdb_exchanges"]}


def qemu_entry(build):
    """The registers at the kernel's entry point under QEMU's multiboot loader, with the memory the tool gives it
    (-m 64: EDX depends on it), read by gdb from QEMU's stub."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    image = f"{build}/kernel/tovrask.elf"
    qemu = subprocess.Popen(["qemu-system-i386", "-display", "none", "-m", "64", "-kernel", image, "-S",
                             "-gdb", f"tcp:127.0.0.1:{port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        gdb = ""
        for _ in range(100):  # until QEMU listens
            gdb = subprocess.run(["gdb", "-batch", "-nx", "-ex", f"target remote 127.0.0.1:{port}",
                                  "-ex", "break *kernel_entry", "-ex", "continue",
                                  "-ex", "info registers eflags ecx edx edi", image],
                                 capture_output=True, text=True, timeout=60).stdout
            if re.search(r"^eflags", gdb, re.M):
                break
            time.sleep(0.1)
    finally:
        qemu.kill()
        qemu.wait()
    regs = dict(re.findall(r"^(eflags|ecx|edx|edi)\s+(0x[0-9a-f]+)", gdb, re.M))
    return {"QEMU " + r: int(v, 16) for r, v in regs.items()}


# (file, pattern whose groups are the figures, the measurements they must equal, the fraction an "about" figure may
# be off). A figure is decimal or 0x hexadecimal.
FIGURES = [
    ("docs/machine.md", r"default run of the image takes (\d+) instructions", ["instructions"], 0),
    ("docs/machine.md", r"On the development machine: (\d+) instructions", ["instructions"], 0),
    ("docs/machine.md", r"frames of guest memory, (\d+) for the default (\d+) MiB", ["frames", "memory MiB"], 0),
    ("docs/gdb.md", r"A guest-mode run \(about (\d+) instructions\)", ["instructions"], 0.05),
    ("suites/default.suite", r"Memory (\d+) MiB, EBX its frames \((\d+)\)", ["memory MiB", "frames"], 0),
    ("docs/qemu.md", r"the guest's (\d+) instructions under about (\d+) gdb exchanges",
     ["instructions", "QEMU guest gdb exchanges"], 0.15),
    ("docs/machine.md",
     r"at the entry EFLAGS is (0x[0-9a-f]+) \([^)]*\), ECX (0x[0-9a-f]+), EDX (0x[0-9a-f]+), EDI (0x[0-9a-f]+)",
     ["QEMU eflags", "QEMU ecx", "QEMU edx", "QEMU edi"], 0),
]


def check(source, build, shell, fail):
    """fail(where, text) for every figure that is gone from its file or differs from today's measurement."""
    now = {**guest_run(shell, build), **qemu_guest_run(shell, build), **qemu_entry(build)}
    for name, pattern, keys, off in FIGURES:
        # Line breaks fall anywhere in prose: the text is searched with its white space folded to single blanks.
        found = re.search(pattern, re.sub(r"\s+", " ", open(os.path.join(source, name), encoding="utf-8").read()))
        if not found:
            fail(name, f"no figure /{pattern}/ any more: update FIGURES with the docs")
            continue
        for key, quoted in zip(keys, found.groups()):
            if key not in now:
                fail(name, f"{key} could not be measured")
            elif abs(int(quoted, 0) - now[key]) > off * now[key]:
                shown = f"{now[key]:#x}" if quoted.startswith("0x") else str(now[key])
                fail(name, f"quotes {quoted} for {key}; measured today: {shown}")
