#!/usr/bin/env bash
# feed_check.sh PAGE_TOOL SOURCE_DIR BUILD_DIR
# Starts the feed server (tests/fixtures/feeds.py) on a free loopback port, writes the
# page and follows its links in headless Chromium.
set -euo pipefail
tool=$1 source=$2 build=$3
modules=$(realpath -m "${POSTVANE_NODE_MODULES:-$build/../checks/node/node_modules}")
if [ ! -d "$modules/playwright-core" ] || ! command -v chromium >/dev/null; then
  echo "skipped: needs chromium and npm playwright-core in $modules"
  exit 77
fi
out=$build/checks/feed
mkdir -p "$out"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$source/tests/fixtures/feeds.py" "$port" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.2
done
"$tool" "http://127.0.0.1:$port" "$out"
NODE_PATH=$modules timeout 100 node "$(dirname "$0")/feed_check.mjs" "$out/feed.html" "http://127.0.0.1:$port"
