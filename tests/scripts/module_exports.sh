#!/usr/bin/env bash
# The engine module exports EngineInit and no other function of its own.
set -euo pipefail
build="$1"
module="$build/${ENGINE_MODULE:-skellan.x64.so}"
[ -f "$module" ] || { echo "missing $module"; exit 1; }
defined=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TtWwiI]$/ {print $3}' | grep -v '^_init$\|^_fini$' || true)
if [ "$defined" != "EngineInit" ]; then
  echo "unexpected exported functions:"; echo "$defined"; exit 1
fi
objects=$(nm -D --defined-only "$module" | awk '$2 ~ /^[BDRVbdr]$/ {print $3}' || true)
if [ -n "$objects" ]; then echo "unexpected exported data:"; echo "$objects"; exit 1; fi
# The host exports nothing of the engine core either.
if nm -D --defined-only "$build/merrow" | grep -q -E 'makeMove|mainBoard|initEngineTables'; then
  echo "merrow exports engine symbols"; exit 1
fi
echo "1 passed, 0 failed"
