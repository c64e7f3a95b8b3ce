#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it as a mail server in the
# foreground: a private RabbitMQ broker (generated password) and a local SMTP sink that
# takes every outgoing message, an SQLite configuration database, logs, the lock file
# and the web documents in a state directory that this script creates. The settings are
# scripts/run-settings.txt. Once the server runs, a sample message is published to the
# outbox and its result printed when it arrives on the results queue. Ctrl-C stops the
# server, then the sink and the broker.
#   bash scripts/run.sh [extra postvane options...]
# Environment: POSTVANE_RUN_STATE, the state directory (default build/run).
# Publish a message (amqp-tools):
#   amqp-publish -u "$(cat build/run/broker-url)" -r outbox -b '{"envelope": ..., "recipient": ..., "mime": ...}'
# and read the results: amqp-get -u "$(cat build/run/broker-url)" -q results
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release postvane pv-freeport
build=$root/build/release
program=$build/src/application/postvane

state=${POSTVANE_RUN_STATE:-$root/build/run}
mkdir -p "$state/logs" "$state/www"
port() { "$build/tests/support/pv-freeport"; }

sink_pid=
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
    fi
    POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" stop "$state/broker" || true
}
trap cleanup EXIT

# the private broker: its own node, ports and generated password; consumers may hold
# deliveries as long as delivery takes
echo "run: starting a private RabbitMQ broker" >&2
POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" start "$state/broker"
broker="amqp://$(cat "$state/broker/user"):$(cat "$state/broker/password")@127.0.0.1:$(cat "$state/broker/port")/"
# the address in the form of the amqp-tools (the vhost "/" spelt out)
(umask 077 && printf '%s%%2f\n' "$broker" >"$state/broker-url")

# the local SMTP sink: prints what it receives into sink.log
sink_port=$(port)
/usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Debugging -l "127.0.0.1:$sink_port" >"$state/sink.log" 2>&1 &
sink_pid=$!

smtp_port=$(port)
echo "run: SMTP on 127.0.0.1:$smtp_port, sink on 127.0.0.1:$sink_port, state in $state" >&2
echo "run: broker address in $state/broker-url; Ctrl-C stops everything" >&2

options=(--config-file "$root/scripts/run-settings.txt"
    --database-address "sqlite://$state/postvane.db"
    --lock "$state/postvane.pid"
    --www-dir "$state/www"
    --smtp-port "$smtp_port"
    --smtp-sink-port "$sink_port"
    --send-log "$state/logs/send.log" --send-bin-log "$state/logs/send.bin"
    --received-log "$state/logs/received.log" --received-bin-log "$state/logs/received.bin"
    --download-log "$state/logs/download.log" --download-bin-log "$state/logs/download.bin"
    --www-log "$state/logs/www.log" --www-bin-log "$state/logs/www.bin")

# The sample message goes to "sample.test", which the configuration database sends to
# 127.0.0.1 without a lookup (the sink takes every connection anyway). The database is
# made here once if it is new, with that override.
POSTVANE_RABBITMQ_ADDRESS=$broker "$program" "${options[@]}" --repair-database >/dev/null
/usr/bin/python3 - "$state/postvane.db" <<'EOF_SQL'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
if not db.execute("select 1 from dns where hostname = 'sample.test'").fetchone():
    db.execute("insert into dns (hostname, ip) values ('sample.test', '127.0.0.1')")
db.commit()
EOF_SQL

# Once the server takes SMTP connections, the sample message is published to the outbox
# and its result, read from the results queue, is printed.
sample() {
    local url i result
    url=$(cat "$state/broker-url")
    for ((i = 0; i < 600; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
        sleep 0.1
    done
    amqp-publish -u "$url" -r outbox -C application/json \
        -b '{"envelope": "run@sample.test", "recipient": "someone@sample.test", "mime": "From: run@sample.test\r\nTo: someone@sample.test\r\nSubject: Postvane sample\r\n\r\nDelivered by the delivery tree.\r\n"}'
    echo "run: sample message published to the outbox" >&2
    for ((i = 0; i < 600; i++)); do
        if result=$(amqp-get -u "$url" -q results 2>/dev/null); then
            echo "run: result of the sample message: $result" >&2
            grep -q "Subject: Postvane sample" "$state/sink.log" &&
                echo "run: the sink received it (see $state/sink.log)" >&2
            return 0
        fi
        sleep 0.2
    done
    echo "run: no result for the sample message after two minutes" >&2
}
sample &
sample_pid=$!

# Ctrl-C reaches the server directly (same process group); this shell waits for it to
# stop in order and then cleans up
trap ':' INT TERM
status=0
POSTVANE_RABBITMQ_ADDRESS=$broker "$program" "${options[@]}" "$@" || status=$?
kill "$sample_pid" 2>/dev/null || true
wait "$sample_pid" 2>/dev/null || true
cleanup
exit $status
