#!/usr/bin/env bash
# Builds the Debian package melvora-kest_<version>_<arch>.deb into OUT_DIR
# (default build/deb) from a copy of the source tree, so that nothing the
# package build makes lands among the tracked files, then checks it with
# lintian (errors fail the build; warnings are printed).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/deb}")
rm -rf "$out"
mkdir -p "$out/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not ignored: what a commit would hold.
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -xf - -C "$out/src"
else
  tar --exclude=./build --exclude=./stage -cf - . | tar -xf - -C "$out/src"
fi
(
  cd "$out/src"
  DEB_BUILD_OPTIONS="parallel=${KEST_DEB_JOBS:-$(nproc)} nocheck" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1 ||
    { tail -n 50 "$out/build.log"; exit 1; }
)
rm -rf "$out/src"
deb=$(ls "$out"/melvora-kest_*.deb)
echo "Built $deb"
lintian --fail-on error "$deb" | tee "$out/lintian.txt"
