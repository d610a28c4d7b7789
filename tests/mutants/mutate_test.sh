#!/usr/bin/env bash
# scripts/mutate.sh on a tiny project of its own: one mutant of each outcome, the counts, the subset, the clean-up.
set -uo pipefail

mutate=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mutate-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The project: clamp() in lib/, a test that checks it inside the range and
# below it, never at its top.
fx=$work/project
mkdir -p "$fx/lib" "$fx/other"
cat >"$fx/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(fixture CXX)
enable_testing()
add_executable(clamp_test lib/clamp.cpp lib/clamp_test.cpp other/twice.cpp)
add_test(NAME clamp_test COMMAND clamp_test)
# As clean_clone_test does: the copy the tests run in is a checkout of its own, its commit the unchanged sources.
add_test(NAME in_checkout COMMAND sh ${CMAKE_SOURCE_DIR}/other/in_checkout.sh ${CMAKE_SOURCE_DIR})
EOF
cat >"$fx/other/in_checkout.sh" <<'EOF'
top=$(git -C "$1" rev-parse --show-toplevel) && [ "$(cd "$top" && pwd -P)" = "$(cd "$1" && pwd -P)" ] && git -C "$1" diff --quiet HEAD -- CMakeLists.txt
EOF
cat >"$fx/lib/clamp.cpp" <<'EOF'
int clamp(int v, int lo, int hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}
EOF
cat >"$fx/other/twice.cpp" <<'EOF'
int twice(int v) { return v * 2; }
EOF
cat >"$fx/lib/clamp_test.cpp" <<'EOF'
int clamp(int v, int lo, int hi);
int twice(int v);
int main() { return clamp(5, 0, 10) == 5 && clamp(-1, 0, 10) == 0 && twice(3) == 6 ? 0 : 1; }
EOF
T=$'\t'
list=$work/mutants.list
cat >"$list" <<EOF
# one of each; the survivor in other/ right after a killed mutant, so that
# a restored file the build did not see again would kill it
lib/clamp.cpp${T}if (v < lo)${T}if (v > lo)${T}below the range is the range's top
other/twice.cpp${T}v * 2${T}v + v + 0 * v${T}the same value another way
lib/clamp.cpp${T}if (v > hi)${T}if (v >= hi)${T}the top itself clamped
lib/clamp.cpp${T}return v;${T}return v${T}a missing semicolon
lib/clamp.cpp${T}if (v < 0)${T}if (v < 1)${T}text that is not there
lib/gone.cpp${T}a${T}b${T}a file that is not there
lib/clamp.cpp${T}return${T}retur${T}text found three times
EOF
before=$(cd "$fx" && find . -type f -exec md5sum {} + | sort)

# The whole list.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
out=$("$mutate" --source "$fx" --list "$list" -j 2 2>&1)
status=$?
echo "$out"
[[ $status == 1 ]] || fail "a stale mutant must make the exit status 1, got $status"
grep -q '^\[1/7\] lib/clamp.cpp: below the range is the range.s top: killed by clamp_test$' <<<"$out" || fail "the killed mutant and its test"
grep -q '^\[2/7\] other/twice.cpp: the same value another way: SURVIVED$' <<<"$out" || fail "the survivor after a killed mutant"
grep -q '^\[3/7\] lib/clamp.cpp: the top itself clamped: SURVIVED$' <<<"$out" || fail "the surviving mutant"
grep -q '^\[4/7\] lib/clamp.cpp: a missing semicolon: killed by the build$' <<<"$out" || fail "the mutant the build kills"
grep -q '^\[5/7\] lib/clamp.cpp: text that is not there: STALE (its text is not in the file)$' <<<"$out" || fail "the stale mutant"
grep -q '^\[6/7\] lib/gone.cpp: a file that is not there: STALE (there is no such file)$' <<<"$out" || fail "the mutant of no file"
grep -q '^\[7/7\] lib/clamp.cpp: text found three times: STALE (its text is in the file 3 times)$' <<<"$out" || fail "the ambiguous mutant"
grep -Eq '^lib +1 +1 +1 +3  2/3$' <<<"$out" || fail "lib: 1 killed, 1 by build, 1 survived, 3 stale, 2/3"
grep -Eq '^other +0 +0 +1 +0  0/1$' <<<"$out" || fail "other: one survivor, 0/1"
grep -Eq '^total +1 +1 +2 +3  2/4$' <<<"$out" || fail "the total"
grep -A2 '^survivors' <<<"$out" | grep -q 'lib/clamp.cpp (list line 5): the top itself clamped' || fail "the survivors listed with their list line"
[[ $(cd "$fx" && find . -type f -exec md5sum {} + | sort) == "$before" ]] || fail "the project was changed"
[[ -z $(ls -A "$TMPDIR") ]] || fail "scratch left behind: $(ls -A "$TMPDIR")"

