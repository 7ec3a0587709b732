#!/usr/bin/env bash
# Fuzzes the compressed-file reader with libFuzzer (clang, ASan + UBSan) for a bounded time,
# starting from files made by the packer. Usage: tb_fuzz_long.sh BUILD_DIR SOURCE_DIR [SECONDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
seconds="${3:-${TB_FUZZ_SECONDS:-120}}"
clang="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$clang" ]; then
  echo "clang++ not found: skipped"
  exit 77
fi
work="$build/tb-fuzz"
mkdir -p "$work/corpus" "$work/seeds"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$source")
"$clang" "${flags[@]}" -o "$work/tb_decoder_fuzz" "$source/tests/fuzz/tb_decoder_fuzz.cpp" \
  "$source/tablebases/decoder.cpp" "$source/tools/lib/tbpack_read.cpp"

# Seeds: small packed files of each kind the packer makes (needs the build's tbpack).
tbpack="$build/tbpack"
if [ -x "$tbpack" ]; then
  head -c 9000 /dev/zero > "$work/seeds/zeros"
  for i in $(seq 1200); do printf 'kqkr: mate in 35 '; done > "$work/seeds/phrase"
  head -c 30000 "$source/tablebases/decoder.cpp" > "$work/seeds/text"
  { head -c 8192 /dev/zero; head -c 4000 "$work/tb_decoder_fuzz"; head -c 5000 /dev/zero; } > "$work/seeds/mixed"
  printf '\001\002\003\004\005' > "$work/seeds/short"
  for f in "$work"/seeds/*; do
    for code in auto empty single long; do
      "$tbpack" --code "$code" --threads 1 "$f" "$work/corpus/$(basename "$f").$code.emd" 2>/dev/null || true
    done
  done
  # The same with the fuzz target's repair-the-CRC flag (byte 68, which the reader skips).
  for f in "$work"/corpus/*.emd; do
    { head -c 68 "$f"; printf '\001'; tail -c +70 "$f"; } > "$f.crc"
  done
fi

cd "$work"
ASAN_OPTIONS=detect_leaks=1 "$work/tb_decoder_fuzz" -max_total_time="$seconds" -max_len=40000 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 corpus > "$work/fuzz.log" 2>&1 || status=$?
tail -25 "$work/fuzz.log"
exit "${status:-0}"
