#!/usr/bin/env bash
# A few short games through a real UCI client: against itself and against Debian's stockfish,
# every move checked by chess.js. Timing-sensitive, so only the optimised build plays.
set -euo pipefail
build="$1"; src="$2"
case "$(basename "$build")" in
  release) ;;
  *) echo "skipped: match games run in the optimised build only"; exit 77 ;;
esac
"$src/tools/match" --engine "$build/merrow" --games 2 --opponent self --tc 3+0.05
"$src/tools/match" --engine "$build/merrow" --games 2 --opponent stockfish --tc 3+0.05
