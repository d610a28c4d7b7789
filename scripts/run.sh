#!/usr/bin/env bash
# The main job: install, build the image, and run the test under the reference machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
if [[ -x $build/machine/tovrask ]]; then
  exec "$build/machine/tovrask" run "$build/kernel/tovrask.elf" "$@"
fi
echo "built $build/kernel/tovrask.elf:"
size "$build/kernel/tovrask.elf"
