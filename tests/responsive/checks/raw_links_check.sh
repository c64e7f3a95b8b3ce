#!/usr/bin/env bash
# raw_links_check.sh TOOL BUILD_DIR FILE...
set -euo pipefail
tool=$1 build=$2
shift 2
modules=$(realpath -m "${POSTVANE_NODE_MODULES:-$build/../checks/node/node_modules}")
if [ ! -d "$modules/playwright-core" ] || ! command -v chromium >/dev/null; then
  echo "skipped: needs chromium and npm playwright-core in $modules"
  exit 77
fi
out=$build/checks/raw-links
mkdir -p "$out"
names=$("$tool" "$out" "$@")
NODE_PATH=$modules timeout 110 node "$(dirname "$0")/raw_links_check.mjs" "$out" $names
