#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it as a mail server in the
# foreground: a private RabbitMQ broker (generated password) and a local SMTP sink that
# takes every outgoing message, an SQLite configuration database, logs, the lock file
# and the web documents in a state directory that this script creates. The settings are
# scripts/run-settings.txt. Ctrl-C stops the server, then the sink and the broker.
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

# Ctrl-C reaches the server directly (same process group); this shell waits for it to
# stop in order and then cleans up
trap ':' INT TERM
status=0
POSTVANE_RABBITMQ_ADDRESS=$broker "$program" --config-file "$root/scripts/run-settings.txt" \
    --database-address "sqlite://$state/postvane.db" \
    --lock "$state/postvane.pid" \
    --www-dir "$state/www" \
    --smtp-port "$smtp_port" \
    --smtp-sink-port "$sink_port" \
    --send-log "$state/logs/send.log" --send-bin-log "$state/logs/send.bin" \
    --received-log "$state/logs/received.log" --received-bin-log "$state/logs/received.bin" \
    --download-log "$state/logs/download.log" --download-bin-log "$state/logs/download.bin" \
    --www-log "$state/logs/www.log" --www-bin-log "$state/logs/www.bin" \
    "$@" || status=$?
cleanup
exit $status
