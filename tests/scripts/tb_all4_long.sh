#!/usr/bin/env bash
# The full set of 3- and 4-man tables: tbgen makes those the test run's fixture lacks (into a
# directory of its own, the fixture's files copied in first), then every table's lengths and
# random positions are checked through the probe (tb_generator_tables_test), and every file
# packs and unpacks to the same bytes.
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
dir="$build/tbfiles-all"
mkdir -p "$dir"
cp -p "$build/tbfiles/"*.nb? "$dir/"
# The catalogue's 4-man tables, ids 6 to 35.
all4="kpkp knkp knkn kbkp kbkn kbkb krkp krkn krkb krkr kqkp kqkn kqkb kqkr kqkq
      kppk knpk knnk kbpk kbnk kbbk krpk krnk krbk krrk kqpk kqnk kqbk kqrk kqqk"
missing=()
for t in $all4; do
  [ -f "$dir/$t.nbw" ] || missing+=("$t")
done
source "$src/tests/scripts/uci_session_lib.bash"
setup_work_dir
if [ ${#missing[@]} -gt 0 ]; then
  check "tbgen makes the missing 4-man tables" "$build/tbgen" -o "$dir" --quiet "${missing[@]}"
fi
check "every 4-man table checked through the probe" \
  env TB_TABLES_DIR="$dir" TB_FIXTURE_TABLES="$(echo $all4)" "$build/tests/tb_generator_tables_test" \
  --gtest_filter='GeneratedTables.LengthsAreTheCatalogues:GeneratedTables.AnswersFollowFromChildren'
bad=0
for f in "$dir"/*.nb?; do
  packed="$work/$(basename "$f").emd"
  if ! "$build/tbpack" "$f" "$packed" || ! "$build/tbunpack" "$packed" | cmp -s - "$f"; then
    echo "FAIL: pack round trip of $(basename "$f")"
    bad=$((bad + 1))
  fi
  rm -f "$packed"
done
check "every table file packs and unpacks to the same bytes" test "$bad" -eq 0
finish
