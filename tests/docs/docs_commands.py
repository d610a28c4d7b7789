#!/usr/bin/env python3
# Runs every command README.md and docs/*.md show, compares the output they show with what it prints, and checks
# the figures they quote against what the tool measures today.
#
# The rule, for whoever writes docs:
#  - In a fenced block opened by a bare ``` (```ini, ```cpp, ```yaml are not shell), a line is a COMMAND when it
#    starts with one of COMMAND_STARTS (for the tool, its name then a subcommand or option). A trailing "\" joins
#    the next line, as does a next line starting with "["; "  # ..." after it is a comment.
#  - A command holding a placeholder (a word in capitals such as IMAGE, FILE, PORT, or a "[") is a SYNOPSIS: it is
#    not run, but every --option it names must appear in the help of its command (tovrask SUBCOMMAND --help,
#    or the script's --help).
#  - Lines after a command that start with "(gdb) " are typed into it (on stdin); any other line after it is its
#    OUTPUT, each of which must appear in what it printed (white space folded), but for what VARYING matches
#    (ports, paths) and a note starting with "options:".
#  - Every command must exit 0, or the code EXIT_CODES gives it; a command (the whole of it) is not run only by a reason in SKIP. A
#    server (BACKGROUND) runs while the next command runs, and is judged when that one has ended.
#  - Commands run in order, file by file, in a scratch folder where build/ is the build tree, suites/ etc. are the
#    checkout's, tovrask is the built tool, and HOME (so ~/.local) is scratch; scripts/ run from the checkout.
#    What they write there must be what .gitignore names, so that a checkout's git status stays clean after them.
#  - A figure quoted in prose is a row of FIGURES in figures.py: where it is, and the measurement it must equal.
# Usage: docs_commands.py SOURCE_DIR BUILD_DIR
import os, re, shlex, shutil, subprocess, sys, tempfile, time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout: a test writes nothing in the tree
import figures  # noqa: E402

COMMAND_STARTS = ("tovrask ", "build/machine/tovrask ", "scripts/", "cmake --install ", "lcov ", "genhtml ",
                  "man ", "gdb ")
SKIP = {
    "scripts/test.sh": "runs the whole CTest suite, this test among it",
    "scripts/fuzz.sh kernel 300": "fuzzes for 300 s; scripts/fuzz.sh --ci is CI's own step",
    "scripts/fuzz.sh --ci": "builds the clang configuration and fuzzes every target: CI's own step",
    **dict.fromkeys(("scripts/mutate.sh", "scripts/mutate.sh machine/files", "scripts/mutate.sh -j 4 --tests files"),
                    "builds and tests once per mutant, minutes; tests/mutants/mutate_test.sh runs these forms on a "
                    "project of its own"),
}
# A server the next command talks to: started in the background, ready when its stderr says the text given; it must
# end, as any command, once that next command has.
BACKGROUND = {"build/machine/tovrask run build/kernel/tovrask.elf --gdb 1234": "waiting for gdb on"}
# A broken hypervisor that the test catches is a FAIL: exit 1.
EXIT_CODES = {"tovrask run build/kernel/tovrask.elf --hv-fault store-skipped --coverage run.info": 1,
              "tovrask run build/kernel/tovrask.elf --hypervisor build/hypervisor/tovrask-hv.elf --hv-fault eax-clobbered": 1,
              "build/machine/tovrask debug build/kernel/tovrask.elf --hv-fault eax-clobbered": 1,
              "build/machine/tovrask run build/kernel/tovrask.elf --backend qemu --frames 5000 --hv-fault eax-clobbered --json": 1,
              # A hypervisor without a fault= switch has no fault matrix: refused before anything runs.
              "build/machine/tovrask faults build/kernel/tovrask.elf --backend qemu --hypervisor "
              "build/tests/fixtures/hypervisors/shifted.elf": 2,
              # Under gdb on QEMU the tool judges nothing: no verdict is never a pass.
              "build/machine/tovrask debug build/kernel/tovrask.elf --backend qemu": 4}
