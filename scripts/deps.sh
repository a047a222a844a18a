#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake make pkg-config \
  libasio-dev libssl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
  ca-certificates curl iproute2 procps psmisc passwd util-linux \
  gzip xz-utils lz4 dpkg-dev lsb-release \
  gpgv gnupg openssl socat \
  axel aria2 shellinabox sudo \
  debhelper lintian \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 >/dev/null
bash "$(dirname "$0")/browser-deps.sh"
