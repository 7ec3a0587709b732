#!/usr/bin/env bash
# UCI sessions of merrow with the real engine module, driven through a pipe: the "uci" answer,
# "isready", bad input, illegal moves and bad FENs, and searches of every kind ("go depth",
# "go movetime", clock times, "go infinite" + "stop", "go ponder" + "ponderhit", MultiPV, mate
# scores). Usage: uci_session_threads.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
src="$2"
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir
cp "$build/merrow" "$build/$ENGINE_MODULE" "$work/"

now_ms() { date +%s%3N; }

# ---- protocol ----------------------------------------------------------------------------------

feed_uci() {
  send uci
  send isready
  await '^readyok'
  send isready
  await_count '^readyok' 2
  send quit
}
session uci feed_uci
check_uci_answer uci
check "isready answered each time" test "$(count uci '^readyok$')" -eq 2
check "quit: exit code 1" test "$rc" -eq 1

session bad feed_bad_input
check_bad_input bad
check "end of input: exit code 1" test "$rc" -eq 1

feed_illegal() {
  send "position startpos moves e2e4 e2e4 e7e5"
  send "position startpos moves e1e2"
  send "position startpos moves e2e5"
  send "position startpos moves g1f3 b8c6 O-O"
  send "position fen rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1"
  send "position fen"
  send "position fen 4k3/8/8/8/8/8/8/4K2R w K - 0 1 moves e1g1 e8d8"
  send "go depth 3"
  await '^bestmove'
  send isready
  await '^readyok'
}
session illegal feed_illegal
check "illegal moves and bad FENs answered with their lines" \
  equals "$(grep -vE '^(info (score|depth|currmove)|No such|bestmove)' "$work/illegal.out")" "Illegal move: e2e4
Illegal move: e1e2
Illegal move: e2e5
Illegal move: O-O
info string Illegal position
info string Illegal position
readyok"
check "a search follows the bad input" has illegal '^bestmove [a-h][1-8][a-h][1-8]'
check "illegal-move session is clean" clean illegal

# A "position" line of 600 moves (more than 512 tokens): knights out and back.
long_game="position startpos moves$(for i in $(seq 1 150); do printf ' g1f3 g8f6 f3g1 f6g8'; done)"
feed_long_game() {
  send "$long_game"
  send "go depth 3"
  await '^bestmove'
}
session long_game feed_long_game
check "a 600-move position line is played whole" test "$(count long_game 'Illegal|Error')" -eq 0
check "a 600-move position line: a search follows" has long_game '^bestmove [a-h][1-8][a-h][1-8]'

# ---- searches ----------------------------------------------------------------------------------

feed_depth() {
  send "position startpos moves e2e4"
  send "go depth 5"
  await '^bestmove'
  send "position fen r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5Q2/PPPP1PPP/RNB1K1NR w KQkq - 0 1"
  send "go depth 4"
  await_count '^bestmove' 2
}
session depth feed_depth
check "go depth 5: reports at depth 5" has depth '^info score cp -?[0-9]+ depth 5 nodes [0-9]+ nps [0-9]+ tbhits 0 time [0-9]+ hashfull [0-9]+ pv  [a-h][1-8]'
check "go depth: no report deeper than asked" test "$(count depth ' depth (6|7|8|9|[1-9][0-9]) ')" -eq 0
check "go depth: bestmove with ponder" has depth '^bestmove [a-h][1-8][a-h][1-8] ponder [a-h][1-8][a-h][1-8]$'
check "mate in 1 found and printed as mate 1" has depth '^info score mate 1 depth 4 .* pv  f3f7$'
check "mate in 1 played" has depth '^bestmove f3f7$'

feed_mates() {
  send "position fen k7/8/2K5/8/8/8/8/7R w - - 0 1"
  send "go depth 6"
  await '^bestmove'
  send "position fen k7/8/1K6/8/8/8/8/7R b - - 0 1"
  send "go depth 6"
  await_count '^bestmove' 2
}
session mates feed_mates
check "mate in 2 prints score mate 2" has mates '^info score mate 2 depth 6 '
check "mated in 1 prints score mate -1" has mates '^info score mate -1 depth 6 .* pv  a8b8 h1h8$'

feed_movetime() {
  send "position startpos"
  send isready
  await '^readyok'
  echo "$(now_ms)" >"$work/movetime.start"
  send "go movetime 500"
  await '^bestmove'
  echo "$(now_ms)" >"$work/movetime.end"
}
session movetime feed_movetime
elapsed=$(($(cat "$work/movetime.end") - $(cat "$work/movetime.start")))
check "go movetime 500 takes about 500 ms (took $elapsed ms)" test "$elapsed" -ge 450 -a "$elapsed" -lt 5000
check "go movetime: a move" has movetime '^bestmove [a-h][1-8][a-h][1-8]'

feed_clock() {
  send "position startpos moves e2e4 e7e5"
  send isready
  await '^readyok'
  echo "$(now_ms)" >"$work/clock.start"
  send "go wtime 2000 btime 2000 winc 100 binc 100 movestogo 5"
  await '^bestmove'
  echo "$(now_ms)" >"$work/clock.end"
  send "go wtime 1000 btime 1000 winc 0 binc 0"
  await_count '^bestmove' 2
}
session clock feed_clock
elapsed=$(($(cat "$work/clock.end") - $(cat "$work/clock.start")))
check "go wtime 2000 with 5 moves to go ends within the time (took $elapsed ms)" test "$elapsed" -lt 2000
check "clock searches answer" test "$(count clock '^bestmove [a-h][1-8][a-h][1-8]')" -eq 2

