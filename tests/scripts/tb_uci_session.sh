#!/usr/bin/env bash
# UCI sessions of merrow with NalimovPath pointing at the table files the test run generated: a
# krk position (and one with the colours exchanged) scores "mate N" where N is the table's
# distance after the best move (a table mate counts one ply shorter than a searched one, and the
# best move keeps to the table's shortest mate), with tbhits above 0; Use_tablebases false turns
# the probes off; changing NalimovPath during a game registers the new directory.
# Usage: tb_uci_session.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build="$1"
src="$2"
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir
cp "$build/merrow" "$build/$ENGINE_MODULE" "$work/"
tables=$(cd "$build/tbfiles" && pwd)
tbprobe="$build/tbprobe"
mkdir "$work/empty"

KRK="8/8/8/4k3/8/8/8/R3K3 w - - 0 1"
KRK_BLACK="r3k3/8/8/8/4K3/8/8/8 b - - 0 1"

# The probe's answer for a FEN: "mate 14", "mated 13", "draw" or "no answer".
answer() { "$tbprobe" "$tables" "$1" 2>/dev/null | sed -E 's/^(mate [0-9]+|mated [0-9]+|draw|no answer).*/\1/'; }
# The last "info score" line's mate distance and tbhits, and the best move, of a session.
last_info() { grep '^info score' "$work/$1.out" | tail -1; }
mate_of() { last_info "$1" | sed -nE 's/^info score mate (-?[0-9]+) .*/\1/p'; }
tbhits_of() { last_info "$1" | sed -nE 's/.* tbhits ([0-9]+) .*/\1/p'; }
best_of() { sed -nE 's/^bestmove ([a-h][1-8][a-h][1-8][qrbn]?).*/\1/p' "$work/$1.out"; }
max_tbhits() { sed -nE 's/.* tbhits ([0-9]+) .*/\1/p' "$work/$1.out" | sort -n | tail -1; }

# The FEN after a move (kings and one rook only: no captures or promotions in these checks).
fen_after() {
  local fen="$1" move="$2"
  local board="${fen%% *}" rest="${fen#* }"
  local side="${rest%% *}"
  local cells="" row
  for row in $(tr '/' ' ' <<<"$board"); do
    cells+=$(sed -E 's/[1-8]/&/g; s/1/./g; s/2/../g; s/3/.../g; s/4/..../g; s/5/...../g; s/6/....../g; s/7/......./g; s/8/......../g' <<<"$row")
  done
  local ff=$(( $(printf '%d' "'${move:0:1}") - 97 )) fr=$(( ${move:1:1} - 1 ))
  local tf=$(( $(printf '%d' "'${move:2:1}") - 97 )) tr=$(( ${move:3:1} - 1 ))
  local from=$(( (7 - fr) * 8 + ff )) to=$(( (7 - tr) * 8 + tf ))
  local piece="${cells:$from:1}"
  cells="${cells:0:$from}.${cells:$((from + 1))}"
  cells="${cells:0:$to}$piece${cells:$((to + 1))}"
  local out="" r
  for r in 0 1 2 3 4 5 6 7; do
    out+=$(sed -E 's/\.{8}/8/g; s/\.{7}/7/g; s/\.{6}/6/g; s/\.{5}/5/g; s/\.{4}/4/g; s/\.{3}/3/g; s/\.{2}/2/g; s/\./1/g' <<<"${cells:$((r * 8)):8}")
    [ "$r" -lt 7 ] && out+="/"
  done
  [ "$side" = w ] && side=b || side=w
  echo "$out $side - - 0 1"
}

search() {  # search FEN N: a two-second search of FEN, the session's N-th
  send "position fen $1"
  send "go movetime 2000"
  await_count '^bestmove' "$2" 30
}

feed_tables() {
  send uci
  send "setoption name NalimovPath value $tables"
  send isready
  await '^readyok'
  search "$KRK" 1
  send quit
}
session krk feed_tables

root=$(answer "$KRK")
best=$(best_of krk)
after=$(answer "$(fen_after "$KRK" "$best")")
n=$(mate_of krk)
check "the table answers the krk position with a mate" test -n "$root" -a "${root% *}" = mate
check "a krk search scores a mate ($(last_info krk))" test -n "$n"
check "the mate is the table's distance after the best move ($root, $best: $after, printed $n)" \
  test "$after" = "mated $n" -a "$root" = "mate $((n + 1))"
check "tbhits above 0" test "$(tbhits_of krk)" -gt 0
check "krk session is clean" clean krk

feed_black() {
  send uci
  send "setoption name NalimovPath value $tables"
  send "position fen $KRK_BLACK"
  send "go movetime 2000"
  await '^bestmove' 30
  send quit
}
session black feed_black
root=$(answer "$KRK_BLACK")
best=$(best_of black)
after=$(answer "$(fen_after "$KRK_BLACK" "$best")")
n=$(mate_of black)
check "colours exchanged: the mate is the table's distance after the best move ($root, $best: $after, printed $n)" \
  test -n "$n" -a "$after" = "mated $n" -a "$root" = "mate $((n + 1))"
check "colours exchanged: tbhits above 0" test "$(tbhits_of black)" -gt 0

feed_off() {
  send uci
  send "setoption name NalimovPath value $tables"
  send "setoption name Use_tablebases value false"
  search "$KRK" 1
  send quit
}
session off feed_off
check "Use_tablebases false: no tbhits" test "$(max_tbhits off)" = 0
check "Use_tablebases false: the search still answers" test -n "$(best_of off)"

# The path changes during one game: nothing at first, then the tables, then nothing again.
feed_path() {
  send uci
  send "setoption name NalimovPath value $work/empty"
  send ucinewgame
  search "$KRK" 1
  send "setoption name NalimovPath value $tables"
  search "$KRK" 2
  send "setoption name NalimovPath value $work/empty"
  search "$KRK" 3
  send quit
}
session path feed_path
hits=$(awk '/^info score/ { h = $0; sub(/.* tbhits /, "", h); sub(/ .*/, "", h); last = h } /^bestmove/ { print last + 0 }' "$work/path.out" | tr '\n' ' ')
check "tbhits per search with no tables, tables, no tables: $hits" \
  bash -c '[[ "$1" =~ ^0\ [1-9][0-9]*\ 0\ $ ]]' _ "$hits"
check "path session is clean" clean path

finish
