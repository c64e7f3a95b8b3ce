#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test. Servers that tests need are
# started privately on loopback by the test fixtures and stopped afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" sanitize
# The browser checks of web pages drive headless Chromium through three npm packages;
# where they cannot be installed (no registry reachable) those checks report "skipped".
node_dir="$root/build/checks/node"
if [ ! -d "$node_dir/node_modules/playwright-core" ] || [ ! -d "$node_dir/node_modules/pixelmatch" ] ||
   [ ! -d "$node_dir/node_modules/pngjs" ]; then
  command -v npm >/dev/null || apt-get install -y -q npm >/dev/null 2>&1 || true
  npm install --no-audit --no-fund --silent --prefix "$node_dir" playwright-core pixelmatch pngjs ||
    echo "npm packages not installed: the browser checks will be skipped"
fi
# The independent web-push peer (http_ece and web-push, pinned in tests/webpush/package-lock.json);
# without them its checks report "skipped".
webpush_dir="$root/build/checks/webpush"
if [ ! -d "$webpush_dir/node_modules/web-push" ] || ! cmp -s "$root/tests/webpush/package-lock.json" "$webpush_dir/package-lock.json"; then
  mkdir -p "$webpush_dir"
  cp "$root/tests/webpush/package.json" "$root/tests/webpush/package-lock.json" "$webpush_dir/"
  (cd "$webpush_dir" && npm ci --no-audit --no-fund --silent) ||
    echo "npm packages not installed: the web-push peer checks will be skipped"
fi
cd "$root/build/sanitize"
# handle_sigill: a failed undefined-behaviour check (a trap, see cmake/Postvane.cmake)
# is reported with its stack
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_sigill=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc)
# The whole-server tests (label whole-server) spend most of their minutes waiting on
# timers and peers: they run in a second lane (two at a time, or one per two cores)
# beside the others, which keep one test per core (one more on two cores fills the
# quarter of their time that goes idle while tests wait on brokers, databases and peers,
# but made tests that wait on a broker or stop the world for the leak checker fail under
# that load). The lane's report follows the others'.
lane_log=$(mktemp)
trap 'rm -f "$lane_log"' EXIT
lane_jobs=$(( (jobs + 1) / 2 ))
[ "$lane_jobs" -ge 2 ] || lane_jobs=2
ctest --output-on-failure --timeout 300 -j "$lane_jobs" -L whole-server "$@" > "$lane_log" 2>&1 &
lane=$!
status=0
ctest --output-on-failure --timeout 300 -j "$jobs" -LE whole-server "$@" || status=$?
lane_status=0
wait "$lane" || lane_status=$?
echo "--- whole-server tests"
cat "$lane_log"
[ "$status" -eq 0 ] && [ "$lane_status" -eq 0 ]
