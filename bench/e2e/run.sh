#!/usr/bin/env bash
# End-to-end delivery rate, not run by CI: messages per second from the feed to the
# sinks, for 2 KB and 100 KB messages to 10 destination domains, for
#   - the sinks alone (smtp-source straight into them, E2E_SOURCE_SESSIONS sessions per
#     domain, default 10): their own limit,
#   - a private Postfix (own configuration, queue and data folders; MX lookups through
#     the same name server) fed by smtp-source over SMTP,
#   - the broker alone: the broker's side of Postvane's road with nothing else done per
#     message, by a client of the bench's own (bench/e2e/brokeralone.c on librabbitmq,
#     none of the server's AMQP code) on the same broker: persistent messages fed into a
#     durable outbox, taken with a prefetch of 1,000, each acknowledged after its
#     persistent ~1 KB result is confirmed into a durable results queue (100 unconfirmed
#     at most), the results taken by a reader; once with an acknowledgement per message
#     and once with one acknowledgement (multiple) per round of confirms; measured from
#     the start of the feed until the reader has the last result: the ceiling of the road,
#   - Postvane (release build) fed through its outbox, sending from 4 addresses,
# every feed (the server's, the broker alone's) by the bench's compiled client
# (bench/e2e/feed.c, target e2e_feed: E2E_PUBLISHERS connections side by side, default 4),
# all to the same sinks, each measured from the start of the feed until the sinks have
# taken the last message. The sinks are E2E_SINKS (default 4) smtp-sink processes on
# 127.0.0.10, .11, ...; the MX host of domain dN is sink (N - 1) modulo that count.
# A sink never ends by itself (one that stops after a count of messages may go before
# its last reply is out, and the sender rightly retries that message later): the run
# ends when the sinks' own counters reach the count.
# Also the SMTP side alone: a client of the bench's own (bench/e2e/smtpalone.c) sending
# into the sinks with pipelining, one write per message, E2E_SOURCE_SESSIONS connections
# per domain of 50 messages each (the server's built-in per connection): its rate and
# CPU per message.
# Also Postvane's CPU time per message (and the kernel's part of it) beside that of the
# clients above (smtp-source and the SMTP-alone client into the sinks, the broker-alone
# client), its CPU by
# thread, the connections it used, and a check that every message has one result and no
# delay queue holds anything (a failed check exits 3). Prints the ratios, Postvane's rate
# as a fraction of the broker alone's among them.
# Memory, each figure in a server process of its own, started for it after the rate runs
# and fed while it is stopped (SIGSTOP), so that the queue is really there: the peak
# resident size of a process that works through N queued 2 KB messages (N the second
# argument), and of one that works through E2E_LARGE_QUEUED (default 5000) queued 100 KB
# messages, its outbox prefetch (1,000) full of them.
# Runs as root inside a private network and mount namespace that it makes itself:
# every address is on loopback (sinks 127.0.0.10-, name server 127.0.0.53, sending
# addresses 127.0.0.2-5).
#   bash bench/e2e/run.sh [messages per run (default 5000)] [queued messages for the memory figure (default 100000)]
# E2E_PARTS (default "sink postfix feed alone postvane memory") picks the measurements to make;
# E2E_PERF=FILE records Postvane with perf during its runs into FILE (options in
# E2E_PERF_OPTS, default -g); E2E_SYSCALLS=1 counts the server's system calls during
# each fed run (perf on the raw_syscalls tracepoint, which does not slow it the way a
# tracer would) and prints them per message and thread name; E2E_SIZES picks the
# message sizes of its runs;
# E2E_PROGRAM runs another build of the server (a copy kept for comparison);
# E2E_CONFIG adds lines to the server's configuration file (e.g. "smtp-threads: 4");
# E2E_CONNECT_RATE (default 100) is the server's smtp-connect-rate (10 is its built-in
# pacing, see below);
# E2E_CAPACITY="maxqueue=0 ..." adds a general capacity rule with those values;
# E2E_WATCH=1 prints, every second, the sink connections and the broker's queues;
# E2E_BROKER_TOP=1 prints, every few seconds, how busy the broker's schedulers were and
# its five busiest processes (queues and channels by name) by their share of its work;
# E2E_BROKER_SCHEDULERS (default 2, as the tests') gives the broker more schedulers;
# E2E_ALLOCS=1 counts the server's allocations (malloc, calloc, realloc) and frees per
# thread name during each fed run, through a library preloaded into it (bench/e2e/allocs.c,
# target e2e_allocs), and prints them per message beside the CPU by thread;
# E2E_DRAIN=1 adds for each size a run whose feed goes into the outbox while the server
# is stopped (SIGSTOP), timed from its SIGCONT: the delivery without the feed beside it;
# and the same for the broker alone (its client started once the outbox is full).
# The results queue is read while the server delivers (by the same compiled client), as
# the sending application would
# (E2E_RESULTS_READER=0 leaves the results in the broker, which then holds every result
# of the run in memory and slows down); the check then also finds each message's result
# there exactly once. The broker's heartbeat is a minute, so that a stopped server keeps
# its connections.
# Build first: bash scripts/build.sh release postvane pv-freeport e2e_feed e2e_brokeralone e2e_smtpalone
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=$((${1:-5000} / 10 * 10))
queued=${2:-100000}
build=${POSTVANE_BENCH_BUILD:-$root/build/release}
program=${E2E_PROGRAM:-$build/src/application/postvane}
alone_program=$build/bench/e2e_brokeralone
smtp_alone_program=$build/bench/e2e_smtpalone
feed_program=$build/bench/e2e_feed
allocs_library=$build/bench/libe2e_allocs.so
if [ -z "${E2E_INSIDE:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "e2e: needs root (network and mount namespaces)" >&2; exit 1; }
    [ -x "$program" ] || { echo "e2e: no $program; build it first (scripts/build.sh release postvane pv-freeport e2e_feed e2e_brokeralone e2e_smtpalone)" >&2; exit 1; }
    [[ " ${E2E_PARTS:-alone} " != *" alone "* || -x "$alone_program" ]] ||
        { echo "e2e: no $alone_program; build it first (scripts/build.sh release e2e_brokeralone)" >&2; exit 1; }
    [[ " ${E2E_PARTS:-sink} " != *" sink "* || -x "$smtp_alone_program" ]] ||
        { echo "e2e: no $smtp_alone_program; build it first (scripts/build.sh release e2e_smtpalone)" >&2; exit 1; }
    [ -x "$feed_program" ] || { echo "e2e: no $feed_program; build it first (scripts/build.sh release e2e_feed)" >&2; exit 1; }
    [ -z "${E2E_ALLOCS:-}" ] || [ -f "$allocs_library" ] ||
        { echo "e2e: no $allocs_library; build it first (scripts/build.sh release e2e_allocs)" >&2; exit 1; }
    exec env E2E_INSIDE=1 unshare --net --mount --propagation private bash "$0" "$@"
fi

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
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
nsinks=${E2E_SINKS:-4}
for n in 2 3 4 5; do ip addr add "127.0.0.$n/32" dev lo; done
sinkaddr() { echo "127.0.0.$((10 + $1))"; }
# the sink that takes domain dN's mail
sinkof() { sinkaddr $((($1 - 1) % nsinks)); }
domains=()
records=()
for n in $(seq 1 10); do
    domains+=("d$n.bench")
    records+=(--mx-host="d$n.bench,mx.d$n.bench,10" --host-record="mx.d$n.bench,$(sinkof "$n")")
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

# sink <messages>: the smtp-sinks, fresh for each run, each printing its running counters
# (ended sessions, QUITs, messages) into its own file; the run wants that many messages
sink_pids=()
sink() {
    local k
    sink_want=$1
    sink_pids=()
    for ((k = 0; k < nsinks; k++)); do
        smtp-sink -c -u postfix "$(sinkaddr "$k"):25" 1024 >"$work/sink.$k" 2>&1 &
        sink_pids+=($!)
        pids+=($!)
    done
    for ((k = 0; k < nsinks; k++)); do fixture_wait_port_on "$(sinkaddr "$k")" 25; done
}
fixture_wait_port_on() {
    local i
    for ((i = 0; i < 100; i++)); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.1; done
    echo "e2e: nothing listens on $1:$2" >&2
    return 1
}
# sink_count <field>: the sinks' counter (sess, quit or mesg) summed (few processes: it
# runs five times a second next to the server being measured)
sink_count() {
    local k
    for ((k = 0; k < nsinks; k++)); do tail -c 80 "$work/sink.$k" 2>/dev/null; echo; done |
        tr '\r' '\n' | awk -v key="$1=" '/^sess=/ { last[k] = $0 } /^$/ { k++ }
            END { for (i in last) { n = split(last[i], f, "[ =]"); for (j = 1; j < n; j += 2) if (f[j] "=" == key) total += f[j + 1] } print total + 0 }'
}
# waits until the sinks have taken every message, at most 600 s; sink_end is the end time
# (0 when they did not), sink_connections is the number of sessions they saw (ended ones
# and those still open)
sink_done() {
    local i end=0
    for ((i = 0; i < 3000; i++)); do
        if (($(sink_count mesg) >= sink_want)); then end=$(now); break; fi
        if [ -n "${server:-}" ] && ! kill -0 "$server" 2>/dev/null; then
            echo "e2e: Postvane has gone; the end of its log:" >&2
            tail -n 5 "$pv/app.log" "$pv/out.log" >&2
            exit 1
        fi
        sleep 0.2
    done
    ((i < 3000)) || echo "e2e: the sinks did not take every message within 600 s ($(sink_count mesg) of $sink_want)" >&2
    sink_connections=$(($(sink_count sess) + $(ss -Htn state established '( sport = :25 )' | wc -l)))
    sink_end=$end
}
# ends the sinks of a run (connections still open to them are lost: nothing is in flight)
sink_stop() {
    local pid
    for pid in "${sink_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
    sink_pids=()
}
# feed <host:port or "sinks"> <messages> <size> <sessions per domain>: smtp-source,
# spread over the ten domains ("sinks": each domain's share straight to its sink, many
# messages per connection as a mail server sends them)
feed() {
    local n per=$(($2 / 10)) jobs=() target reuse=()
    for n in $(seq 1 10); do
        target=$1
        [ "$target" != sinks ] || { target="$(sinkof "$n"):25"; reuse=(-d); }
        smtp-source "${reuse[@]}" -s "$4" -m "$per" -l "$3" -M source.bench -f sender@source.bench -t "user@d$n.bench" "$target" >/dev/null 2>&1 &
        jobs+=($!)
    done
    wait "${jobs[@]}"
}

declare -A figures
parts=" ${E2E_PARTS:-sink postfix feed alone postvane memory} "
has() { [[ $parts == *" $1 "* ]]; }

# client_cpu <output>: a bench client's own CPU per message of the run, in µs, from the
# "cpu SECONDS" line it prints at its end
client_cpu() { awk -v n="$count" '$1 == "cpu" { printf "%.1f", $2 * 1000000 / n }' "$1"; }

# --- the sink alone
has sink && for size in 2048 102400; do
    sink "$count"
    start=$(now)
    # the feed's CPU: that of its smtp-source processes (the subshell's waited children)
    source_cpu=$( (feed sinks "$count" "$size" "${E2E_SOURCE_SESSIONS:-10}"; times) | awk 'NR == 2 {
        n = split($0, t, " "); for (i = 1; i <= n; i++) { split(t[i], f, "[ms]"); total += f[1] * 60 + f[2] } print total }')
    sink_done
    end=$sink_end
    sink_stop
    figures[sink-$size]=$(rate "$count" "$start" "$end")
    figures[sinkcpu-$size]=$(echo "scale=1; $source_cpu * 1000000 / $count" | bc)
    echo "sink alone, $size bytes: ${figures[sink-$size]} messages/s; smtp-source's CPU ${figures[sinkcpu-$size]} µs per message" >&2
    # the same into fresh sinks by the pipelining client
    sink "$count"
    targets=()
    for n in $(seq 1 10); do targets+=("$(sinkof "$n"):25/d$n.bench"); done
    start=$(now)
    "$smtp_alone_program" "$count" "$size" "${E2E_SOURCE_SESSIONS:-10}" 50 "${targets[@]}" >"$work/smtpalone.out" 2>&1 ||
        { echo "e2e: the SMTP-alone client failed:" >&2; cat "$work/smtpalone.out" >&2; exit 1; }
    sink_done
    sink_stop
    figures[smtpalone-$size]=$(rate "$count" "$start" "$sink_end")
    figures[smtpalonecpu-$size]=$(client_cpu "$work/smtpalone.out")
    echo "SMTP alone (pipelined), $size bytes: ${figures[smtpalone-$size]} messages/s, the client's CPU ${figures[smtpalonecpu-$size]} µs per message ($(head -n 1 "$work/smtpalone.out"))" >&2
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
    feed "127.0.0.1:$pfport" "$count" "$size" 4
    sink_done
    end=$sink_end
    sink_stop
    figures[postfix-$size]=$(rate "$count" "$start" "$end")
    echo "Postfix, $size bytes: ${figures[postfix-$size]} messages/s" >&2
done
postfix stop >/dev/null 2>&1 || true
sleep 2
fi

# --- Postvane
RABBITMQ_FIXTURE_SCHEDULERS=${E2E_BROKER_SCHEDULERS:-2} POSTVANE_BROKER_HEARTBEAT=60 POSTVANE_BUILD_DIR=$build \
    bash "$root/tests/fixtures/rabbitmq.sh" start "$work/broker" >"$work/broker.log" 2>&1
b=$work/broker
broker=$(cat "$(cat "$b/datadir")/broker.pid")
url="amqp://$(cat "$b/user"):$(cat "$b/password")@127.0.0.1:$(cat "$b/port")/"
pv=$work/postvane
mkdir -p "$pv"
# The pacing of new connections for this road. The built-in one (smtp-connect-rate 10:
# ten new connections a second from one sending address to one sink) with the built-in
# 50 messages a connection carries lets a route deliver at most 500 messages a second,
# and the two busiest sinks here take three of the ten domains each over four routes:
# about 6,700 messages a second in all, however fast the rest of the road is (the
# process log says "[CONNECTIONS] ... further ones wait"). The sinks take everything,
# so the bench lets a route open 100 a second; E2E_CONNECT_RATE=10 runs the built-in.
connect_rate=${E2E_CONNECT_RATE:-100}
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
smtp-connect-rate: $connect_rate
CONF
[ -z "${E2E_CONFIG:-}" ] || printf '%s\n' "$E2E_CONFIG" >>"$pv/config.txt"
for log in send received download www; do
    printf '%s-log: %s\n%s-bin-log: %s\n' "$log" "$pv/$log.log" "$log" "$pv/$log.bin" >>"$pv/config.txt"
done
# the configuration database, with a host name for each sending address (the host's
# addresses but loopback's own: 127.0.0.2-5)
"$program" --config-file "$pv/config.txt" --repair-database >/dev/null
/usr/bin/python3 - "$pv/postvane.db" "${E2E_CAPACITY:-}" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for n in range(2, 6):
    db.execute("insert into mtanames (ip, name) values (?, ?)", ("127.0.0.%d" % n, "mta%d.bench" % n))
# E2E_CAPACITY="maxqueue=0 ip_maxconnections=20 ...": a general capacity rule with those
# values (everything else unset)
values = dict(item.split("=") for item in sys.argv[2].split())
if values:
    columns = [row[1] for row in db.execute("pragma table_info(capacity)")
               if row[2].lower() == "integer" and row[1] not in ("id", "precedence", "meaningful", "flags")]
    row = {column: int(values.get(column, -1)) for column in columns}
    cursor = db.execute("insert into capacity (name, %s) values ('bench', %s)" % (", ".join(row), ", ".join("?" * len(row))),
                        list(row.values()))
    db.execute("insert into capacity_rules (capacity_id, pool_id, localip, domain) values (?, -1, '', '')", (cursor.lastrowid,))
db.commit()
PY

# publish <messages> <size> [queue]: documents for the ten domains into the outbox, as fast
# as the broker takes them: the bench's compiled feed (bench/e2e/feed.c) with
# E2E_PUBLISHERS (default 4) connections side by side, without a confirm per message
# (a synchronous call on each channel at the end: the broker handles a channel's methods
# in order, so every message before it has reached the queue); pinned with the rest of
# the bench, it takes a small part of the cores the server runs on
publish() {
    "$feed_program" 127.0.0.1 "$(cat "$b/port")" "$(cat "$b/user")" "$(cat "$b/password")" publish "${3:-outbox}" 0 "$1" "$2" \
        "${E2E_PUBLISHERS:-4}" || { echo "e2e: the feed failed" >&2; exit 1; }
}
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
kernel_cpu() { awk '{ print $15 }' "/proc/$1/stat"; }
# the process's read and write system calls so far, untraced: "reads writes" (the
# kernel counts read, readv, write, writev and the like; send, sendto, recv and
# recvfrom are not among them)
io_calls() { awk '$1 == "syscr:" { r = $2 } $1 == "syscw:" { w = $2 } END { print r, w }' "/proc/$1/io"; }
ticks=$(getconf CLK_TCK)
# waits (at most a minute) until the broker has done what an earlier part left it
# (deleting a queue of thousands of messages takes it seconds): under 5% of a core
# over half a second, so that every run starts from a quiet broker
settle() {
    local i before
    for ((i = 0; i < 120; i++)); do
        before=$(cpu "$broker")
        sleep 0.5
        (($(cpu "$broker") - before <= ticks / 40)) && return 0
    done
    echo "e2e: the broker was still busy after a minute" >&2
}

# the feed on its own (into a queue that nobody reads): how fast the publishers are
has feed && for size in 2048 102400; do
    broker_before=$(cpu "$broker")
    start=$(now)
    publish "$count" "$size" feed
    end=$(now)
    figures[feed-$size]=$(rate "$count" "$start" "$end")
    echo "feed alone, $size bytes: ${figures[feed-$size]} messages/s" >&2
    # the broker's side of a delivery on its own: the fed queue taken with the outbox
    # consumer's prefetch, each message acknowledged and a persistent result published
    # (without confirms: a blocking client waits for each one)
    start=$(now)
    /usr/bin/python3 - "$url" "$count" <<'PY'
import sys, pika
connection = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
channel = connection.channel()
results = connection.channel()
results.queue_declare("feedresults", durable=True)
channel.basic_qos(prefetch_count=1000)
left = int(sys.argv[2])
properties = pika.BasicProperties(delivery_mode=2)
for method, _, body in channel.consume("feed"):
    results.basic_publish("", "feedresults", b'{"state":"delivered"}', properties)
    channel.basic_ack(method.delivery_tag)
    left -= 1
    if left == 0:
        break
channel.cancel()
channel.queue_delete("feed")
results.queue_delete("feedresults")
connection.close()
PY
    end=$(now)
    figures[broker-$size]=$(rate "$count" "$start" "$end")
    echo "fed queue emptied by a blocking consumer (acknowledge, unconfirmed result), $size bytes: ${figures[broker-$size]} messages/s;" \
        "broker CPU for feed and delivery $(echo "scale=1; ($(cpu "$broker") - $broker_before) * 1000000 / $ticks / $count" | bc) µs per message" >&2
done

# --- the broker alone
# alone <size> <each|round> [drain]: the bench's own client on the road through the broker
# (see bench/e2e/brokeralone.c), its queues alone-outbox and alone-results its own (it
# deletes them at the end); sets alone_rate and prints the broker's CPU per message.
# Without "drain" the feed starts once the client consumes and the time runs from the
# feed's start; with it the outbox is fed first and the time runs from the client's start.
alone() {
    local out=$work/alone.out start end client i
    local args=(127.0.0.1 "$(cat "$b/port")" "$(cat "$b/user")" "$(cat "$b/password")" alone-outbox alone-results "$count" "$2")
    settle
    : >"$out"
    if [ "${3:-}" = drain ]; then
        publish "$count" "$1" alone-outbox
        settle
        broker_before=$(cpu "$broker")
        start=$(now)
        "$alone_program" "${args[@]}" >"$out" 2>&1 || { echo "e2e: the broker-alone client failed:" >&2; cat "$out" >&2; exit 1; }
    else
        "$alone_program" "${args[@]}" >"$out" 2>&1 &
        client=$!
        for ((i = 0; i < 100; i++)); do
            grep -q '^ready$' "$out" && break
            kill -0 "$client" 2>/dev/null || break
            sleep 0.1
        done
        grep -q '^ready$' "$out" || { echo "e2e: the broker-alone client did not start:" >&2; cat "$out" >&2; exit 1; }
        broker_before=$(cpu "$broker")
        start=$(now)
        publish "$count" "$1" alone-outbox
        wait "$client" || { echo "e2e: the broker-alone client failed:" >&2; cat "$out" >&2; exit 1; }
    fi
    end=$(awk '$1 == "end" { print $2 }' "$out")
    alone_rate=$(rate "$count" "$start" "$end")
    alone_cpu=$(client_cpu "$out")
    echo "broker alone$([ "$2" = each ] && echo ", an acknowledgement per message" || echo ", an acknowledgement per confirm round")$([ -z "${3:-}" ] || echo ", from a full outbox")," \
        "$1 bytes: $alone_rate messages/s, broker CPU $(echo "scale=1; ($(cpu "$broker") - $broker_before) * 1000000 / $ticks / $count" | bc) µs per message," \
        "the client's own $alone_cpu µs per message" \
        "($(grep "^acknowledged" "$out"))" >&2
}
has alone && for size in ${E2E_SIZES:-2048 102400}; do
    alone "$size" each
    figures[alone-$size]=$alone_rate
    figures[alonecpu-$size]=$alone_cpu
    alone "$size" round
    figures[alonemulti-$size]=$alone_rate
    [ -n "${E2E_DRAIN:-}" ] || continue
    alone "$size" each drain
    figures[alonedrain-$size]=$alone_rate
    alone "$size" round drain
    figures[alonedrainmulti-$size]=$alone_rate
done

# start_server: a server process of its own (the pid in $server), started and settled
start_server() {
    local i
    if [ -n "${E2E_ALLOCS:-}" ]; then
        E2E_ALLOCS_FILE="$pv/allocs" LD_PRELOAD="$allocs_library" "$program" --config-file "$pv/config.txt" >>"$pv/out.log" 2>&1 &
    else
        "$program" --config-file "$pv/config.txt" >>"$pv/out.log" 2>&1 &
    fi
    server=$!
    pids+=("$server")
    for ((i = 0; i < 600; i++)); do
        [ -f "$pv/postvane.pid" ] && grep -q "^$server$" "$pv/postvane.pid" && break
        kill -0 "$server" || { echo "e2e: Postvane did not start; see its log:" >&2; tail -n 20 "$pv/app.log" "$pv/out.log" >&2; exit 1; }
        sleep 0.1
    done
    sleep 2
}
stop_server() {
    kill -TERM "$server"
    wait "$server" || true
    server=
}
start_server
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
# the broker's queues: name, ready, unacknowledged
queues() { bash "$root/tests/fixtures/rabbitmq.sh" ctl "$b" list_queues -q name messages_ready messages_unacknowledged 2>/dev/null; }
# E2E_WATCH=1: every second, the connections to the sinks and the broker's queues
if [ -n "${E2E_WATCH:-}" ]; then
    while kill -0 "$server" 2>/dev/null; do
        echo "watch $(date +%T.%N | cut -c1-10) sink connections $(ss -Htn state established '( dport = :25 )' | wc -l)" \
            "$(queues | awk '$2 + $3 > 0 { printf "%s %s+%s  ", $1, $2, $3 }')" >&2
        sleep 1
    done &
fi
# E2E_BROKER_TOP=1: every few seconds, the broker's scheduler threads' CPU (100% is one
# core) and its busiest processes by reductions over two seconds
if [ -n "${E2E_BROKER_TOP:-}" ]; then
    busiest_expr='Top = fun() -> maps:from_list([{P, R} || P <- erlang:processes(), {reductions, R} <- [erlang:process_info(P, reductions)]]) end,
A = Top(), timer:sleep(2000), B = Top(),
L = [{P, R - maps:get(P, A, 0)} || {P, R} <- maps:to_list(B)],
T = max(1, lists:sum([R || {_, R} <- L])),
Name = fun(P) -> case erlang:process_info(P, dictionary) of
    {dictionary, D} -> case proplists:get_value(process_name, D) of
        {rabbit_amqqueue_process, {resource, _, queue, Q}} -> "queue " ++ binary_to_list(Q);
        {rabbit_channel, {C, _}} -> "channel " ++ binary_to_list(C);
        {Kind, _} when is_atom(Kind) -> atom_to_list(Kind);
        _ -> "other" end;
    _ -> "gone" end end,
lists:flatten([io_lib:format("~s ~B%, ", [Name(P), R * 100 div T]) || {P, R} <- lists:sublist(lists:reverse(lists:keysort(2, L)), 5)]).'
    # CPU ticks of the broker's (not dirty) scheduler threads
    schedulers() {
        local task
        for task in /proc/"$broker"/task/*; do
            [[ $(cat "$task/comm" 2>/dev/null) == [0-9]*_scheduler ]] && awk '{ print $14 + $15 }' "$task/stat"
        done | awk '{ s += $1 } END { print s + 0 }'
    }
    while kill -0 "$server" 2>/dev/null; do
        top_ticks=$(schedulers) top_start=$(now)
        busiest=$(bash "$root/tests/fixtures/rabbitmq.sh" ctl "$b" eval "$busiest_expr" 2>/dev/null | tr -d '"\n')
        echo "broker $(date +%T) schedulers $(echo "scale=0; ($(schedulers) - $top_ticks) * 100 / $ticks / ($(now) - $top_start)" | bc)%," \
            "busiest: ${busiest%, }" >&2
    done &
fi
# CPU ticks, context switches (voluntary, involuntary) and nanoseconds spent runnable
# waiting for a core (schedstat) of the server's threads, summed per thread name:
# "name ticks voluntary involuntary waiting threads"
threads() {
    local task
    for task in /proc/"$server"/task/*; do
        echo "$(sed 's/^[0-9]* (\(.*\)) .*/\1/' "$task/stat" | tr ' ' _)" \
            "$(sed 's/^.*) //' "$task/stat" | awk '{ print $12 + $13 }')" \
            "$(awk '/^voluntary_ctxt/ { v = $2 } /^nonvoluntary_ctxt/ { n = $2 } END { print v, n }' "$task/status")" \
            "$(awk '{ print $2 }' "$task/schedstat" 2>/dev/null || echo 0)"
    done 2>/dev/null | awk '{ t[$1] += $2; v[$1] += $3; n[$1] += $4; q[$1] += $5; c[$1]++ }
        END { for (k in t) printf "%s %d %d %d %.0f %d\n", k, t[k], v[k], n[k], q[k], c[k] }' | LC_ALL=C sort
}
# E2E_ALLOCS=1: the allocation counts so far, "name allocations frees bytes" per thread
# name (the preloaded library writes them every 50 ms)
allocs() {
    [ -n "${E2E_ALLOCS:-}" ] || return 0
    sleep 0.1
    LC_ALL=C sort "$pv/allocs" 2>/dev/null || true
}
# the allocations between two snapshots of `allocs`, per message (names without any
# left out), and the whole
allocated() {
    LC_ALL=C join -a 2 -e 0 -o 0,1.2,1.3,1.4,2.2,2.3,2.4 "$1" "$2" |
        awk -v n="$3" '$5 > $2 || $6 > $3 {
            a = ($5 - $2) / n; f = ($6 - $3) / n; b = ($7 - $4) / n; ta += a; tf += f; tb += b
            printf "  %-12s allocations %6.1f, frees %6.1f, bytes allocated %8.0f per message\n", $1, a, f, b }
            END { printf "  %-12s allocations %6.1f, frees %6.1f, bytes allocated %8.0f per message\n", "all", ta, tf, tb }'
}
# E2E_SYSCALLS: the server's system calls are recorded from `syscalls_start` to
# `syscalls_stop`; `syscalls_report <messages>` prints them per message and thread name
# (calls under 0.05 a message left out), named from the kernel headers
syscalls_start() {
    [ -n "${E2E_SYSCALLS:-}" ] || return 0
    perf record -q -e raw_syscalls:sys_enter -p "$server" -o "$work/syscalls.data" >"$work/syscalls.log" 2>&1 &
    syscalls_pid=$!
    # perf takes a moment to attach
    sleep 1
}
syscalls_stop() {
    [ -n "${E2E_SYSCALLS:-}" ] || return 0
    kill -INT "$syscalls_pid"
    wait "$syscalls_pid" || true
}
syscalls_report() {
    # "<thread name> NR <number> (<arguments>)"; blanks of a name as underscores, as the
    # thread table writes them
    perf script -i "$work/syscalls.data" -F comm,trace 2>/dev/null |
        sed -nE 's/^ *(.*[^ ]) +NR ([0-9]+) .*/\1\t\2/p' | awk -F '\t' '{ gsub(/ /, "_", $1); print $1, $2 }' |
        awk -v n="$1" 'FNR == NR { if ($1 == "#define" && $2 ~ /^__NR_/) name[$3] = substr($2, 6); next }
            { c[$1] += 1; s[$1 " " (($2 in name) ? name[$2] : "#" $2)] += 1 }
            END {
                for (k in s) { split(k, p, " "); if (s[k] / n >= 0.05) line[p[1]] = line[p[1]] sprintf(" %s %.2f,", p[2], s[k] / n) }
                for (t in c) { all += c[t]; if (c[t] / n >= 0.05) printf "  %-12s %5.2f calls/msg:%s\n", t, c[t] / n, substr(line[t], 1, length(line[t]) - (line[t] != "")) }
                printf "  %-12s %5.2f calls/msg\n", "all", all / n }' /usr/include/x86_64-linux-gnu/asm/unistd_64.h - | sort
}
# where the time went between two snapshots of `threads`: CPU, waits (voluntary switches:
# the thread had nothing to do), preemptions and the time runnable without a core per
# thread name (threads that used no CPU left out)
spent() {
    LC_ALL=C join -a 2 -e 0 -o 0,1.2,1.3,1.4,1.5,2.2,2.3,2.4,2.5,2.6 "$1" "$2" |
        awk -v ticks="$ticks" -v n="$3" '$6 > $2 { printf "  %-12s x%-2d CPU %7.2f s (%6.1f µs/msg), waits %8d, preempted %7d, runnable without a core %6.2f s\n",
            $1, $10, ($6 - $2) / ticks, ($6 - $2) * 1000000 / ticks / n, $7 - $3, $8 - $4, ($9 - $5) / 1e9 }' >&2
}
# the results reader: the recipient of every result document, one per line
results=$work/results.txt
: >"$results"
reading=${E2E_RESULTS_READER:-1}
if [ "$reading" != 0 ]; then
    "$feed_program" 127.0.0.1 "$(cat "$b/port")" "$(cat "$b/user")" "$(cat "$b/password")" read results "$results" \
        2>>"$work/reader.log" &
    pids+=($!)
