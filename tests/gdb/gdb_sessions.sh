#!/usr/bin/env bash
# Debugging sessions with the real gdb in batch mode against `tovrask run --gdb 0`, in guest and host mode, and one
# through `tovrask debug`: what gdb prints, and the tool's report and exit code after.
# Usage: gdb_sessions.sh TOVRASK IMAGE [SCENARIO]
set -uo pipefail
tool=$1 image=$2 only=${3:-}
kernel_sources=$(cd "$(dirname "$0")/../../kernel" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

. "$(dirname "$0")/session.sh" || exit 2

# session NAME EXPECTED_RC "RUN OPTIONS" GDB-COMMAND...: a session with gdb reading the image's symbols.
session() {
  local name=$1 rc=$2 opts=$3
  shift 3
  gdb_session "$name" "$rc" "$opts" "$image" "$@"
}

# Guest mode, a pass: start-up facts at test_main, the handler's EAX and [ESP], steps, the end as gdb sees it.
if session guest-pass 0 "" \
  "break test_main" "continue" "print n_phys_frames" "print/x \$eip == test_main" \
  "break test_fault_handler" "continue" "print/x \$eax" "print/x *(unsigned *)\$esp" \
  "stepi" "stepi" "stepi" "print \$pc > test_fault_handler" "print (unsigned)\$pc - (unsigned)test_fault_handler < 64" \
  "monitor handlers" "monitor log" "monitor verdict" "monitor allocator" "continue"; then
  expect "Breakpoint 1, test_main"
  expect '^\$1 = [1-9][0-9]*$'
  expect '^\$2 = 0x1$'
  expect "Breakpoint 2, test_fault_handler"
  expect '^\$3 = 0x37373737$'
  expect '^\$4 = 0x37373737$'
  expect '^\$5 = 1$'
  expect '^\$6 = 1$'
  expect "vector 14 \(page fault.*\): 0x[0-9a-f]+ test_fault_handler"
  expect "^BEGIN TEST: tovrask"
  expect "^TIMEOUT \(cut short here under the debugger"
  expect "region at 0x[0-9a-f]+: .* bytes free"
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# The control registers and EFLAGS as gdb's flags at test_main, with EFLAGS set to values that name each field; the
# descriptor tables and page tables of guest mode. CR0 is PE, WP and PG there (0x80010001).
if session guest-registers 5 "" "break test_main" "continue" "info registers cr0 cr3 cr4" \
  "set var \$eflags = 0xed5" "print \$eflags" "set var \$eflags = 0x3d4000" "print \$eflags" \
  "monitor gdt" "monitor idt" "monitor tss" "monitor pages" "monitor screen" "monitor help" "kill"; then
  expect '^cr0 +0x80010001 +\[ PE WP PG \]$'
  expect '^cr3 +0x[0-9a-f]+ +\[ PDBR=[0-9]+ \]$'
  expect '^cr4 +0x0 +\[ \]$'
  expect '^\$1 = \[ CF PF AF ZF SF IF DF OF \]$'
  expect '^\$2 = \[ NT RF AC VIF VIP ID \]$'
  expect '^GDTR base 0x[0-9a-f]{8} limit 0x27 \(5 entries\)$'
  expect '^0x0000: null$'
  expect '^0x0008: base 0x00000000 limit 0xffffffff code, readable, accessed, 32-bit, DPL 0$'
  expect '^0x0020: base 0x00000000 limit 0xffffffff data, writable, accessed, 32-bit, DPL 3$'
  expect '^IDTR base '
  expect '^no task loaded'
  expect '^CR3 0x[0-9a-f]{8}: page directory at 0x[0-9a-f]{8}$'
  expect '^0x00000000-0x[0-9a-f]{8} -> 0x00000000, writable, user$'
  expect '^guest mode has no screen'
  expect '^  pages +the page tables'
fi

# A kernel variable start-up writes, watched: gdb shows the old and the new value where it changed.
if session guest-watch 0 "" "watch n_phys_frames" "continue" "delete" "continue"; then
  expect "Hardware watchpoint 1: n_phys_frames"
  expect "Old value = 0"
  expect "New value = [1-9][0-9]*"
  expect "exited normally"
fi

# A step over the faulting store lands on the registered handler's first instruction, as the reference hypervisor
# delivers it.
store_at=$(objdump -d "$image" | awk '/<test_trigger_fault>:/ {in_f = 1} in_f && /mov +%eax,\(%eax\)/ {sub(":", "", $1); print $1; exit}')
if session guest-step-fault 0 "" "break *0x$store_at" "continue" "stepi" "print \$pc == test_fault_handler" \
  "print/x *(unsigned *)(\$esp + 8) == 0x$store_at" "continue"; then
  expect "Breakpoint 1, .*test_trigger_fault"
  expect '^\$1 = 1$'
  expect '^\$2 = 0x1$' # the frame's EIP: the store
  expect "exited normally"
fi

# A broken hypervisor: the handler sees another EAX, and gdb sees the FAIL's exit code.
if session guest-broken 1 "--hv-fault eax-clobbered" "break test_fault_handler" "continue" "print/x \$eax != 0x37373737" "continue"; then
  expect "Breakpoint 1, test_fault_handler"
  expect '^\$1 = 0x1$'
  expect "exited with code 01"
  expect_report "^VERDICT: FAIL"
fi

# Host mode: start-up's functions, and a step across the hypercall's delivery through the kernel's IDT that lands on
# the double-fault handler's first instruction.
int_at=$(objdump -d "$image" | awk '/<test_trigger_fault>:/ {in_f = 1} in_f && /int +\$0xde/ {sub(":", "", $1); print $1; exit}')
if session host 0 "--mode host --cmdline x=1 --screen none" \
  "break host_startup" "break parse_cmdline" "break *0x$int_at" "continue" "continue" "continue" \
  "stepi" "print \$pc == double_fault_handler" "print/x *(unsigned *)(\$esp + 4) == 0x$int_at" \
  "break double_fault_handler" "monitor handlers" "continue"; then
  expect "Breakpoint 1, .*host_startup"
  expect "Breakpoint 2, .*parse_cmdline"
  expect "Breakpoint 3, .*test_trigger_fault"
  expect '^\$1 = 1$'
  expect '^\$2 = 0x1$' # the frame's EIP: the int 0xde
  expect "host mode: no hypervisor"
  expect "exited normally"
  expect_report "^VERDICT: HOST-END"
fi

# At the double fault in host mode: the kernel's own GDT, IDT and TSS where its symbols are, paging off, and the text
# screen as written.
at() { nm "$image" | awk -v s="$1" '$3 == s {print "0x" $1}'; }
gdt_at=$(at boot_gdt) idt_at=$(at boot_idt) tss_at=$(at boot_tss)
if session host-double-fault 0 "--mode host --screen none" "break double_fault_handler" "continue" "monitor log" \
  "info registers cr0" "monitor gdt" "monitor idt" "monitor tss" "monitor pages" "monitor screen" \
  "set {short}0xb8000 = 0x0748" "set {short}0xb8002 = 0x0769" "monitor screen" "continue"; then
  expect "Breakpoint 1, .*double_fault_handler"
  expect '^cr0 +0x[0-9a-f]+ +\[ PE( [A-Z]+)* \]$'
  expect "^GDTR base $gdt_at limit 0x4f \(10 entries\)$"
  expect "^0x0008: base $tss_at limit 0x00000067 32-bit TSS \(busy\), DPL 0$"
  expect '^0x0010: base 0x00000000 limit 0xffffffff code, readable, accessed, 32-bit, DPL 0$'
  expect "^IDTR base $idt_at limit 0x7ff \(256 entries\)$"
  expect "^vector 8 \(double fault \(#DF\)\): 32-bit interrupt gate, DPL 0 0010:$(at double_fault_handler | cut -c3-) double_fault_handler$"
  expect "^TR 0x8: TSS at $tss_at limit 0x67$"
  expect '^  ss0 0x18$'
  expect '^paging is off'
  expect '^\(the screen is blank\)$'
  expect '^Hi$'
  expect "^BEGIN TEST: tovrask"
  expect "exited normally"
  expect_report "^VERDICT: HOST-END"
fi

# Stopped on the simulator's own instruction and gone on from there: each call is made once, the report is the one
# of a run without gdb.
magic_at=$(objdump -d "$image" | awk '/<sim_call>:/ {in_f = 1} in_f && /xchg +%ebx,%ebx/ {sub(":", "", $1); print $1; exit}')
if session magic 0 "--mode host --screen none" "break *0x$magic_at" "continue" "stepi" "continue" "continue" "continue"; then
  expect "Breakpoint 1, .*sim_call"
  expect "exited normally"
  plain=$("$tool" run "$image" --mode host --screen none)
  [[ $report == "$plain" ]] || fail "the report differs from a run without gdb:"$'\n'"$report"$'\n'"---"$'\n'"$plain"
fi

# A readiness probe first is not the debugger: gdb after it still finds the run at the entry point.
if probe=1 session probe 0 "" "break test_main" "continue" "continue"; then
  expect "Breakpoint 1, test_main"
  expect "exited normally"
fi

# Killed at test_main: the report says so, as a run cut short.
if session kill 5 "" "break test_main" "continue" "kill"; then
  expect "Breakpoint 1, test_main"
  expect_report "^VERDICT: TIMEOUT \(killed under the debugger"
fi

# Detached at test_main: the run goes on to its end by itself.
if session detach 0 "" "break test_main" "continue" "detach"; then
  expect "Breakpoint 1, test_main"
  expect "Inferior 1 .* detached"
  expect_report "^VERDICT: PASS"
fi

# tovrask debug: gdb started on the image by the tool, connected, stopped at the entry point; commands from stdin.
if [[ -z $only || $only == debug ]]; then
  scenario=debug
  out=$(printf 'print $pc == %s\nbreak test_main\ncontinue\ncontinue\n' "$(nm "$image" | awk '$3 == "kernel_entry" {print "0x" $1}')" |
    timeout 60 "$tool" debug "$image" 2>&1)
  rc=$?
  report=$out
  [[ $rc == 0 ]] || fail "tovrask debug exit code $rc"
  expect '\$1 = 1'
  expect "Breakpoint 1, test_main"
  expect "sim_printf\(\"BEGIN TEST" # the source line, found through the tool's source folder
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# The session docs/gdb.md shows, replayed: its (gdb) commands in, and every line it shows gdb and the tool printing
# found in what they print now (the port aside), so the page's addresses and counts cannot drift.
if [[ -z $only || $only == debug-docs ]]; then
  scenario=debug-docs
  page=$(dirname "$0")/../../docs/gdb.md
  shown=$(awk '/^Reading symbols from/ {on = 1} on {print} on && /^VERDICT:/ {exit}' "$page")
  [[ -n $shown ]] || fail "no session in $page"
  out=$(sed -n 's/^(gdb) //p' <<<"$shown" | (cd "$(dirname "$0")/../.." && timeout 60 "$tool" debug "$image" 2>&1))
  report=$out
  while IFS= read -r line; do
    line=${line#(gdb) }
    line=${line%%  #*}
    [[ -z $line || $line == "Remote debugging using"* || $line == "Reading symbols from"* ]] && continue
    [[ $(sed -n 's/^(gdb) //p' <<<"$shown") == *"$line"* ]] && continue # a command, echoed by no one
    grep -qF -- "$line" <<<"$out" || fail "docs/gdb.md shows '$line'; the session printed:"$'\n'"$out"
  done <<<"$shown"
fi

# Paths reach gdb as files only: an image whose name is a gdb option running a shell command, and a source folder
# whose name has a blank (its copy of test_main.cpp marked, so gdb's line shows the folder it read).
if [[ -z $only || $only == debug-paths ]]; then
  scenario=debug-paths
  mkdir "$work/src dir" && cp -r "$kernel_sources/." "$work/src dir/"
  sed -i 's/sim_printf("BEGIN TEST/sim_printf("SPACED COPY/' "$work/src dir/test/test_main.cpp"
  cp "$image" "$work/-ex=shell touch pwned"
  out=$(cd "$work" && printf 'break test_main\ncontinue\ncontinue\n' |
    timeout 60 "$tool" debug --source "$work/src dir" -- "-ex=shell touch pwned" 2>&1)
  rc=$?
  report=$out
  [[ $rc == 0 ]] || fail "tovrask debug exit code $rc"
  [[ ! -e $work/pwned ]] || fail "gdb ran the image's name as a command"
  expect "Breakpoint 1, test_main"
  expect 'sim_printf\("SPACED COPY'
  expect_report "^VERDICT: PASS"
fi

# --json and --tap: stdout is the report alone, gdb's transcript goes to stderr.
if [[ -z $only || $only == debug-json ]]; then
  scenario=debug-json
  printf 'break test_main\ncontinue\ncontinue\n' | timeout 60 "$tool" debug "$image" --json >"$work/json.out" 2>"$work/json.err"
  rc=$?
  [[ $rc == 0 ]] || fail "tovrask debug --json exit code $rc"
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["verdict"] == "PASS", d["verdict"]' "$work/json.out" ||
    fail "stdout is not the JSON report alone:"$'\n'"$(head -c 2000 "$work/json.out")"
  out=$(cat "$work/json.err")
  expect "Breakpoint 1, test_main"
  printf 'continue\n' | timeout 60 "$tool" debug "$image" --tap >"$work/tap.out" 2>/dev/null
  out=$(cat "$work/tap.out")
  expect '^TAP version'
  grep -q "Continuing" "$work/tap.out" && fail "gdb's transcript in the TAP report"
fi

# Ended by a signal, tovrask debug takes gdb with it: nothing it started outlives it. SIGINT counts only from another
# process; the terminal's Ctrl-C is gdb's.
if [[ -z $only || $only == debug-signals ]]; then
  scenario=debug-signals
  printf '#!/bin/sh\necho $$ >"%s"\nexec gdb "$@"\n' "$work/gdb.pid" >"$work/gdb-wrapper"
  chmod +x "$work/gdb-wrapper"
  mkfifo "$work/commands"
  for row in TERM:143 HUP:129 INT:130; do
    sig=${row%%:*} want=${row##*:}
    # The last row's output goes first: the background job truncates it only once it runs, and a look before
    # that found the last row's kernel_entry and signalled a tool not yet started.
    rm -f "$work/gdb.pid" "$work/signal.out"
    exec 7<>"$work/commands" # gdb waits on its commands, the pipe held open
    # No timeout(1) around it: that would pass the signal on to the whole group, gdb included.
    "$tool" debug "$image" --gdb-program "$work/gdb-wrapper" <"$work/commands" >"$work/signal.out" 2>&1 &
    pid=$!
    # Until gdb stands at the entry (its stub attached, the tool's handlers set), or the tool has ended.
    while ! grep -q "kernel_entry" "$work/signal.out" 2>/dev/null && kill -0 $pid 2>/dev/null; do
      sleep 0.05
    done
    gdb_pid=$(cat "$work/gdb.pid" 2>/dev/null)
    [[ -n $gdb_pid ]] || fail "SIG$sig: gdb did not start: $(cat "$work/signal.out")"
    kill -"$sig" $pid
    for _ in $(seq 300); do
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    kill -0 $pid 2>/dev/null && { fail "SIG$sig: the tool still runs 30 s on"; kill -KILL $pid; }
    wait $pid
    rc=$?
    exec 7>&-
    [[ $rc == "$want" ]] || fail "SIG$sig: exit status $rc, not $want: $(cat "$work/signal.out")"
    if [[ -n $gdb_pid ]] && kill -0 "$gdb_pid" 2>/dev/null; then
      fail "SIG$sig: gdb ($gdb_pid) outlived the tool"
      kill -KILL "$gdb_pid"
    fi
  done
fi

# A debugger that ends without connecting: no run is made and nothing passes for a debugged verdict; one that cannot
# start is bad input; QEMU has its own stub.
if [[ -z $only || $only == no-debugger ]]; then
  scenario=no-debugger
  report=$(timeout 60 "$tool" debug "$image" --gdb-program false 2>&1)
  rc=$?
  [[ $rc == 4 ]] || fail "exit code $rc with a debugger that ends at once"
  expect_report "^tovrask: gdb ended before it connected \(false\)"
  grep -q VERDICT <<<"$report" && fail "a verdict without a debugger: $report"
  timeout 60 "$tool" debug "$image" --gdb-program "$work/no-such-gdb" >/dev/null 2>&1
  rc=$?
  [[ $rc == 2 ]] || fail "exit code $rc with a debugger that cannot start"
  timeout 60 "$tool" run "$image" --mode host --backend qemu --gdb 0 >/dev/null 2>&1
  rc=$?
  [[ $rc == 2 ]] || fail "exit code $rc for --gdb with --backend qemu"
  # A port taken by another stub: bad input, and the first stub serves on.
  timeout 60 "$tool" run "$image" --gdb 0 >"$work/first.report" 2>"$work/first.err" &
  first=$!
  while port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/first.err"); [[ -z $port ]] && kill -0 $first 2>/dev/null; do
    sleep 0.05
  done
  [[ -n $port ]] || fail "the first stub never listened: $(cat "$work/first.err")"
  timeout 60 "$tool" run "$image" --gdb "$port" >/dev/null 2>&1
  rc=$?
  [[ $rc == 2 ]] || fail "exit code $rc for a port in use"
  timeout 60 gdb -batch -nx -ex "target remote 127.0.0.1:$port" -ex continue "$image" >/dev/null 2>&1
  wait $first
  rc=$?
  [[ $rc == 0 ]] || fail "the first stub's run: exit code $rc"
fi

# Guest runs on QEMU: QEMU's own stub serves gdb, which reads the hypervisor's symbols beside the image's, so that a
# breakpoint in either stops (the hypervisor at CPL 0, the guest at its own); the tool judges nothing and says so.
build=$(cd "$(dirname "$tool")/.." && pwd)
hv=$build/hypervisor/tovrask-hv.elf shifted=$build/tests/fixtures/hypervisors/shifted.elf
if ! command -v qemu-system-i386 >/dev/null || [[ ! -e $hv ]]; then
  echo "skipped the QEMU sessions: no qemu-system-i386 or no $hv"
else
  if session qemu-run 4 "--backend qemu --timeout 60" "add-symbol-file $hv" \
    "break hv_main" "break test_main" "continue" "print \$cs & 3" "continue" "print \$cs & 3" "print n_phys_frames" \
    "break hv_trap if frame->vector == 0xde" "continue" "print/x frame->vector" "print \$cs & 3" "delete" "continue"; then
    expect "Breakpoint 1, hv_main"
    expect '^\$1 = 0$'
    expect "Breakpoint 2, test_main"
    expect '^\$2 = 3$'
    expect '^\$3 = 8189$'
    expect "Breakpoint 3, hv_trap"
    expect '^\$4 = 0xde$'
    expect '^\$5 = 0$'
    expect_report "^hypervisor: end exit_hypercall: exit hypercall with status 0x0$"
    expect_report "^VERDICT: none \(not judged: gdb had QEMU's stub"
    grep -q "QEMU's own stub: the tool watches the run only once gdb leaves" "$work/$scenario.err" || fail "no word of when the run is watched"
  fi
  # tovrask debug: gdb started on the hypervisor with the image added, an image whose name holds a quote and a hash;
  # the broken hypervisor seen in the handler's EAX, and in its own end line.
  if [[ -z $only || $only == qemu-debug ]]; then
    scenario=qemu-debug
    cp "$image" "$work/it's#1.elf"
    out=$(printf 'break test_fault_handler\ncontinue\nprint/x $eax\nprint/x *(unsigned *)$esp\ncontinue\n' |
      timeout 60 "$tool" debug "$work/it's#1.elf" --backend qemu --timeout 60 --hv-fault eax-clobbered 2>&1)
    rc=$?
    report=$out
    [[ $rc == 4 ]] || fail "tovrask debug --backend qemu exit code $rc"
    expect "Breakpoint 1, test_fault_handler"
    expect '^\(gdb\) \$1 = 0x[0-9a-f]+$'
    grep -q '^(gdb) \$1 = 0x37373737$' <<<"$out" && fail "EAX in the handler was not clobbered"
    expect '^\(gdb\) \$2 = 0x37373737$'
    expect_report "^hypervisor: end exit_hypercall: exit hypercall with status 0xbad$"
    expect_report "QEMU ended with debug-exit code 0x10\)$"
  fi
  # Another design's hypervisor: its symbols and the guest's, the guest at CPL 1; gdb's quit stops QEMU.
  if [[ -z $only || $only == qemu-foreign ]]; then
    scenario=qemu-foreign
    out=$(printf 'break test_main\ncontinue\nprint $cs & 3\ninfo symbol $pc\nkill\n' |
      timeout 60 "$tool" debug "$image" --backend qemu --timeout 60 --hypervisor "$shifted" --json 2>&1 >"$work/foreign.json")
    rc=$?
    report=$(cat "$work/foreign.json")
    [[ $rc == 4 ]] || fail "tovrask debug --hypervisor exit code $rc"
    expect "Breakpoint 1, test_main"
    expect '^\(gdb\) \$1 = 1$'
    python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["judged"] is False and d["verdict"] is None, d' \
      "$work/foreign.json" || fail "stdout is not the JSON report alone:"$'\n'"$report"
    expect_report '"reason": "not judged: gdb had QEMU.s stub, so the tool saw nothing the guest did; QEMU ended with status 0"'
    expect_report '"shifted: guest entry 0x[0-9a-f]+ at CPL 1'
  fi
  # What a served run cannot do: bad input, exit 2, before QEMU starts.
  if [[ -z $only || $only == qemu-refused ]]; then
    scenario=qemu-refused
    for row in "--tap:--tap reports a verdict" "--trace:--trace shows what the tool watched" "--patch test_main=cc:--patch is written through the tool's own connection" \
      "--mode host:--gdb on QEMU serves guest mode"; do
      # shellcheck disable=SC2086
      report=$(timeout 60 "$tool" run "$image" --backend qemu --gdb 0 ${row%%:*} 2>&1)
      rc=$?
      [[ $rc == 2 ]] || fail "exit code $rc for --gdb on QEMU with ${row%%:*}"
      expect_report "^tovrask: ${row#*:}"
    done
    # No gdb ever comes: the time bound stops QEMU, and leaves no folder of the run behind.
    mkdir "$work/tmp"
    report=$(TMPDIR=$work/tmp timeout 60 "$tool" run "$image" --backend qemu --gdb 0 --timeout 1 2>/dev/null)
    rc=$?
    [[ $rc == 4 ]] || fail "exit code $rc for a served run that no gdb came to"
    expect_report "^VERDICT: none \(not judged: .*; the time bound passed and QEMU was stopped \(--timeout\)\)$"
    [[ -z $(ls -A "$work/tmp") ]] || fail "left in TMPDIR: $(ls -A "$work/tmp")"
    # A gdb that ends at once: QEMU is stopped, and there is no verdict.
    report=$(timeout 60 "$tool" debug "$image" --backend qemu --timeout 60 --gdb-program false 2>&1)
    rc=$?
    [[ $rc == 4 ]] || fail "exit code $rc with a debugger that ends at once on QEMU"
    expect_report "^VERDICT: none \(not judged: .*; gdb ended and QEMU was stopped\)$"
  fi
  # A client that drops (a raw socket: gdb itself kills or detaches on its way out) ends the session as on the
  # machine's stub: the watcher takes QEMU's stub back, with none of the client's breakpoints left, and the run goes
  # on to its verdict long before --timeout. Where the client never had the guest run (a packet left half sent, a
  # breakpoint set and left, a detach), the watcher saw it all: the verdict is the machine's for the same client;
  # where it did, the run is ERROR, never a guess.
  if [[ -z $only || $only == qemu-drop ]]; then
    scenario=qemu-drop
    test_main=$(nm "$image" | sed -n 's/^\([0-9a-f]*\) T test_main$/\1/p')
    drop_client() { # PORT PACKETS PROBE CHECK_SECOND: the packets ('raw:' ones unframed), then the client drops
      python3 - "$@" <<'PY'
import socket, sys
port, packets, probe, second_too = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3], sys.argv[4]
def framed(p):
    return b"$" + p.encode() + b"#%02x" % (sum(p.encode()) % 256)
def answer(s):
    reply = b""
    while b"#" not in reply or len(reply) < reply.index(b"#") + 3:
        reply += s.recv(4096)
    return reply
if probe:
    socket.create_connection(("127.0.0.1", port)).close()
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(b"+$?#3f")
reply = answer(s)
assert b"$T05" in reply or b"$S05" in reply, reply
if second_too:
    second = socket.create_connection(("127.0.0.1", port), timeout=20)  # turned away while the first is attached
    assert second.recv(64).startswith(b"$E01#a6"), "a second client was not turned away"
    second.close()
for p in packets:
    if p.startswith("raw:"):
        s.sendall(b"+" + p[4:].encode())
        continue
    s.sendall(b"+" + framed(p))
    if p[0] in "ZD":
        reply = answer(s)
        assert b"$OK#9a" in reply, (p, reply)
s.close()
PY
    }
    for row in "mid-step|s|ERROR|" "mid-packet|raw:\$s|PASS|" "running|c|ERROR|" "after a silent probe|s|ERROR|probe" \
               "a breakpoint left, the guest never run|Z0,$test_main,1|PASS|" "detached, the guest never run|Z0,$test_main,1 D|PASS|"; do
      IFS='|' read -r what packets want probe_first <<<"$row"
      for backend in qemu machine; do
        [[ $backend == machine && $want == ERROR ]] && continue # the machine's stub sees every instruction
        rm -f "$work/drop.report" "$work/drop.err" # the last row's port is no port of this run
        timeout 60 "$tool" run "$image" --backend $backend --gdb 0 --timeout 50 >"$work/drop.report" 2>"$work/drop.err" &
        pid=$! port=
        for _ in $(seq 600); do
          port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/drop.err" 2>/dev/null | head -n 1)
          [[ -n $port ]] && break
          sleep 0.05
        done
        [[ -n $port ]] || { fail "$what: no listening line: $(cat "$work/drop.err")"; kill $pid; continue; }
        SECONDS=0
        drop_client "$port" "$packets" "$probe_first" "$([[ $backend == qemu ]] && echo yes)" ||
          fail "$what: the client could not speak to the $backend's stub"
        wait $pid
        rc=$?
        report=$(cat "$work/drop.report")
        ((SECONDS < 40)) || fail "$what: the run waited $SECONDS s after the client dropped"
        expect_report "^serial: tovrask-hv: end exit_hypercall: exit hypercall with status 0x0$|^VERDICT: PASS"
        if [[ $want == ERROR ]]; then
          [[ $rc == 4 ]] || fail "$what: exit code $rc after the client dropped"
          expect_report "^VERDICT: ERROR \(gdb ran the guest on QEMU's stub, where the tool cannot watch it, before it left: what the guest did meanwhile is not known\)$"
          ! grep -q "^diagnosis:" <<<"$report" || fail "$what: a diagnosis of a run seen in part:"$'\n'"$report"
        else
          [[ $rc == 0 ]] || fail "$what on the $backend: exit code $rc after the client dropped"
          expect_report "^VERDICT: PASS \(exit hypercall with status 0\)$"
        fi
      done
    done
  fi
  # The real gdb killed while the guest runs or steps, before the test's fault (stopped in test_main) and after it
  # (stopped in its handler): the breakpoints it left are taken out, the watcher judges the rest, and the run is
  # ERROR for what gdb ran unseen. Killed before it ran anything, its breakpoints left in, the run is the machine's.
  if [[ -z $only || $only == qemu-gdb-drop ]]; then
    scenario=qemu-gdb-drop
    for row in "test_main:continue &:ERROR" "test_main:stepi &:ERROR" "test_fault_handler:continue &:ERROR" \
               "test_fault_handler:stepi &:ERROR" "test_main:info registers eip:PASS" \
               "test_main:info registers eip:FAIL:--hv-fault eax-clobbered"; do
      IFS=: read -r where act want run_opts <<<"$row"
      backends=qemu
      [[ $want != ERROR ]] && backends="qemu machine"
      for backend in $backends; do
        rm -f "$work/gdrop.report" "$work/gdrop.err"
        # shellcheck disable=SC2086
        timeout 60 "$tool" run "$image" --backend $backend --gdb 0 --timeout 50 $run_opts >"$work/gdrop.report" 2>"$work/gdrop.err" &
        pid=$! port=
        for _ in $(seq 600); do
          port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/gdrop.err" 2>/dev/null | head -n 1)
          [[ -n $port ]] && break
          sleep 0.05
        done
        [[ -n $port ]] || { fail "$where, $act: no listening line: $(cat "$work/gdrop.err")"; kill $pid; continue; }
        SECONDS=0
        if [[ $want != ERROR ]]; then
          gdb_run=(-ex "set breakpoint always-inserted on" -ex "break $where" -ex "break test_fault_handler" -ex "$act")
        else
          gdb_run=(-ex "break $where" -ex continue -ex "$act")
        fi
        (timeout 60 gdb -batch -nx -ex "set confirm off" -ex "target remote 127.0.0.1:$port" "${gdb_run[@]}" \
          -ex "shell sleep 0.1" -ex 'shell kill -9 $PPID' "$image" >"$work/gdrop.gdb" 2>&1; :) 2>/dev/null # not bash's "Killed"
        wait $pid
        rc=$?
        report=$(cat "$work/gdrop.report")
        ((SECONDS < 40)) || fail "$where, $act: the run waited $SECONDS s after gdb was killed"
        if [[ $want == ERROR ]]; then
          grep -q "^Breakpoint 1, $where" "$work/gdrop.gdb" || fail "$where, $act: gdb never stopped there: $(cat "$work/gdrop.gdb")"
          [[ $rc == 4 ]] || fail "$where, $act: exit code $rc after gdb was killed"
          expect_report "^serial: tovrask-hv: end exit_hypercall: exit hypercall with status 0x0$"
          expect_report "^VERDICT: ERROR \(gdb ran the guest on QEMU's stub, where the tool cannot watch it, before it left: what the guest did meanwhile is not known\)$"
        elif [[ $want == PASS ]]; then
          [[ $rc == 0 ]] || fail "$where, $act on the $backend: exit code $rc after gdb was killed"
          expect_report "^VERDICT: PASS \(exit hypercall with status 0\)$"
        else
          [[ $rc == 1 ]] || fail "$where, $act, $run_opts on the $backend: exit code $rc after gdb was killed"
          expect_report "^VERDICT: FAIL \(exit hypercall with status 0xbad\)$"
        fi
      done
    done
  fi
fi

# A hypervisor kernel on the in-process PC: gdb reads the hypervisor's symbols and the guest's, a breakpoint in each
# stops (the hypervisor's set before its paging is on), and the run goes on to the verdict it has without gdb.
if [[ -e $hv ]] && [[ -z $only || $only == pc-hosted ]]; then
  scenario=pc-hosted
  for row in 'test_main:3:' 'hv_trap:0:print/x frame->vector'; do
    IFS=: read -r where cpl more <<<"$row"
    out=$(printf 'break %s\ncontinue\nprint $cs & 3\n%s\ndelete\ncontinue\n' "$where" "$more" |
      timeout 60 "$tool" debug "$image" --hypervisor "$hv" 2>&1)
    rc=$?
    report=$out
    [[ $rc == 0 ]] || fail "tovrask debug --hypervisor (in process), a breakpoint at $where: exit code $rc"
    expect "Breakpoint 1, $where"
    expect "^\\(gdb\\) \\\$1 = $cpl\$"
    [[ -z $more ]] || expect '^\(gdb\) \$2 = 0xde$'
    expect_report "^serial: tovrask-hv: end exit_hypercall: exit hypercall with status 0x0$"
    expect_report "^VERDICT: PASS \(exit hypercall with status 0\)$"
  done
  # One side after the other: stopped in the guest at CPL 3, a breakpoint set in the hypervisor's own pages (code
  # the guest may not reach, translated before) stops at the next trap, and the run still ends as without gdb.
  out=$(printf 'break test_main\ncontinue\nbreak hv_trap\ncontinue\nprint $cs & 3\nprint/x frame->vector\ndelete\ncontinue\n' |
    timeout 60 "$tool" debug "$image" --hypervisor "$hv" 2>&1)
  rc=$?
  report=$out
  [[ $rc == 0 ]] || fail "tovrask debug --hypervisor (in process), the guest's breakpoint and then the hypervisor's: exit code $rc"
  expect "Breakpoint 2, hv_trap"
  expect '^\(gdb\) \$1 = 0$'
  expect '^\(gdb\) \$2 = 0xde$'
  expect_report "^VERDICT: PASS \(exit hypercall with status 0\)$"
  # The end gdb sees is the guest's verdict's, as without a hypervisor (gdb_exit_code_is_the_pcs_under_a_hypervisor);
  # the guest's views answer in the guest's terms; the guest's symbols load without gdb's question.
  for row in ':exited normally:PASS \(exit hypercall with status 0\)' \
             'eax-clobbered:exited with code 01:FAIL \(exit hypercall with status 0xbad\)'; do
    IFS=: read -r fault exited verdict <<<"$row"
    out=$(printf 'break test_fault_handler\ncontinue\nmonitor handlers\nmonitor allocator\nmonitor verdict\nmonitor log\ndelete 1\ncontinue\n' |
      timeout 60 "$tool" debug "$image" --hypervisor "$hv" ${fault:+--hv-fault "$fault"} 2>&1)
    rc=$?
    report=$out
    [[ $rc == "$([[ -z $fault ]] && echo 0 || echo 1)" ]] || fail "tovrask debug --hypervisor ${fault:+--hv-fault $fault }(in process): exit code $rc"
    expect "Breakpoint 1, test_fault_handler"
    expect "^\(gdb\) vector 14 \(page fault \(#PF\)\): 0x[0-9a-f]+ test_fault_handler"
    expect "region at 0x[0-9a-f]+: .* bytes free"
    expect "^\(gdb\) TIMEOUT \(cut short here under the debugger"
    expect "^\(gdb\) BEGIN TEST: tovrask"
    expect "\[Inferior 1 \(Remote target\) $exited\]"
    expect_report "^VERDICT: $verdict$"
    ! grep -q "host mode: no hypervisor" <<<"$out" || fail "monitor handlers answered as for a PC without a hypervisor"
    ! grep -q "(y or n)" <<<"$out" || fail "gdb asked before it loaded the guest's symbols:"$'\n'"$out"
  done
fi

((failures == 0)) && echo "all gdb sessions passed"
exit $((failures > 0))
