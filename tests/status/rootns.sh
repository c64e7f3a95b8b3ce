#!/usr/bin/env bash
# Runs the namespace tests of the root inside `unshare --net --mount`: loopback up, a
# private dnsmasq on 127.0.0.53 with the records below, and resolver files of our own
# mounted over /etc/resolv.conf and /etc/hosts (in this namespace only).
#   unshare --net --mount bash rootns.sh TEST-BINARY
set -eu
binary=$1
ip link set lo up
dir=$(mktemp -d)
trap 'kill $(cat "$dir/pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$dir"' EXIT
dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts --bind-interfaces \
    --port 53 --listen-address 127.0.0.53 --local=/test/ --local-ttl=300 \
    --mx-host=one.test,mx.shared.test,10 --mx-host=two.test,mx.shared.test,20 \
    --host-record=mx.shared.test,127.0.1.1 >"$dir/out" 2>&1 &
echo $! >"$dir/pid"
for ((i = 0; i < 100; i++)); do
    ss -Hlun "sport = :53" | grep -q "127.0.0.53:53" && break
    sleep 0.1
done
echo "nameserver 127.0.0.53" >"$dir/resolv.conf"
: >"$dir/hosts"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount --bind "$dir/hosts" /etc/hosts
POSTVANE_ROOT_NAMESPACE=1 "$binary" --gtest_filter='Namespace.*'
