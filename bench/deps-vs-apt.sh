#!/usr/bin/env bash
# Measures the dependency finder against apt itself on this machine's own
# package lists and dpkg status: for a fixed random sample of packages that
# are not installed here (the same sample on every run over the same lists)
# plus every task-* package, kest-bench deps computes each package's list
# and `apt-get -s install NAME` says what apt would install or upgrade. For
# each package where the list lacks something apt installs (same name and
# version) the script prints what is missing; the last line is
#   packages whose list misses something apt installs: N of M; extra packages: E of A
# with M the packages apt can install, A the packages apt installs for them
# in all, and E the packages of the lists that apt does not install.
#
# Then it checks that no answer holds two packages that cannot be installed
# together (one "Conflicts" with or "Breaks" the other, bench/
# conflicting-pairs.pl): every per-package list above, and the whole-
# selection answers (one run for several packages, as the dependency
# answer makes it) of the selections that clashed before: task-gnome-desktop
# (libreoffice-core-nogui beside libreoffice-core), libcurlpp-dev with
# libcurl4-gnutls-dev, qjackctl with jackd1, gpr with okular (lprng where
# apt takes cups-bsd), task-gnome-desktop with task-kde-desktop, and 1,000
# names drawn from the not-installed packages with a fixed seed. Each
# selection's answer is compared with `apt-get install` of the whole
# selection too. The lines before the last are
#   answers holding a conflicting pair: C of T   (the per-package lists)
#   selections whose answer misses something apt installs: S of U
#   selections holding a conflicting pair: D of V
# a pair of two selected packages cannot be avoided and is not counted.
#
# Usage: bench/deps-vs-apt.sh [SAMPLE_SIZE]   (default 600)
# KEST_BENCH_BUILD names the build directory (default build/bench).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BENCH_BUILD:-$here/build/bench}
sample_size=${1:-600}
jobs=6

