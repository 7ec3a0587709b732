#!/usr/bin/env bash
# The i386 build computes what the x86-64 build computes: node counts, scores and best moves of
# the same fixed-depth searches on one thread, perft counts and the time allocation over extreme
# inputs (tests/support/build_compare.cpp), compared line by line. Runs in the i386 build; the
# x86-64 build is its sibling build/release (or X86_64_BUILD).
# Usage: builds_agree.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
if [ "${BUILD_VARIANT:-x86-64}" != i386 ]; then
  echo "skipped: runs in the i386 build, against the x86-64 one"
  exit 77
fi
other="${X86_64_BUILD:-$build/../release}"
if [ ! -x "$other/tests/build_compare" ]; then
  echo "missing $other/tests/build_compare: build the x86-64 tree first (make release)"
  exit 1
fi
depth="${COMPARE_DEPTH:-9}"
ours=$("$build/tests/build_compare" "$depth") || { echo "the i386 run failed"; exit 1; }
theirs=$("$other/tests/build_compare" "$depth") || { echo "the x86-64 run failed"; exit 1; }
searches=$(grep -c '^search depth' <<<"$ours")
if [ "$searches" -lt 10 ] || [ "$(grep -c '^perft' <<<"$ours")" -lt 4 ] || [ "$(grep -c '^time type' <<<"$ours")" -lt 9 ]; then
  echo "incomplete output:"; echo "$ours"; exit 1
fi
if ! grep -q "^search depth $depth nodes [1-9]" <<<"$ours"; then
  echo "no search reached depth $depth:"; echo "$ours"; exit 1
fi
if [ "$ours" != "$theirs" ]; then
  echo "the builds differ (< i386, > x86-64):"
  diff <(echo "$ours") <(echo "$theirs")
  exit 1
fi
echo "$ours"
echo "1 passed, 0 failed"
