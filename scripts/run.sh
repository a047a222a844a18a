#!/usr/bin/env bash
# Sets up a Debian 12 machine for running the program (only what building
# and running it needs), builds the program alone into a local stage and
# starts it. The server refuses to run as root: started through sudo, this
# script runs it as the user who called sudo; started by root itself, as
# the unprivileged user "kest" (created when missing), and installations
# then ask for the root password. As root, only the packages are installed
# as root: the build runs as the owner of the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --run

user=""
# Who builds: run as root for a user, the build runs as the owner of this
# source tree, so that nothing in it (the build directory, cmake's install
# manifest) is left owned by root and a later run as that user still works.
builder=""
if [ "$(id -u)" -eq 0 ]; then
  owner=$(stat -c %U .)
  if [ "$owner" != root ]; then builder=$owner; fi
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user=$SUDO_USER
  else
    user=kest
    id kest >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kest
  fi
  # The user's own stage in the tree when the tree is theirs: a later run
  # without sudo finds the same program and data.
  if [ "$builder" = "$user" ]; then
    stage=${KEST_STAGE:-$PWD/stage}
  else
    stage=${KEST_STAGE:-/srv/kest-stage}
  fi
else
  stage=${KEST_STAGE:-$PWD/stage}
  for left in build/stage "$stage"; do
    if [ -e "$left" ] && [ ! -O "$left" ]; then
      echo "Error : $PWD/$left belongs to $(stat -c %U "$left") (left by an earlier run as root):" >&2
      echo "        remove it (sudo rm -rf $PWD/$left), then run this again." >&2
      exit 1
    fi
  done
fi

as_builder() {
  if [ -n "$builder" ]; then
    runuser -u "$builder" -- env HOME="$(getent passwd "$builder" | cut -d: -f6)" PATH=/usr/local/bin:/usr/bin:/bin "$@"
  else
    "$@"
  fi
}
if [ -n "$builder" ]; then
  mkdir -p "$stage"
  chown -R "$builder": "$stage"
fi
as_builder cmake -S . -B build/stage -DCMAKE_BUILD_TYPE=Release -DKEST_BASE_DIR="$stage" -DCMAKE_INSTALL_PREFIX="$stage" \
  -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF >/dev/null
as_builder cmake --build build/stage --target kest-server -j"$(nproc)"
as_builder cmake --install build/stage >/dev/null

# The address, with the port the settings give (8080 until they exist).
port=$({ sed -n 's/^server-port[[:space:]]*:[[:space:]]*\([0-9][0-9]*\)[[:space:]]*$/\1/p' \
  "$stage/data/config/config.kest" 2>/dev/null || true; } | head -n 1)
echo "Starting kest-server from $stage at http://localhost:${port:-8080}/ (stop it with http://localhost:${port:-8080}/cmd/bye)"

if [ -n "$user" ]; then
  chown -R "$user": "$stage"
  home=$(getent passwd "$user" | cut -d: -f6)
  if [ "$user" = kest ]; then
    echo "The server runs as the user kest, who has no sudo rights: installing packages and updating the"
    echo "system will ask for the root password (su) in the terminal or the web terminal."
  fi
  exec runuser -u "$user" -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin \
    ${DISPLAY:+DISPLAY="$DISPLAY"} ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} "$stage/bin/kest-server"
fi
exec "$stage/bin/kest-server"
