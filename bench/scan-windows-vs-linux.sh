#!/usr/bin/env bash
# Times the repository scan of the Windows build under wine beside the
# Linux build, on the same lists: this machine's own package lists and dpkg
# status, decompressed into a temporary directory. Each round runs
# `kest-bench scan` of both, in turn; the figure is the scan's own time as
# kest-bench prints it (reading and marking, without the process's or
# wine's start). Prints the median of each, the ratio of the medians and
# whether the goal holds: the Windows scan within 2 times the Linux one.
# Exit status 1 when it does not.
#
# Usage: bench/scan-windows-vs-linux.sh [ROUNDS]   (default 7)
# KEST_BENCH_BUILD and KEST_BENCH_WIN_BUILD name the build directories
# (default build/bench and build/bench-win; one already configured is
# only built); KEST_BENCH_WINEPREFIX the wine
# prefix (default /tmp/kest-bench-wine-$USER, made when missing).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
build=${KEST_BENCH_BUILD:-$here/build/bench}
win_build=${KEST_BENCH_WIN_BUILD:-$here/build/bench-win}
export WINEPREFIX=${KEST_BENCH_WINEPREFIX:-/tmp/kest-bench-wine-${USER:-$(id -un)}}
export WINEDEBUG=-all
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# A build directory already set up is used as it is.
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kest-bench -j6 >/dev/null
[ -f "$win_build/CMakeCache.txt" ] ||
  cmake -S "$here" -B "$win_build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$win_build" --target kest-bench -j6 >/dev/null

tmp=$(mktemp -d /tmp/kest-scan-vs-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
. "$here/bench/machine-lists.sh"
copy_machine_lists "$tmp"
echo "lists: $found files and the status file, $(du -sm "$tmp" | cut -f1) MB"

# wine's own services stay up between the rounds, as on a running Windows,
# rather than starting anew beside each scan (a server of this prefix that
# already runs is kept).
"$wineserver" -p30 2>/dev/null || true
"$wine" "$win_build/kest-bench.exe" scan "Z:$tmp" >/dev/null 2>&1 || true

scan_ms() { sed -n 's/^scan ms: \([0-9.]*\).*/\1/p' | tr -d '\r'; }
linux=()
windows=()
for ((i = 0; i < rounds; i++)); do
  linux+=("$("$build/kest-bench" scan "$tmp" | scan_ms)")
  windows+=("$("$wine" "$win_build/kest-bench.exe" scan "Z:$tmp" 2>/dev/null | scan_ms)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
linux_ms=$(median "${linux[@]}")
windows_ms=$(median "${windows[@]}")
echo "linux   scan ms: ${linux[*]}  (median $linux_ms)"
echo "windows scan ms: ${windows[*]}  (median $windows_ms, under wine)"
awk -v w="$windows_ms" -v l="$linux_ms" 'BEGIN {
  r = w / l
  printf "ratio windows/linux: %.2f (goal: at most 2): %s\n", r, (r <= 2 ? "met" : "not met")
  exit (r <= 2 ? 0 : 1)
}'
