#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# With --run: only what building and running the program needs. Packages
# already installed are not asked for again, so a second run is quick.
set -euo pipefail
run_only=false
if [ "${1:-}" = "--run" ]; then run_only=true; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential g++ cmake make pkg-config
  libasio-dev libssl-dev
  ca-certificates passwd util-linux
  gzip xz-utils lz4 lsb-release
  gpgv axel aria2 shellinabox
)
if ! $run_only; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    curl iproute2 procps psmisc dpkg-dev gnupg openssl socat sudo
    debhelper lintian clang-format
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  )
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then missing+=("$p"); fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ! $run_only; then
  bash "$(dirname "$0")/browser-deps.sh"
  # The Windows build's liblzma, from Debian's xz-utils source (cached).
  bash "$(dirname "$0")/build-windows-lzma.sh"
fi
