#!/usr/bin/env bash
# linkblocks_check.sh PAGE_TOOL BASELINE_DIR BUILD_DIR [--update]
set -euo pipefail
tool=$1 baseline=$2 build=$3
shift 3
modules=$(realpath -m "${POSTVANE_NODE_MODULES:-$build/../checks/node/node_modules}")
if [ ! -d "$modules/playwright-core" ] || [ ! -d "$modules/pixelmatch" ] || ! command -v chromium >/dev/null; then
  echo "skipped: needs chromium and npm playwright-core, pixelmatch, pngjs in $modules"
  exit 77
fi
out=$build/checks/linkblocks
mkdir -p "$out"
"$tool" "$out"
NODE_PATH=$modules timeout 100 node "$(dirname "$0")/linkblocks_check.mjs" "$out" "$baseline" "$@"