VARYING = [re.compile(p) for p in (r"/path/to/", r"127\.0\.0\.1:\d+", r"\(\d+ s so far\)")]
TIMEOUT_S = 300


def blocks(path):
    """(line number, lines) of every bare ``` block."""
    out, cur, start, shell = [], None, 0, False
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if line.strip().startswith("```"):
            if cur is None:
                cur, start, shell = [], n, line.strip() == "```"
            else:
                if shell:
                    out.append((start, cur))
                cur = None
        elif cur is not None:
            cur.append(line.strip())
    return out


def strip_comment(text):
    return re.split(r"\s{2,}#\s", text, maxsplit=1)[0].rstrip()


def is_command(line):
    # "tovrask 0.1", what --version prints, is output: the tool's word after its name is a subcommand or an option.
    if line.startswith(("tovrask ", "build/machine/tovrask ")):
        return re.match(r"\S+ [a-z-]", line) is not None
    return line.startswith(COMMAND_STARTS)


def is_synopsis(command):
    return "[" in command or "..." in command or re.search(r"(^|[\s=,])[A-Z][A-Z_]{2,}\b", command) is not None


def steps(path):
    """Each command of a file with its gdb input and shown output."""
    for start, lines in blocks(path):
        i = 0
        while i < len(lines):
            if not is_command(lines[i]):
                i += 1
                continue
            command = strip_comment(lines[i])
            while i + 1 < len(lines) and (command.endswith("\\") or lines[i + 1].startswith("[")):
                i += 1
                command = command.removesuffix("\\").rstrip() + " " + strip_comment(lines[i])
            gdb_input, shown = [], []
            i += 1
            while i < len(lines) and not is_command(lines[i]):
                if lines[i].startswith("(gdb) "):
                    gdb_input.append(strip_comment(lines[i][len("(gdb) "):]))
                elif lines[i] and not lines[i].startswith("options:"):
                    shown.append(strip_comment(lines[i]))
                i += 1
            yield start, command, gdb_input, shown


