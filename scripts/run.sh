#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it as a mail server in the
# foreground, with nothing else to set up: a private RabbitMQ broker (its own node,
# ports and generated password) and a local SMTP sink that takes every outgoing
# message. Everything the server keeps lives in a state folder of the checkout
# (default build/run, printed): the settings file (written on the first run from
# scripts/run-settings.txt by scripts/run-state.sh with a random password of the
# management interface, shown once; then kept: edit it there), the SQLite configuration
# database, the logs, the lock file and the web documents (the operator's page of www/,
# copied by scripts/run-state.sh on every run). A second run reuses it.
# A sample message is published to the outbox at once; its result is read back from
# the results queue and printed. Ctrl-C stops the server, then the sink and the broker.
#   bash scripts/run.sh [extra postvane options...]
# Environment: POSTVANE_RUN_STATE, the state folder.
# Publish more messages with the amqp-tools:
#   amqp-publish -u "$(cat build/run/broker-url)" -r outbox -b '{"envelope": ..., "recipient": ..., "mime": ...}'
# and read the results: amqp-get -u "$(cat build/run/broker-url)" -q results
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
state=${POSTVANE_RUN_STATE:-$root/build/run}
logs=$state/logs
mkdir -p "$logs" "$state/www" || { echo "run: cannot create the state folder $state" >&2; exit 1; }
state=$(cd "$state" && pwd)
logs=$state/logs

say() { echo "run: $*" >&2; }
# a failure: one line saying what failed and where its log is
die() {
    say "$*"
    exit 1
}

say "state folder $state"
bash "$root/scripts/install-deps.sh" run >"$logs/install.log" 2>&1 ||
    die "installing the Debian packages failed; see $logs/install.log"
for tool in /usr/lib/rabbitmq/bin/rabbitmq-server amqp-publish amqp-get /usr/bin/python3; do
    command -v "$tool" >/dev/null || die "$tool is missing (package not installed); see $logs/install.log"
done
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null ||
    die "python3-aiosmtpd is missing (package not installed); see $logs/install.log"

say "building (release); output in $logs/build.log"
bash "$root/scripts/build.sh" release postvane pv-freeport >"$logs/build.log" 2>&1 ||
    die "the build failed; see $logs/build.log"
build=$root/build/release
program=$build/src/application/postvane

# the settings file: written once (with a password for the management interface, shown
# then only), then the operator's
settings=$state/postvane.conf
rm -f "$state/keepers"
PV_FREEPORT_KEEPERS=$state/keepers bash "$root/scripts/run-state.sh" "$state" "$build/tests/support/pv-freeport" || exit 1
# a setting's value as the server reads the file (name: value or name=value, blanks and
# tabs around them not read; the last line of the name)
setting() {
    sed -n -e '1s/^\xEF\xBB\xBF//' -e "s/^[[:blank:]]*$1[[:blank:]]*[:=][[:blank:]]*//p" "$settings" |
        sed 's/[[:blank:]\r]*$//' | tail -n 1
}

# The sample message goes to "sample.test", which the configuration database sends to
# 127.0.0.1 without a lookup (the sink takes every connection anyway). The sending
# addresses (this host's and, with loopback, 127.0.0.1 and ::1) get this host's name
# there unless they have one, so that the intake waits for no reverse lookup: the sample
# goes out on a machine without a name server too. The database is made here once if it
# is new, with those rows.
"$program" --config-file "$settings" --rabbitmq-address amqp://127.0.0.1:1/ --repair-database \
    >"$logs/database.log" 2>&1 || die "the configuration database could not be made; see $logs/database.log"
addresses=$("$program" --config-file "$settings" --rabbitmq-address amqp://127.0.0.1:1/ --list-ips 2>>"$logs/database.log")
/usr/bin/python3 - "$state/postvane.db" "$(hostname)" 127.0.0.1 ::1 $addresses >>"$logs/database.log" 2>&1 <<'EOF_SQL' ||
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
if not db.execute("select 1 from dns where hostname = 'sample.test'").fetchone():
    db.execute("insert into dns (hostname, ip) values ('sample.test', '127.0.0.1')")
for ip in sys.argv[3:]:
    if not db.execute("select 1 from mtanames where ip = ?", (ip,)).fetchone():
        db.execute("insert into mtanames (ip, name) values (?, ?)", (ip, sys.argv[2] or "localhost"))
db.commit()
EOF_SQL
    die "the configuration database could not be made; see $logs/database.log"
smtp_port=$(setting smtp-port)
sink_port=$(setting smtp-sink-port)
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
www_ip=$(setting www-ip)
www_port=$(setting www-port)
for name in smtp-port smtp-sink-port www-port; do
    number=$(setting "$name")
    [ "$name" != www-port ] || number=${number:-8485}
    if in_use "$number"; then die "port 127.0.0.1:$number ($name in $settings) is in use by another program; see ss -ltnp"; fi
done

# the free-port tool's keepers that this run causes (its own and the broker's ports)
# hold their ports for a minute: their ids are recorded and they end with the run
export PV_FREEPORT_KEEPERS=$state/keepers
end_keepers() {
    local pid
    [ -f "$PV_FREEPORT_KEEPERS" ] || return 0
    while read -r pid; do
        # only while the id is still the tool's (an id may have been given out anew)
        case $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) in
        *pv-freeport*) kill "$pid" 2>/dev/null ;;
        esac
    done <"$PV_FREEPORT_KEEPERS"
    rm -f "$PV_FREEPORT_KEEPERS"
}

