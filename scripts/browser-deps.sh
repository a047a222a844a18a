#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium (the browser they
# drive), node and npm when node is missing, and the pinned playwright-core
# package in tests/browser. No browser is ever downloaded by npm: the tests
# launch the chromium found on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
packages=(chromium)
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
# playwright-core carries no browser and has no install step of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