fi
read_results() { wc -l <"$results"; }
# check <messages> <send log lines before> <results read before>: every message of the
# run has exactly one result, a delivery, and no delay queue holds anything; with the
# results reader, each message's result document was read once. A failure is printed
# and counted.
failed=0
check() {
    local i lines=0 others delayed taken=0 distinct=0
    for ((i = 0; i < 300; i++)); do
        lines=$(($(wc -l <"$pv/send.log") - $2))
        ((lines < $1)) || break
        sleep 0.1
    done
    sleep 1
    lines=$(($(wc -l <"$pv/send.log") - $2))
    others=$(tail -n +"$(($2 + 1))" "$pv/send.log" | grep -vc ' message:accepted ' || true)
    delayed=$(queues | awk '$1 ~ /^outbox\+/ && $2 + $3 > 0 { printf "%s %s+%s  ", $1, $2, $3 }')
    if [ "$reading" != 0 ]; then
        for ((i = 0; i < 50; i++)); do
            taken=$(($(read_results) - $3))
            ((taken < $1)) || break
            sleep 0.1
        done
        distinct=$(tail -n +"$(($3 + 1))" "$results" | sort -u | wc -l)
    else
        taken=$1 distinct=$1
    fi
    if ((lines != $1 || others != 0 || taken != $1 || distinct != $1)) || [ -n "$delayed" ]; then
        echo "e2e: CHECK FAILED: $lines results for $1 messages, $others not delivered; result documents read $taken" \
            "($distinct recipients); delay queues: ${delayed:-empty}" >&2
        tail -n +"$(($2 + 1))" "$pv/send.log" | grep -v ' message:accepted ' | head -n 5 >&2
        failed=$((failed + 1))
    else
        echo "check: $1 messages, $lines results, all delivered$([ "$reading" = 0 ] ||
            echo ", each result document read once"); delay queues empty" >&2
    fi
}
has postvane && for size in ${E2E_SIZES:-2048 102400}; do
    settle
    sink "$count"
    logged=$(wc -l <"$pv/send.log")
    gathered=$(read_results)
    threads >"$work/threads.before"
    allocs >"$work/allocs.before"
    syscalls_start
    before=$(cpu "$server")
    kernel_before=$(kernel_cpu "$server")
    io_before=$(io_calls "$server")
    broker_before=$(cpu "$broker")
    start=$(now)
    publish "$count" "$size"
    published=$(now)
    sink_done
    end=$sink_end
    after=$(cpu "$server")
    figures[kernelcpu-$size]=$(echo "scale=1; ($(kernel_cpu "$server") - $kernel_before) * 1000000 / $ticks / $count" | bc)
    io=$(echo "$io_before $(io_calls "$server")" | awk -v n="$count" '{ printf "%.1f read and %.1f write calls", ($3 - $1) / n, ($4 - $2) / n }')
    threads >"$work/threads.after"
    allocs >"$work/allocs.after"
    syscalls_stop
    figures[conn-$size]=$sink_connections
    echo "broker CPU during the run: $(echo "scale=1; ($(cpu "$broker") - $broker_before) / $ticks" | bc) s," \
        "$(echo "scale=1; ($(cpu "$broker") - $broker_before) * 1000000 / $ticks / $count" | bc) µs per message" >&2
    echo "Postvane, $size bytes: outbox fed in $(echo "$published - $start" | bc) s" >&2
    figures[postvane-$size]=$(rate "$count" "$start" "$end")
    figures[cpu-$size]=$(echo "scale=1; ($after - $before) * 1000000 / $ticks / $count" | bc)
    echo "Postvane, $size bytes: ${figures[postvane-$size]} messages/s, ${figures[cpu-$size]} µs CPU per message (${figures[kernelcpu-$size]} of it in the kernel), $sink_connections connections, $io per message (system calls; sends not counted)" >&2
    echo "Postvane, $size bytes, where the time went (per thread name):" >&2
    spent "$work/threads.before" "$work/threads.after" "$count" 2>&1 | tee "$work/spent-$size" >&2
    if [ -n "${E2E_ALLOCS:-}" ]; then
        echo "Postvane, $size bytes, allocations per thread name:" >&2
        allocated "$work/allocs.before" "$work/allocs.after" "$count" 2>&1 | tee "$work/allocated-$size" >&2
    fi
    if [ -n "${E2E_SYSCALLS:-}" ]; then
        echo "Postvane, $size bytes, system calls per message and thread name:" >&2
        syscalls_report "$count" >&2
    fi
    check "$count" "$logged" "$gathered"
    sink_stop
    [ -n "${E2E_DRAIN:-}" ] || continue
    # the same again from a full outbox: the feed ends before the server goes on (the
    # broker keeps the stopped server's prefetch in its socket meanwhile)
    sink "$count"
    logged=$(wc -l <"$pv/send.log")
    gathered=$(read_results)
    kill -STOP "$server"
    publish "$count" "$size"
    settle
    before=$(cpu "$server")
    broker_before=$(cpu "$broker")
    start=$(now)
    kill -CONT "$server"
    sink_done
    end=$sink_end
    figures[drain-$size]=$(rate "$count" "$start" "$end")
    echo "Postvane draining a full outbox, $size bytes: ${figures[drain-$size]} messages/s," \
        "$(echo "scale=1; ($(cpu "$server") - $before) * 1000000 / $ticks / $count" | bc) µs CPU per message," \
        "broker $(echo "scale=1; ($(cpu "$broker") - $broker_before) * 1000000 / $ticks / $count" | bc) µs per message" >&2
    check "$count" "$logged" "$gathered"
    sink_stop
