#!/usr/bin/env bash
# Runs the browser journeys against the server built in BUILD_DIR (which
# must hold the kest-server program): Debian's chromium, driven by
# playwright-core under node's own test runner. Screenshots of every screen
# go to BUILD_DIR/browser-screenshots. Install what it needs first with
# scripts/browser-deps.sh.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
if [ ! -x "$build/kest-server" ]; then
  echo "$build/kest-server is missing: build the kest-server target first" >&2
  exit 2
fi
# The server refuses root: run as root, the tests start it as this user.
if [ "$(id -u)" -eq 0 ]; then
  id kest-tester >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kest-tester
fi
export KEST_BUILD_DIR="$build"
export KEST_SCREENSHOT_DIR="${KEST_SCREENSHOT_DIR:-$build/browser-screenshots}"
cd "$root/tests/browser"
# The journeys share one base directory: one file at a time, in order
# (the pager's and the size formatter's own tests need no browser and run first).
exec timeout 900 node --test --test-concurrency=1 pager.test.mjs sizes.test.mjs start.test.mjs journeys.test.mjs \
  details.test.mjs marks.test.mjs layout.test.mjs descriptions.test.mjs progress.test.mjs
