#!/usr/bin/env bash
# libFuzzer targets (fuzz/, built with clang into build-fuzz/, and without sanitizers into build-fuzz-nosan/):
#   scripts/fuzz.sh                    lists the targets (--help: the same)
#   scripts/fuzz.sh TARGET [SECONDS]   runs one (default 60 s) from its seed corpus fuzz/corpus/TARGET/;
#                                      new inputs go to build-fuzz/corpus/TARGET/, findings to build-fuzz/findings/TARGET/;
#                                      the kernel target runs on the build without sanitizers, the others with them
#   scripts/fuzz.sh --ci [SECONDS]     replays every seed corpus, then runs each target SECONDS (default 6) on one
#                                      core, all with the sanitizers; then the kernel target's speed, as --speed 3
#   scripts/fuzz.sh --speed [SECONDS]  the kernel target's executions per second with and without the sanitizers,
#                                      each SECONDS (default 30) from the seeds on one core
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
fuzz_build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
fast_build=$fuzz_build-nosan
targets=(elf_image multiboot patch gdb_packet gdb_stub qmp_reply suite_file pc_devices kernel)
# Targets whose long runs take the build without sanitizers: a kernel boot
# costs three to four times as much under them (scripts/fuzz.sh --speed).
fast_targets=(kernel)

usage() {
  echo "usage: scripts/fuzz.sh [TARGET [SECONDS] | --ci [SECONDS] | --speed [SECONDS] | --help]"
  echo "  TARGET [SECONDS]   fuzz one target from its seeds (default 60 s)"
  echo "  --ci [SECONDS]     replay every seed corpus, fuzz each target SECONDS (default 6), measure the kernel target"
  echo "  --speed [SECONDS]  the kernel target's executions per second with and without sanitizers (default 30 s each)"
  echo "targets:"
  printf '  %s\n' "${targets[@]}"
}

# shown TEXT: TEXT as it may be echoed to a terminal, control bytes as "?".
shown() { echo "${1//[^[:print:]]/?}"; }

# refuse MESSAGE: a command-line mistake, before anything is built.
refuse() {
  echo "scripts/fuzz.sh: $1" >&2
  echo "run scripts/fuzz.sh --help for the usage" >&2
  exit 2
}

