#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program into a local stage
# and starts it. The server refuses to run as root: started as root, this
# script runs it as the unprivileged user "kest" (created when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ "$(id -u)" -eq 0 ]; then
  stage=${KEST_STAGE:-/srv/kest-stage}
else
  stage=${KEST_STAGE:-$PWD/stage}
fi
cmake -S . -B build/stage -DCMAKE_BUILD_TYPE=Release -DKEST_BASE_DIR="$stage" -DCMAKE_INSTALL_PREFIX="$stage" >/dev/null
cmake --build build/stage -j"$(nproc)"
cmake --install build/stage >/dev/null
echo "Starting kest-server from $stage (stop it with http://localhost:PORT/cmd/bye)"
if [ "$(id -u)" -eq 0 ]; then
  id kest >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kest
  chown -R kest: "$stage"
  home=$(getent passwd kest | cut -d: -f6)
  exec runuser -u kest -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$stage/bin/kest-server"
fi
exec "$stage/bin/kest-server"
