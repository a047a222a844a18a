#!/usr/bin/env bash
# Builds liblzma for the Windows programs: a static library, cross-compiled
# with mingw-w64 from Debian's own xz-utils source package, fetched with
# apt's source tools (apt checks the source files against the signed
# release of the machine's Debian repository).
#   scripts/build-windows-lzma.sh [PREFIX]
# PREFIX (default /var/cache/kest-build/lzma-mingw) receives include/lzma.h
# and lib/liblzma.a; when both are there nothing is done. The Windows CMake
# build reads it through KEST_LZMA_PREFIX (the same default).
set -euo pipefail
prefix=${1:-/var/cache/kest-build/lzma-mingw}
if [ -f "$prefix/include/lzma.h" ] && [ -f "$prefix/lib/liblzma.a" ]; then exit 0; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

# apt-get source needs a deb-src entry. Without one, a file of its own gets
# the source counterpart of the machine's Debian entries.
has_deb_src() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! has_deb_src; then
  entries=/etc/apt/sources.list.d/kest-deb-src.sources
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: the same stanzas, as sources.
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$tmp"
  elif [ -f /etc/apt/sources.list ]; then
    # One-line form: each Debian "deb" line as "deb-src".
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | grep -i debian |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' >"$tmp" || true
    entries=/etc/apt/sources.list.d/kest-deb-src.list
  fi
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "build-windows-lzma: no Debian repository in apt's sources to take xz-utils' source from" >&2
    exit 1
  fi
  $SUDO install -m 644 "$tmp" "$entries"
  rm -f "$tmp"
  $SUDO apt-get update -qq
elif ! apt-cache showsrc xz-utils >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi

work=$(mktemp -d /tmp/kest-lzma-XXXXXX)
trap 'rm -rf "$work"' EXIT
# apt downloads as its own unprivileged user when that user may write the
# directory.
mkdir "$work/source"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work/source"; fi
(cd "$work/source" && apt-get source -qq xz-utils >/dev/null)
src=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'xz-utils-*' | head -n 1)
if [ -z "$src" ]; then
  echo "build-windows-lzma: apt-get source xz-utils left no source tree" >&2
  exit 1
fi

# Only the library: no programs, scripts, documents or translations. One
# thread: the lists are single streams, decoded as they are read. The
# match finder calls _BitScanForward64 on mingw-w64 without including its
# header: given here, so that it is declared.
intrinsics="-include intrin.h"
# The library's own build output (its compiler warnings among it) goes to a
# log, shown only when the build fails.
log="$work/build.log"
build() {
  (cd "$src" && ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" \
    --disable-shared --enable-static --disable-xz --disable-xzdec --disable-lzmadec \
    --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls \
    --disable-threads CFLAGS="-O2 $intrinsics") &&
    make -C "$src/src/liblzma" -j"$(nproc)" &&
    # Installed into a scratch prefix first, so that a failure half way
    # leaves no library behind that the next run would take as complete.
    make -C "$src/src/liblzma" install DESTDIR="$work/stage"
}
if ! build >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-windows-lzma: building liblzma failed" >&2
  exit 1
fi
$SUDO mkdir -p "$prefix"
$SUDO cp -a "$work/stage$prefix/." "$prefix/"
echo "liblzma for Windows: $prefix"
