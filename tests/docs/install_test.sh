#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the files it must put there, and the installed tool, found on PATH,
# running the README's command and answering --version, help and a bare call as it should.
# Usage: install_test.sh BUILD_DIR VERSION
set -uo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
for f in bin/tovrask share/tovrask/tovrask.elf share/tovrask/tovrask.iso share/man/man1/tovrask.1 \
         share/doc/tovrask/README.md share/doc/tovrask/docs/suite.md; do
  [[ -s $prefix/$f ]] || fail "the install has no $f"
done
[[ -x $prefix/bin/tovrask ]] || fail "bin/tovrask is not executable"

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
call 0 $'^BEGIN TEST: tovrask\nVERDICT: PASS \\(exit hypercall with status 0\\)\n$' '^$' run "$prefix/share/tovrask/tovrask.elf"
call 0 $'\nVERDICT: HOST-END ' '' run --mode host "$prefix/share/tovrask/tovrask.elf" --screen none

# The man page is the help: every subcommand, --version and each subcommand's own options are in it.
MANWIDTH=200 man -l "$prefix/share/man/man1/tovrask.1" >"$work/man" 2>"$work/man.err" || fail "man cannot read the page: $(cat "$work/man.err")"
for word in run faults debug suite --version --hv-fault --gdb-program --shard; do
  grep -qw -- "$word" "$work/man" || fail "the man page does not mention $word"
done
grep -q "tovrask $version" "$work/man" || fail "the man page does not carry version $version"
((failures == 0)) && echo "installed under a scratch prefix and ran from PATH"
exit $((failures > 0))
