#!/usr/bin/env bash
# scripts/fuzz.sh's command line: each mistake refused with its own line and exit 2 before anything is built,
# the help and the list of targets on stdout.
# usage: fuzz_script_test.sh CHECKOUT SCRATCH
set -uo pipefail
checkout=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0 cases=0

# arguments (one string, split on blanks) | exit code | text stderr holds | text stderr must not hold
cases_table=(
  "kernal|2|unknown target kernal; did you mean kernel?|"
  "KERNEL|2|unknown target KERNEL; did you mean kernel?|"
  "gdb-stub|2|unknown target gdb-stub; did you mean gdb_stub?|"
  "elf|2|unknown target elf; did you mean elf_image?|"
  "xyz|2|unknown target xyz|did you mean"
  "gdb|2|targets: elf_image multiboot patch gdb_packet gdb_stub qmp_reply suite_file pc_devices kernel|did you mean"
  "kernel abc|2|SECONDS must be a whole number from 1 to 999999999, not 'abc'|"
  "kernel 0|2|not '0'|"
  "kernel -5|2|not '-5'|"
  "kernel 1.5|2|not '1.5'|"
  "kernel 1000000000|2|not '1000000000'|"
  "patch 10 20|2|too many arguments|"
  "--ci abc|2|not 'abc'|"
  "--ci 6 7|2|too many arguments|"
  "--speed 0|2|not '0'|"
  "--bogus|2|unknown option --bogus|"
  "--help|0||"
  "|0||"
)

for row in "${cases_table[@]}"; do
  IFS='|' read -r args want_code want_err not_err <<<"$row"
  ((cases++))
  read -ra argv <<<"$args"
  build=$scratch/case$cases
  # A mistake that slipped through would start a build and a run: the
  # bound turns that into a failure, and the build folders must not appear.
  BUILD_DIR=$build/build FUZZ_BUILD_DIR=$build/fuzz timeout 20 "$checkout/scripts/fuzz.sh" "${argv[@]}" \
    >"$scratch/out" 2>"$scratch/err"
  code=$?
  problem=""
  ((code == want_code)) || problem="exit $code, not $want_code"
  [[ -z $want_err ]] || grep -qF -- "$want_err" "$scratch/err" || problem+=" stderr lacks '$want_err'"
  [[ -z $not_err ]] || ! grep -qF -- "$not_err" "$scratch/err" || problem+=" stderr holds '$not_err'"
  [[ ! -e $build ]] || problem+=" a build was started"
  if ((want_code == 2)); then
    [[ $(wc -l <"$scratch/err") -le 2 && ! -s $scratch/out ]] || problem+=" more than the refusal was printed"
  else
    grep -q '^usage: scripts/fuzz.sh' "$scratch/out" && grep -qx '  kernel' "$scratch/out" ||
      problem+=" no usage with the targets on stdout"
    [[ ! -s $scratch/err ]] || problem+=" stderr not empty"
  fi
  if [[ -n $problem ]]; then
    ((failures++))
    echo "FAIL scripts/fuzz.sh $args:$problem"
    sed 's/^/  stderr: /' "$scratch/err"
  fi
done

# Control bytes in a name are not echoed to the terminal.
BUILD_DIR=$scratch/esc FUZZ_BUILD_DIR=$scratch/esc timeout 20 "$checkout/scripts/fuzz.sh" $'ker\e[2Jnel' 2>"$scratch/err"
((cases++))
if grep -q $'\e' "$scratch/err" || ! grep -qF 'unknown target ker?[2Jnel' "$scratch/err"; then
  ((failures++))
  echo "FAIL scripts/fuzz.sh with an ESC in the target's name: $(cat -v "$scratch/err")"
fi

echo "$((cases - failures)) passed, $failures failed"
((failures == 0))
