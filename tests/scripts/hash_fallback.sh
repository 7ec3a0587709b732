#!/usr/bin/env bash
# Hash 4095 in the i386 build: the host's trial of 4096 MB (beyond a 32-bit process's address
# space) fails instead of wrapping around, the tables fall back step by step to what can be had,
# "Hash size was reduced" is printed, and the engine starts and searches. The address space is
# capped at about 1 GB (ulimit -v) so that the fallback ends after a few hundred MB instead of
# clearing 1.7 GB. Usage: hash_fallback.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
src="$2"
source "$src/tests/scripts/uci_session_lib.bash"
if [ "$BUILD_VARIANT" != i386 ]; then
  echo "skipped: a 64-bit process may have 4096 MB"
  exit 77
fi
setup_work_dir
cp "$build/merrow" "$build/$ENGINE_MODULE" "$work/"

feed_hash() {
  send "setoption name Hash value 4095"
  send isready
  await '^readyok'
  send "position startpos moves e2e4"
  send "go depth 5"
  await '^bestmove'
  send "setoption name Hash value 64"
  send isready
  await_count '^readyok' 2
  send "go depth 5"
  await_count '^bestmove' 2
  send quit
}
(
  ulimit -v 1000000
  session hash feed_hash
  echo "$rc" >"$work/hash.rc"
)
rc=$(cat "$work/hash.rc")
check "Hash 4095: the reduction is reported once" test "$(count hash 'Hash size was reduced')" -eq 1
check "Hash 4095: nothing else fails" test "$(count hash 'Error|Assert|Illegal')" -eq 1
check "Hash 4095: the engine searches" has hash '^info score cp -?[0-9]+ depth 5 nodes [1-9]'
check "Hash 4095: then 64 MB, two searches answered" test "$(count hash '^bestmove [a-h][1-8][a-h][1-8]')" -eq 2
check "Hash 4095: exit code 1 after quit" test "$rc" -eq 1
check "Hash 4095 session is clean" clean hash
[ "$failed" -ne 0 ] && show hash
finish
