#!/usr/bin/env bash
# The main job: install, build the image, and run the test under the reference machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/options.sh"
help_only "usage: scripts/run.sh [tovrask run options]   (stdout is the tool's, progress goes to stderr)" "$@"
build=${BUILD_DIR:-$root/build}
echo "checking the Debian packages (scripts/install-deps.sh)" >&2
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
if [[ -x $build/machine/tovrask ]]; then
  echo "running: $build/machine/tovrask run $build/kernel/tovrask.elf $*" >&2
  exec "$build/machine/tovrask" run "$build/kernel/tovrask.elf" "$@"
fi
echo "built $build/kernel/tovrask.elf:"
size "$build/kernel/tovrask.elf"
