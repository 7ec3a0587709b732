#!/usr/bin/env bash
# The command-loop fuzzer (tests/fuzz/uci_fuzz.cpp) against the real merrow for one short
# session of a fixed seed: seconds. uci_fuzz_long.sh runs it for minutes on new seeds.
# Usage: uci_fuzz.sh BUILD_DIR SOURCE_DIR   (UCI_FUZZ_SEED: another seed)
set -uo pipefail
build=$(cd "$1" && pwd)
# Sanitizer builds answer more slowly: the fuzzer's timeouts grow with them.
slow=1
grep -q '^SANITIZE:STRING=.\+' "$build/CMakeCache.txt" && slow=5
"$build/tests/uci_fuzz" --merrow "$build/merrow" --seed "${UCI_FUZZ_SEED:-1}" --blocks 40 --slow "$slow" --verbose
