#!/usr/bin/env bash
# tbpack and tbunpack on the table files the test run made: every 3-man file and the files of
# the 4-man tables the tests name (3-man files only in the slower sanitizer builds) pack and
# unpack to the same bytes (tb_all4_long.sh does every 3- and 4-man file).
set -uo pipefail
build=$(cd "$1" && pwd)
tables="$build/tbfiles"
for tool in "$build/tbpack" "$build/tbunpack"; do
  [ -x "$tool" ] || { echo "missing $tool"; echo "0 passed, 1 failed"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=()
more=${TB_FIXTURE_TABLES:-}
grep -q '^SANITIZE:STRING=$' "$build/CMakeCache.txt" || more=""
for t in kqk krk kbk knk kpk $more; do
  for f in "$tables/$t.nbw" "$tables/$t.nbb"; do
    [ -f "$f" ] && files+=("$f")
  done
done
export build tmp
# One line per file: "ok NAME" or "FAIL NAME".
roundtrip() {
  local f="$1" packed="$tmp/$(basename "$1").emd"
  if "$build/tbpack" "$f" "$packed" && "$build/tbunpack" "$packed" | cmp -s - "$f"; then
    echo "ok $(basename "$f")"
  else
    echo "FAIL $(basename "$f")"
  fi
  rm -f "$packed"
}
export -f roundtrip
results=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'roundtrip "$1"' _ {})
passed=$(grep -c '^ok ' <<<"$results")
failed=$(grep -c '^FAIL ' <<<"$results")
grep '^FAIL ' <<<"$results"
[ "${#files[@]}" -ge 10 ] || { echo "FAIL: only ${#files[@]} table files found in $tables"; failed=$((failed + 1)); }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
