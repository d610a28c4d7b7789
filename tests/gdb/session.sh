# Sourced by the gdb session scripts: one debugging session with the real gdb in batch mode against
# `tovrask run --gdb 0`, and checks of what gdb printed and of the tool's report. The script sets tool, image,
# work (a scratch folder), only (a scenario to run alone, or empty) and failures before its first session.

fail() { echo "FAIL [$scenario]: $*"; failures=$((failures + 1)); }

# gdb_session NAME EXPECTED_RC "RUN OPTIONS" SYMBOLS GDB-COMMAND...: starts the stub on a free port, runs gdb on it
# reading SYMBOLS, waits for the tool. With `probe` set, a client that connects and leaves without a word comes first.
gdb_session() {
  scenario=$1 want_rc=$2 run_opts=$3
  local symbols=$4
  shift 4
  [[ -z $only || $only == "$scenario" ]] || return 1
  local err=$work/$scenario.err
  : >"$err"
  # shellcheck disable=SC2086
  timeout 60 "$tool" run "$image" --gdb 0 $run_opts >"$work/$scenario.report" 2>"$err" &
  local pid=$! port=
  # Until the stub listens, or the tool has ended without it: however long a loaded machine takes (the test's own
  # time limit bounds it).
  while port=$(sed -n 's/.*waiting for gdb on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err"); [[ -z $port ]] && kill -0 $pid 2>/dev/null; do
    sleep 0.05
  done
  [[ -n $port ]] || { fail "no listening line: $(cat "$err")"; kill $pid; return 1; }
  if [[ -n ${probe:-} ]]; then
    exec 3<>"/dev/tcp/127.0.0.1/$port" && exec 3>&-
  fi
  local args=(-batch -nx -ex "set confirm off" -ex "target remote 127.0.0.1:$port")
  for c in "$@"; do args+=(-ex "$c"); done
  timeout 60 gdb "${args[@]}" "$symbols" >"$work/$scenario.gdb" 2>&1
  wait $pid
  rc=$?
  out=$(cat "$work/$scenario.gdb")
  report=$(cat "$work/$scenario.report")
  [[ $rc == "$want_rc" ]] || fail "tool exit code $rc, not $want_rc; stderr: $(cat "$err")"
  return 0
}

expect() { grep -qE -- "$1" <<<"$out" || fail "gdb printed no /$1/; it printed:"$'\n'"$out"; }
expect_report() { grep -qE -- "$1" <<<"$report" || fail "the report has no /$1/; it is:"$'\n'"$report"; }
