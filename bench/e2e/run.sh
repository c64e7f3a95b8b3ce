#!/usr/bin/env bash
# End-to-end delivery rate, not run by CI: messages per second from the feed to an
# smtp-sink, for 2 KB and 100 KB messages to 10 destination domains, for
#   - the sink alone (smtp-source straight into it): the limit,
#   - a private Postfix (own configuration, queue and data folders; MX lookups through
#     the same name server) fed by smtp-source over SMTP,
#   - Postvane (release build) fed through its outbox, sending from 4 addresses,
# all to the same sink, each measured from the start of the feed until the sink has
# taken the last message. Also Postvane's CPU time per message and its peak resident
# memory while it works through a large queue. Prints the ratios.
# Runs as root inside a private network and mount namespace that it makes itself:
# every address is on loopback (sink 127.0.0.10:25, name server 127.0.0.53, sending
# addresses 127.0.0.2-5).
#   bash bench/e2e/run.sh [messages per run (default 5000)] [queued messages for the memory figure (default 100000)]
# Build first: bash scripts/build.sh release postvane pv-freeport
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-5000}
queued=${2:-100000}
build=${POSTVANE_BENCH_BUILD:-$root/build/release}
program=$build/src/application/postvane
if [ -z "${E2E_INSIDE:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "e2e: needs root (network and mount namespaces)" >&2; exit 1; }
    [ -x "$program" ] || { echo "e2e: no $program; build it first (scripts/build.sh release postvane pv-freeport)" >&2; exit 1; }
    exec env E2E_INSIDE=1 unshare --net --mount --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/postvane-e2e.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    set +e
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    if [ -f "$work/postfix/queue/pid/master.pid" ]; then kill "$(tr -d ' ' <"$work/postfix/queue/pid/master.pid")" 2>/dev/null; fi
    POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" stop "$work/broker" >/dev/null 2>&1
    sleep 1
    [ -n "${E2E_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export POSTVANE_BUILD_DIR=$build

ip link set lo up
for n in 2 3 4 5; do ip addr add "127.0.0.$n/32" dev lo; done
domains=()
records=()
for n in $(seq 1 10); do
    domains+=("d$n.bench")
    records+=(--mx-host="d$n.bench,mx.d$n.bench,10" --host-record="mx.d$n.bench,127.0.0.10")
done
source "$root/tests/fixtures/lib.sh"
set +u
fixture_dnsmasq "$work/dns" 127.0.0.53 --local=/bench/ "${records[@]}"
set -u
pids+=("$(cat "$work/dns/pid")")
echo "nameserver 127.0.0.53" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

# seconds since the epoch with a fraction
now() { date +%s.%N; }
rate() { echo "scale=1; $1 / ($3 - $2)" | bc; }

# sink <messages>: an smtp-sink on 127.0.0.10:25 that ends after that many messages
sink() {
    smtp-sink -u postfix -M "$1" 127.0.0.10:25 1024 >/dev/null 2>&1 &
    sink_pid=$!
    fixture_wait_port_on 127.0.0.10 25
}
fixture_wait_port_on() {
    local i
    for ((i = 0; i < 100; i++)); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.1; done
    echo "e2e: nothing listens on $1:$2" >&2
    return 1
}
# waits for the sink to end (every message taken), at most 600 s; the end time
sink_done() {
    local i
    for ((i = 0; i < 6000; i++)); do
        kill -0 "$sink_pid" 2>/dev/null || { now; return 0; }
        sleep 0.1
    done
    kill "$sink_pid" 2>/dev/null
    echo "e2e: the sink did not take every message within 600 s" >&2
    echo 0
}
# feed <host:port> <messages> <size>: smtp-source, spread over the ten domains
feed() {
    local n per=$(($2 / 10)) jobs=()
    for n in $(seq 1 10); do
        smtp-source -s 4 -m "$per" -l "$3" -M source.bench -f sender@source.bench -t "user@d$n.bench" "$1" >/dev/null 2>&1 &
        jobs+=($!)
    done
    wait "${jobs[@]}"
}

declare -A figures

# --- the sink alone
for size in 2048 102400; do
    sink "$count"
    start=$(now)
    feed 127.0.0.10:25 "$count" "$size"
    end=$(sink_done)
    figures[sink-$size]=$(rate "$count" "$start" "$end")
    echo "sink alone, $size bytes: ${figures[sink-$size]} messages/s" >&2
done

# --- Postfix
pf=$work/postfix
mkdir -p "$pf/etc" "$pf/queue" "$pf/data"
chown postfix "$pf/data"
cp -a /etc/postfix/. "$pf/etc/"
pfport=$(fixture_free_port)
cat >"$pf/etc/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = postfix.bench
mydestination =
mynetworks = 127.0.0.0/8
relay_domains = bench
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_peername_lookup = no
smtp_bind_address = 127.0.0.2
smtp_tls_security_level = none
default_destination_concurrency_limit = 20
default_process_limit = 200
maillog_file = $pf/maillog
maillog_file_prefixes = $pf
alias_maps =
alias_database =
local_recipient_maps =
biff = no
CONF
sed -i -e '/^smtp \+inet/d' -e '/^submission\|^smtps/d' "$pf/etc/master.cf"
echo "127.0.0.1:$pfport inet n - n - - smtpd" >>"$pf/etc/master.cf"
awk 'BEGIN{OFS=" "} /^[a-z0-9.:]+ +(unix|inet|fifo|pass|unix-dgram)/ {$5="n"} {print}' "$pf/etc/master.cf" >"$pf/master.tmp"
mv "$pf/master.tmp" "$pf/etc/master.cf"
mount --bind "$pf/etc" /etc/postfix
postfix check >"$pf/check.log" 2>&1 || true
postfix start-fg >"$pf/start.log" 2>&1 &
pids+=($!)
fixture_wait_port_on 127.0.0.1 "$pfport"
for size in 2048 102400; do
    sink "$count"
    start=$(now)
    feed "127.0.0.1:$pfport" "$count" "$size"
    end=$(sink_done)
    figures[postfix-$size]=$(rate "$count" "$start" "$end")
    echo "Postfix, $size bytes: ${figures[postfix-$size]} messages/s" >&2
done
postfix stop >/dev/null 2>&1 || true
sleep 2

# --- Postvane
POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" start "$work/broker" >"$work/broker.log" 2>&1
b=$work/broker
url="amqp://$(cat "$b/user"):$(cat "$b/password")@127.0.0.1:$(cat "$b/port")/"
pv=$work/postvane
mkdir -p "$pv"
cat >"$pv/config.txt" <<CONF
server-id: 1
application-log: $pv/app.log
database-address: sqlite://$pv/postvane.db
lock: $pv/postvane.pid
www-dir: $pv
www-host: bench.test
smtp-ip: 127.0.0.1
smtp-port: $(fixture_free_port)
disable-crash-post: true
rabbitmq-address: $url
rabbitmq-results: results
CONF
for log in send received download www; do
    printf '%s-log: %s\n%s-bin-log: %s\n' "$log" "$pv/$log.log" "$log" "$pv/$log.bin" >>"$pv/config.txt"
done
# the configuration database, with a host name for each sending address (the host's
# addresses but loopback's own: 127.0.0.2-5)
"$program" --config-file "$pv/config.txt" --repair-database >/dev/null
/usr/bin/python3 - "$pv/postvane.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for n in range(2, 6):
    db.execute("insert into mtanames (ip, name) values (?, ?)", ("127.0.0.%d" % n, "mta%d.bench" % n))
db.commit()
PY

# publish <messages> <size> [start?]: documents for the ten domains into the outbox
publish() {
    /usr/bin/python3 - "$url" "$1" "$2" <<'PY'
import json, sys, pika
url, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
connection = pika.BlockingConnection(pika.URLParameters(url))
channel = connection.channel()
channel.confirm_delivery()
line = "X" * 76 + "\r\n"
for i in range(count):
    mime = "From: sender@source.bench\r\nSubject: bench\r\nMessage-ID: <%d@bench>\r\n\r\n" % i
    mime += line * max(1, (size - len(mime)) // len(line))
    document = {"envelope": "sender@source.bench", "recipient": "user%d@d%d.bench" % (i, i % 10 + 1), "mime": mime}
    channel.basic_publish("", "outbox", json.dumps(document).encode(),
                          pika.BasicProperties(content_type="application/json", delivery_mode=2))
connection.close()
PY
}
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

"$program" --config-file "$pv/config.txt" >"$pv/out.log" 2>&1 &
server=$!
pids+=("$server")
for ((i = 0; i < 600; i++)); do
    [ -f "$pv/postvane.pid" ] && grep -q "^$server$" "$pv/postvane.pid" && break
    kill -0 "$server" || { echo "e2e: Postvane did not start; see its log:" >&2; tail -n 20 "$pv/app.log" "$pv/out.log" >&2; exit 1; }
    sleep 0.1
done
sleep 2
for size in 2048 102400; do
    sink "$count"
    before=$(cpu "$server")
    start=$(now)
    publish "$count" "$size"
    end=$(sink_done)
    after=$(cpu "$server")
    figures[postvane-$size]=$(rate "$count" "$start" "$end")
    figures[cpu-$size]=$(echo "scale=1; ($after - $before) * 1000000 / $ticks / $count" | bc)
    echo "Postvane, $size bytes: ${figures[postvane-$size]} messages/s, ${figures[cpu-$size]} µs CPU per message" >&2
done

# memory: a large queue of 2 KB messages, the peak resident size while it is worked through
sink "$queued"
publish "$queued" 2048
end=$(sink_done)
peak=$(awk '/VmHWM/ { print $2 }' "/proc/$server/status")
echo "Postvane peak resident memory with $queued queued: $((peak / 1024)) MiB" >&2
kill -TERM "$server"
wait "$server" || true

echo
printf '%-10s %12s %12s %12s %10s %10s %10s\n' size sink/s postfix/s postvane/s pv/postfix pv/sink cpu-µs/msg
for size in 2048 102400; do
    printf '%-10s %12s %12s %12s %10s %10s %10s\n' "$size" "${figures[sink-$size]}" "${figures[postfix-$size]}" \
        "${figures[postvane-$size]}" \
        "$(echo "scale=2; ${figures[postvane-$size]} / ${figures[postfix-$size]}" | bc)" \
        "$(echo "scale=2; ${figures[postvane-$size]} / ${figures[sink-$size]}" | bc)" "${figures[cpu-$size]}"
done
echo "peak RSS with $queued queued: $((peak / 1024)) MiB"
