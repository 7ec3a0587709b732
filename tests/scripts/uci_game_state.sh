#!/usr/bin/env bash
# Game state a GUI builds up, against the real engine: the book options in either order and
# before or after the engine starts, long games that leave no trace once the pawns move, and
# MultiPV blocks when a shallow search finds fewer lines than asked.
# Usage: uci_game_state.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir
cp "$build/merrow" "$build/$ENGINE_MODULE" "$work/"
# Relative book names and the learning files belong to the work directory.
cd "$work" || exit 1

# The first move of every "bestmove" line of session NAME, in order.
best_moves() { sed -n 's/^bestmove \([^ ]*\).*/\1/p' "$work/$1.out"; }

# ---- the book options --------------------------------------------------------------------------

# One record: the start position's key as stored (least significant byte first), c2c4, weight
# 1000.
printf '\x98\x62\x13\x64\xf8\x8b\x72\x8a\x12\x32\xe8\x03' >"$work/my.bin"
book_line='^info score cp 0 depth 0 nodes 0 nps 0 tbhits 0 time 0 hashfull 0 pv  c2c4$'

# The sessions run in $work, where no "cx13.bin" lies: the default book is missing.
feed_book_before_start() {
  send "setoption name Book_file value my.bin"
  send isready
  send "position startpos"
  send "go wtime 60000 btime 60000"
  await '^bestmove'
}
session book_first feed_book_before_start
check "Book_file before the first isready: the book answers" has book_first "$book_line"
check "Book_file before the first isready: the missing default is never tried" \
  test "$(count book_first 'No such file')" -eq 0

for order in "Book_file OwnBook" "OwnBook Book_file"; do
  name=book_$(tr ' ' _ <<<"$order")
  feed_order() {
    for option in $order; do
      case $option in
        Book_file) send "setoption name Book_file value my.bin" ;;
        OwnBook) send "setoption name OwnBook value true" ;;
      esac
    done
    send isready
    send "position startpos"
    send "go wtime 60000 btime 60000"
    await '^bestmove'
  }
  session "$name" feed_order
  check "$order before the first isready: the book answers" has "$name" "$book_line"
done

# After the start the default book was missing and OwnBook reads false: switching it on after
# Book_file opens that book.
feed_book_after_start() {
  send isready
  await '^readyok'
  send "setoption name Book_file value my.bin"
  send "setoption name OwnBook value true"
  send uci
  send "position startpos"
  send "go wtime 60000 btime 60000"
  await '^bestmove'
}
session book_after feed_book_after_start
check "after the start, Book_file then OwnBook: the book answers" has book_after "$book_line"
check "after the start, Book_file then OwnBook: OwnBook reads true" \
  has book_after '^option name OwnBook type check default true$'
# The other order names the missing default first: its error line and OwnBook off again.
feed_book_after_start_reversed() {
  send isready
  await '^readyok'
  send "setoption name OwnBook value true"
  send "setoption name Book_file value my.bin"
  send uci
  send "position startpos"
  send "go depth 2"
  await '^bestmove'
}
session book_after_reversed feed_book_after_start_reversed
check "after the start, OwnBook then Book_file: the missing default reported twice, no book" \
  test "$(count book_after_reversed '^No such file or directory$')" -eq 2 -a \
  "$(count book_after_reversed "$book_line")" -eq 0
check "after the start, OwnBook then Book_file: OwnBook reads false" \
  has book_after_reversed '^option name OwnBook type check default false$'

# ---- long games --------------------------------------------------------------------------------

# The score line of a fixed-depth search without the figures that vary from run to run.
score_line() { sed -n 's/^info score \(cp\|mate\) \(-\?[0-9]*\) depth \([0-9]*\) .* pv \(.*\)$/\1 \2 depth \3 pv\4/p' "$work/$1.out" | tail -1; }
shuffle() { for ((i = 0; i < $1; i++)); do printf ' g1f3 g8f6 f3g1 f6g8'; done; }
for game in "25|e2e4 e7e5" "75|e2e4 d7d5 e4d5 d8d5 b1c3" "150|d2d4 e7e5 d4e5 b8c6 g1f3 d8e7"; do
  cycles=${game%%|*}
  tail_moves=${game#*|}
  for kind in shuffled plain; do
    name=long_${cycles}_$kind
    moves=$tail_moves
    [ "$kind" = shuffled ] && moves="$(shuffle "$cycles") $tail_moves"
    feed_long() {
      send "setoption name Threads value 1"
      send ucinewgame
      send "position startpos moves $moves"
      send "go depth 8"
      await '^bestmove'
    }
    session "$name" feed_long
  done
  check "$((4 * cycles)) shuffling plies, then $tail_moves: scored as without the shuffle" \
    equals "$(score_line "long_${cycles}_shuffled")" "$(score_line "long_${cycles}_plain")"
  check "$((4 * cycles)) shuffling plies: the same bestmove" \
    equals "$(best_moves "long_${cycles}_shuffled")" "$(best_moves "long_${cycles}_plain")"
  check "$((4 * cycles)) shuffling plies: every move taken" test "$(count "long_${cycles}_shuffled" 'Illegal')" -eq 0
done

# ---- MultiPV above the lines a shallow search finds ---------------------------------------------

feed_multipv() {
  send "setoption name MultiPV value 10"
  send "position startpos moves e2e4"
  send "go depth 2"
  await '^bestmove'
}
session multipv feed_multipv
header=$(grep -n '^info depth 2 nodes [0-9]* nps' "$work/multipv.out" | tail -1 | cut -d: -f1)
lines=$(sed -n "$((${header:-1} + 1)),\$p" "$work/multipv.out" | grep -cE '^info score (cp|mate) -?[0-9]+ multipv [0-9]+ pv  [a-h]')
check "MultiPV 10 at depth 2: a block with the lines found ($lines)" test -n "$header" -a "$lines" -ge 1 -a "$lines" -le 10
check "MultiPV 10 at depth 2: the lines numbered from 1" \
  equals "$(sed -n 's/.* multipv \([0-9]*\) .*/\1/p' "$work/multipv.out" | tr '\n' ' ')" "$(seq -s ' ' 1 "$lines") "
first=$(grep -m1 ' multipv 1 pv' "$work/multipv.out" | awk '{print $8}')
check "MultiPV 10 at depth 2: bestmove is the first line's move" has multipv "^bestmove $first"

for s in book_first book_after multipv long_75_shuffled; do
  check "session $s is clean" clean "$s"
done
if [ "$failed" -ne 0 ]; then
  for s in book_first book_after multipv; do show "$s"; done
fi
finish
