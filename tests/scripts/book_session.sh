#!/usr/bin/env bash
# The book maker and the opening book in UCI sessions: books are made at test time from PGN
# games; "go" answers a book move at once with its plain info line, out of the book it searches,
# a book that cannot be opened turns OwnBook off with the system's error text, and the learning
# file gets its records after a clear score and after 40 undecided searches at "ucinewgame".
set -uo pipefail
build=$(cd "$1" && pwd)
merrow="$build/merrow"
makebook="$build/makebook"
for tool in "$merrow" "$makebook"; do
  [ -x "$tool" ] || { echo "missing $tool"; echo "0 passed, 1 failed"; exit 1; }
done
tmp=$(mktemp -d)
# KEEP_TMP=1 keeps the books, sessions and outputs for a look.
if [ -n "${KEEP_TMP:-}" ]; then echo "files in $tmp"; else trap 'rm -rf "$tmp"' EXIT; fi

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then pass; else fail "$name"; fi
}

BOOK_LINE_PREFIX='info score cp 0 depth 0 nodes 0 nps 0 tbhits 0 time 0 hashfull 0 pv  '

# feed OUTFILE: the lines of standard input, each written to the engine in turn; a line "@bestmove"
# waits until OUTFILE holds one more "bestmove" line ("isready" is answered at once, also during
# a search, so only the "bestmove" line shows that a search has ended).
feed() {
  local out="$1" n=0 line waited
  while IFS= read -r line; do
    if [ "$line" != "@bestmove" ]; then
      printf '%s\n' "$line"
      continue
    fi
    n=$((n + 1))
    waited=0
    while [ "$(grep -c '^bestmove ' "$out" 2>/dev/null || true)" -lt "$n" ]; do
      sleep 0.02
      waited=$((waited + 1))
      [ "$waited" -lt 3000 ] || { echo "no bestmove $n in $out" >&2; return; }
    done
  done
}

# session DIR NAME: runs the engine in DIR on the lines of standard input (see feed); output in
# DIR/NAME.out.
session() {
  local dir="$1" name="$2"
  : > "$dir/$name.out"
  (cd "$dir" && feed "$name.out" | timeout 120 "$merrow" > "$name.out" 2> "$name.err")
  local rc=$?
  [ "$rc" -eq 1 ] || fail "$name: exit code $rc (1 expected)"
  # Sanitizer builds report on standard error (AddressSanitizer's exit code is 1 too).
  if grep -q -E 'Sanitizer|runtime error' "$dir/$name.err"; then fail "$name: sanitizer report"; cat "$dir/$name.err"; fi
}

# book_answer FILE MOVE: the book line for MOVE, directly followed by its bestmove line.
book_answer() {
  grep -x -A1 -F "$BOOK_LINE_PREFIX$2" "$1" | grep -q -x -F "bestmove $2"
}
book_line_count() { grep -c -F "$BOOK_LINE_PREFIX" "$1" || true; }
# searched FILE: a real search reported a variation (depth 1 or more, some nodes).
searched() { grep -q -E '^info score (cp|mate) -?[0-9]+ depth [1-9][0-9]* nodes [1-9]' "$1"; }

# ---- the book maker ---------------------------------------------------------------------------

cat > "$tmp/games.pgn" <<'EOF'
[Event "one"]
[Site "?"]
[Result "1-0"]

