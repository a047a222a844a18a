#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: installs the build
# and test dependencies, builds, runs the unit and end-to-end tests, then
# runs the unit tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

# The server refuses to run as root: when the tests run as root, the
# end-to-end tests start it as this unprivileged user.
if [ "$(id -u)" -eq 0 ]; then
  id kest-tester >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kest-tester
fi

jobs=$(nproc)

# The C++ sources keep the layout of .clang-format.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' |
    xargs -0 clang-format --dry-run -Werror
fi

# The Windows programs, cross-built with mingw-w64, their unit tests run
# under wine in a wine prefix of their own, and the zip for Windows users.
# Built first: the Linux end-to-end tests also drive the Windows server.
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/win -j"$jobs"
WINEPREFIX=$(mktemp -d /tmp/kest-wine-XXXXXX)
export WINEPREFIX WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
ctest --test-dir build/win --output-on-failure
(cd build/win && cpack -G ZIP >/dev/null && echo "Windows download: build/win/kest-windows-x64.zip")
# Each build has its own data tree, outside any home directory so that the
# unprivileged test user can reach it.
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BASE_DIR=/tmp/kest-test-base \
  -DKEST_WINDOWS_SERVER="$PWD/build/win/kest-server.exe" >/dev/null
cmake --build build/test -j"$jobs"
# The Debian package, which the package test installs into a throwaway root
# (as root; there it must be present).
bash scripts/build-deb.sh build/deb
export KEST_REQUIRE_DEB=1
ctest --test-dir build/test --output-on-failure -j"$jobs"
# The browser interface, driven in Debian's chromium against the built server.
bash scripts/browser-test.sh build/test

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_SANITIZE=thread \
  -DKEST_BUILD_BENCH=OFF -DKEST_BASE_DIR=/tmp/kest-tsan-base >/dev/null
cmake --build build/tsan -j"$jobs" --target kest-tests
# The differential version check spawns thousands of processes and has no
# threads of its own; everything else runs under the race detector.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -E 'Dpkg|e2e|E2E' -LE e2e
