#!/usr/bin/env bash
# A game against Debian's stockfish from a kqkr position of the longest table mate: merrow,
# with NalimovPath at the generated tables, mates with every move on the table's shortest mate
# (tools/matchjs/tb_game.mjs; moves checked by chess.js). Only in the optimised x86-64 build:
# moves on a clock against an outside program, like the match games.
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
if ! grep -q '^SANITIZE:STRING=$' "$build/CMakeCache.txt" || [ "${BUILD_VARIANT:-x86-64}" = i386 ]; then
  echo "skipped: table games run in the optimised build only"
  exit 77
fi
bash "$src/tools/install-test-deps.sh" >&2 || { echo "cannot install the test dependencies"; echo "0 passed, 1 failed"; exit 1; }
if node "$src/tools/matchjs/tb_game.mjs" --engine "$build/merrow" --tables "$build/tbfiles" \
     --tbprobe "$build/tbprobe" --fen "8/8/r7/8/3k4/8/8/K1Q5 w - - 0 1" --movetime 300; then
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
  exit 1
fi
