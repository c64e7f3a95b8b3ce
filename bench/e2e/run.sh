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
# E2E_PARTS (default "sink postfix feed postvane memory") picks the measurements to make;
# E2E_PERF=FILE records Postvane with perf during its runs into FILE (options in
# E2E_PERF_OPTS, default -g); E2E_SIZES picks the message sizes of its runs;
# E2E_PROGRAM runs another build of the server (a copy kept for comparison).
# Build first: bash scripts/build.sh release postvane pv-freeport
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-5000}
queued=${2:-100000}
build=${POSTVANE_BENCH_BUILD:-$root/build/release}
program=${E2E_PROGRAM:-$build/src/application/postvane}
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
parts=" ${E2E_PARTS:-sink postfix feed postvane memory} "
has() { [[ $parts == *" $1 "* ]]; }

# --- the sink alone
has sink && for size in 2048 102400; do
    sink "$count"
    start=$(now)
    feed 127.0.0.10:25 "$count" "$size"
    end=$(sink_done)
    figures[sink-$size]=$(rate "$count" "$start" "$end")
    echo "sink alone, $size bytes: ${figures[sink-$size]} messages/s" >&2
done

# --- Postfix
if has postfix; then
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
fi

# --- Postvane
POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" start "$work/broker" >"$work/broker.log" 2>&1
b=$work/broker
broker=$(cat "$(cat "$b/datadir")/broker.pid")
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

# publish <messages> <size>: documents for the ten domains into the outbox, as fast as
# the broker takes them: E2E_PUBLISHERS (default 4) publishers side by side, without a
# confirm per message (a synchronous call on the channel at the end: the broker handles
# a channel's methods in order, so every message before it has reached the queue)
publish() {
    local n=${E2E_PUBLISHERS:-4} i first=0 share jobs=()
    for ((i = 0; i < n; i++)); do
        share=$((($1 - first) / (n - i)))
        publisher "$url" "$first" "$share" "$2" "${3:-outbox}" &
        jobs+=($!)
        first=$((first + share))
    done
    wait "${jobs[@]}"
}
publisher() {
    /usr/bin/python3 - "$@" <<'PY'
import json, sys, pika
url, first, count, size, queue = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
connection = pika.BlockingConnection(pika.URLParameters(url))
channel = connection.channel()
if queue != "outbox":
    channel.queue_declare(queue, durable=True)
properties = pika.BasicProperties(content_type="application/json", delivery_mode=2)
line = "X" * 76 + "\r\n"
head = "From: sender@source.bench\r\nSubject: bench\r\nMessage-ID: <%d@bench>\r\n\r\n"
body = line * max(1, (size - len(head)) // len(line))
for i in range(first, first + count):
    document = {"envelope": "sender@source.bench", "recipient": "user%d@d%d.bench" % (i, i % 10 + 1),
                "mime": head % i + body}
    channel.basic_publish("", queue, json.dumps(document).encode(), properties)
channel.queue_declare(queue, passive=True)
connection.close()
PY
}
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

# the feed on its own (into a queue that nobody reads): how fast the publishers are
has feed && for size in 2048 102400; do
    start=$(now)
    publish "$count" "$size" feed
    end=$(now)
    figures[feed-$size]=$(rate "$count" "$start" "$end")
    echo "feed alone, $size bytes: ${figures[feed-$size]} messages/s" >&2
    /usr/bin/python3 -c 'import sys, pika; pika.BlockingConnection(pika.URLParameters(sys.argv[1])).channel().queue_delete("feed")' "$url"
done

"$program" --config-file "$pv/config.txt" >"$pv/out.log" 2>&1 &
server=$!
pids+=("$server")
for ((i = 0; i < 600; i++)); do
    [ -f "$pv/postvane.pid" ] && grep -q "^$server$" "$pv/postvane.pid" && break
    kill -0 "$server" || { echo "e2e: Postvane did not start; see its log:" >&2; tail -n 20 "$pv/app.log" "$pv/out.log" >&2; exit 1; }
    sleep 0.1
done
sleep 2
# the server's own CPU use while nothing arrives (timers, heartbeats): part of every
# per-message figure below, the more so the longer a run takes
idle_before=$(cpu "$server")
sleep 5
idle=$(echo "scale=1; ($(cpu "$server") - $idle_before) * 1000 / $ticks / 5" | bc)
echo "Postvane idle: $idle ms CPU per second" >&2
if [ -n "${E2E_PERF:-}" ]; then
    perf record ${E2E_PERF_OPTS:--g} -p "$server" -o "$E2E_PERF" >"$work/perf.log" 2>&1 &
    perf_pid=$!
    sleep 1
fi
# E2E_WATCH=1: every second, the connections to the sink and the broker's queues
if [ -n "${E2E_WATCH:-}" ]; then
    while kill -0 "$server" 2>/dev/null; do
        echo "watch $(date +%T.%N | cut -c1-10) sink connections $(ss -Htn state established dst 127.0.0.10:25 | wc -l)" \
            "$(bash "$root/tests/fixtures/rabbitmq.sh" ctl "$b" list_queues -q name messages_ready messages_unacknowledged 2>/dev/null |
               awk '$2 + $3 > 0 { printf "%s %s+%s  ", $1, $2, $3 }')" >&2
        sleep 1
    done &
fi
has postvane && for size in ${E2E_SIZES:-2048 102400}; do
    sink "$count"
    before=$(cpu "$server")
    broker_before=$(cpu "$broker")
    start=$(now)
    publish "$count" "$size"
    published=$(now)
    end=$(sink_done)
    after=$(cpu "$server")
    echo "broker CPU during the run: $(echo "scale=1; ($(cpu "$broker") - $broker_before) / $ticks" | bc) s" >&2
    echo "Postvane, $size bytes: outbox fed in $(echo "$published - $start" | bc) s" >&2
    figures[postvane-$size]=$(rate "$count" "$start" "$end")
    figures[cpu-$size]=$(echo "scale=1; ($after - $before) * 1000000 / $ticks / $count" | bc)
    echo "Postvane, $size bytes: ${figures[postvane-$size]} messages/s, ${figures[cpu-$size]} µs CPU per message" >&2
done

# memory: a large queue of 2 KB messages, the peak resident size while it is worked through
peak=0
if has memory; then
    sink "$queued"
    publish "$queued" 2048
    end=$(sink_done)
    peak=$(awk '/VmHWM/ { print $2 }' "/proc/$server/status")
    echo "Postvane peak resident memory with $queued queued: $((peak / 1024)) MiB" >&2
fi
if [ -n "${E2E_PERF:-}" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
fi
kill -TERM "$server"
wait "$server" || true

echo
printf '%-10s %12s %12s %12s %10s %10s %10s\n' size sink/s postfix/s postvane/s pv/postfix pv/sink cpu-µs/msg
for size in 2048 102400; do
    has postvane && has sink && has postfix || continue
    printf '%-10s %12s %12s %12s %10s %10s %10s\n' "$size" "${figures[sink-$size]}" "${figures[postfix-$size]}" \
        "${figures[postvane-$size]}" \
        "$(echo "scale=2; ${figures[postvane-$size]} / ${figures[postfix-$size]}" | bc)" \
        "$(echo "scale=2; ${figures[postvane-$size]} / ${figures[sink-$size]}" | bc)" "${figures[cpu-$size]}"
done
echo "peak RSS with $queued queued: $((peak / 1024)) MiB; idle CPU ${idle:-?} ms/s"
