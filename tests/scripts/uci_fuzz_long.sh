#!/usr/bin/env bash
# The command-loop fuzzer (tests/fuzz/uci_fuzz.cpp) for minutes: one session after another on
# seeds counted up from a new one (printed, and named again with any failure).
# Usage: uci_fuzz_long.sh BUILD_DIR SOURCE_DIR
#   UCI_FUZZ_SECONDS: how long (default 300); UCI_FUZZ_SEED: the first seed (default: the clock)
set -uo pipefail
build=$(cd "$1" && pwd)
slow=1
grep -q '^SANITIZE:STRING=.\+' "$build/CMakeCache.txt" && slow=5
seed=${UCI_FUZZ_SEED:-$(date +%s)}
echo "uci_fuzz: first seed $seed"
"$build/tests/uci_fuzz" --merrow "$build/merrow" --seed "$seed" --blocks 60 --slow "$slow" \
  --seconds "${UCI_FUZZ_SECONDS:-300}"
