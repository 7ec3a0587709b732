#!/usr/bin/env bash
# libFuzzer targets (tests/fuzz/fuzz_*.cpp) built with clang and run for a bounded time each:
# FEN set-up, the "position" command, the book reader and the learning file, under AddressSanitizer
# and UndefinedBehaviorSanitizer. A crash or a broken check fails the test and keeps its input.
# Exit 77 (skipped) when clang++ is missing.
# Usage: libfuzzer_long.sh BUILD_DIR SOURCE_DIR   (LIBFUZZER_SECONDS: time per target, default 60)
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
seconds=${LIBFUZZER_SECONDS:-60}
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: libFuzzer targets skipped"
  exit 77
fi

out="$build/libfuzzer"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -I"$src" -pthread)

# The engine core once, instrumented for the fuzzer; its own warnings are shown, not fatal (the
# project's build is gcc's).
core=()
pids=()
for f in "$src"/engine/*.cpp "$src"/host/position_command.cpp; do
  name=$(basename "$f" .cpp)
  [ "$name" = module ] && continue
  obj="$out/$name.o"
  core+=("$obj")
  if [ ! "$obj" -nt "$f" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -Wall -Wextra -c "$f" -o "$obj" &
    pids+=($!)
    if [ "${#pids[@]}" -ge 4 ]; then wait "${pids[0]}" || exit 1; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p" || { echo "the engine core does not build with $cxx"; exit 1; }; done
engine_core=()
position_command=""
for o in "${core[@]}"; do
  case $o in
    */position_command.o) position_command=$o ;;
    *) engine_core+=("$o") ;;
  esac
done

build_target() {  # build_target NAME EXTRA_OBJECTS...
  local name="$1"
  shift
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -Wall -Wextra -Werror "$src/tests/fuzz/$name.cpp" "$@" "${engine_core[@]}" \
    -o "$out/$name"
}

failed=0
run_target() {  # run_target NAME SEED_INPUT...
  local name="$1" corpus="$out/$1.corpus" seeds="$out/$1.seeds"
  shift
  mkdir -p "$corpus" "$seeds"
  local i=0
  for seed in "$@"; do
    printf '%b' "$seed" >"$seeds/seed$i"
    i=$((i + 1))
  done
  echo "== $name: ${seconds} s"
  (cd "$out" && ASAN_OPTIONS=detect_leaks=0 "./$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=4096 -artifact_prefix="$out/$name-" -print_final_stats=1 "$corpus" "$seeds" >"$out/$name.log" 2>&1)
  local rc=$?
  tail -5 "$out/$name.log"
  if [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
    echo "FAILED: $name (exit code $rc); the input that broke it: $(ls "$out/$name"-* 2>/dev/null | head -1)"
    grep -m 20 -E 'ERROR|runtime error|SUMMARY|#[0-9]+ ' "$out/$name.log"
  fi
}

start='rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1'
build_target fuzz_fen || exit 1
build_target fuzz_position "$position_command" || exit 1
build_target fuzz_book || exit 1
build_target fuzz_learning || exit 1

run_target fuzz_fen "$start" 'r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1' \
  '8/P6k/8/8/8/8/1p6/K7 w - - 0 1' 'rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3'
run_target fuzz_position 'startpos moves e2e4 e7e5 g1f3' "fen $start moves e2e4 d7d5 e4d5" \
  'fen 8/P6k/8/8/8/8/1p6/K7 w - - 0 1 moves a7a8n h7g6 a8b6' 'startpos moves Nf3 O-O e2-e4 exd5'
# A book record of the start position (its key as stored, e2e4, weight 1000) and a learning
# record of it (result +1).
run_target fuzz_book '\x98\x62\x13\x64\xf8\x8b\x72\x8a\x14\x34\xe8\x03'
run_target fuzz_learning '\x98\x62\x13\x64\xf8\x8b\x72\x8a\x14\x34\x01\x00\x00\x00\x00\x00'

echo "$((4 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
