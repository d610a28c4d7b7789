#!/usr/bin/env bash
# A fresh clone stays clean after the README's suite command with its default --logs, run twice (the second run
# moves the first one's logs/ to logs.old/): nothing the suite writes is in the tree, and the tree holds nothing
# the suite moves.
# Usage: clean_clone.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source=$1 build=$2
# A source tree that is no git checkout (an unpacked release) has no clone to make.
# (A folder inside another checkout is no checkout of its own.)
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)
[[ -n $top && $(cd "$top" && pwd -P) == $(cd "$source" && pwd -P) ]] || { echo "$source is no git checkout: nothing to clone"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$source" "$work/clone" || { echo "FAIL: cannot clone $source"; exit 1; }
cd "$work/clone" || exit 1
# The README's suite command, with the built tool for `tovrask` and the built image for build/'s.
command="tovrask suite suites/default.suite --image build/kernel/tovrask.elf"
for pass in 1 2; do
  "$build/machine/tovrask" suite suites/default.suite --image "$build/kernel/tovrask.elf" >"$work/suite-$pass.out" 2>&1 ||
    { echo "FAIL: run $pass of \`$command\` exited $?:"; tail -n 20 "$work/suite-$pass.out"; exit 1; }
done
[[ -d logs && -d logs.old ]] || { echo "FAIL: the suite wrote no logs/ and logs.old/ in the clone"; exit 1; }
changes=$(git status --porcelain)
[[ -z $changes ]] || { echo "FAIL: \`$command\` left the clone changed:"; head -n 20 <<<"$changes"; exit 1; }
echo "clean after two runs of \`$command\`"
