#!/usr/bin/env bash
# Times kest-bench against apt over this machine's own package lists:
#   - the scan (kest-bench scan) against building apt's cache (apt-cache
#     gencaches) over the same lists and status file, with a throwaway cache;
#   - the dependency lists of a few large packages that are not installed
#     (kest-bench deps) against apt-get -s install, comparing the packages.
#   - the scan against one pass of `grep -c ^Package:` over the same
#     decompressed files, the least any reading of them costs.
# Each timing is the best of three runs, whole processes. The last lines are
#   scan ratio kest/grep: R
#   scan ratio kest/apt: R
#
# Usage: bench/compare-with-apt.sh [PACKAGE...]
# KEST_BENCH_BUILD names the build directory (default build/bench).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BENCH_BUILD:-$here/build/bench}
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(task-gnome-desktop libreoffice kde-standard)
fi

tmp=$(mktemp -d /tmp/kest-compare-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
lists=$tmp/lists
mkdir -p "$lists" "$tmp/cache" "$tmp/archives/partial"

# The lists, decompressed, under their names without compression extension.
. "$here/bench/machine-lists.sh"
copy_machine_lists "$lists"
echo "lists: $found files, $(du -sm "$lists" | cut -f1) MB, in $lists"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kest-bench -j"$(nproc)" >/dev/null
bench=$build/kest-bench

apt_opts=(
  -o Dir::Cache="$tmp/cache"
  -o Dir::Cache::pkgcache="$tmp/cache/pkgcache.bin"
  -o Dir::Cache::srcpkgcache="$tmp/cache/srcpkgcache.bin"
  -o Dir::Cache::archives="$tmp/archives"
  -o Dir::State::Lists="$lists"
  -o Dir::State::status="$lists/status"
  -o Dir::State::extended_states="$tmp/extended_states"
  -o Debug::NoLocking=1
)

now_us() { echo $(($(date +%s%N) / 1000)); }
ms() { printf '%d.%01d' $(($1 / 1000)) $((($1 % 1000) / 100)); }

# Runs the command, output to $tmp/out; sets elapsed (microseconds).
run_timed() {
  local start
  start=$(now_us)
  "$@" >"$tmp/out" 2>&1
  elapsed=$(($(now_us) - start))
}

# The scan, kest, grep and apt taking turns.
kest_best=0
apt_best=0
grep_best=0
for _ in 1 2 3; do
  run_timed grep -c '^Package:' "$lists"/*Packages "$lists/status"
  if [ "$grep_best" -eq 0 ] || [ "$elapsed" -lt "$grep_best" ]; then grep_best=$elapsed; fi
  run_timed "$bench" scan "$lists"
  if [ "$kest_best" -eq 0 ] || [ "$elapsed" -lt "$kest_best" ]; then
    kest_best=$elapsed
    cp "$tmp/out" "$tmp/kest-scan"
  fi
  rm -f "$tmp/cache/"*.bin
  run_timed apt-cache "${apt_opts[@]}" gencaches
  if [ "$apt_best" -eq 0 ] || [ "$elapsed" -lt "$apt_best" ]; then apt_best=$elapsed; fi
done

apt_packages=$(apt-cache "${apt_opts[@]}" stats | sed -n 's/^ *Normal packages: *//p')
if [ -z "$apt_packages" ] || [ "$apt_packages" -eq 0 ]; then
  echo "apt read no packages from $lists" >&2
  exit 1
fi

echo
echo "== scan"
sed 's/^/kest: /' "$tmp/kest-scan"
echo "apt:  normal packages: $apt_packages"
echo "kest-bench scan: $(ms "$kest_best") ms    apt-cache gencaches: $(ms "$apt_best") ms    ratio kest/apt: $(awk -v k="$kest_best" -v a="$apt_best" 'BEGIN { printf "%.2f", k / a }')"
echo "grep -c ^Package: pass: $(ms "$grep_best") ms    ratio kest/grep: $(awk -v k="$kest_best" -v g="$grep_best" 'BEGIN { printf "%.2f", k / g }')"

echo
echo "== dependencies"
for pkg in "${packages[@]}"; do
  if ! "$bench" deps "$lists" --list "$pkg" >"$tmp/kest-deps" 2>&1; then
    echo "$pkg: kest-bench deps failed:"
    tail -n 3 "$tmp/kest-deps"
    continue
  fi
  # The best of three for the finder alone.
  kest_ms=$(sed -n "s/^deps $pkg: [0-9]* packages, \([0-9.]*\) ms$/\1/p" "$tmp/kest-deps")
  for _ in 2 3; do
    "$bench" deps "$lists" "$pkg" >"$tmp/out" 2>&1 || true
    again=$(sed -n "s/^deps $pkg: [0-9]* packages, \([0-9.]*\) ms$/\1/p" "$tmp/out")
    kest_ms=$(awk -v a="$kest_ms" -v b="$again" 'BEGIN { print (b != "" && b + 0 < a + 0) ? b : a }')
  done
  sed -n 's/^  \([^ ]*\).*/\1/p' "$tmp/kest-deps" | sort -u >"$tmp/kest-names"

  apt_us=0
  for _ in 1 2 3; do
    run_timed apt-get -s "${apt_opts[@]}" install "$pkg" || true
    if [ "$apt_us" -eq 0 ] || [ "$elapsed" -lt "$apt_us" ]; then
      apt_us=$elapsed
      cp "$tmp/out" "$tmp/apt-deps"
    fi
  done
  sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$tmp/apt-deps" | sed 's/:.*//' | sort -u >"$tmp/apt-names"

  kest_count=$(wc -l <"$tmp/kest-names")
  apt_count=$(wc -l <"$tmp/apt-names")
  common=$(comm -12 "$tmp/kest-names" "$tmp/apt-names" | wc -l)
  added=$(comm -23 "$tmp/kest-names" "$tmp/apt-names" | wc -l)
  echo "$pkg: kest $kest_count packages in $kest_ms ms; apt-get -s $apt_count Inst in $(ms "$apt_us") ms;" \
    "ratio kest/apt: $(awk -v k="$kest_ms" -v a="$apt_us" 'BEGIN { printf "%.3f", k * 1000 / a }')"
  echo "  of apt's $apt_count: $common in kest's list, $((apt_count - common)) missing; kest adds $added"
done

echo
echo "scan ratio kest/grep: $(awk -v k="$kest_best" -v g="$grep_best" 'BEGIN { printf "%.2f", k / g }')"
echo "scan ratio kest/apt: $(awk -v k="$kest_best" -v a="$apt_best" 'BEGIN { printf "%.2f", k / a }')"
