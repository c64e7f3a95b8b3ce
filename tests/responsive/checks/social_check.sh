#!/usr/bin/env bash
# social_check.sh PAGE_TOOL BASELINE_DIR BUILD_DIR [--update]
set -euo pipefail
tool=$1 baseline=$2 build=$3
shift 3
modules=$(realpath -m "${POSTVANE_NODE_MODULES:-$build/../checks/node/node_modules}")
if [ ! -d "$modules/playwright-core" ] || [ ! -d "$modules/pixelmatch" ] || ! command -v chromium >/dev/null; then
  echo "skipped: needs chromium and npm playwright-core, pixelmatch, pngjs in $modules"
  exit 77
fi
out=$build/checks/social
mkdir -p "$out"
"$tool" "$out"
# every icon the pages name, drawn by the resource fixture's picture writer (64 by 64, a
# colour of its own)
/usr/bin/python3 - "$out" "$(dirname "$0")/../../fixtures" <<'PY'
import os, re, sys, zlib
out = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from resources import png
for page in ("social-25.html", "social-28.html"):
    for src in set(re.findall(r'src="(icons/[^"]+)"', open(os.path.join(out, page)).read())):
        os.makedirs(os.path.dirname(os.path.join(out, src)), exist_ok=True)
        with open(os.path.join(out, src), "wb") as f:
            f.write(png(64, 64, zlib.crc32(src.encode()) & 0xFFFFFF))
PY
NODE_PATH=$modules timeout 100 node "$(dirname "$0")/social_check.mjs" "$out" "$baseline" "$@"