# A subset by folder: only other/, every mutant applied, exit 0.
out=$("$mutate" --source "$fx" --list "$list" -j 2 other 2>&1)
status=$?
[[ $status == 0 ]] || fail "the subset run: exit $status"
grep -q '^\[1/1\] other/twice.cpp' <<<"$out" || fail "the subset runs only other/: $out"

# A signal mid-run: the scratch copy goes, the script ends by it.
"$mutate" --source "$fx" --list "$list" -j 2 >/dev/null 2>&1 &
pid=$!
for _ in $(seq 300); do
  [[ -n $(ls -A "$TMPDIR") ]] && break
  sleep 0.05
done
[[ -n $(ls -A "$TMPDIR") ]] || fail "no scratch copy appeared"
kill -TERM "$pid"
wait "$pid"
status=$?
[[ $status == 143 ]] || fail "after SIGTERM: exit $status, not 143"
[[ -z $(ls -A "$TMPDIR") ]] || fail "scratch left behind after SIGTERM: $(ls -A "$TMPDIR")"

# Bad command lines and lists: one line, exit 2.
bad_list=$work/bad.list
printf 'lib/clamp.cpp\tonly two fields\n' >"$bad_list"
printf '../x.cpp\ta\tb\tc\n' >"$work/escape.list"
while IFS='|' read -r what args; do
  # shellcheck disable=SC2086
  err=$("$mutate" --source "$fx" $args 2>&1 >/dev/null)
  status=$?
  [[ $status == 2 ]] || fail "$what: exit $status"
  [[ $(wc -l <<<"$err") == 1 && $err == mutate.sh:* ]] || fail "$what: not one line: $err"
done <<EOF
an unknown option|--frobnicate
-j without a number|-j x
a list line of two fields|--list $bad_list
a path out of the checkout|--list $work/escape.list
no mutant under the path|--list $list nowhere
--check with no mutant under the path|--check --list $list nowhere
EOF
"$mutate" --help | grep -q '^Usage: scripts/mutate.sh' || fail "--help"

# --check: the stale lines and the bad one named with their reasons, exit 1,
# nothing built (no scratch copy); a list whose every line applies, exit 0.
printf 'lib/clamp.cpp\tonly two fields\n' >>"$list"
out=$("$mutate" --source "$fx" --list "$list" --check 2>&1)
status=$?
[[ $status == 1 ]] || fail "--check of a stale list: exit $status, not 1"
grep -q '^lib/clamp.cpp (list line 7): text that is not there: its text is not in the file$' <<<"$out" || fail "--check: the missing text: $out"
grep -q '^lib/gone.cpp (list line 8): a file that is not there: there is no such file$' <<<"$out" || fail "--check: the missing file"
grep -q '^lib/clamp.cpp (list line 9): text found three times: its text is in the file 3 times$' <<<"$out" || fail "--check: the ambiguous text"
grep -q '^list line 10: not FILE<tab>TEXT<tab>REPLACEMENT<tab>WHAT$' <<<"$out" || fail "--check: the bad line"
grep -q '^mutate.sh: 8 mutants checked, 4 stale$' <<<"$out" || fail "--check: the count"
grep -q 'clamped\|semicolon' <<<"$out" && fail "--check names a line that applies"
[[ -z $(ls -A "$TMPDIR") ]] || fail "--check made a scratch folder: $(ls -A "$TMPDIR")"
grep -v 'not there\|three times\|only two' "$list" >"$work/clean.list"
out=$("$mutate" --source "$fx" --list "$work/clean.list" --check 2>&1)
status=$?
[[ $status == 0 && $out == "mutate.sh: 4 mutants checked, 0 stale" ]] || fail "--check of a clean list: exit $status: $out"

((failures == 0)) && echo "mutate.sh: all checks passed"
exit $((failures > 0))