server_pid= sink_pid= broker_started=
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null
        wait "$sink_pid" 2>/dev/null
    fi
    if [ -n "$broker_started" ]; then
        POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" stop "$state/broker" >>"$logs/broker.log" 2>&1
    fi
    end_keepers
}
trap cleanup EXIT
trap 'say "stopping"; exit 130' INT TERM

# the private broker: its own node, ports and generated password
say "starting a private RabbitMQ broker; log in $logs/broker.log"
broker_started=1
POSTVANE_BUILD_DIR=$build bash "$root/tests/fixtures/rabbitmq.sh" start "$state/broker" >"$logs/broker.log" 2>&1 ||
    die "the RabbitMQ broker did not start; see $logs/broker.log"
broker="amqp://$(cat "$state/broker/user"):$(cat "$state/broker/password")@127.0.0.1:$(cat "$state/broker/port")/"
# the address in the form of the amqp-tools (the vhost "/" spelt out), and in the
# server's (for the program's command line, README.md)
(umask 077 && printf '%s%%2f\n' "$broker" >"$state/broker-url" && printf '%s\n' "$broker" >"$state/broker-address")
tools_url=$(cat "$state/broker-url")

# the local SMTP sink: prints what it receives into sink.log
/usr/bin/python3 -m aiosmtpd -n -c aiosmtpd.handlers.Debugging -l "127.0.0.1:$sink_port" >"$logs/sink.log" 2>&1 &
sink_pid=$!
for ((i = 0; i < 100; i++)); do in_use "$sink_port" && break; sleep 0.1; done
in_use "$sink_port" || die "the SMTP sink did not start on 127.0.0.1:$sink_port; see $logs/sink.log"

smtp_range=$(setting smtp-range)
say "SMTP on 127.0.0.1:$smtp_port for the clients of smtp-range (${smtp_range:-none: set it in $settings}), sink on 127.0.0.1:$sink_port (what it receives: $logs/sink.log)"
say "management page on http://${www_ip:-0.0.0.0}:${www_port:-8485}/ (user postvane, the www-password of $settings)"
say "broker address for the amqp-tools in $state/broker-url; Ctrl-C stops everything"

# the server, its process log on the terminal and in postvane.log
: >>"$logs/postvane.log"
logged=$(wc -l <"$logs/postvane.log")
POSTVANE_RABBITMQ_ADDRESS=$broker "$program" --config-file "$settings" "$@" &
server_pid=$!
for ((i = 0; i < 600; i++)); do
    in_use "$smtp_port" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
# the server holds its ports now
end_keepers
if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid"
    status=$?
    server_pid=
    reason=$(tail -n +$((logged + 1)) "$logs/postvane.log" | grep -v '^$' | tail -n 1)
    die "Postvane did not start (status $status${reason:+: $reason}); see $logs/postvane.log"
fi

# the sample message: published to the outbox, delivered to the sink, its result printed
sample='{"envelope": "run@sample.test", "recipient": "someone@sample.test", "mime": "From: run@sample.test\r\nTo: someone@sample.test\r\nSubject: Postvane sample\r\nMessage-ID: <sample@sample.test>\r\n\r\nDelivered by the delivery tree.\r\n"}'
say "publishing a sample message to the outbox:"
echo "$sample" >&2
amqp-publish -u "$tools_url" -r outbox -p -C application/json -b "$sample" >>"$logs/tools.log" 2>&1 ||
    die "publishing the sample message failed; see $logs/tools.log"
result=
for ((i = 0; i < 120; i++)); do
    result=$(amqp-get -u "$tools_url" -q results 2>>"$logs/tools.log") || result=
    [ -z "$result" ] || break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.5
done
if [ -n "$result" ]; then
    say "the sample message's result (queue \"results\"):"
    echo "$result" >&2
    grep -q "Subject: Postvane sample" "$logs/sink.log" && say "the sink received it (see $logs/sink.log)"
else
    say "no result for the sample message after 60 s; see $logs/postvane.log and $logs/sink.log"
fi

# the server runs on until Ctrl-C (or until it ends by itself)
wait "$server_pid"
status=$?
server_pid=
exit $status
