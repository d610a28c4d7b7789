#!/usr/bin/env bash
# Mutation run: each mutant of a list, alone, in a scratch copy of the checkout; rebuilt, tested, and counted per folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
me=mutate.sh

usage() {
  cat <<EOF
Usage: scripts/mutate.sh [options] [PATH...]

Applies each mutant of a list (one small change to one source file), alone,
to a scratch copy of the checkout, rebuilds it incrementally in a scratch
build folder and runs the tests with ctest. A mutant is killed when a test
fails, killed by the build when the change does not compile, and survives
when every test still passes: a behaviour no test would notice breaking.
The checkout itself is never changed; the scratch copy is removed at the end
and on SIGINT, SIGTERM or SIGHUP.

PATH...         only the mutants of files at or under these paths
                (e.g. machine/files)
-j N            build and test jobs (default: the processors, at most 8)
--list FILE     the mutants (default: tests/mutants/mutants.list)
--source DIR    the checkout to copy (default: the one holding this script)
--tests REGEX   only the ctest tests whose names match (ctest -R)
--check         only check the list against the checkout: each line
                well-formed, its file there, its text in it exactly once;
                prints each stale line with its reason, builds nothing
-h, --help      this text

The list: one mutant a line, four fields separated by tabs:
  FILE  TEXT  REPLACEMENT  WHAT
FILE is relative to the checkout; TEXT must occur exactly once in it and is
replaced by REPLACEMENT (\\t, \\n and \\\\ stand for a tab, a newline and a
backslash in both); WHAT says what the mutant breaks. '#' starts a comment
line. A mutant whose TEXT is not found once is reported as stale.

Prints a line per mutant, then per folder the mutants killed, killed by the
build, surviving and stale, the kill rate, and the survivors.
Exit status: 0 when every mutant was applied, 1 when one was stale, 2 for a
bad command line or list, or a checkout that fails to build or pass its tests
unchanged. With --check: 0 when every line would apply, 1 when one would
not (a bad line included), 2 for a bad command line.
EOF
}

die() {
  echo "$me: $*" >&2
  exit 2
}

jobs=$(nproc)
((jobs > 8)) && jobs=8
list=$root/tests/mutants/mutants.list
source_dir=$root
tests=""
check=0
paths=()
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -j) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]{0,2}$ ]] || die "-j takes a number of jobs from 1 to 999 (see --help)"; jobs=$2; shift ;;
    -j*) [[ ${1#-j} =~ ^[1-9][0-9]{0,2}$ ]] || die "-j takes a number of jobs from 1 to 999 (see --help)"; jobs=${1#-j} ;;
    --list) [[ $# -ge 2 ]] || die "--list takes a file"; list=$2; shift ;;
    --source) [[ $# -ge 2 ]] || die "--source takes a folder"; source_dir=$2; shift ;;
    --tests) [[ $# -ge 2 ]] || die "--tests takes a regular expression"; tests=$2; shift ;;
    --check) check=1 ;;
    --) shift; paths+=("$@"); break ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) paths+=("${1%/}") ;;
  esac
  shift
done
[[ -d $source_dir && -f $source_dir/CMakeLists.txt ]] || die "$source_dir is no checkout (no CMakeLists.txt)"
source_dir=$(cd "$source_dir" && pwd -P)
[[ -f $list && -r $list ]] || die "no list $list"

# Replaces the one occurrence of TEXT; prints how many there were ("none"
# for no such file). With COUNT_ONLY=1 in its environment the file is left
# as it is.
apply() {
  COUNT_ONLY=${COUNT_ONLY-0} perl -e '
    sub unescape { my $s = shift; $s =~ s/\\(t|n|\\)/$1 eq "t" ? "\t" : $1 eq "n" ? "\n" : "\\"/ge; $s }
    my ($file, $find, $repl) = ($ARGV[0], unescape($ARGV[1]), unescape($ARGV[2]));
    -f $file or do { print "none\n"; exit 0 };
    open(my $in, "<", $file) or do { print "0\n"; exit 0 };
    local $/; my $text = <$in>; close $in;
    my $count = () = $text =~ /\Q$find\E/g;
    print "$count\n";
    exit 0 unless $count == 1 && !$ENV{COUNT_ONLY};
    $text =~ s/\Q$find\E/$repl/;
    open(my $out, ">", $file) or die "cannot write $file: $!";
    print $out $text; close $out;' "$@"
}

# Why a mutant is stale, from apply's count.
stale_reason() {
  case $1 in
    none) echo "there is no such file" ;;
    0) echo "its text is not in the file" ;;
    *) echo "its text is in the file $1 times" ;;
  esac
}

