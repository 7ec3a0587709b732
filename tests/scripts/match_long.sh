#!/usr/bin/env bash
# Twenty games against itself and twenty against Debian's stockfish at a short time control.
set -euo pipefail
build="$1"; src="$2"
"$src/tools/match" --engine "$build/merrow" --games 20 --opponent self --tc 5+0.1
"$src/tools/match" --engine "$build/merrow" --games 20 --opponent stockfish --tc 5+0.1
