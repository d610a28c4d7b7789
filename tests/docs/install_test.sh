#!/usr/bin/env bash
# `cmake --install` into a scratch prefix, then moved: the files it must put there, and the installed tool, found
# on PATH, running the README's command, a guest on QEMU and on the in-process PC under the installed hypervisor, a
# suite from the installed suites and the man page's examples, and answering --version, help and a bare call.
# Usage: install_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1 version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Installed in one place and used from another: nothing the install recorded (its prefix) can stand in for the
# tool's finding its files from where it lies. The build tree stays where other tests use it.
cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
cp -a "$work/installed" "$prefix" && rm -rf "$work/installed"
data=$prefix/share/tovrask
for f in bin/tovrask share/tovrask/tovrask.elf share/tovrask/tovrask.iso share/tovrask/tovrask-hv.elf \
         share/tovrask/tovrask-hv.iso share/tovrask/suites/default.suite share/tovrask/suites/modules/config.txt \
         share/tovrask/suites/cmdline-100k.txt share/man/man1/tovrask.1 share/doc/tovrask/README.md \
         share/doc/tovrask/docs/suite.md; do
  [[ -s $prefix/$f ]] || fail "the install has no $f"
done
[[ -x $prefix/bin/tovrask ]] || fail "bin/tovrask is not executable"
cmp -s "$data/tovrask-hv.elf" "$build/hypervisor/tovrask-hv.elf" || fail "the installed tovrask-hv.elf is not the build's"
unset TOVRASK_HV

# Only the prefix and the system on PATH: the build tree's tool cannot stand in for the installed one.
export PATH=$prefix/bin:/usr/bin:/bin
[[ $(command -v tovrask) == "$prefix/bin/tovrask" ]] || fail "tovrask on PATH is $(command -v tovrask)"

# call EXPECTED_RC STDOUT_RE STDERR_RE ARGS...: one row of what the installed tool answers; each RE (bash's =~)
# is matched against the whole text, so ^ and $ are its ends.
call() {
  local want_rc=$1 out_re=$2 err_re=$3
  shift 3
  tovrask "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  local what="tovrask $*"
  [[ $rc == "$want_rc" ]] || fail "\`$what\` exited $rc, not $want_rc: $(head -c 300 "$work/err")"
  local out err
  out=$(cat "$work/out"; echo .) err=$(cat "$work/err"; echo .) # the dot keeps the last newline
  [[ ${out%.} =~ $out_re ]] || fail "\`$what\` printed on stdout: ${out:0:300}"
  [[ ${err%.} =~ $err_re ]] || fail "\`$what\` printed on stderr: ${err:0:300}"
  ! grep -q "A subcommand is required" "$work/out" "$work/err" || fail "\`$what\` says the parser's complaint"
}
usage=$'^tovrask: [^\n]*\nUsage: tovrask .*Subcommands:.*suite'
call 0 "^tovrask ${version//./\\.}"$'\n$' '^$' --version
call 0 "$usage" '^$' help
call 2 '^$' "$usage"
pass=$'^BEGIN TEST: tovrask\nVERDICT: PASS \\(exit hypercall with status 0\\)\n$'
call 0 "$pass" '^$' run "$data/tovrask.elf"
call 0 $'\nVERDICT: HOST-END ' '' run --mode host "$data/tovrask.elf" --screen none
# The reference hypervisor kernel: QEMU's by default, the in-process PC's when named; its own lines say it ran.
hv_pass=$'^BEGIN TEST: tovrask\n(serial: tovrask-hv: [^\n]*\n)+VERDICT: PASS \\(exit hypercall with status 0\\)\n$'
call 0 "$hv_pass" '^$' run "$data/tovrask.elf" --backend qemu
call 0 "$hv_pass" '^$' run "$data/tovrask.elf" --hypervisor "$data/tovrask-hv.elf"
call 1 $'\nVERDICT: FAIL ' '^$' run "$data/tovrask.elf" --backend qemu --hv-fault eax-clobbered
# A suite from the installed folder: its modules found beside it, its QEMU entries under the installed hypervisor.
suite=$data/suites/default.suite
call 0 $'\nhypervisor '"$data"$'/tovrask-hv.elf: qemu 2 met, 0 unmet[^\n]*\n.*\nsuite: 4 met, 0 unmet, 0 skipped\n$' '^$' \
  suite "$suite" --image "$data/tovrask.elf" --logs "$work/logs" -j 4 guest-default modules-three qemu-guest qemu-guest-eax-clobbered

