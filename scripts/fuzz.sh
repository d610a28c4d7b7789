#!/usr/bin/env bash
# libFuzzer targets (fuzz/, built with clang into build-fuzz/):
#   scripts/fuzz.sh                    lists the targets
#   scripts/fuzz.sh TARGET [SECONDS]   runs one (default 60 s) from its seed corpus fuzz/corpus/TARGET/;
#                                      new inputs go to build-fuzz/corpus/TARGET/, findings to build-fuzz/findings/TARGET/
#   scripts/fuzz.sh --ci [SECONDS]     replays every seed corpus, then runs each target SECONDS (default 6) on one core
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
fuzz_build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(elf_image multiboot patch gdb_packet gdb_stub qmp_reply suite_file kernel)

usage() {
  echo "usage: scripts/fuzz.sh [TARGET [SECONDS] | --ci [SECONDS]]"
  echo "targets:"
  printf '  %s\n' "${targets[@]}"
}

# The image the kernel target boots comes from the ordinary build.
build_all() {
  "$root/scripts/install-deps.sh"
  [[ -f $build/kernel/tovrask.elf ]] || "$root/scripts/build.sh"
  local log=$fuzz_build/build.log
  mkdir -p "$fuzz_build"
  if ! { cmake -S "$root/fuzz" -B "$fuzz_build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
           -DTOVRASK_IMAGE="$build/kernel/tovrask.elf" &&
         cmake --build "$fuzz_build" -j"$(nproc)"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz build failed; the whole log is $log" >&2
    exit 1
  fi
}

known() {
  local t
  for t in "${targets[@]}"; do [[ $t == "$1" ]] && return 0; done
  return 1
}

# run TARGET SECONDS: fuzzes from the seeds into the working corpus, each
# run bounded in time, memory and input size.
run() {
  local t=$1 seconds=$2
  local work=$fuzz_build/corpus/$t findings=$fuzz_build/findings/$t
  mkdir -p "$work" "$findings"
  local dict=()
  [[ -f $root/fuzz/dict/$t.dict ]] && dict=(-dict="$root/fuzz/dict/$t.dict")
  "$fuzz_build/bin/$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" 2>&1 |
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

case ${1:-} in
  "") usage ;;
  -h|--help) usage ;;
  --ci)
    seconds=${2:-6}
    build_all
    status=0
    for t in "${targets[@]}"; do replay "$t" || status=1; done
    for t in "${targets[@]}"; do
      echo "== $t, $seconds s"
      run "$t" "$seconds" || { echo "$t: the fuzzer found a fault (build-fuzz/findings/$t/)" >&2; status=1; }
    done
    exit $status
    ;;
  *)
    known "$1" || { usage >&2; exit 2; }
    build_all
    run "$1" "${2:-60}"
    ;;
esac