feed_infinite() {
  send "position startpos"
  send "go infinite"
  await '^info score'
  sleep 0.3
  send isready
  await '^readyok'
  send "go depth 2"
  await 'search running'
  send stop
  await '^bestmove'
  send "go infinite"
  send stop
  send "go depth 3"
  await_count '^bestmove' 3
  send isready
  await_count '^readyok' 2
}
session infinite feed_infinite
check "infinite: readyok at once, bestmove only after stop" \
  equals "$(protocol_lines infinite | head -2 | sed 's/ .*//')" "readyok
bestmove"
check "a go during an infinite search is refused" has infinite '^info string Error \(search running\): go depth 2$'
check "stop at once after go infinite still answers, then the next go runs" \
  test "$(count infinite '^bestmove [a-h][1-8][a-h][1-8]')" -eq 3 -a "$(count infinite '^readyok$')" -eq 2
check "the go after a stop runs to its depth" has infinite ' depth 3 nodes '

feed_ponder() {
  send "position startpos moves e2e4"
  send "go ponder wtime 10000 btime 10000"
  await '^info score'
  send isready
  await '^readyok'
  sleep 0.2
  echo "$(now_ms)" >"$work/ponder.start"
  send ponderhit
  await '^bestmove'
  echo "$(now_ms)" >"$work/ponder.end"
  send "go ponder wtime 10000 btime 10000"
  await_count '^info score' 2
  send stop
  await_count '^bestmove' 2
}
session ponder feed_ponder
elapsed=$(($(cat "$work/ponder.end") - $(cat "$work/ponder.start")))
check "ponder: readyok before ponderhit, bestmove after" \
  equals "$(protocol_lines ponder | sed 's/ .*//')" "readyok
bestmove
bestmove"
check "ponderhit turns the search into a timed one (bestmove $elapsed ms later)" test "$elapsed" -lt 5000

feed_multipv() {
  send "setoption name MultiPV value 3"
  send "position startpos"
  send "go depth 4"
  await '^bestmove'
}
session multipv feed_multipv
header=$(grep -n '^info depth 4 nodes [0-9]* nps' "$work/multipv.out" | tail -1 | cut -d: -f1)
block=$(sed -n "$((header + 1)),$((header + 3))p" "$work/multipv.out")
check "MultiPV 3: a block of three lines after its header" \
  test -n "$header" -a "$(grep -cE '^info score (cp|mate) -?[0-9]+ multipv [123] pv  [a-h]' <<<"$block")" -eq 3
check "MultiPV lines in order 1, 2, 3" equals "$(sed -E 's/.* multipv ([0-9]+) .*/\1/' <<<"$block" | tr -d '\n')" "123"
check "MultiPV lines start with different moves" test "$(awk '{print $8}' <<<"$block" | sort -u | wc -l)" -eq 3
first=$(head -1 <<<"$block" | awk '{print $8}')
check "bestmove is the first line's move" has multipv "^bestmove $first"
check "MultiPV: no single-line reports" test "$(count multipv 'score (cp|mate) -?[0-9]+ depth')" -eq 0

feed_multipv_few() {
  send "setoption name MultiPV value 10"
  send "position fen 7k/8/8/8/8/8/8/K7 w - - 0 1"
  send "go depth 3"
  await '^bestmove'
}
session multipv_few feed_multipv_few
check "MultiPV 10 with 3 legal moves: blocks of 3" test "$(count multipv_few 'multipv 4')" -eq 0 -a "$(count multipv_few 'multipv 3 ')" -ge 1

feed_special() {
  send "position fen 8/P6k/8/8/8/8/8/K7 w - - 0 1"
  send "go depth 4"
  await '^bestmove'
  send "position fen 7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"
  send "go infinite"
  sleep 0.3
  send isready
  await '^readyok'
  send stop
  await_count '^bestmove' 2
  send "position fen R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1"
  send "go depth 5"
  await_count '^bestmove' 3
}
session special feed_special
check "promotion in lower case" has special '^bestmove a7a8q'
check "stalemate under go infinite: bestmove 0000 only after the stop; checkmate: 0000" \
  equals "$(protocol_lines special | tail -3)" "readyok
bestmove 0000
bestmove 0000"

feed_quit() {
  send "position startpos"
  send "go infinite"
  await '^info score'
  send quit
  sleep 0.3
}
session quit_search feed_quit
check "quit during a search: exit code 1, no bestmove" test "$rc" -eq 1 -a "$(count quit_search '^bestmove')" -eq 0

feed_eof() {
  send "position startpos"
  send "go infinite"
  await '^info score'
}
session eof_search feed_eof
check "end of input during a search: exit code 1" test "$rc" -eq 1

# Every move the engine answered is legal where it was asked (the host's own move matcher).
feed_replay() {
  send "position startpos moves e2e4 $(sed -n 's/^bestmove \([a-h1-8q]*\).*/\1/p' "$work/depth.out" | head -1)"
  send "position fen 8/P6k/8/8/8/8/8/K7 w - - 0 1 moves $(sed -n 's/^bestmove \([a-h1-8q]*\).*/\1/p' "$work/special.out" | head -1)"
  send "position startpos moves $(sed -n 's/^bestmove \([a-h1-8]*\).*/\1/p' "$work/movetime.out" | head -1)"
  send isready
  await '^readyok'
}
session replay feed_replay
check "the answered moves are legal" test "$(count replay 'Illegal')" -eq 0

for s in uci depth mates movetime clock infinite ponder multipv multipv_few special quit_search eof_search; do
  check "session $s is clean" clean "$s"
done

if [ "$failed" -ne 0 ]; then
  for s in illegal infinite ponder multipv special; do show "$s"; done
fi
finish
