#!/usr/bin/env bash
# The layers of machine/ that docs/architecture.md draws, held to the includes: the judge in one folder that no
# backend's machinery reaches into, QEMU's backend apart from the in-process machine, each layer below its callers.
# Usage: layers_test.sh SOURCE_DIR
set -uo pipefail
machine=$1/machine
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# layer FOLDER NEVER...: no file of machine/FOLDER includes a header of any folder NEVER names.
layer() {
  local folder=$1 never
  shift
  [[ -d $machine/$folder ]] || { fail "no folder machine/$folder"; return; }
  for never in "$@"; do
    local found
    found=$(grep -rnE "^#include \"$never/" "$machine/$folder" 2>/dev/null)
    [[ -z $found ]] || fail "machine/$folder includes machine/$never/:"$'\n'"$found"
  done
}
layer judge run qemu request suite tool gdb guest coverage
layer qemu run request suite tool
layer run qemu request suite tool
layer request suite tool
layer suite tool
layer core judge run qemu request suite tool guest host gdb coverage

# A rule that checks nothing would pass for ever: each folder has includes to look at.
[[ -n $(grep -rlE '^#include "judge/' "$machine/qemu") ]] || fail "machine/qemu includes nothing of the judge: the check looks at nothing"

((failures == 0)) && echo "layers: every rule holds"
exit $((failures > 0))
