#!/usr/bin/env bash
# gdb going back through in-process runs, with the real gdb in batch mode against `tovrask run --gdb 0`: in guest mode,
# host mode and a hosted hypervisor run, each reverse command and each history monitor command, bad input answered,
# and the verdict the run has without gdb.
# Usage: reverse_sessions.sh TOVRASK IMAGE HYPERVISOR [SCENARIO]
set -uo pipefail
tool=$1 image=$2 hv=$3 only=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

. "$(dirname "$0")/session.sh" || exit 2

# session NAME EXPECTED_RC "RUN OPTIONS" SYMBOLS GDB-COMMAND...: the stub on a free port, gdb on it reading SYMBOLS.
session() { gdb_session "$@"; }
# The count `monitor icount` printed the Nth time.
icount() { grep -oE '^instruction count [0-9]+' <<<"$out" | sed -n "${1}p" | awk '{print $3}'; }

# Guest mode: back one instruction and forward again to the same place; back over a call and into one; out of a
# function backwards; back to a hardware breakpoint; to the last read of the format sim_printf printed, to the last
# access of a variable, and to the store a watchpoint saw going forward (gdb shows the value before it); the start of
# history; and on to the verdict the run has alone.
if session guest 0 "" "$image" \
  "break test_main" "continue" "monitor icount" "stepi" "stepi" "print/x \$pc" "stepi" "reverse-stepi" "print/x \$pc" \
  "monitor icount" "reverse-nexti" "monitor icount" \
  "next" "next" "reverse-next" "reverse-step" "reverse-step" "reverse-finish" "set var \$fmt = (char *)format" \
  "delete" "hbreak test_trigger_fault" "continue" "monitor icount" "stepi" "reverse-continue" "monitor icount" "delete" \
  "rwatch *\$fmt" "reverse-continue" "delete" "awatch n_phys_frames" "reverse-continue" "delete" \
  "watch n_phys_frames" "continue" "reverse-continue" "delete" \
  "reverse-continue" "monitor icount" "reverse-stepi" "continue"; then
  expect "Breakpoint 1, test_main"
  at_main=$(icount 1)
  [[ -n $at_main && $at_main -gt 0 ]] || fail "no count at test_main"
  expect '^\$1 = (0x[0-9a-f]+)$'
  two=$(sed -n 's/^\$1 = \(0x[0-9a-f]*\)$/\1/p' <<<"$out")
  expect "^\\\$2 = $two\$"
  [[ $(icount 2) == $((at_main + 2)) ]] || fail "reverse-stepi after three stepi: count $(icount 2), not $((at_main + 2))"
  [[ $(icount 3) == $((at_main + 1)) ]] || fail "reverse-nexti: count $(icount 3), not $((at_main + 1))"
  expect '^test_main \(\) at test/test_main.cpp:8$'              # reverse-next, back over the fault's trigger
  expect '^sim_printf \(format=.*\) at output/sim_printf.cpp:19$' # reverse-step, into the call before
  expect 'in sim_vprintf .* at output/sim_printf.cpp:13$'
  expect 'in sim_printf .* at output/sim_printf.cpp:18$'          # reverse-finish: at the call
  expect "Breakpoint 2, test_trigger_fault"
  [[ $(icount 5) == $(icount 4) ]] || fail "reverse-continue to the hardware breakpoint: count $(icount 5), not $(icount 4)"
  expect "Hardware read watchpoint 3: \*\\\$fmt"
  expect "^Value = 66 'B'$"
  expect "Hardware access \(read/write\) watchpoint 4: n_phys_frames"
  expect "Hardware watchpoint 5: n_phys_frames"
  expect "Old value = 0"
  expect "New value = [1-9][0-9]*"
  expect "Old value = [1-9][0-9]*"
  expect "in guest_startup .* at boot/entry.cpp:25"
  expect "No more reverse-execution history."
  [[ $(icount 6) == 0 ]] || fail "the start of history at count $(icount 6), not 0"
  [[ $(grep -c "No more reverse-execution history." <<<"$out") == 2 ]] || fail "reverse-stepi at the start went on"
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# monitor goto: a count of the past and of the future, gdb's view of it after its register cache is dropped; and what
# it cannot do, each answered and the run left as it stood: a count past the run's end, one that is no number.
if session guest-goto 0 "" "$image" \
  "break test_main" "continue" "delete" "monitor goto 100" "maintenance flush register-cache" "monitor icount" \
  "monitor goto 260" "monitor icount" "monitor goto 5000000" "monitor icount" "monitor goto x" "print \$pc > 0" \
  "watch *(int *)0xfffff000" "continue" "delete" "monitor goto 251" "maintenance flush register-cache" \
  "print \$pc == test_main" "continue"; then
  [[ $(icount 2) == 100 ]] || fail "monitor goto 100: count $(icount 2)"
  [[ $(icount 4) == 260 ]] || fail "monitor goto 260: count $(icount 4)"
  expect "^the run ends at count [0-9]+, before 5000000; the run stays at 260$"
  [[ $(icount 5) == 260 ]] || fail "after a goto past the end: count $(icount 5)"
  expect "^usage: monitor goto COUNT"
  expect "Could not insert hardware watchpoint"
  [[ $(icount 6) == 251 ]] || fail "monitor goto 251: count $(icount 6)"
  expect '^\$2 = true$'
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# gdb's own writes are part of the history: one made at a count is made again on the way back past it, and once gdb
# goes back before it and runs on, it is of a future that did not come.
if session guest-changes 0 "" "$image" \
  "break test_main" "continue" "delete" "set var n_phys_frames = 5" "stepi" "stepi" "reverse-stepi" "print n_phys_frames" \
  "monitor goto 100" "monitor goto 300" "print n_phys_frames" "continue"; then
  expect '^\$1 = 5$'
  expect '^\$2 = 8189$'
  expect "exited normally"