done

if [ -n "${E2E_PERF:-}" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
fi
stop_server

# memory: each figure in a server process of its own (the peak is the process's lifetime
# peak), its queue fed while it is stopped, the peak resident size once it has delivered
# every message
# memory <messages> <size> <label>
memories=()
memory() {
    local peak
    start_server
    settle
    sink "$1"
    logged=$(wc -l <"$pv/send.log")
    gathered=$(read_results)
    kill -STOP "$server"
    publish "$1" "$2"
    kill -CONT "$server"
    sink_done
    peak=$(awk '/VmHWM/ { print $2 }' "/proc/$server/status")
    memories+=("peak RSS, $3: $((peak / 1024)) MiB")
    echo "Postvane ${memories[-1]}" >&2
    check "$1" "$logged" "$gathered"
    sink_stop
    stop_server
}
if has memory; then
    memory "$queued" 2048 "$queued queued 2 KB messages"
    large=${E2E_LARGE_QUEUED:-5000}
    memory "$large" 102400 "$large queued 100 KB messages (the outbox prefetch of 1,000 full of them)"
fi

echo
echo "$(getconf _NPROCESSORS_ONLN) cores, the run on $(nproc) of them ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; $nsinks sinks; broker schedulers ${E2E_BROKER_SCHEDULERS:-2}; Postvane's smtp-connect-rate $connect_rate"
# alone/s: the broker alone with an acknowledgement per message, alone-m/s: with one per
# confirm round; pv/alone: Postvane's rate as a fraction of alone/s (drained: of the broker
# alone from a full outbox, an acknowledgement per message)
format='%-7s %9s %9s %9s %9s %10s %7s %7s %8s %7s %6s %10s %10s %10s %8s\n'
printf "$format" size sink/s postfix/s alone/s alone-m/s postvane/s pv/pf pv/sink pv/alone cpu-µs conns drained/s al-drain/s alm-drain/s dr/alone
ratio() { [[ $1 != - && $2 != - ]] && echo "scale=2; $1 / $2" | bc | sed 's/^\./0./' || echo -; }
for size in 2048 102400; do
    row=()
    for key in sink postfix alone alonemulti postvane cpu conn drain alonedrain alonedrainmulti; do row+=("${figures[$key-$size]:--}"); done
    [[ ${row[2]} != - || ${row[4]} != - ]] || continue
    printf "$format" "$size" "${row[0]}" "${row[1]}" "${row[2]}" "${row[3]}" "${row[4]}" \
        "$(ratio "${row[4]}" "${row[1]}")" "$(ratio "${row[4]}" "${row[0]}")" "$(ratio "${row[4]}" "${row[2]}")" \
        "${row[5]}" "${row[6]}" "${row[7]}" "${row[8]}" "${row[9]}" "$(ratio "${row[7]}" "${row[8]}")"
done
# what the road itself costs a client per message, set beside Postvane's CPU: smtp-source
# and the bench's pipelining client sending into the sinks, and the bench's broker client
# doing the broker's side (all on loopback, where a sender also pays for most of its
# peer's receiving); "together" is the pipelining client and the broker client: what
# the two halves of the road cost with nothing else done
for size in 2048 102400; do
    sc=${figures[sinkcpu-$size]:-} pc=${figures[smtpalonecpu-$size]:-} ac=${figures[alonecpu-$size]:-}
    [[ -n $sc || -n $pc || -n $ac ]] || continue
    echo "CPU per message, $size bytes: smtp-source into the sinks ${sc:--} µs, the SMTP-alone client (pipelined) ${pc:--} µs, the broker-alone client ${ac:--} µs$([[ -n $pc && -n $ac ]] && echo ", together $(echo "scale=1; $pc + $ac" | bc) µs"); Postvane ${figures[cpu-$size]:--} µs (${figures[kernelcpu-$size]:--} µs in the kernel)"
done
for size in 2048 102400; do
    [ -f "$work/spent-$size" ] || continue
    echo "Postvane's CPU by thread, $size bytes:"
    cat "$work/spent-$size"
    [ ! -f "$work/allocated-$size" ] || { echo "Postvane's allocations by thread, $size bytes:"; cat "$work/allocated-$size"; }
done
echo "idle CPU ${idle:-?} ms/s"
for line in "${memories[@]}"; do echo "$line"; done
((failed == 0)) || { echo "e2e: $failed check(s) failed" >&2; exit 3; }
