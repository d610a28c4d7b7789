#!/usr/bin/env bash
# The whole test suite's TMPDIR: made empty before the first test (setup), and after the last one found empty and
# removed (check), so that whatever a test or the tool leaves there is named and fails the run.
# Usage: tmpdir_fixture.sh setup|check DIR
set -uo pipefail
what=$1 dir=$2
case $what in
  setup)
    rm -rf "$dir" && mkdir -p "$dir" ;;
  check)
    [[ -d $dir ]] || { echo "FAIL: $dir is gone: a test removed the suite's TMPDIR"; exit 1; }
    left=$(cd "$dir" && find . -mindepth 1 -maxdepth 2 | sort | head -n 50)
    rm -rf "$dir"
    if [[ -n $left ]]; then
      echo "FAIL: left in the suite's TMPDIR ($dir):"
      echo "$left"
      exit 1
    fi
    echo "the suite's TMPDIR holds nothing after the tests" ;;
  *)
    echo "usage: tmpdir_fixture.sh setup|check DIR" >&2
    exit 2 ;;
esac
