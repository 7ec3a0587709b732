#!/usr/bin/env bash
# Our generated 3-man tables (kqk, krk, kbk, knk, kpk) against an independent oracle: Debian's
# Gaviota tables, probed by Gaviota's own library, on every legal position with either side to
# move and either colour stronger (every 20th in the slower sanitizer builds); our answers come
# through the engine's probe, once from the plain files and once from the same files packed by
# tbpack.
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tables="$build/tbfiles"
if [ "${BUILD_VARIANT:-x86-64}" = i386 ]; then
  echo "skipped: Debian's Gaviota library is a 64-bit one"
  exit 77
fi
for tool in "$build/tbgaviota" "$build/tbpack"; do
  [ -x "$tool" ] || { echo "missing $tool"; echo "0 passed, 1 failed"; exit 1; }
done
bash "$src/tools/install-test-deps.sh" >&2 || { echo "cannot install the test dependencies"; echo "0 passed, 1 failed"; exit 1; }
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir
every=1
grep -q '^SANITIZE:STRING=$' "$build/CMakeCache.txt" || every=20

check "plain files agree with Gaviota" "$build/tbgaviota" --every "$every" "$tables"
for t in kqk krk kbk knk kpk; do
  for s in nbw nbb; do
    "$build/tbpack" "$tables/$t.$s" "$work/$t.$s.emd" || echo "FAIL: tbpack $t.$s"
  done
done
check "packed files agree with Gaviota" "$build/tbgaviota" --every "$every" "$work"
finish
