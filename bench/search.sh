#!/usr/bin/env bash
# Times the word search over this machine's own package lists (decompressed
# into a temporary directory): the scan builds the search index, then each
# query is run a hundred times (kest-bench search). The goal is well under
# 50 ms for a two-word query.
#
# Usage: bench/search.sh [QUERY...]
# KEST_BENCH_BUILD names the build directory (default build/bench).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BENCH_BUILD:-$here/build/bench}
queries=("$@")
if [ ${#queries[@]} -eq 0 ]; then
  queries=("pdf viewer" "resize image" "python3" "e" "library for" "zz-no-such-word")
fi

tmp=$(mktemp -d /tmp/kest-search-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
. "$here/bench/machine-lists.sh"
copy_machine_lists "$tmp"
echo "lists: $found files, $(du -sm "$tmp" | cut -f1) MB"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kest-bench -j6 >/dev/null
"$build/kest-bench" search "$tmp" "${queries[@]}"
