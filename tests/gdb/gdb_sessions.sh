#!/usr/bin/env bash
# Debugging sessions with the real gdb in batch mode against `tovrask run --gdb 0`, in guest and host mode, and one
# through `tovrask debug`: what gdb prints, and the tool's report and exit code after.
# Usage: gdb_sessions.sh TOVRASK IMAGE [SCENARIO]
set -uo pipefail
tool=$1 image=$2 only=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL [$scenario]: $*"; failures=$((failures + 1)); }

# session NAME EXPECTED_RC "RUN OPTIONS" GDB-COMMAND...: starts the stub on a free port, runs gdb on it, waits for the tool.
session() {
  scenario=$1 want_rc=$2 run_opts=$3
  shift 3
  [[ -z $only || $only == "$scenario" ]] || return 1
  local err=$work/$scenario.err
  # shellcheck disable=SC2086
  timeout 60 "$tool" run "$image" --gdb 0 $run_opts >"$work/$scenario.report" 2>"$err" &
  local pid=$! port=
  for _ in $(seq 600); do # up to 30 s on a loaded machine
    port=$(sed -n 's/.*waiting for gdb on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err")
    [[ -n $port ]] && break
    sleep 0.05
  done
  [[ -n $port ]] || { fail "no listening line: $(cat "$err")"; kill $pid; return 1; }
  local args=(-batch -nx -ex "set confirm off" -ex "target remote 127.0.0.1:$port")
  for c in "$@"; do args+=(-ex "$c"); done
  timeout 60 gdb "${args[@]}" "$image" >"$work/$scenario.gdb" 2>&1
  wait $pid
  rc=$?
  out=$(cat "$work/$scenario.gdb")
  report=$(cat "$work/$scenario.report")
  [[ $rc == "$want_rc" ]] || fail "tool exit code $rc, not $want_rc; stderr: $(cat "$err")"
  return 0
}

expect() { grep -qE -- "$1" <<<"$out" || fail "gdb printed no /$1/; it printed:"$'\n'"$out"; }
expect_report() { grep -qE -- "$1" <<<"$report" || fail "the report has no /$1/; it is:"$'\n'"$report"; }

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

if session host-double-fault 0 "--mode host --screen none" "break double_fault_handler" "continue" "monitor log" "continue"; then
  expect "Breakpoint 1, .*double_fault_handler"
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

# A debugger that ends without connecting leaves the run to its end; one that cannot start is bad input; QEMU has its
# own stub.
if [[ -z $only || $only == no-debugger ]]; then
  scenario=no-debugger
  report=$(timeout 60 "$tool" debug "$image" --gdb-program false 2>&1)
  rc=$?
  [[ $rc == 0 ]] || fail "exit code $rc with a debugger that ends at once"
  expect_report "^VERDICT: PASS"
  timeout 60 "$tool" debug "$image" --gdb-program "$work/no-such-gdb" >/dev/null 2>&1
  rc=$?
  [[ $rc == 2 ]] || fail "exit code $rc with a debugger that cannot start"
  timeout 60 "$tool" run "$image" --mode host --backend qemu --gdb 0 >/dev/null 2>&1
  rc=$?
  [[ $rc == 2 ]] || fail "exit code $rc for --gdb with --backend qemu"
  # A port taken by another stub: bad input, and the first stub serves on.
  timeout 60 "$tool" run "$image" --gdb 0 >"$work/first.report" 2>"$work/first.err" &
  first=$!
  for _ in $(seq 600); do # up to 30 s on a loaded machine
    port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/first.err")
    [[ -n $port ]] && break
    sleep 0.05
  done
  timeout 60 "$tool" run "$image" --gdb "$port" >/dev/null 2>&1
  rc=$?
  [[ $rc == 2 ]] || fail "exit code $rc for a port in use"
  timeout 60 gdb -batch -nx -ex "target remote 127.0.0.1:$port" -ex continue "$image" >/dev/null 2>&1
  wait $first
  rc=$?
  [[ $rc == 0 ]] || fail "the first stub's run: exit code $rc"
fi

((failures == 0)) && echo "all gdb sessions passed"
exit $((failures > 0))
