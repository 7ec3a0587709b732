#!/usr/bin/env bash
# What a GUI, a match runner or a careless client sends during searches, against the real engine:
# "isready" answered at once during any search, "stop" ending every search (fixed depths
# included) within a fraction of a second, no command leaving the engine deaf to "stop" and
# "quit", and a mated root that holds its answer back in waiting searches.
# Usage: uci_robustness_threads.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
src="$2"
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir
cp "$build/merrow" "$build/$ENGINE_MODULE" "$work/"

now_ms() { date +%s%3N; }
# mark NAME: the time now, kept in $work/NAME.
mark() { now_ms >"$work/$1"; }
# span A B: milliseconds from mark A to mark B.
span() { echo $(($(cat "$work/$2") - $(cat "$work/$1"))); }
# The first move of every "bestmove" line of session NAME, in order.
best_moves() { sed -n 's/^bestmove \([^ ]*\).*/\1/p' "$work/$1.out"; }
# legal_after POSITION MOVE: the host takes MOVE as a legal move after "position POSITION".
legal_after() {
  local out
  out=$(printf 'position %s moves %s\nquit\n' "$1" "$2" | "$work/merrow" 2>&1)
  ! grep -qE 'Illegal|Error' <<<"$out"
}
# Generous bounds: sanitizer builds on a loaded machine are slow; the figures are printed.
READY_MS=500
STOP_MS=1500

# ---- "isready" during searches -----------------------------------------------------------------

feed_ready() {
  send "position startpos moves e2e4"
  # Black has 600 s for one move: a search of minutes.
  send "go wtime 7 btime 600000 movestogo 1"
  await '^info score'
  mark ready.t0
  send isready
  await '^readyok'
  mark ready.t1
  sleep 0.3
  count ready '^bestmove' >"$work/ready.before_stop"
  mark stop.t0
  send stop
  await '^bestmove'
  mark stop.t1
  # ponderhit turns an infinite search into a timed one; "isready" still does not wait.
  send "go infinite"
  await_count '^info score' 2
  send ponderhit
  mark hit.t0
  send isready
  await_count '^readyok' 2
  mark hit.t1
  send stop
  await_count '^bestmove' 2
}
session ready feed_ready
check "isready during a timed search: readyok at once ($(span ready.t0 ready.t1) ms)" \
  test "$(span ready.t0 ready.t1)" -lt "$READY_MS"
check "isready during a timed search: the search went on until the stop" test "$(cat "$work/ready.before_stop")" -eq 0
check "stop after isready ends the timed search ($(span stop.t0 stop.t1) ms)" test "$(span stop.t0 stop.t1)" -lt "$STOP_MS"
check "isready after ponderhit during go infinite: readyok at once ($(span hit.t0 hit.t1) ms)" \
  test "$(span hit.t0 hit.t1)" -lt "$READY_MS"
check "two searches, two bestmoves" test "$(count ready '^bestmove [a-h][1-8][a-h][1-8]')" -eq 2

# ---- "stop" ends fixed-depth searches ----------------------------------------------------------

feed_depth_stop() {
  send "position startpos"
  send "go depth 30"
  sleep 0.3
  mark d30.t0
  send stop
  await '^bestmove'
  mark d30.t1
  send isready
  await '^readyok'
  # Depth 5 with a clock: white to move searches to depth 60.
  send "go depth 5 wtime 60000"
  sleep 0.3
  mark d60.t0
  send stop
  await_count '^bestmove' 2
  mark d60.t1
  # A stop right after the go of a quick search.
  send "go depth 6"
  send stop
  await_count '^bestmove' 3
}
session depth_stop feed_depth_stop
check "stop after go depth 30: bestmove at once ($(span d30.t0 d30.t1) ms)" test "$(span d30.t0 d30.t1)" -lt "$STOP_MS"
check "stop after go depth 5 wtime 60000 (depth 60): bestmove at once ($(span d60.t0 d60.t1) ms)" \
  test "$(span d60.t0 d60.t1)" -lt "$STOP_MS"
mapfile -t moves < <(best_moves depth_stop)
check "three stopped fixed-depth searches answer" test "${#moves[@]}" -eq 3
for m in "${moves[@]}"; do
  check "stopped fixed-depth search: $m is legal" legal_after startpos "$m"
done

# ---- nothing leaves the engine deaf: handlers during a search ----------------------------------

# Each line arrives during a search of depth 30 (hours long): it must be handled, and the search
# ended, within a fraction of a second.
for line in "setoption name Contempt value 5" "position startpos moves e2e4" "ucinewgame" "go depth 2" \
  "setoption name Hash value 8"; do
  name=mid_$(tr -c 'a-z0-9' _ <<<"$line")
  searches=1
  [ "${line%% *}" = go ] && searches=2
  feed_mid() {
    send "position startpos"
    send "go depth 30"
    sleep 0.3
    mark "$name.t0"
    send "$line"
    send isready
    await '^readyok'
    await '^bestmove'
    mark "$name.t1"
    await_count '^bestmove' "$searches"
  }
  session "$name" feed_mid
  check "'$line' during a search: handled and the search ended ($(span "$name.t0" "$name.t1") ms)" \
    test "$(span "$name.t0" "$name.t1")" -lt "$STOP_MS"
  check "'$line' during a search: one bestmove per go" test "$(count "$name" '^bestmove')" -eq "$searches"
  check "'$line' during a search is clean" clean "$name"
done

feed_quit() {
  send "position startpos"
  send "go depth 30"
  sleep 0.3
  send quit
  sleep 1
}
session quit_search feed_quit
check "quit during go depth 30: exit code 1, no bestmove" test "$rc" -eq 1 -a "$(count quit_search '^bestmove')" -eq 0

# A go during a ponder or infinite search is refused (it would otherwise wait for a stop that
# could not be read); the search goes on and ends on its stop.
feed_refused() {
  send "position startpos"
  send "go infinite"
  await '^info score'
  send "go depth 3"
  await 'search running'
  send isready
  await '^readyok'
  send stop
  await '^bestmove'
}
session refused feed_refused
check "go during an infinite search: refused, the search ends on stop" \
  equals "$(protocol_lines refused | sed 's/ .*//')" "readyok
bestmove"
check "go during an infinite search: the refusal names the line" has refused '^info string Error \(search running\): go depth 3$'

# ---- no legal move in waiting searches ---------------------------------------------------------

feed_mated() {
  # Black is mated; then stalemated.
  send "position fen R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1"
  send "go infinite"
  sleep 0.5
  send isready
  await '^readyok'
  send stop
  await '^bestmove'
  send "position fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"
  send "go ponder wtime 1000 btime 1000"
  sleep 0.5
  send isready
  await_count '^readyok' 2
  send ponderhit
  await_count '^bestmove' 2
}
session mated feed_mated
check "mated under go infinite, stalemated under go ponder: bestmove 0000 only after stop or ponderhit" \
  equals "$(protocol_lines mated)" "readyok
bestmove 0000
readyok
bestmove 0000"

for s in ready depth_stop quit_search refused mated; do
  check "session $s is clean" clean "$s"
done
if [ "$failed" -ne 0 ]; then
  for s in ready depth_stop mated; do show "$s"; done
fi
finish