fi

# Going back after gdb waited at its prompt longer than the command's time limit: the machine built again is bound by
# the time it runs, as the first is, and the verdict stays the one the run has alone.
if session guest-late 0 "--timeout 1" "$image" \
  "break test_trigger_fault" "continue" "shell sleep 1.5" "reverse-stepi" "monitor icount" "delete" "continue"; then
  expect '^instruction count 855, EIP 0x[0-9a-f]+ test_main\+0x[0-9a-f]+, CPL 3$'
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# Host mode: back to the first of two breakpoints, and single steps back through the kernel's start-up.
if session host 0 "--mode host --screen none" "$image" \
  "break host_startup" "break parse_cmdline" "continue" "continue" "monitor icount" "reverse-continue" "monitor icount" \
  "reverse-stepi" "monitor icount" "delete" "continue"; then
  expect "Breakpoint 1, .*host_startup"
  expect "Breakpoint 2, .*parse_cmdline"
  [[ $(icount 2) -lt $(icount 1) ]] || fail "reverse-continue went no way back: $(icount 1) to $(icount 2)"
  [[ $(icount 3) == $(($(icount 2) - 1)) ]] || fail "reverse-stepi: count $(icount 3)"
  expect "exited normally"
  expect_report "^VERDICT: HOST-END"
fi

# A hosted hypervisor: from the guest's handler back to the hypervisor's trap code that delivered it, at CPL 0, and
# back into the guest's store that faulted; the verdict as without gdb.
if session hosted 0 "--hypervisor $hv" "$hv" "add-symbol-file $image" \
  "break test_fault_handler" "continue" "monitor icount" "break hv::guest_exception" "reverse-continue" "print \$cs & 3" \
  "monitor icount" "delete" "break test_trigger_fault" "reverse-continue" "print \$cs & 3" "reverse-stepi" "monitor icount" \
  "delete" "continue"; then
  expect "Breakpoint 1, test_fault_handler"
  expect "Breakpoint 2, .*hv::guest_exception"
  expect '^\$1 = 0$'
  expect "Breakpoint 3, test_trigger_fault"
  expect '^\$2 = 3$'
  [[ $(icount 2) -lt $(icount 1) ]] || fail "reverse-continue to the hypervisor: $(icount 1) to $(icount 2)"
  expect "EIP 0x[0-9a-f]+ .* \(hypervisor\), CPL 0"
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# Who wrote a word and who changed a register, in guest mode: the store start-up made, a stack slot, nothing for memory
# never written and a register never changed; bad input answered and the run left as it stood.
if session guest-causes 0 "" "$image" \
  "break test_trigger_fault" "continue" "monitor last-write n_phys_frames" "monitor last-write 0x1000 2" "monitor last-reg esp" \
  "monitor last-reg cr3" "monitor last-reg foo" "monitor last-write 0xfffff000" "monitor last-write" "monitor icount" "continue"; then
  expect '^last write to 0x[0-9a-f]+ \(4 bytes\): instruction count [0-9]+, EIP 0x[0-9a-f]+ guest_startup\+0x[0-9a-f]+, CPL 3$'
  expect '^  before: 00 00 00 00$'
  expect '^  after:  fd 1f 00 00$' # 8189 frames
  expect '^no instruction changed 0x1000 \(2 bytes\) since the start of history at count 0$'
  expect '^last change of esp: instruction count [0-9]+, EIP 0x[0-9a-f]+ test_main\+0x[0-9a-f]+, CPL 3: 0x[0-9a-f]+ -> 0x[0-9a-f]+$'
  expect '^cr3 has not changed since the start of history'
  expect '^usage: monitor last-reg REGISTER'
  expect '^memory at 0xfffff000 \(4 bytes\) cannot be read now$'
  expect '^usage: monitor last-write ADDRESS'
  expect '^instruction count [0-9]+, EIP 0x[0-9a-f]+ test_trigger_fault, CPL 3$'
  expect "exited normally"
  expect_report "^VERDICT: PASS"
