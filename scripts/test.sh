#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test. Servers that tests need are
# started privately on loopback by the test fixtures and stopped afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# npm packages of the independent checks: up to three tries a minute apart (a registry
# that fails once often answers minutes later). In CI (CI=true) a failed install ends the
# run: the checks that need the packages would fail for want of them.
npm_install() { # <what the packages are for> <command...>
  local what=$1 try
  shift
  for try in 1 2 3; do
    if "$@"; then
      return 0
    fi
    [ "$try" -eq 3 ] || { echo "npm install for $what failed (try $try of 3), trying again in 60 s" >&2; sleep 60; }
  done
  if [ "${CI:-}" = true ]; then
    echo "npm packages for $what not installed: stopping (CI=true)" >&2
    exit 1
  fi
  echo "npm packages for $what not installed: those checks will be skipped" >&2
}
node_packages() {
  # The browser checks of web pages drive headless Chromium through three npm packages
  # (npm is on PATH beside the node of this machine: Debian's npm package conflicts with it).
  node_dir="$root/build/checks/node"
  if [ ! -d "$node_dir/node_modules/playwright-core" ] || [ ! -d "$node_dir/node_modules/pixelmatch" ] ||
     [ ! -d "$node_dir/node_modules/pngjs" ]; then
    if ! command -v npm >/dev/null; then
      echo "npm is not on PATH" >&2
      [ "${CI:-}" != true ] || exit 1
    else
      npm_install "the browser checks" \
        npm install --no-audit --no-fund --silent --prefix "$node_dir" playwright-core pixelmatch pngjs
    fi
  fi
  # The independent web-push peer (http_ece and web-push, pinned in tests/webpush/package-lock.json).
  webpush_dir="$root/build/checks/webpush"
  # (installed.lock is written only after a whole install: one that was cut short is redone)
  if [ ! -d "$webpush_dir/node_modules/web-push" ] || ! cmp -s "$root/tests/webpush/package-lock.json" "$webpush_dir/installed.lock"; then
    mkdir -p "$webpush_dir"
    rm -f "$webpush_dir/installed.lock"
    cp "$root/tests/webpush/package.json" "$root/tests/webpush/package-lock.json" "$webpush_dir/"
    if ! command -v npm >/dev/null; then
      echo "npm is not on PATH" >&2
      [ "${CI:-}" != true ] || exit 1
    else
      npm_install "the web-push peer" bash -c 'cd "$1" && npm ci --no-audit --no-fund --silent && cp package-lock.json installed.lock' _ "$webpush_dir"
    fi
  fi
}
# They come in (network, little CPU) while the tree builds; their output follows the
# build's. Whatever this script leaves running when it ends is stopped.
node_log=$(mktemp)
lane_log=$(mktemp)
node_job= lane=
cleanup() {
  if [ -n "$node_job" ]; then
    pkill -P "$node_job" 2>/dev/null || true
    kill "$node_job" 2>/dev/null || true
  fi
  [ -z "$lane" ] || kill "$lane" 2>/dev/null || true
  rm -f "$node_log" "$lane_log"
}
trap cleanup EXIT
node_packages >"$node_log" 2>&1 &
node_job=$!
bash "$root/scripts/build.sh" sanitize
node_status=0
wait "$node_job" || node_status=$?
node_job=
cat "$node_log"
[ "$node_status" -eq 0 ] || exit "$node_status"
cd "$root/build/sanitize"
# handle_sigill: a failed undefined-behaviour check (a trap, see cmake/Postvane.cmake)
# is reported with its stack.
# intercept_tls_get_addr=0: this compiler's sanitizer runtime guesses the bounds of a
# thread's dynamic TLS blocks (those of libraries opened at run time: libpq's gnutls,
# com_err and p11-kit) from a header that this C library no longer writes; a block
# that happens to start 16 bytes into a page is read as one of gigabytes, and the leak
# checker's tracer crashes on it at exit (about one run in five of a PostgreSQL suite).
# Without the guess those blocks are ordinary heap blocks, reached through the thread's
# DTV, and scanned as such: no leak check is lost.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_sigill=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc)
# The whole-server tests (label whole-server) spend most of their minutes waiting on
# timers, peers and the broker: about a quarter of a core each (they share the lane's
# broker, the fixture acceptancebroker, each in a virtual host of its own). So they run in a second lane, six at a time however few the cores (or
# one per two cores on a larger machine), beside the others, which keep one test per core
# (one more on two cores fills the quarter of their time that goes idle while tests wait
# on brokers, databases and peers, but made tests that wait on a broker or stop the world
# for the leak checker fail under that load; four on two cores, beside eight of the
# lane, made a broker test abort and others take five times as long, and three cases of
# the lane miss their bounds: six leave the whole-server cases more room, and the lane
# still ends long before the others). The lane's report
# follows the others'.
# Groups that need no fixture and spend nearly all their time waiting on their own
# timers and peers (label waiting: under a tenth of a core each) go in the lane too,
# where they do not hold one of the others' places; a group that needs a fixture stays
# with the others, since each ctest run would start the fixture in the same directory.
lane_jobs=$(( (jobs + 1) / 2 ))
[ "$lane_jobs" -ge 6 ] || lane_jobs=6
ctest --output-on-failure --timeout 300 -j "$lane_jobs" -L 'whole-server|waiting' "$@" > "$lane_log" 2>&1 &
lane=$!
status=0
ctest --output-on-failure --timeout 300 -j "$jobs" -LE 'whole-server|waiting' "$@" || status=$?
lane_status=0
wait "$lane" || lane_status=$?
lane=
echo "--- the second lane: whole-server and waiting tests"
cat "$lane_log"
[ "$status" -eq 0 ] && [ "$lane_status" -eq 0 ]