1. e4 {the king's pawn} e5 2. Nf3 (2. f4 exf4 3. Nf3) Nc6 $1 3. Bb5 a6 ; a comment
4. Ba4 1-0

[Event "two"]
[Result "1/2-1/2"]

1.e4 e5 2.Nf3 Nc6 3.Bb5 a6 4.Bxc6 dxc6 1/2-1/2

[Event "three"]
[Result "0-1"]

1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 0-1

[Event "bad"]
[Result "1-0"]

1. e4 e5 2. Nf3 Nc9 3. Bb5 1-0

[Event "four"]
[Result "1-0"]

1. d4 d5 2. c4 1-0

[Event "five"]
[Result "0-1"]

1. d4 Nf6 0-1
EOF
mkdir -p "$tmp/main"
"$makebook" -pgn "$tmp/games.pgn" -bin "$tmp/main/cx13.bin" > "$tmp/make.out" 2> "$tmp/make.err"
check "makebook succeeds despite a bad game" [ $? -eq 0 ]
check "bad move reported with game and move number" grep -q 'game 4: move 2\.\.\. Nc9: ' "$tmp/make.err"
check "makebook summary" grep -q '6 games read: 6 used, 1 with errors' "$tmp/make.out"
"$makebook" -dump "$tmp/main/cx13.bin" > "$tmp/dump.out"
check "dump succeeds" [ $? -eq 0 ]
# e4 (4 games), e5, Nf3, Nc6 (4 each), Bb5, a6 (3 each); d4 in 2 games only: left out.
check "six records at the default minimum of 3 games" grep -q -x '6 records' "$tmp/dump.out"
check "start position e2e4 weight 1000" grep -q -E '^ +[0-9]+  8a728bf864136298  e2e4 +1000$' "$tmp/dump.out"
check "d2d4 left out" bash -c "! grep -q d2d4 '$tmp/dump.out'"
check "start record bytes as stored" \
  bash -c "od -An -tx1 -v -w12 '$tmp/main/cx13.bin' | grep -q '98 62 13 64 f8 8b 72 8a 14 34 e8 03'"
"$makebook" -pgn "$tmp/games.pgn" -bin "$tmp/min1.bin" -min-game 1 -max-ply 2 > /dev/null 2>&1
"$makebook" -dump "$tmp/min1.bin" > "$tmp/min1.out"
# Plies 1 and 2 only: e2e4, d2d4 (1 win 1 loss: score 2 of e4's 2+1+0+2=5 -> 400), and the
# replies e7e5, d7d5, g8f6.
check "-max-ply 2 -min-game 1 records" grep -q -x '5 records' "$tmp/min1.out"
check "-min-game 1 keeps d2d4 with a scaled weight" grep -q -E '8a728bf864136298  d2d4 +400$' "$tmp/min1.out"
check "dump finds the book in order" bash -c "! grep -q 'out of order' '$tmp/min1.out'"

# Castling in both spellings, en passant, disambiguation, promotions with and without "=",
# check marks, NAGs, nested variations, comments holding brackets, an escape line; a game of
# another variant and one without result are left out.
cat > "$tmp/hard.pgn" <<'EOF'
% an escape line ( with a bracket [Event "x"]
[Event "A"]
[Result "1/2-1/2"]

1. e4 d5 2. e5 f5 3. exf6!? $14 {en passant (the only way)} Nxf6 (3... gxf6 4. Qh5+ (4. d4) Kd7)
4. Nf3 Nbd7 5. Be2 e6 6. 0-0 Bd6 7. d4 O-O 8. Nbd2 c5 ; drawn
1/2-1/2

[Event "B"]
[SetUp "1"]
[FEN "4k3/1P6/8/8/8/8/8/R3K3 w Q - 0 1"]
[Result "1-0"]

1. O-O-O Ke7 2. b8=Q Ke6 3. Qe8+ Kf5 4. Rd5+ Kf4 5. Qe4+ Kg3 1-0

[Event "C"]
[FEN "4k3/1P6/8/8/8/8/8/4K3 w - - 0 1"]
[Result "1/2-1/2"]

1. b8N Ke7 2. Kd2 1/2-1/2

[Event "D"]
[Variant "Chess960"]
[Result "1-0"]

1. e4 1-0

[Event "E"]
1. e4 e5 *
EOF
"$makebook" -pgn "$tmp/hard.pgn" -bin "$tmp/hard.bin" -min-game 1 > "$tmp/hard.out" 2> "$tmp/hard.err"
"$makebook" -dump "$tmp/hard.bin" > "$tmp/hard.dump"
check "every move of the hard games read" \
  grep -q '5 games read: 3 used, 0 with errors, 1 without result, 1 left out; 29 positions, 29 records' "$tmp/hard.out"
check "other variant reported" grep -q 'game 4: variant "Chess960"' "$tmp/hard.err"
for move in e5f6 e1c1 e1g1 e8g8 b7b8 b7b8n; do
  check "hard games: $move recorded" grep -q -E "  $move +[0-9]+\$" "$tmp/hard.dump"
done

# An unclosed variation does not swallow the next game; an unclosed comment is reported.
printf '[Result "1-0"]\n1. e4 (1. d4 d5 e5 1-0\n\n[Result "0-1"]\n1. d4 d5 2. c4 {open\n' > "$tmp/open.pgn"
"$makebook" -pgn "$tmp/open.pgn" -bin "$tmp/open.bin" -min-game 1 > "$tmp/open.out" 2> "$tmp/open.err"
check "unclosed variation reported" grep -q "open.pgn:4: game 1: variation not closed" "$tmp/open.err"
check "unclosed comment reported" grep -q "game 2: comment not closed" "$tmp/open.err"
check "the game after an unclosed variation is used" grep -q '2 games read: 2 used' "$tmp/open.out"

# ---- book moves and searches ------------------------------------------------------------------

session "$tmp/main" book <<'EOF'
uci
isready
position startpos
go wtime 300000 btime 300000
@bestmove
position startpos moves e2e4 e7e5
go wtime 300000 btime 300000 ponder
@bestmove
position startpos moves a2a3
go depth 3
@bestmove
position startpos
go infinite
stop
@bestmove
isready
quit
EOF
out="$tmp/main/book.out"
check "start position answered from the book" book_answer "$out" e2e4
check "ponder search answered from the book at once" book_answer "$out" g1f3
check "exactly two book replies" [ "$(book_line_count "$out")" -eq 2 ]
check "out of the book and infinite: searched" searched "$out"
check "four bestmove lines" [ "$(grep -c "^bestmove " "$out")" -eq 4 ]
check "OwnBook still on" grep -q -x 'option name OwnBook type check default true' "$out"

# ---- books that cannot be opened ------------------------------------------------------------

mkdir -p "$tmp/empty"
session "$tmp/empty" missing <<'EOF'
isready
uci
position startpos
go depth 2
@bestmove
isready
quit
EOF
out="$tmp/empty/missing.out"
check "missing book: system error text" grep -q -x 'No such file or directory' "$out"
check "missing book: OwnBook reads false" grep -q -x 'option name OwnBook type check default false' "$out"
check "missing book: searched" searched "$out"
check "missing book: no book line" [ "$(book_line_count "$out")" -eq 0 ]

mkdir -p "$tmp/other"
cp "$tmp/main/cx13.bin" "$tmp/other/cx13.bin"
printf '[Result "1-0"]\n1. c4 1-0\n[Result "1-0"]\n1. c4 1-0\n[Result "1-0"]\n1. c4 1-0\n' > "$tmp/english.pgn"
"$makebook" -pgn "$tmp/english.pgn" -bin "$tmp/english.bin" > /dev/null 2>&1
session "$tmp/other" setbook <<EOF
isready
setoption name Book_file value $tmp/english.bin
position startpos
go wtime 300000 btime 300000
@bestmove
setoption name Book_file value $tmp
uci
position startpos
go depth 2
@bestmove
isready
quit
EOF
out="$tmp/other/setbook.out"
check "Book_file: the other book answers" book_answer "$out" c2c4
check "Book_file a directory: system error text" grep -q -x 'Is a directory' "$out"
check "Book_file a directory: OwnBook reads false" grep -q -x 'option name OwnBook type check default false' "$out"
check "Book_file a directory: searched" searched "$out"
check "Book_file: one book reply only" [ "$(book_line_count "$out")" -eq 1 ]

# ---- learning ---------------------------------------------------------------------------------

# White's queen and rook against the bare king: after the book move and the reply the search
# scores far above 250, so the book move is learnt as won.
mkdir -p "$tmp/learn"
fen='4k3/8/8/8/8/8/8/RQ2K3 w - - 0 1'
for i in 1 2 3; do printf '[FEN "%s"]\n[Result "1-0"]\n1. Kd2 Kd7 1-0\n\n' "$fen"; done > "$tmp/learn.pgn"
"$makebook" -pgn "$tmp/learn.pgn" -bin "$tmp/learn/cx13.bin" > /dev/null 2>&1
key=$("$makebook" -dump "$tmp/learn/cx13.bin" | awk '$3 == "e1d2" {print $2}')
session "$tmp/learn" win <<EOF
position fen $fen
go wtime 300000 btime 300000
@bestmove
position fen $fen moves e1d2 e8d7
go depth 4
@bestmove
isready
quit
EOF
out="$tmp/learn/win.out"
lrn="$tmp/learn/cx13.bin.lrn"
check "learning book answered" book_answer "$out" e1d2
check "winning position searched" searched "$out"
check "one learning record" [ "$(stat -c %s "$lrn" 2>/dev/null || echo 0)" -eq 16 ]
# Key little-endian, move e1d2 (04 13), result +1, zero padding.
expected=$(printf '%s' "$key" | sed -E 's/(..)(..)(..)(..)(..)(..)(..)(..)/\8\7\6\5\4\3\2\1/')
check "learning record bytes" [ "$(od -An -tx1 -v "$lrn" 2>/dev/null | tr -d ' \n')" = "${expected}0413010000000000" ]

# 40 undecided searches after a book move, then "ucinewgame": a draw record; 39: none.
for searches in 39 40; do
  mkdir -p "$tmp/draw$searches"
  cp "$tmp/main/cx13.bin" "$tmp/draw$searches/cx13.bin"
  {
    echo "position startpos"
    echo "go wtime 300000 btime 300000"
    echo "@bestmove"
    echo "position startpos moves e2e4 e7e5 g1f3 b8c6 f1c4 f8c5"
    for ((i = 0; i < searches; i++)); do
      echo "go depth 1"
      echo "@bestmove"
    done
    echo "ucinewgame"
    echo "isready"
    echo "quit"
  } | session "$tmp/draw$searches" draw
done
check "39 undecided searches: no record" [ ! -s "$tmp/draw39/cx13.bin.lrn" ]
check "40 undecided searches: one draw record" \
  [ "$(od -An -tx1 -v "$tmp/draw40/cx13.bin.lrn" 2>/dev/null | tr -d ' \n')" = "98621364f88b728a1434000000000000" ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
