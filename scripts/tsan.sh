#!/usr/bin/env bash
# Builds the ThreadSanitizer tree and runs the whole suite there, less the few tests that
# ThreadSanitizer cannot run (listed below with the reason). Any data race, lock-order
# inversion or other report makes its test process exit non-zero (TSan's exit code 66),
# so a passing run is a run without reports.
#   scripts/tsan.sh [ctest options...]     e.g. scripts/tsan.sh -j4, scripts/tsan.sh -R test_rabbit
# The time limits of this tree are those of the others multiplied by
# POSTVANE_TIMEOUT_FACTOR (cmake/Postvane.cmake): the whole-server tests run several
# times slower under the sanitizer. No ThreadSanitizer suppressions are used.
# Build jobs: TSAN_BUILD_JOBS (default: ninja's choice). Whole-server tests need a
# private network namespace as always: `unshare --net bash -c 'ip link set lo up;
# scripts/tsan.sh -j4'` (as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" tsan ${TSAN_BUILD_JOBS:+-j"$TSAN_BUILD_JOBS"}

# CTest names (regular expressions) that ThreadSanitizer cannot run, each with its reason.
excluded=(
  # crash reports: every case raises a fatal signal and writes the report inside the
  # handler, where ThreadSanitizer holds the signal back and reports each allocation
  '^test_crash:CrashReporter$'
)
# Single cases that skip themselves in this build (#ifdef __SANITIZE_THREAD__), for
# the same reasons, so that the rest of their suites still run here:
#   Server.FatalSignalIsReportedUnlessDisabled (tests/application): a crash report
#   ResourcesTest.HostNameFromPrivateResolverFiles (tests/responsive): threads started
#     in a child forked from a threaded process
#   WebServer.ListenerFailuresAreWorded (tests/web): the same (its unprivileged child)
#   Signals.StartGuardEndsAWaitingStart (tests/application): the same (the start guard's
#     thread in a forked child)
# and two checks the sanitizer's shadow memory multiplies: DmarcReport's bound on the
# resident size of a huge attachment (tests/mail) and the server's peak memory for
# hostile headers (BigMessage.HostileHeadersCostAFewTimesTheMessage, tests/acceptance).

# halt_on_error=0: every report of a process, not only the first;
# second_deadlock_stack=1: both stacks of a lock-order inversion;
# die_after_fork=0: children forked by a threaded process (the log's fork, test
# helpers that fork and exec) go on instead of being ended by the sanitizer;
# allocator_may_return_null=1: a deliberately huge allocation (an announced body size
# of 2^62 bytes) fails as it does outside the sanitizer instead of ending the process.
# The shared broker fixture heartbeats every 5 s here instead of 2: with 2 s, the 60 MB
# publish of RabbitMQ.LargeMessageRoundTripKeepsTheConnection lost its connection under
# the sanitizer on a loaded machine. The tests that depend on the interval read it from
# the fixture.
export POSTVANE_BROKER_HEARTBEAT=${POSTVANE_BROKER_HEARTBEAT:-5}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:die_after_fork=0:allocator_may_return_null=1}
cd "$root/build/tsan"
args=(--output-on-failure --timeout 600)
if [ ${#excluded[@]} -gt 0 ]; then
  pattern=$(IFS='|'; echo "${excluded[*]}")
  args+=(-E "$pattern")
fi
ctest "${args[@]}" "$@"
