#!/usr/bin/env bash
# The host's protocol handling against a scripted engine module (fake_engine_module.cpp), so
# that scores, mate scores, MultiPV blocks, stops and pondering have exact expected output:
# command parsing, the lines of bad input, "go" parameters as handed to the engine, output
# formats, the held-back stop, and the input thread staying free during ponder and infinite
# searches. Usage: uci_host_threads.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
src="$2"
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir

# The stand-in module is built like the build's own code (same compiler and sanitizer).
cp "$build/merrow" "$work/merrow"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
sanitize=$(sed -n 's/^SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
# The build's own flags first: -m32 in the i386 build.
read -r -a build_flags <<<"$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")"
flags=("${build_flags[@]}" -std=c++20 -O1 -g -fPIC -shared -Wall -Wextra -Werror -I"$src")
case "$sanitize" in
  address) flags+=(-fsanitize=address,undefined -fno-omit-frame-pointer) ;;
  thread) flags+=(-fsanitize=thread) ;;
esac
if ! "${cxx:-c++}" "${flags[@]}" "$src/tests/scripts/fake_engine_module.cpp" -o "$work/$ENGINE_MODULE" -pthread; then
  echo "cannot build the stand-in module"
  exit 1
fi

# ---- binding the module ------------------------------------------------------------------------

mkdir "$work/nomodule" "$work/noentry"
cp "$build/merrow" "$work/nomodule/"
cp "$build/merrow" "$work/noentry/"
printf 'int notTheEntry = 1;\n' >"$work/noentry.cpp"
"${cxx:-c++}" "${flags[@]}" "$work/noentry.cpp" -o "$work/noentry/$ENGINE_MODULE"
# Run from a directory that holds a module: only the executable's own directory counts.
out=$(cd "$work" && printf 'uci\n' | "$work/nomodule/merrow" 2>&1)
rc=$?
check "missing module: its error line and exit code -1" \
  test "$out" = "info string Error (Cannot find engine module): " -a "$rc" -eq 255
out=$(printf 'uci\n' | "$work/noentry/merrow" 2>&1)
rc=$?
check "module without EngineInit: its error line and exit code -1" \
  test "$out" = "info string Error (Engine entry point not found): " -a "$rc" -eq 255
cp "$work/$ENGINE_MODULE" "$work/nomodule/"
out=$(cd / && printf 'uci\nquit\n' | "$work/nomodule/merrow" 2>&1 | tail -1)
check "the module is loaded from the executable's directory" test "$out" = "uciok"

# ---- the "uci" answer and bad input, before the engine starts --------------------------------

feed_uci() {
  send uci
  send isready
  await '^readyok'
}
session uci feed_uci
check_uci_answer uci
check "end of input: exit code 1" test "$rc" -eq 1
check "isready after uci: readyok" has uci '^readyok$'

session bad feed_bad_input
check_bad_input bad

# ---- "go" parameters as the engine receives them ----------------------------------------------

# Each "go" waits for the "bestmove" of the one before: a "go" during a timed search ends it.
go_searches=0
go_and_wait() {
  send "$@"
  go_searches=$((go_searches + 1))
  await_count '^bestmove' "$go_searches"
}
feed_go() {
  send "position startpos"
  go_and_wait go
  go_and_wait "go wtime 65999 btime 500 winc 1999 binc 3000"
  go_and_wait "go wtime -5000 movestogo 40"
  go_and_wait "go depth 5"
  go_and_wait "go depth 5 wtime 60000"
  go_and_wait "go movetime 250"
  go_and_wait "go mate 3"
  go_and_wait "go wtime"
  go_and_wait "go nodes 1000 searchmoves e2e4 d2d4"
  go_and_wait "go wtime abc btime 12x"
  go_and_wait "go depth -3"
  go_and_wait "go wtime 99999999999999 movestogo -4 winc -7000"
  send "position startpos moves e2e4"
  go_and_wait "go wtime 65999 btime 5500 winc 1999 binc 3000"
}
session go feed_go
expected_limits="fake: setLimits 6 0 0 0 0
fake: setLimits 6 65 0 1 0
fake: setLimits 6 0 40 0 0
fake: setLimits 0 5 0 0 0
fake: setLimits 0 60 0 0 0
fake: setLimits 4 250 0 0 0
fake: setLimits 6 0 0 0 0
fake: setLimits 6 0 0 0 0
fake: setLimits 6 0 0 0 0
fake: setLimits 6 0 0 0 0
fake: setLimits 0 1 0 0 0
fake: setLimits 6 2147483 0 0 0
fake: setLimits 6 5 0 3 0"
check "go parameters become the engine's time limits" equals "$(grep '^fake: setLimits' "$work/go.err")" "$expected_limits"
check "one bestmove per go" test "$(count go '^bestmove')" -eq 13
check "unsupported parameters are named" has go '^info string Error \(unsupported option mate\): go mate 3$'
check "nodes is unsupported" has go '^info string Error \(unsupported option nodes\): go nodes 1000 searchmoves e2e4 d2d4$'
check "searchmoves is unsupported" has go '^info string Error \(unsupported option searchmoves\): go nodes 1000 searchmoves e2e4 d2d4$'
check "a value missing at the end" has go '^info string Error \(missing argument\): go wtime$'
check "go session is clean" clean go