# The list, checked whole before anything is built.
files=() finds=() repls=() whats=() lines=()
bad_lines=()
n=0
while IFS= read -r line || [[ -n $line ]]; do
  n=$((n + 1))
  [[ -z ${line//[[:space:]]/} || $line == \#* ]] && continue
  # Split by hand: read with IFS=tab would merge the tabs around an empty
  # REPLACEMENT (a mutant that deletes its text).
  fields=()
  rest=$line
  while [[ $rest == *$'\t'* ]]; do
    fields+=("${rest%%$'\t'*}")
    rest=${rest#*$'\t'}
  done
  fields+=("$rest")
  problem=""
  if ! ((${#fields[@]} == 4)) || [[ -z ${fields[0]} || -z ${fields[1]} || -z ${fields[3]} ]]; then
    problem="not FILE<tab>TEXT<tab>REPLACEMENT<tab>WHAT"
  elif [[ ${fields[0]} == /* || /${fields[0]}/ == */../* ]]; then
    problem="${fields[0]} is not a path inside the checkout"
  fi
  if [[ -n $problem ]]; then
    ((check)) || die "$list:$n: $problem"
    bad_lines+=("list line $n: $problem")
    continue
  fi
  f=${fields[0]} find=${fields[1]} repl=${fields[2]} what=${fields[3]}
  keep=$((${#paths[@]} == 0))
  for p in "${paths[@]}"; do [[ $f == "$p" || $f == "$p"/* ]] && keep=1; done
  ((keep)) || continue
  files+=("$f") finds+=("$find") repls+=("$repl") whats+=("$what") lines+=("$n")
done <"$list"

# --check: the list against the checkout as it is, nothing copied or built.
if ((check)); then
  ((${#files[@]} + ${#bad_lines[@]})) || die "no mutant in $list${paths[*]:+ under ${paths[*]}}"
  stales=("${bad_lines[@]}")
  for i in "${!files[@]}"; do
    count=$(COUNT_ONLY=1 apply "$source_dir/${files[$i]}" "${finds[$i]}" "${repls[$i]}")
    [[ $count == 1 ]] || stales+=("${files[$i]} (list line ${lines[$i]}): ${whats[$i]}: $(stale_reason "$count")")
  done
  checked=$((${#files[@]} + ${#bad_lines[@]}))
  ((${#stales[@]})) && printf '%s\n' "${stales[@]}"
  echo "$me: $checked mutants checked, ${#stales[@]} stale"
  ((${#stales[@]} == 0))
  exit
fi
((${#files[@]})) || die "no mutant in $list${paths[*]:+ under ${paths[*]}}"

# The scratch copy, its build, and whatever runs in them, gone on any exit.
# The traps come first: a signal that arrives while the folder is made is
# handled once the assignment is done, with its name known.
scratch="" child=""
cleanup() {
  if [[ -n $child ]]; then
    # The whole group (make's compilers, ctest's tests), gone before the
    # folder they write in is removed.
    kill -TERM -- "-$child" 2>/dev/null || true
    for _ in {1..100}; do
      kill -0 -- "-$child" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL -- "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  [[ -z $scratch ]] || rm -rf "$scratch"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovrask-mutate.XXXXXX")

# Runs a command in its own process group, in the background, so that a
# signal to this script is handled at once and ends the whole group.
run() {
  local log=$1
  shift
  setsid "$@" >"$log" 2>&1 &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  return "$status"
}

copy=$scratch/src build=$scratch/build
mkdir -p "$copy"
# A folder inside another checkout (its ignored build tree, say) is no
# checkout of its own: git would list none of its files.
if [[ $(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]]; then
  # What the checkout holds now, committed or not, without its builds.
  (cd "$source_dir" && git ls-files -z -c -o --exclude-standard | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$copy"
else
  cp -a "$source_dir/." "$copy"
fi
# The copy a git checkout of its own, its one commit the unchanged sources:
# the tests that clone the checkout (clean_clone_test) run in it too, so the
# whole suite runs without --tests.
git -C "$copy" init -q && git -C "$copy" add -A &&
  git -C "$copy" -c user.name=mutate.sh -c user.email=mutate.sh@localhost -c commit.gpgsign=false commit -qm "unchanged sources" ||
  die "cannot make the scratch copy a git checkout"

ctest_args=(--test-dir "$build" -j"$jobs" --timeout 600)
[[ -n $tests ]] && ctest_args+=(-R "$tests")
echo "$me: building the unchanged copy in $build"
run "$scratch/base-build.log" bash -c 'cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$2" -j"$3"' _ "$copy" "$build" "$jobs" ||
  { tail -n 30 "$scratch/base-build.log" >&2; die "the unchanged checkout does not build"; }
# The unchanged copy's failures with their output: the scratch folder goes at the exit.
run "$scratch/base-test.log" ctest "${ctest_args[@]}" --output-on-failure ||
  { grep -B60 -A50 "tests FAILED" "$scratch/base-test.log" | grep -v "^ *[0-9]*/[0-9]* Test *#.*Passed" >&2 || tail -n 20 "$scratch/base-test.log" >&2
    die "the unchanged checkout fails its tests: every mutant would look killed"; }
grep -q "tests passed" "$scratch/base-test.log" || die "ctest ran no test${tests:+ matching $tests}"

declare -A killed=() by_build=() survived=() stale=()
survivors=() stales=()
total=${#files[@]}
for i in "${!files[@]}"; do
  f=${files[$i]} what=${whats[$i]} folder=$(dirname "${files[$i]}")
  label="[$((i + 1))/$total] $f: $what"
  killed[$folder]=${killed[$folder]-0} by_build[$folder]=${by_build[$folder]-0}
  survived[$folder]=${survived[$folder]-0} stale[$folder]=${stale[$folder]-0}
  target=$copy/$f
  original=$scratch/original
  count=none
  [[ -f $target ]] && cp "$target" "$original" && count=$(apply "$target" "${finds[$i]}" "${repls[$i]}")
  if [[ $count != 1 ]]; then
    stale[$folder]=$((stale[$folder] + 1))
    reason=$(stale_reason "$count")
    stales+=("$f (list line ${lines[$i]}): $what: $reason")
    echo "$label: STALE ($reason)"
    continue
  fi
  if ! run "$scratch/build.log" cmake --build "$build" -j"$jobs"; then
    by_build[$folder]=$((by_build[$folder] + 1))
    echo "$label: killed by the build"
  elif ! run "$scratch/test.log" ctest "${ctest_args[@]}"; then
    killed[$folder]=$((killed[$folder] + 1))
    failed=$(sed -n '/tests FAILED/,$p' "$scratch/test.log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' | head -n 5 | paste -sd' ' -)
    echo "$label: killed${failed:+ by $failed}"
  else
    survived[$folder]=$((survived[$folder] + 1))
    survivors+=("$f (list line ${lines[$i]}): $what")
    echo "$label: SURVIVED"
  fi
  # Written anew, not copied with its old time: the build must see it changed.
  cat "$original" >"$target"
done

echo
printf '%-28s %7s %9s %9s %6s  %s\n' folder killed "by build" survived stale "kill rate"
sum_k=0 sum_b=0 sum_s=0 sum_t=0
for folder in $(printf '%s\n' "${!killed[@]}" | sort); do
  k=${killed[$folder]} b=${by_build[$folder]} s=${survived[$folder]} t=${stale[$folder]}
  printf '%-28s %7d %9d %9d %6d  %d/%d\n' "$folder" "$k" "$b" "$s" "$t" $((k + b)) $((k + b + s))
  sum_k=$((sum_k + k)) sum_b=$((sum_b + b)) sum_s=$((sum_s + s)) sum_t=$((sum_t + t))
done
printf '%-28s %7d %9d %9d %6d  %d/%d\n' total "$sum_k" "$sum_b" "$sum_s" "$sum_t" $((sum_k + sum_b)) $((sum_k + sum_b + sum_s))
if ((${#survivors[@]})); then
  echo
  echo "survivors (no test noticed):"
  printf '  %s\n' "${survivors[@]}"
fi
if ((${#stales[@]})); then
  echo
  echo "stale (update the list):"
  printf '  %s\n' "${stales[@]}"
  exit 1
fi
exit 0
