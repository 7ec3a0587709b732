#!/usr/bin/env bash
# What the match tests need: Debian's stockfish as an opponent and chess.js (pinned) as an
# independent rules library; for the tablebase tests, Gaviota's 3-man tables and the library
# that probes them. Installs only what is missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# Test scripts call this side by side: one installs, the others wait for it (apt and npm both
# break when two run at once).
exec 9>"${TMPDIR:-/tmp}/merrow-install-test-deps.lock"
flock 9
if [ ! -x /usr/games/stockfish ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq stockfish >/dev/null
fi
if [ ! -d /usr/share/gaviotatb/gtb4 ] || [ ! -e /usr/lib/libgaviotatb.so.1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq gaviotatb libgaviotatb-dev >/dev/null
fi
if ! command -v node >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq nodejs npm >/dev/null
fi
if [ ! -f "$here/matchjs/node_modules/chess.js/dist/cjs/chess.js" ]; then
  (cd "$here/matchjs" && npm install --no-package-lock --no-audit --no-fund --silent chess.js@1.4.0 >/dev/null)
fi
