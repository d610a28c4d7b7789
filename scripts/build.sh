#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR); the compiler's
# output is shown only when the build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/options.sh"
no_arguments "usage: scripts/build.sh   (BUILD_DIR=DIR builds elsewhere than build/)" "$@"
build=${BUILD_DIR:-$root/build}
mkdir -p "$build"
log=$build/build.log
echo "building into $build (log: $log)" >&2
# No build type on the command line: a new tree gets RelWithDebInfo from
# CMakeLists.txt, and one already configured keeps its own (Release, Debug),
# where forcing ours would rebuild everything under the tests beside this one.
# CMAKE_BUILD_PARALLEL_LEVEL, CMake's own variable, caps the jobs on a shared machine.
if ! { cmake -S "$root" -B "$build" &&
       cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "build failed; the whole log is $log" >&2
  exit 1
fi