# ---- output of variations ----------------------------------------------------------------------

feed_depth() {
  send "position startpos"
  send "go depth 3"
  await '^bestmove'
  send quit
}
session single feed_depth
check "single line: cp score, two spaces before the moves" \
  has single '^info score cp 25 depth 3 nodes 3000 nps [0-9]+ tbhits 0 time [0-9]+ hashfull 1000 pv  e2e4 e7e5 g1f3$'
check "a new depth opens with its own line" has single '^info depth 2 nodes 1000$'
check "move under search" has single '^info currmove e2e4 currmovenumber 1$'
check "bestmove with ponder" equals "$(protocol_lines single)" "bestmove e2e4 ponder e7e5"
check "quit: exit code 1" test "$rc" -eq 1

for case in "54 20 cp 34" "0 20 cp 0" "9995 0 mate 2" "-9996 0 mate -1" "8999 -10 mate 495" "-9000 0 mate -499" "8999 0 cp 8999"; do
  set -- $case
  feed_contempt() {
    send "setoption name Contempt value $contempt"
    send "position startpos"
    send "go depth 1"
    await '^bestmove'
  }
  contempt=$2
  session score feed_contempt FAKE_SCORE="$1"
  check "score $1 with contempt $2 prints score $3 $4" has score "^info score $3 $4 depth 1 "
done

feed_infinite_contempt() {
  send "setoption name Contempt value 20"
  send "position startpos"
  send "go infinite"
  await '^info score'
  send stop
  await '^bestmove'
}
session infinite_contempt feed_infinite_contempt FAKE_SCORE=54
check "an infinite search reports without contempt correction" has infinite_contempt '^info score cp 54 '

feed_multipv() {
  send "setoption name MultiPV value 3"
  send "position startpos"
  send "go depth 2"
  await '^bestmove'
}
session multipv feed_multipv
expected_block="info score cp 25 multipv 1 pv  e2e4 e7e5 g1f3
info score cp 15 multipv 2 pv  d2d4 d7d5 c2c4
info score cp 5 multipv 3 pv  g1f3 g8f6 c2c4"
check "MultiPV: one block per depth" test "$(count multipv '^info depth [0-9]+ nodes [0-9]+ nps')" -eq 2
check "MultiPV block lines in slot order" \
  equals "$(grep -A3 '^info depth 2 nodes 2000 nps' "$work/multipv.out" | tail -3)" "$expected_block"
check "MultiPV: no single-line reports" test "$(count multipv 'score cp [0-9]+ depth')" -eq 0
check "MultiPV: bestmove from the first line" equals "$(protocol_lines multipv)" "bestmove e2e4 ponder e7e5"
check "MultiPV: root moves numbered" has multipv '^info currmove g1f3 currmovenumber 3$'

# Iterations that find fewer lines than asked: each depth's block holds the lines found and is
# printed once the next depth begins (or the search ends), in order.
session multipv_few feed_multipv FAKE_LINES=2
check "MultiPV 3 with 2 lines found: one block per depth, two lines each" \
  equals "$(grep -E '^info (depth [0-9]+ nodes [0-9]+ nps|score)' "$work/multipv_few.out" | sed -E 's/^info depth ([0-9]+) .*/D\1/; s/^info score cp [0-9]+ multipv ([0-9]) .*/L\1/' | tr '\n' ' ')" \
  "D1 L1 L2 D2 L1 L2 "
check "MultiPV 3 with 2 lines found: depth 1's block comes out as depth 2 begins" \
  test "$(grep -n '^info depth 1 nodes 1000 nps' "$work/multipv_few.out" | cut -d: -f1)" -lt \
  "$(grep -n '^info depth 2 nodes 1000$' "$work/multipv_few.out" | cut -d: -f1)"
