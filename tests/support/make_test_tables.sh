#!/usr/bin/env bash
# The test-time table fixture: make_test_tables.sh TBGEN DIR ARGS... runs `TBGEN -o DIR ARGS`
# unless DIR already holds what this very tbgen binary made for the same ARGS (a stamp file
# names the binary's size and time and the arguments, and every table file it made is there
# with its size).
set -euo pipefail
tbgen="$1"
dir="$2"
shift 2
stamp="$dir/made-by-tbgen"
id="$(stat -c '%s %Y' "$tbgen") $*"
if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$id" ]; then
  complete=1
  while read -r file size; do
    [ "$(stat -c %s "$dir/$file" 2>/dev/null || echo -1)" = "$size" ] || complete=0
  done < <(tail -n +2 "$stamp")
  if [ "$complete" = 1 ]; then
    echo "tables in $dir are up to date"
    exit 0
  fi
fi
# A changed tbgen makes everything again, the smaller tables it would otherwise reuse included.
rm -f "$stamp" "$dir"/*.nbw "$dir"/*.nbb
"$tbgen" -o "$dir" --quiet "$@"
{
  echo "$id"
  for f in "$dir"/*.nbw "$dir"/*.nbb; do
    echo "$(basename "$f") $(stat -c %s "$f")"
  done
} > "$stamp.tmp"
mv "$stamp.tmp" "$stamp"