tmp=$(mktemp -d /tmp/kest-deps-vs-apt-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
lists=$tmp/lists
mkdir -p "$lists" "$tmp/cache/archives/partial" "$tmp/empty"

# The lists, decompressed, under their names without compression extension.
. "$here/bench/machine-lists.sh"
copy_machine_lists "$lists"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kest-bench -j"$jobs" >/dev/null 2>&1
bench=$build/kest-bench

# apt over the same lists and status, with the machine's own sources and
# settings (so its Recommends setting too), caches in the scratch directory.
# Options on the command line, since settings files read later could undo
# them.
apt_opts=(
  -o Dir::State::Lists="$lists"
  -o Dir::State::status="$lists/status"
  -o Dir::State::extended_states="$tmp/extended_states"
  -o Dir::Cache="$tmp/cache"
  -o Dir::Cache::pkgcache="$tmp/cache/pkgcache.bin"
  -o Dir::Cache::srcpkgcache="$tmp/cache/srcpkgcache.bin"
  -o Dir::Cache::archives="$tmp/cache/archives"
  -o Debug::NoLocking=1
)
apt-cache "${apt_opts[@]}" gencaches >/dev/null 2>&1 || true

recommends=()
if [ "$(apt-config shell R APT::Install-Recommends | sed -n "s/^R='\(.*\)'$/\1/p")" = "false" ]; then
  recommends=(--no-recommends)
fi

# The sample: every package of the lists that is not installed, shuffled
# with a fixed seed; then every task-* package.
awk '/^Package: /{p=$2} /^Status: /{if ($4=="installed") print p}' "$lists/status" | sort -u >"$tmp/installed"
cat "$lists"/*_Packages | sed -n 's/^Package: //p' | sort -u >"$tmp/all"
comm -23 "$tmp/all" "$tmp/installed" >"$tmp/candidates"
shuf --random-source=<(yes kest-deps-vs-apt) -n "$sample_size" "$tmp/candidates" | sort >"$tmp/sample"
grep '^task-' "$tmp/candidates" >>"$tmp/sample" || true
sort -u -o "$tmp/sample" "$tmp/sample"
total=$(wc -l <"$tmp/sample")
echo "lists: $found files; sample: $total packages ($(grep -c '^task-' "$tmp/sample" || true) task-*)"

# The finder: one "deps NAME: ..." line per package, then its list.
"$bench" deps "$lists" --list "${recommends[@]}" --names "$tmp/sample" >"$tmp/kest.out" 2>&1 || true
mkdir -p "$tmp/kest"
awk -v dir="$tmp/kest" '/^deps /{if (out) close(out); name=$2; sub(/:$/, "", name); out=dir "/" name; printf "" >out; next}
  /^[^ ]/{if (out) close(out); out=""; next}
  /^  / && out {print $1, $2 >out}' "$tmp/kest.out"
grep -E '^(finder ms|selection of|scan ms)' "$tmp/kest.out" || true

# apt: what `apt-get install NAME` would fetch into the empty archives
# directory, which is what it installs or upgrades (the same solution as
# `apt-get -s install NAME`, without the slow simulated unpacking). Each
# URI line names the file "name_version_arch.deb" (":" quoted "%3a"). A
# package apt cannot install leaves a file "NAME.failed".
native=$(dpkg --print-architecture)
mkdir -p "$tmp/apt"
cat >"$tmp/uris.awk" <<'EOF'
/^'/ {
  f = $2
  sub(/\.deb$/, "", f)
  if (split(f, part, "_") != 3) next
  name = part[1]; version = part[2]; arch = part[3]
  gsub(/%3[aA]/, ":", version)
  if (arch != native && arch != "all") name = name ":" arch
  print name, version
}
EOF
apt_one() {
  local pkg=$1 out
  out=$(apt-get -q "${apt_opts[@]}" --print-uris install "$pkg" 2>&1) || {
    echo "$out" >"$tmp/apt/$pkg.failed"
    return 0
  }
  echo "$out" | awk -v native="$native" -f "$tmp/uris.awk" >"$tmp/apt/$pkg"
}
export -f apt_one
export tmp native
export KEST_APT_OPTS="${apt_opts[*]}"
xargs -a "$tmp/sample" -P "$jobs" -n 1 bash -c 'read -ra apt_opts <<<"$KEST_APT_OPTS"; apt_one "$1"' _

# Compare: per package, apt's "name version" pairs that the list lacks.
: >"$tmp/report"
misses=0
installable=0
apt_total=0
extra_total=0
failed=0
while read -r pkg; do
  if [ -f "$tmp/apt/$pkg.failed" ]; then
    failed=$((failed + 1))
    continue
  fi
  installable=$((installable + 1))
  sort -u "$tmp/kest/$pkg" 2>/dev/null >"$tmp/k" || : >"$tmp/k"
  sort -u "$tmp/apt/$pkg" >"$tmp/a"
  apt_total=$((apt_total + $(wc -l <"$tmp/a")))
  extra_total=$((extra_total + $(comm -23 "$tmp/k" "$tmp/a" | wc -l)))
  missing=$(comm -13 "$tmp/k" "$tmp/a" | tr '\n' ' ')
  if [ -n "$missing" ]; then
    misses=$((misses + 1))
    echo "$pkg: misses $missing"
  fi
done <"$tmp/sample"
echo "apt cannot install $failed of the $total packages; they are left out"
summary="packages whose list misses something apt installs: $misses of $installable; extra packages: $extra_total of $apt_total"

# Clashing pairs in the per-package lists.
perl "$here/bench/conflicting-pairs.pl" "$lists" "$tmp/kest" | tail -n 1

# Whole selections, one run of the finder each.
mkdir -p "$tmp/sel/names" "$tmp/sel/kest" "$tmp/sel/apt"
printf '%s\n' task-gnome-desktop >"$tmp/sel/names/task-gnome-desktop"
printf '%s\n' libcurlpp-dev libcurl4-gnutls-dev >"$tmp/sel/names/libcurlpp-dev+libcurl4-gnutls-dev"
printf '%s\n' qjackctl jackd1 >"$tmp/sel/names/qjackctl+jackd1"
printf '%s\n' gpr okular >"$tmp/sel/names/gpr+okular"
printf '%s\n' task-gnome-desktop task-kde-desktop >"$tmp/sel/names/task-gnome-desktop+task-kde-desktop"
shuf --random-source=<(yes kest-deps-vs-apt-1000) -n 1000 "$tmp/candidates" >"$tmp/sel/names/random-1000"
sel_misses=0
sel_installable=0
for f in "$tmp/sel/names"/*; do
  sel=$(basename "$f")
  "$bench" deps "$lists" --list --selection-only "${recommends[@]}" --names "$f" 2>/dev/null |
    awk '/^selection of .*\(first call\)/{on=1; next} /^[^ ]/{on=0} on{print $1, $2}' | sort -u >"$tmp/sel/kest/$sel"
  if out=$(xargs -a "$f" apt-get -q "${apt_opts[@]}" --print-uris install 2>&1); then
    sel_installable=$((sel_installable + 1))
    echo "$out" | awk -v native="$native" -f "$tmp/uris.awk" | sort -u >"$tmp/sel/apt/$sel"
    missing=$(comm -13 "$tmp/sel/kest/$sel" "$tmp/sel/apt/$sel" | tr '\n' ' ')
    extra=$(comm -23 "$tmp/sel/kest/$sel" "$tmp/sel/apt/$sel" | wc -l)
    echo "selection $sel: $(wc -l <"$tmp/sel/kest/$sel") packages, apt $(wc -l <"$tmp/sel/apt/$sel"), extra $extra"
    if [ -n "$missing" ]; then
      sel_misses=$((sel_misses + 1))
      echo "selection $sel: misses $missing"
    fi
  else
    echo "selection $sel: $(wc -l <"$tmp/sel/kest/$sel") packages; apt cannot install it"
  fi
done
echo "selections whose answer misses something apt installs: $sel_misses of $sel_installable"
perl "$here/bench/conflicting-pairs.pl" "$lists" "$tmp/sel/kest" "$tmp/sel/names" | sed 's/^answers holding/selections holding/'
echo "$summary"