# Below depth 12 the engine opens a depth with no stage report: its first line is what ends the
# block of the depth before, which must still show that depth's own lines (scores tell depths).
session multipv_few_quiet feed_multipv FAKE_LINES=2 FAKE_NO_STAGE=1 FAKE_SCORE_STEP=100
check "MultiPV 3 with 2 lines found, no stage reports: each block holds its own depth's lines" \
  equals "$(grep -E '^info (depth [0-9]+ nodes [0-9]+ nps|score)' "$work/multipv_few_quiet.out" | sed -E 's/^info depth ([0-9]+) .*/D\1/; s/^info score cp ([0-9]+) multipv ([0-9]) .*/L\2:\1/' | tr '\n' ' ')" \
  "D1 L1:125 L2:115 D2 L1:225 L2:215 "

feed_multipv_two_threads() {
  send "setoption name MultiPV value 4"
  send "position startpos"
  send "go depth 30"
  await '^bestmove'
  send "setoption name MultiPV value 1"
  send "go depth 30"
  await_count '^bestmove' 2
}
session two_threads feed_multipv_two_threads FAKE_TWO_THREADS=1
check "reports from two threads: every block whole" \
  test "$(grep -A4 '^info depth [0-9]* nodes [0-9]* nps' "$work/two_threads.out" | grep -c 'multipv')" -eq 120
check "reports from two threads: every first line has its variation" \
  test "$(count two_threads '^info score cp 25 multipv 1 pv  e2e4 e7e5 g1f3$')" -eq 30
check "reports from two threads: bestmove from the first line" \
  equals "$(protocol_lines two_threads)" "bestmove e2e4 ponder e7e5
bestmove e2e4 ponder e7e5"
check "two reporting threads are clean" clean two_threads

feed_legal3() {
  send "setoption name MultiPV value 10"
  send "position fen 7k/8/8/8/8/8/8/K7 w - - 0 1"
  send "go depth 1"
  await '^bestmove'
  send "setoption name MultiPV value 0"
  send "go depth 1"
  await_count '^bestmove' 2
}
session legal3 feed_legal3
check "MultiPV 10 with 3 legal moves searches 3 lines" has_err legal3 '^fake: think 3 0$'
check "MultiPV 0 searches one line" has_err legal3 '^fake: think 1 0$'

feed_promotion() {
  send "position fen 8/P6k/8/8/8/8/8/K7 w - - 0 1"
  send "go depth 1"
  await '^bestmove'
}
session promo_n feed_promotion FAKE_PV="a7a8n h7h6 a8b6"
check "knight under-promotion in lower case" has promo_n '^bestmove a7a8n ponder h7h6$'
session promo_q feed_promotion FAKE_PV="a7a8 h7h6"
check "queen promotion in lower case" has promo_q '^info score cp 25 depth 1 .* pv  a7a8q h7h6$'
feed_black_promotion() {
  send "position fen 8/8/7k/8/8/8/1p6/7K b - - 0 1"
  send "go depth 1"
  await '^bestmove'
}
session promo_r feed_black_promotion FAKE_PV="b2b1r h1g2 b1b8 g2g3 h6h5"
check "black rook under-promotion, then the rook moves" has promo_r 'pv  b2b1r h1g2 b1b8 g2g3 h6h5$'

# ---- stops, pondering, waiting searches --------------------------------------------------------

feed_deferred() {
  send "position startpos"
  send "go infinite"
  send stop
  await '^bestmove'
}
session deferred feed_deferred FAKE_FIRST_PV_MS=30
check "stop before a first variation that comes soon: one variation, then bestmove" \
  test "$(count deferred '^info score')" -eq 1 -a "$(grep -v '^No such' "$work/deferred.out" | grep -v currmove | tail -1)" = "bestmove e2e4 ponder e7e5"

# A first variation that is long in coming (a fixed-depth search's single iteration) does not
# hold the stop back for long: a legal move of the host's choosing at once.
feed_deferred_long() {
  send "position startpos"
  send "go depth 30"
  echo "$(date +%s%3N)" >"$work/deferred_long.start"
  send stop
  await '^bestmove'
  echo "$(date +%s%3N)" >"$work/deferred_long.end"
}
session deferred_long feed_deferred_long FAKE_FIRST_PV_MS=20000
elapsed=$(($(cat "$work/deferred_long.end") - $(cat "$work/deferred_long.start")))
check "stop before a slow first variation: bestmove within a fraction of a second (took $elapsed ms)" \
  test "$elapsed" -lt 1500
