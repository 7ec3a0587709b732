#!/usr/bin/env bash
# Speed of the two builds side by side: perft (perft_bench) and fixed-depth search on one thread
# (search_bench) of build/release (x86-64) and build/i386, with the node counts, which must be
# the same in both. Usage: bench/compare_builds.sh [search depth, default 12]   (or make bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
depth="${1:-12}"
x64="$root/build/release/bench"
x86="$root/build/i386/bench"
for b in "$x64" "$x86"; do
  [ -x "$b/perft_bench" ] && [ -x "$b/search_bench" ] || { echo "missing $b: make release i386"; exit 1; }
done

echo "running perft_bench and search_bench $depth in both builds, one after the other ..."
perft64=$("$x64/perft_bench"); perft32=$("$x86/perft_bench")
search64=$("$x64/search_bench" "$depth"); search32=$("$x86/search_bench" "$depth")

# perft lines: "perft NAME depth D: N nodes in S s, R Mnodes/s"
printf '\n%-38s %16s %16s %8s\n' "" "x86-64" "i386" "i386/x64"
paste <(echo "$perft64") <(echo "$perft32") | while IFS=$'\t' read -r a b; do
  name=$(awk '{print $2, "d" $4}' <<<"$a" | tr -d :)
  na=$(awk '{print $5}' <<<"$a"); nb=$(awk '{print $5}' <<<"$b")
  ra=$(awk '{print $(NF-1)}' <<<"$a"); rb=$(awk '{print $(NF-1)}' <<<"$b")
  [ "$na" = "$nb" ] || echo "node counts differ: $na / $nb"
  printf '%-38s %10s Mn/s %10s Mn/s %8.2f\n' "perft $name ($na nodes)" "$ra" "$rb" "$(awk -v x="$ra" -v y="$rb" 'BEGIN{print y/x}')"
done

# search totals: "total N nodes in S s: R nodes per second"
na=$(awk '/^total/ {print $2}' <<<"$search64"); nb=$(awk '/^total/ {print $2}' <<<"$search32")
ra=$(awk '/^total/ {print $(NF-3)}' <<<"$search64"); rb=$(awk '/^total/ {print $(NF-3)}' <<<"$search32")
ta=$(awk '/^total/ {print $5}' <<<"$search64"); tb=$(awk '/^total/ {print $5}' <<<"$search32")
[ "$na" = "$nb" ] || echo "search node counts differ: $na / $nb"
printf '%-38s %10s nps  %10s nps  %8.2f\n' "search d$depth ($na nodes)" "$ra" "$rb" "$(awk -v x="$ra" -v y="$rb" 'BEGIN{print y/x}')"
printf '%-38s %12s s %14s s\n' "search d$depth time" "$ta" "$tb"