# seconds_of VALUE DEFAULT: the run time, a positive whole number of seconds
# that libFuzzer's -max_total_time (an int) holds.
seconds_of() {
  local s=${1:-$2}
  [[ $s =~ ^[0-9]{1,9}$ ]] && ((10#$s > 0)) || refuse "SECONDS must be a whole number from 1 to 999999999, not '$(shown "$s")'"
  echo $((10#$s))
}

# distance A B: the edit distance of two names.
distance() {
  local a=$1 b=$2 i j cost
  local -a prev cur
  for ((j = 0; j <= ${#b}; j++)); do prev[j]=$j; done
  for ((i = 1; i <= ${#a}; i++)); do
    cur=("$i")
    for ((j = 1; j <= ${#b}; j++)); do
      [[ ${a:i-1:1} == "${b:j-1:1}" ]] && cost=0 || cost=1
      cur[j]=$((prev[j - 1] + cost))
      ((prev[j] + 1 < cur[j])) && cur[j]=$((prev[j] + 1))
      ((cur[j - 1] + 1 < cur[j])) && cur[j]=$((cur[j - 1] + 1))
    done
    prev=("${cur[@]}")
  done
  echo "${prev[${#b}]}"
}

# nearest NAME: the target NAME was likely meant to be (the one it begins,
# or the closest within half that target's length), or nothing.
nearest() {
  local name=${1,,} t d best="" best_d=1000 prefixed=()
  name=${name//-/_}
  for t in "${targets[@]}"; do [[ -n $name && $t == "$name"* ]] && prefixed+=("$t"); done
  if ((${#prefixed[@]} == 1)); then
    echo "${prefixed[0]}"
    return
  fi
  for t in "${targets[@]}"; do
    d=$(distance "$name" "$t")
    ((d < best_d)) && { best=$t; best_d=$d; }
  done
  ((best_d * 2 <= ${#best})) && echo "$best"
  return 0
}

unknown_target() {
  local guess
  guess=$(nearest "$1")
  {
    echo "scripts/fuzz.sh: unknown target $(shown "$1")${guess:+; did you mean $guess?}"
    echo "targets: ${targets[*]}"
  } >&2
  exit 2
}

known() {
  local t
  for t in "${targets[@]}"; do [[ $t == "$1" ]] && return 0; done
  return 1
}

fast() {
  local t
  for t in "${fast_targets[@]}"; do [[ $t == "$1" ]] && return 0; done
  return 1
}

# build_fuzz DIR SANITIZE: the targets into DIR/bin, with (ON) or without
# (OFF) ASan and UBSan. The image they read comes from the ordinary build.
build_fuzz() {
  local dir=$1 sanitize=$2 log=$1/build.log
  "$root/scripts/install-deps.sh"
  [[ -f $build/kernel/tovrask.elf ]] || "$root/scripts/build.sh"
  mkdir -p "$dir"
  if ! { cmake -S "$root/fuzz" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
           -DTOVRASK_IMAGE="$build/kernel/tovrask.elf" -DTOVRASK_FUZZ_SANITIZE="$sanitize" &&
         cmake --build "$dir" -j"$(nproc)"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz build failed; the whole log is $log" >&2
    exit 1
  fi
}

# libFuzzer's bounds, the ones a fuzzing service reads from TARGET.options.
mapfile -t bounds < <(sed -n 's/^[[:space:]]*\([a-z_]*\)[[:space:]]*=[[:space:]]*\([0-9]*\)[[:space:]]*$/-\1=\2/p' \
  "$root/fuzz/fuzzer.options")

# run BIN TARGET SECONDS: fuzzes from the seeds into the working corpus, each
# run bounded in time, memory and input size.
run() {
  local bin=$1 t=$2 seconds=$3
  local work=$fuzz_build/corpus/$t findings=$fuzz_build/findings/$t
  mkdir -p "$work" "$findings"
  local dict=()
  [[ -f $root/fuzz/dict/$t.dict ]] && dict=(-dict="$root/fuzz/dict/$t.dict")
  "$bin/$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" -max_total_time="$seconds" "${bounds[@]}" \
    -print_final_stats=1 -artifact_prefix="$findings/" 2>&1 |
    grep -E '^(stat::|INFO: Seed|#[0-9]+ +DONE|==[0-9]+==|SUMMARY|artifact_prefix|Test unit written|.*(ERROR|FAULT|deadly signal))' || true
  return "${PIPESTATUS[0]}"
}

# replay TARGET: every seed input once; any finding fails.
replay() {
  local t=$1
  local seeds=("$root/fuzz/corpus/$t"/*)
  [[ -e ${seeds[0]} ]] || { echo "$t: no seeds"; return 1; }
  "$fuzz_build/bin/$t" -runs=0 "${seeds[@]}" >"$fuzz_build/replay-$t.log" 2>&1 ||
    { tail -n 40 "$fuzz_build/replay-$t.log"; echo "$t: a seed input fails" >&2; return 1; }
  echo "$t: ${#seeds[@]} seed inputs replayed"
}

# exec_rate BIN SECONDS CPU: the kernel target's average executions per
# second over SECONDS from the seeds alone, on one core, into a scratch corpus.
exec_rate() {
  local bin=$1 seconds=$2 cpu=$3 scratch rate
  scratch=$(mktemp -d "$fuzz_build/speed.XXXXXX")
  local pin=()
  [[ -n $cpu ]] && pin=(taskset -c "$cpu")
  rate=$("${pin[@]}" "$bin/kernel" "$scratch" "$root/fuzz/corpus/kernel" -seed=1 -max_total_time="$seconds" \
    "${bounds[@]}" -print_final_stats=1 -artifact_prefix="$scratch/" 2>&1 |
    sed -n 's/^stat::average_exec_per_sec: *//p') || true
  rm -rf "$scratch"
  [[ -n $rate ]] || { echo "the kernel target in $bin ended without its statistics" >&2; return 1; }
  echo "$rate"
}

# speed SECONDS: both builds of the kernel target, one after the other on the
# same core, side by side.
speed() {
  local seconds=$1 cpu="" with without
  command -v taskset >/dev/null && cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
  with=$(exec_rate "$fuzz_build/bin" "$seconds" "$cpu")
  without=$(exec_rate "$fast_build/bin" "$seconds" "$cpu")
  echo "kernel target, $seconds s each from the seeds${cpu:+ on CPU $cpu}, executions per second:"
  printf '  %-16s %6d\n' "ASan and UBSan" "$with" "no sanitizers" "$without"
  ((with > 0)) && printf '  %-16s %6s\n' "ratio" "$((without / with)).$((without * 10 / with % 10))"
  return 0
}

case ${1:-} in
  "" | -h | --help) usage ;;
  --ci)
    (($# <= 2)) || refuse "too many arguments"
    seconds=$(seconds_of "${2:-}" 6)
    build_fuzz "$fuzz_build" ON
    status=0
    for t in "${targets[@]}"; do replay "$t" || status=1; done
    for t in "${targets[@]}"; do
      echo "== $t, $seconds s"
      run "$fuzz_build/bin" "$t" "$seconds" ||
        { echo "$t: the fuzzer found a fault ($fuzz_build/findings/$t/)" >&2; status=1; }
    done
    build_fuzz "$fast_build" OFF
    speed 3 || status=1
    exit $status
    ;;
  --speed)
    (($# <= 2)) || refuse "too many arguments"
    seconds=$(seconds_of "${2:-}" 30)
    build_fuzz "$fuzz_build" ON
    build_fuzz "$fast_build" OFF
    speed "$seconds"
    ;;
  -*) refuse "unknown option $(shown "$1")" ;;
  *)
    known "$1" || unknown_target "$1"
    (($# <= 2)) || refuse "too many arguments"
    seconds=$(seconds_of "${2:-}" 60)
    if fast "$1"; then
      build_fuzz "$fast_build" OFF
      echo "$1: the build without sanitizers; replay a finding on the sanitized one: $fuzz_build/bin/$1 FILE"
      run "$fast_build/bin" "$1" "$seconds"
    else
      build_fuzz "$fuzz_build" ON
      run "$fuzz_build/bin" "$1" "$seconds"
    fi
    ;;
esac
