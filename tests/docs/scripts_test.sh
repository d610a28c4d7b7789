#!/usr/bin/env bash
# The scripts' command lines: --help gives the usage line and exit 0 without doing anything, a stray argument is
# refused with exit 2, run.sh and coverage.sh say their steps on stderr, and run.sh's stdout is the tool's own.
# Usage: scripts_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export BUILD_DIR=$build

# row SCRIPT ARGUMENT EXPECTED_RC STREAM PATTERN: what SCRIPT ARGUMENT exits with and prints (grep -E) on STREAM.
row() {
  local script=$1 arg=$2 want_rc=$3 stream=$4 pattern=$5
  timeout 60 "$source/scripts/$script" "$arg" >"$work/stdout" 2>"$work/stderr"
  local rc=$?
  [[ $rc == "$want_rc" ]] || fail "scripts/$script $arg exited $rc, not $want_rc: $(head -c 300 "$work/stderr")"
  grep -qE -- "$pattern" "$work/$stream" || fail "scripts/$script $arg printed no /$pattern/ on $stream: $(head -c 300 "$work/$stream")"
}
for s in build coverage fresh-check install-deps run test fuzz; do
  row "$s.sh" --help 0 stdout "^usage: scripts/$s\.sh"
done
for s in build coverage fresh-check install-deps; do
  row "$s.sh" --bogus 2 stderr "unknown option --bogus"
  row "$s.sh" stray 2 stderr "^usage: scripts/$s\.sh"
done
row run.sh --bogus 2 stderr "^tovrask: "
row fuzz.sh --bogus 2 stderr "^scripts/fuzz\.sh: unknown option --bogus"

# --help did nothing: no build log was touched by it.
before=$(stat -c %Y "$build/build.log" 2>/dev/null)
"$source/scripts/build.sh" --help >/dev/null
[[ $(stat -c %Y "$build/build.log" 2>/dev/null) == "$before" ]] || fail "scripts/build.sh --help rewrote the build log"

# What the tests beside this one run: build.sh on the built tree rebuilds none of it, whatever the tree's build type
# (once it forced RelWithDebInfo, and a Release tree relinked the hypervisor under a running test).
built() {
  find "$build" -maxdepth 3 -path "$build/tmp" -prune -o -type f \( -name '*.elf' -o -name '*.iso' -o -path '*/machine/tovrask' \) \
    -printf '%p %T@\n' | sort
}
built_before=$(built)

# run.sh and coverage.sh install and build first, saying each step on stderr with the build log named; run.sh's
# stdout is exactly the tool's report.
for s in run coverage; do
  "$source/scripts/$s.sh" >"$work/$s.out" 2>"$work/$s.err" || fail "scripts/$s.sh exited $?: $(tail -n 5 "$work/$s.err")"
  for step in "^checking the Debian packages" "^building into $build \(log: $build/build\.log\)$" "^running"; do
    grep -qE -- "$step" "$work/$s.err" || fail "scripts/$s.sh said no /$step/ on stderr: $(cat "$work/$s.err")"
  done
done
"$build/machine/tovrask" run "$build/kernel/tovrask.elf" >"$work/tool.out"
cmp -s "$work/run.out" "$work/tool.out" || fail "scripts/run.sh's stdout is not the tool's:"$'\n'"$(diff "$work/tool.out" "$work/run.out")"
grep -q "^line coverage of kernel/" "$work/coverage.out" || fail "scripts/coverage.sh printed no summary: $(cat "$work/coverage.out")"
[[ $(built) == "$built_before" ]] || fail "scripts/build.sh rebuilt what other tests use:"$'\n'"$(diff <(echo "$built_before") <(built))"
[[ -n $built_before ]] || fail "no image, ISO or tool found in $build"
((failures == 0)) && echo "every script's --help and refusals, and run.sh's two streams, as they should be"
exit $((failures > 0))
