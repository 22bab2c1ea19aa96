#!/usr/bin/env bash
# Runs demo.test.mjs: installs puppeteer-core from the committed lock file into the build tree
# (npm's cache kept there too, so a second run needs no network), then drives Debian's Chromium.
# Exit 77 (skipped) when chromium or node is missing.
#   run.sh SOURCE_DIR BUILD_DIR [--install-only]    (the latter for scripts/install-deps.sh)
set -euo pipefail
source_dir="$1"
build_dir="$2"
install_only="${3:-}"
here="$source_dir/tests/browser"
chromium="${CHROMIUM:-/usr/bin/chromium}"

if [[ ! -x "$chromium" ]]; then
  echo "SKIPPED: $chromium is missing (bash scripts/install-deps.sh installs Debian's chromium)"
  exit 77
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: node or npm is missing (bash scripts/install-deps.sh installs them)"
  exit 77
fi

modules_dir="$build_dir/browser-test"
mkdir -p "$modules_dir"
# installed.lock: the lock file of the last install that succeeded.
if ! cmp -s "$here/package-lock.json" "$modules_dir/installed.lock"; then
  rm -f "$modules_dir/installed.lock"
  cp "$here/package.json" "$here/package-lock.json" "$modules_dir/"
  (cd "$modules_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefer-offline --no-audit --no-fund \
    --cache "$build_dir/npm-cache" >npm-ci.log 2>&1) || {
    cat "$modules_dir/npm-ci.log"
    echo "npm ci failed: puppeteer-core could not be installed (offline? the npm cache is $build_dir/npm-cache)"
    exit 1
  }
  cp "$here/package-lock.json" "$modules_dir/installed.lock"
fi

[[ "$install_only" == --install-only ]] && exit 0

export MIRELOK_SOURCE_DIR="$source_dir" MIRELOK_BUILD_DIR="$build_dir" CHROMIUM="$chromium"
export BROWSER_NODE_MODULES="$modules_dir/node_modules"
exec node "$here/demo.test.mjs"
