#!/usr/bin/env bash
# Rescans with downloaded package files, and the memory a rescan leaves:
# runs `kest-bench scan` over this machine's package lists twice with ten
# scans again, once with no downloaded files and once with N of them
# (default 1000, named as the lists' records name them: apt's own copy
# where /var/cache/apt/archives holds it, else zero bytes of the record's
# size). The first scan again reads every file; the ones after find the
# digests kept. Prints the median rescan of each (the second to the tenth)
# and their ratio (goal: at most 1.5), and the resident memory after the
# tenth rescan over that after the first (goal: at most 1.2).
#
# Usage: bench/rescan.sh [N]
# KEST_BENCH_BUILD names the build directory (default build/bench).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BENCH_BUILD:-$here/build/bench}
files=${1:-1000}

tmp=$(mktemp -d /tmp/kest-rescan-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
. "$here/bench/machine-lists.sh"
copy_machine_lists "$tmp"
echo "lists: $found files, $(du -sm "$tmp" | cut -f1) MB"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target kest-bench -j6 >/dev/null

# The median of the rescans after the first, and the memory after the first
# and the last.
summary() {
  local median
  median=$(awk '/^scan again ms:/ { n++; if (n > 1) print $4 }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  echo "$median $(awk '/^rss MB:/ { r++; if (r == 2) f = $3; l = $3 } END { print f, l }' "$1")"
}

KEST_BENCH_REPEAT=10 "$build/kest-bench" scan "$tmp" >"$tmp/without.txt"
KEST_BENCH_REPEAT=10 KEST_BENCH_DOWNLOADED="$files" "$build/kest-bench" scan "$tmp" >"$tmp/with.txt"
grep '^downloaded files made' "$tmp/with.txt"
grep '^scan again ms' "$tmp/with.txt" | head -2
read -r without_ms without_first without_last < <(summary "$tmp/without.txt")
read -r with_ms with_first with_last < <(summary "$tmp/with.txt")
echo "rescan ms without downloaded files: $without_ms, with $files: $with_ms"
awk -v a="$with_ms" -v b="$without_ms" 'BEGIN { printf "rescan ratio with/without downloaded files: %.2f\n", a / b }'
for run in without with; do
  first=${run}_first last=${run}_last
  awk -v f="${!first}" -v l="${!last}" -v r="$run" \
    'BEGIN { printf "memory after ten rescans / after one (%s): %.1f / %.1f MB = %.2f\n", r, l, f, l / f }'
done
