#!/usr/bin/env bash
# The whole test suite: install, build, run every test with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/options.sh"
help_only "usage: scripts/test.sh [ctest options]   (e.g. -R suite, -L e2e)" "$@"
build=${BUILD_DIR:-$root/build}
echo "checking the Debian packages (scripts/install-deps.sh)" >&2
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
echo "testing: ctest --test-dir $build -j$(nproc) $*" >&2
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