class Checker:
    def __init__(self, source, build):
        self.source, self.build, self.failures = source, build, []
        self.scratch = tempfile.mkdtemp(prefix="docs-commands-")
        self.tool = os.path.join(build, "machine", "tovrask")
        os.makedirs(os.path.join(self.scratch, "bin"))
        os.symlink(self.tool, os.path.join(self.scratch, "bin", "tovrask"))
        os.symlink(build, os.path.join(self.scratch, "build"))
        for entry in os.listdir(source):
            if entry not in ("build", ".git") and not os.path.exists(os.path.join(self.scratch, entry)):
                os.symlink(os.path.join(source, entry), os.path.join(self.scratch, entry))
        home = os.path.join(self.scratch, "home")
        os.makedirs(home)
        self.env = dict(os.environ, HOME=home, BUILD_DIR=build, MANPAGER="cat", PAGER="cat", TERM="dumb",
                        PATH=os.pathsep.join([os.path.join(home, ".local", "bin"), os.path.join(self.scratch, "bin"),
                                              os.environ.get("PATH", "")]))

    def git_status(self):
        return subprocess.run(["git", "-C", self.source, "status", "--porcelain"], capture_output=True, text=True).stdout

    def left_in_checkout(self, made_here):
        """What the commands wrote in the folder they ran in that git, in a checkout, would show as new."""
        new = [e + "/" if os.path.isdir(os.path.join(self.scratch, e)) else e
               for e in sorted(set(os.listdir(self.scratch)) - made_here)]  # a folder pattern matches only with its /
        return [e for e in new
                if subprocess.run(["git", "-C", self.source, "check-ignore", "-q", "--no-index", e]).returncode != 0]

    def fail(self, where, text):
        self.failures.append(f"{where}: {text}")

    def shell(self, command, stdin=""):
        argv = command
        if argv.startswith("scripts/"):
            argv = os.path.join(self.source, argv)
        r = subprocess.run(["bash", "-c", argv], cwd=self.scratch, env=self.env, input=stdin, capture_output=True,
                           text=True, errors="replace", timeout=TIMEOUT_S)
        return r.returncode, r.stdout, r.stderr

    def synopsis(self, where, command):
        words = shlex.split(command.replace("|", " "), comments=True)  # a trailing comment may hold an apostrophe
        if words[0].endswith("tovrask"):
            sub = next((w for w in words[1:] if not w.startswith("-")), "")
            help_command = f"tovrask {sub} --help"
        else:
            help_command = f"{words[0]} --help"
        rc, out, err = self.shell(help_command)
        for option in sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", command))):
            if not re.search(rf"(?<![\w-]){option}(?![\w-])", out):
                self.fail(where, f"{option} in `{command}` is not in `{help_command}`")

    def run(self, where, command, gdb_input, shown):
        rc, out, err = self.shell(command, "".join(c + "\n" for c in gdb_input))
        self.judge(where, command, shown, rc, out + err)

    def judge(self, where, command, shown, rc, printed):
        """A command that ended with rc, having printed this (stdout and stderr)."""
        want = next((c for p, c in EXIT_CODES.items() if command.startswith(p)), 0)
        if rc != want:
            self.fail(where, f"`{command}` exited {rc}, not {want}: {printed.strip()[-400:]}")
        # White space is folded on both sides: the docs may align with blanks what gdb aligns with tabs.
        lines = {" ".join(line.replace("(gdb) ", "").split()) for line in printed.splitlines()}
        for line in shown:
            if not any(v.search(line) for v in VARYING) and " ".join(line.split()) not in lines:
                self.fail(where, f"`{command}` did not print the line shown: {line!r}")

    def start_server(self, where, command, shown, ready):
        log = tempfile.TemporaryFile(mode="w+", errors="replace")
        server = subprocess.Popen(["bash", "-c", command], cwd=self.scratch, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, text=True)
        for _ in range(600):  # up to 30 s on a loaded machine
            log.seek(0)
            if ready in log.read() or server.poll() is not None:
                break
            time.sleep(0.05)
        return where, command, shown, server, log

    def end_server(self, serving):
        where, command, shown, server, log = serving
        try:
            rc = server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            rc = server.wait()
        log.seek(0)
        self.judge(where, command, shown, rc, log.read())

    def file(self, name):
        serving = None
        for start, command, gdb_input, shown in steps(os.path.join(self.source, name)):
            where = f"{name}:{start}"
            if is_synopsis(command):
                print(f"checking the options of {where} `{command}`")
                self.synopsis(where, command)
            elif (bare := re.sub(r"\s+#.*$", "", command)) in SKIP:  # the command without its shell comment
                print(f"skipped {where} `{command}`: {SKIP[bare]}")
            elif any(command.startswith(p) for p in BACKGROUND):
                print(f"serving {where} `{command}`", flush=True)
                ready = next(r for p, r in BACKGROUND.items() if command.startswith(p))
                serving = self.start_server(where, command, shown, ready)
                continue
            else:
                print(f"running {where} `{command}`", flush=True)
                self.run(where, command, gdb_input, shown)
            if serving:
                self.end_server(serving)
                serving = None
        if serving:
            self.end_server(serving)


def main():
    source, build = sys.argv[1], sys.argv[2]
    checker = Checker(source, build)
    try:
        made_here, status = set(os.listdir(checker.scratch)), checker.git_status()
        names = ["README.md"] + sorted("docs/" + f for f in os.listdir(os.path.join(source, "docs")) if f.endswith(".md"))
        for name in names:
            checker.file(name)
        # A reader runs these in a checkout: what they write there must be what .gitignore names (a source tree
        # that is not a git checkout has nothing to show).
        in_git = subprocess.run(["git", "-C", source, "rev-parse"], capture_output=True).returncode == 0
        for entry in checker.left_in_checkout(made_here) if in_git else []:
            checker.fail(entry, "a documented command writes it in the checkout, and .gitignore does not name it")
        if checker.git_status() != status:
            checker.fail(source, "the documented commands changed the checkout's git status")
        figures.check(source, build, checker.shell, checker.fail)
    finally:
        shutil.rmtree(checker.scratch, ignore_errors=True)
    for f in checker.failures:
        print("FAIL", f)
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
