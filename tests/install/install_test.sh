#!/usr/bin/env bash
# The install as an operator runs it: `cmake --install` of the build tree into a scratch
# DESTDIR, once with the configured prefix and once with the prefix /usr that
# docs/operations.md gives; the tree each makes (settings and log rotation under /etc for
# /usr); the service unit checked by systemd-analyze where systemd is present; and the
# installed program started from the installed example settings (its paths under
# /var/lib/postvane, /var/log/postvane and /run/postvane made private in a mount
# namespace of its own, the installed tree laid over the prefix) against the test
# broker, serving the operator's page.
#   install_test.sh BUILD-DIR        (root: the mount namespace)
# Prints one "N passed, N failed" line at the end; exits non-zero on any failure.
set -uo pipefail
build=${1:?usage: install_test.sh BUILD-DIR}
build=$(cd "$build" && pwd)
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; }

scratch=$(mktemp -d)
server=
# the test broker, and the settings that the command line gives apart: the broker's
# address, the queue names and the ports (free loopback ports)
broker_dir=${POSTVANE_FIXTURE_RABBITMQ:-}
freeport=$build/tests/support/pv-freeport
cleanup() {
    [ -z "$server" ] || kill -TERM "$server" 2>/dev/null
    [ -z "$server" ] || wait "$server" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

# the installed tree laid over the prefix (read-only), as a command for a mount namespace
over() {
    local root=$1 prefix=$2
    if [ -d "$prefix" ]; then
        echo "mount -t overlay overlay -o 'lowerdir=$root$prefix:$prefix' '$prefix'"
    else
        echo "mkdir -p '$prefix' && mount --bind '$root$prefix' '$prefix'"
    fi
}

if [ -z "$broker_dir" ] || [ ! -f "$broker_dir/port" ]; then
    fail "no test broker (POSTVANE_FIXTURE_RABBITMQ)"
    finish
    exit 1
fi

# One install and its checks: branch PREFIX [--prefix]
branch() {
    local prefix=$1 how=${2:-}
    local root=$scratch/root${prefix//\//_}
    local -a given=()
    [ -z "$how" ] || given=(--prefix "$prefix")
    if ! DESTDIR=$root cmake --install "$build" "${given[@]}" >"$scratch/install.log" 2>&1; then
        cat "$scratch/install.log"
        fail "cmake --install ${given[*]}"
        return
    fi
    ok "cmake --install ${given[*]} into $root$prefix"

    # the tree: program, page, example settings, unit, system user, log rotation, documents
    local etc=$prefix/etc
    [ "$prefix" != /usr ] || etc=/etc
    for path in "$prefix/sbin/postvane" "$prefix/share/postvane/current/www/index.html" \
        "$etc/postvane/config.txt.example" "$etc/logrotate.d/postvane" "$prefix/lib/systemd/system/postvane.service" \
        "$prefix/lib/sysusers.d/postvane.conf" "$prefix/share/doc/postvane/README.md"; do
        check "installed $path" test -s "$root$path"
    done
    check "the program is executable" test -x "$root$prefix/sbin/postvane"
    check "the program is installed without its debugging symbols" \
        bash -c "! readelf -S '$root$prefix/sbin/postvane' | grep -q '\.debug_info'"
    check "nothing is installed under $prefix/etc for the prefix /usr" test "$prefix" != /usr -o ! -e "$root/usr/etc"
    local unit=$root$prefix/lib/systemd/system/postvane.service
    check "the unit runs the installed program with the installed settings" \
        grep -qx "ExecStart=$prefix/sbin/postvane --config-file $etc/postvane/config.txt" "$unit"
    for line in "User=postvane" "Restart=on-failure" "ProtectSystem=strict" "PrivateTmp=true" "NoNewPrivileges=true" \
        "StateDirectory=postvane" "LogsDirectory=postvane" "RuntimeDirectory=postvane" "UMask=0027" \
        "RuntimeDirectoryPreserve=restart" "SystemCallFilter=@system-service" "RestrictNamespaces=true"; do
        check "the unit has $line" grep -qx "$line" "$unit"
    done
    # the unit's stop time-out leaves room for an orderly stop: the program ends itself
    # within 30 s of the signal, so the service manager's kill comes only after that
    local stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s*$/\1/p' "$unit")
    check "the unit waits longer than the program's 30 s stop bound" test "${stop:-0}" -ge 35
    check "the example keeps its paths under /var/lib, /var/log and /run" \
        bash -c "! grep -E '^[a-z-]+: */' '$root$etc/postvane/config.txt.example' | grep -vE ': *(sqlite://)?/(var/lib/postvane|var/log/postvane|run/postvane|$(echo "$prefix" | sed 's|^/||')/share/postvane)/'"
    check "the example's logs and record files are the ones logrotate rotates" \
        bash -c "grep -q '^/var/log/postvane/\*.log' '$root$etc/logrotate.d/postvane' &&
            grep -q '^/var/log/postvane/\*.bin' '$root$etc/logrotate.d/postvane'"

    # systemd's own reading of the unit, with the installed tree where the unit expects it
    if command -v systemd-analyze >/dev/null; then
        if unshare --mount bash -c "$(over "$root" "$prefix")
            systemd-analyze verify --man=no '$prefix/lib/systemd/system/postvane.service'" >"$scratch/verify.log" 2>&1 &&
            ! grep -q 'postvane.service' "$scratch/verify.log"; then
            ok "systemd-analyze verify"
        else
            cat "$scratch/verify.log"
            fail "systemd-analyze verify"
        fi
    else
        echo "systemd-analyze is not installed: the unit is not verified"
    fi

    # The installed program from the example settings, as the service starts it: the
    # settings file copied into place, the state, log and runtime folders private to a
    # mount namespace. Only the broker's address, the queue names and the ports are given
    # apart (the test broker, free loopback ports).
    local broker="amqp://$(cat "$broker_dir/user"):$(cat "$broker_dir/password")@$(cat "$broker_dir/host"):$(cat "$broker_dir/port")/"
    local www_port=$("$freeport") smtp_port=$("$freeport")
    local run=$scratch/ns${prefix//\//_}
    mkdir -p "$run/lib" "$run/log" "$run/run" "$run/etc"
    cp "$root$etc/postvane/config.txt.example" "$run/etc/config.txt"
    local tag=install$$
    (
        # given on the command line, which wins over the settings file
        options="--rabbitmq-address '$broker' --rabbitmq-outbox $tag-outbox --rabbitmq-results $tag-results"
        options+=" --rabbitmq-exchange $tag-exchange --cluster-exchange $tag-cluster --www-port $www_port"
        options+=" --smtp-port $smtp_port --smtp-ip 127.0.0.1 --application-log /var/log/postvane/postvane.log"
        options+=" --disable-crash-post"
        exec unshare --mount bash -c "
            for d in /var/lib/postvane /var/log/postvane /run/postvane; do mkdir -p \$d 2>/dev/null; done
            mount --bind '$run/lib' /var/lib/postvane && mount --bind '$run/log' /var/log/postvane &&
            mount --bind '$run/run' /run/postvane && $(over "$root" "$prefix") &&
            exec '$prefix/sbin/postvane' --config-file '$run/etc/config.txt' $options"
    ) >"$scratch/server.out" 2>&1 &
    server=$!
    local page= i
    for ((i = 0; i < 300; i++)); do
        kill -0 "$server" 2>/dev/null || break
        page=$(curl -s --max-time 2 "http://127.0.0.1:$www_port/" 2>&1) && [ -n "$page" ] && break
        sleep 0.2
    done
    if [ -n "$page" ]; then
        ok "the installed program started from the example settings"
        check "it serves the operator's page at /" grep -qi '<html' <<<"$page"
        check "the database was made under /var/lib/postvane" test -s "$run/lib/postvane.db"
        # the installed rotation, run on these logs (owned by the test's user; the record
        # files hold their records in the writer's buffer yet, so empty ones are rotated
        # too): the files are moved away and the writers follow to new files at the paths
        sed "s|/var/log/postvane|$run/log|; s|postvane postvane|$(id -un) $(id -gn)|; /notifempty/d" \
            "$root$etc/logrotate.d/postvane" >"$scratch/rotate.conf"
        if logrotate -f -s "$run/rotate.state" "$scratch/rotate.conf" >"$run/rotate.log" 2>&1 &&
            test -e "$run/log/www.log.1" && test -e "$run/log/www.bin.1"; then
            ok "logrotate rotates the text logs and the record files"
        else
            cat "$run/rotate.log"; ls -la "$run/log"
            fail "logrotate rotates the text logs and the record files"
        fi
        local again= moved=
        for ((i = 0; i < 100; i++)); do
            curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$www_port/" && again=1
            # the writer has left the moved file when its new lines go to the path
            if [ -n "$again" ] && [ -s "$run/log/www.log" ]; then moved=1; break; fi
            sleep 0.2
        done
        check "the writers follow the rotation to new files at their paths" test -n "$moved"
        kill -TERM "$server"
        local status=0
        wait "$server" || status=$?
        server=
        check "an orderly stop on SIGTERM ends with status 0" test "$status" -eq 0
        check "the process log is under /var/log/postvane" grep -q "SIGTERM" "$run/log/postvane.log"
    else
        echo "last answer: $page"; tail -5 "$scratch/server.out"; grep -i "web|port|www|listen" "$run/log/postvane.log" | head; ss -ltnp | grep postvane
        fail "the installed program started from the example settings and answered on port $www_port"
    fi
}

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
branch "$configured"
[ "$configured" = /usr ] || branch /usr --prefix
finish
