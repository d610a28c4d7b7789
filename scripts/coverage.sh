#!/usr/bin/env bash
# Line and branch coverage of the kernel's sources by the project's default suite on the in-process machine: prints lcov's
# summary and writes the HTML report (build/coverage-html/index.html) and the tracefile (build/coverage.info).
# Installs and builds first, as scripts/run.sh does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/options.sh"
no_arguments "usage: scripts/coverage.sh   (the report in build/coverage-html/)" "$@"
build=${BUILD_DIR:-$root/build}
echo "checking the Debian packages (scripts/install-deps.sh)" >&2
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
echo "running suites/default.suite with --coverage" >&2
info=$build/coverage.info html=$build/coverage-html
"$build/machine/tovrask" suite "$root/suites/default.suite" --image "$build/kernel/tovrask.elf" \
  --coverage "$info" --logs "$build/coverage-logs" >/dev/null
echo "line coverage of kernel/ by suites/default.suite:"
lcov --summary --rc lcov_branch_coverage=1 "$info" 2>&1 | grep -E '^ +(lines|functions|branches)'
rm -rf "$html"
genhtml --quiet --branch-coverage --output-directory "$html" --title "tovrask kernel, default suite" "$info"
echo "HTML report: $html/index.html"
