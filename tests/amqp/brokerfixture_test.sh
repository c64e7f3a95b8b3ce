#!/usr/bin/env bash
# The private broker of tests/fixtures/rabbitmq.sh leaves nothing running once stopped:
# its node, its start script and its epmd, also when that epmd went away while the node
# was down and the node was started again (the node used to start an "epmd -daemon" of
# its own then, which outlived the fixture and its data folder).
#   brokerfixture_test.sh      (POSTVANE_BUILD_DIR: the build tree, for pv-freeport)
set -uo pipefail
fixture=$(cd "$(dirname "$0")/../fixtures" && pwd)/rabbitmq.sh
dir=$(mktemp -d /tmp/postvane-brokerfixture.XXXXXX)
failed=0
fail() { echo "FAILED: $*"; failed=1; }
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
cleanup() { bash "$fixture" stop "$dir" >/dev/null 2>&1; rm -rf "$dir"; }
trap cleanup EXIT

bash "$fixture" start "$dir" || { echo "FAILED: the broker did not start"; exit 1; }
epmdport=$(cat "$dir/epmdport") port=$(cat "$dir/port") data=$(cat "$dir/datadir")
listening "$epmdport" || fail "no epmd on its port $epmdport"
# the fixture's epmd goes while the node is down, and the node starts again
kill -TERM "$(cat "$data/epmd.pid")"
for ((i = 0; i < 50; i++)); do listening "$epmdport" || break; sleep 0.1; done
bash "$fixture" restart "$dir" || fail "the broker did not start again"
listening "$port" || fail "the broker does not listen on $port after its restart"
bash "$fixture" stop "$dir" || fail "the stop failed"
for ((i = 0; i < 50; i++)); do listening "$epmdport" || listening "$port" || break; sleep 0.1; done
listening "$epmdport" && fail "an epmd still listens on $epmdport: $(ss -Hltnp "sport = :$epmdport")"
listening "$port" && fail "the broker still listens on $port"
[ -d "$data" ] && fail "the data folder $data is left"
[ "$failed" -eq 0 ] && echo "passed"
exit "$failed"