fi

# Host mode: the kernel's own start-up store, at CPL 0.
if session host-causes 0 "--mode host --screen none" "$image" \
  "break parse_cmdline" "continue" "monitor last-write n_phys_frames" "monitor last-reg esp" "delete" "continue"; then
  expect '^last write to 0x[0-9a-f]+ \(4 bytes\): instruction count [0-9]+, EIP 0x[0-9a-f]+ host_startup\+0x[0-9a-f]+, CPL 0$'
  expect '^last change of esp: instruction count [0-9]+, EIP 0x[0-9a-f]+ [a-z_]+(\+0x[0-9a-f]+)?, CPL 0: '
  expect "exited normally"
  expect_report "^VERDICT: HOST-END"
fi

# A hypervisor that clobbers EAX on delivery: at the guest's handler, the hypervisor code that changed EAX last and the
# code that wrote the frame's words, at CPL 0; `monitor goto` to the count named stands at the EIP named, and the run
# goes on from there through the handler's breakpoint again.
if session hosted-causes 1 "--hypervisor $hv --hv-fault eax-clobbered" "$hv" "add-symbol-file $image" \
  "break test_fault_handler" "continue" "monitor last-reg eax" "eval \"monitor last-write 0x%x\", \$esp" \
  "eval \"monitor last-write 0x%x 4\", \$esp + 8" "delete" "continue"; then
  expect '^last change of eax: instruction count [0-9]+, EIP 0x[0-9a-f]+ hv::wrong\(tovrask::hv_fault\)\+0x[0-9a-f]+ \(hypervisor\), CPL 0: 0x[0-9a-f]+ -> 0x0$'
  expect '^last write to 0x[0-9a-f]+ \(4 bytes\): instruction count [0-9]+, EIP 0x[0-9a-f]+ hv::deliver\(.*\)\+0x[0-9a-f]+ \(hypervisor\), CPL 0$'
  expect '^  after:  37 37 37 37$' # the EAX the guest stored, in the frame
  expect "exited with code 01"
  expect_report "^VERDICT: FAIL"
  named=$(sed -n 's/^last change of eax: instruction count \([0-9]*\), EIP \(0x[0-9a-f]*\) .*/\1 \2/p' <<<"$out")
  read -r count eip <<<"$named"
  if session hosted-goto 1 "--hypervisor $hv --hv-fault eax-clobbered" "$hv" "add-symbol-file $image" \
    "break test_fault_handler" "continue" "monitor goto $count" "maintenance flush register-cache" "print/x \$eip" "continue" "delete" "continue"; then
    expect "^instruction count $count, EIP $eip hv::wrong\(tovrask::hv_fault\)\+0x[0-9a-f]+ \(hypervisor\), CPL 0$"
    expect "^\\\$1 = $eip$"
    [[ $(grep -c "Breakpoint 1, test_fault_handler" <<<"$out") == 2 ]] || fail "the handler's breakpoint was not hit again after going back"
    expect "exited with code 01"
  fi
fi

((failures == 0)) && echo "all reverse sessions passed"
exit $((failures > 0))