# A copy without the hypervisor: the tool names the file its own prefix lacks, never the build tree's.
cp -a "$prefix" "$work/lacking" && rm "$work/lacking/share/tovrask/tovrask-hv.elf"
"$work/lacking/bin/tovrask" run "$data/tovrask.elf" --backend qemu >"$work/out" 2>"$work/err"
rc=$?
((rc == 2)) || fail "a prefix without its hypervisor: exit $rc, not 2"
grep -qF "hypervisor $work/lacking/share/tovrask/tovrask-hv.elf: cannot open" "$work/err" ||
  fail "a prefix without its hypervisor said: $(head -c 300 "$work/err")"

# The man page is the help: every subcommand, --version and each subcommand's own options are in it.
MANWIDTH=200 man -l "$prefix/share/man/man1/tovrask.1" >"$work/man" 2>"$work/man.err" || fail "man cannot read the page: $(cat "$work/man.err")"
for word in run faults debug suite --version --hv-fault --gdb-program --shard; do
  grep -qw -- "$word" "$work/man" || fail "the man page does not mention $word"
done
grep -q "tovrask $version" "$work/man" || fail "the man page does not carry version $version"
# --hypervisor is taken on both backends, and its help says so.
hv_help=$(grep -A4 -- '--hypervisor TEXT' "$work/man" | tr -s ' \n' ' ')
[[ $hv_help == *"on QEMU, or on the in-process PC"* ]] || fail "the man page's --hypervisor does not name both backends: $hv_help"
# section NAME: the lines of the rendered page from NAME's heading to the next line at the margin (a heading, the foot).
section() { awk -v name="$1" '/^[^ ]/ { on = ($0 == name) } on' "$work/man"; }
for name in "EXIT STATUS" ENVIRONMENT EXAMPLES; do
  [[ -n $(section "$name") ]] || fail "the man page has no $name section"
done
for code in 0 1 2 3 4 5; do
  section "EXIT STATUS" | grep -qE "^ +$code +[A-Za-z]" || fail "EXIT STATUS does not list $code"
done
# Every variable the tool reads, as its sources read them.
variables=$(grep -rhoE 'getenv\("[A-Z_]+"\)' "$source_dir/machine" | sed -E 's/getenv\("(.*)"\)/\1/' | sort -u)
[[ $variables == *TOVRASK_HV* ]] || fail "no getenv of TOVRASK_HV found in $source_dir/machine"
for v in $variables; do
  section ENVIRONMENT | grep -qE "^ +$v( |$)" || fail "ENVIRONMENT does not list \$$v, which the tool reads"
done
# The examples run as shown, PREFIX being the install's and my-hv.elf a hypervisor of the user's.
mkdir "$work/examples" && cp "$data/tovrask-hv.elf" "$work/examples/my-hv.elf"
examples=0
while read -r line; do
  command=${line//PREFIX/$prefix}
  (cd "$work/examples" && timeout 120 bash -c "$command") >"$work/out" 2>&1 || fail "the man page's \`$line\` failed: $(tail -c 300 "$work/out")"
  examples=$((examples + 1))
done < <(section EXAMPLES | sed -E 's/^ +//' | grep -E '^(TOVRASK_HV=[^ ]+ )?tovrask ')
((examples >= 5)) || fail "the man page shows $examples examples to run"
((failures == 0)) && echo "installed under a scratch prefix and ran from PATH"
exit $((failures > 0))