check "stop before a slow first variation: a legal move, no variation" \
  test "$(count deferred_long '^info score')" -eq 0 -a "$(count deferred_long '^bestmove [a-h][1-8][a-h][34]$')" -eq 1

feed_waiting() {
  send "position startpos"
  send "go infinite"
  await '^info score'
  send isready
  await '^readyok'
  send "go depth 2"
  await 'search running'
  send stop
  await '^bestmove'
  send "go ponder wtime 60000 btime 60000"
  send isready
  await_count '^readyok' 2
  send ponderhit
  await_count '^bestmove' 2
  send isready
  await_count '^readyok' 3
}
session waiting feed_waiting
check "infinite: readyok at once, go refused, stop ends it" equals "$(protocol_lines waiting | head -2)" "readyok
bestmove e2e4 ponder e7e5"
check "a go during an infinite search is refused" has waiting '^info string Error \(search running\): go depth 2$'
check "ponder: readyok before ponderhit, bestmove after" equals "$(protocol_lines waiting | tail -n +3)" "readyok
bestmove e2e4 ponder e7e5
readyok"
check "ponder search runs in mode 1" has_err waiting '^fake: think 1 1$'
check "the refused go never reached the engine" test "$(grep -c '^fake: think' "$work/waiting.err")" -eq 2

feed_stop_then_go() {
  send "position startpos"
  send "go infinite"
  await '^info score'
  send stop
  send "go depth 3"
  await_count '^bestmove' 2
}
session stop_go feed_stop_then_go
check "stop then go: the old search ends, the new one runs to its depth" \
  test "$(count stop_go '^bestmove')" -eq 2 -a "$(grep -A3 'think 1 0' "$work/stop_go.err" | head -1)" = "fake: think 1 0"
check "stop then go: the new search reports depth 3" has stop_go ' depth 3 nodes 3000 '

# Without a legal move a normal search answers at once; an infinite or ponder search still
# answers only after its "stop" or "ponderhit".
feed_no_moves() {
  send "position fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"
  send "go depth 5"
  await '^bestmove'
  send "go infinite"
  sleep 0.5
  send isready
  await '^readyok'
  send stop
  await_count '^bestmove' 2
  send "go ponder"
  sleep 0.5
  send isready
  await_count '^readyok' 2
  send ponderhit
  await_count '^bestmove' 3
}
session no_moves feed_no_moves FAKE_NO_PV=1
check "no legal move: bestmove 0000, held back until stop or ponderhit in waiting searches" \
  equals "$(protocol_lines no_moves)" "bestmove 0000
readyok
bestmove 0000
readyok
bestmove 0000"
check "no legal move: a normal search is not asked to think, a waiting one is" \
  equals "$(grep 'fake: think' "$work/no_moves.err")" "fake: think 1 2
fake: think 1 1"

feed_no_pv() {
  send "position startpos"
  send "go depth 2"
  await '^bestmove'
}
session no_pv feed_no_pv FAKE_NO_PV=1
check "no variation at all: a legal move, no ponder" has no_pv '^bestmove [a-h][1-8][a-h][34]$'
check "no variation at all: never e1e1" test "$(count no_pv e1e1)" -eq 0

feed_movetime() {
  send "position startpos"
  send "go movetime 300"
  await '^bestmove'
}
start_ms=$(date +%s%3N)
session movetime feed_movetime
elapsed=$(($(date +%s%3N) - start_ms))
check "movetime 300 ends by the host's timer (took ${elapsed} ms)" test "$elapsed" -ge 250 -a "$elapsed" -lt 20000
check "movetime ends with a bestmove" has movetime '^bestmove e2e4 ponder e7e5$'

feed_quit_in_search() {
  send "position startpos"
  send "go infinite"
  await '^info score'
  send quit
  sleep 0.3
}
session quit_search feed_quit_in_search
check "quit during a search: exit code 1, no bestmove" test "$rc" -eq 1 -a "$(count quit_search '^bestmove')" -eq 0

feed_eof_in_search() {
  send "position startpos"
  send "go infinite"
  await '^info score'
}
session eof_search feed_eof_in_search
check "end of input during a search: exit code 1" test "$rc" -eq 1

for s in single multipv deferred deferred_long waiting stop_go no_moves movetime quit_search eof_search; do
  check "session $s is clean" clean "$s"
done

if [ "$failed" -ne 0 ]; then
  for s in uci bad go waiting two_threads; do show "$s"; done
fi
finish
