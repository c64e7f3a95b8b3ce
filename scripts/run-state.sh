#!/usr/bin/env bash
# The settings file of the run command's state folder (scripts/run.sh calls it; the
# tests of the built program too). On the first run it is written from
# scripts/run-settings.txt with what lives in the folder (database, logs, lock file, web
# documents), free loopback ports for SMTP, the sink and the management interface, and a
# random www-password, readable by its owner only; the password is printed this once.
# Later runs keep the file as it is. A file of an earlier run command without any login
# (neither www-password nor www-auth) gets a password too, and www-ip 127.0.0.1 when it
# names no listening address, so that the interface it opens stays on this machine.
# Every run copies the operator's page (the project's www/) into the web documents, so
# that the page served is the checkout's (files of the same name there are replaced).
#   bash scripts/run-state.sh STATE-FOLDER FREEPORT-PROGRAM
# What it did goes to standard error as "run: ..." lines; a failure ends with status 1
# and one line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
state=${1:?usage: run-state.sh STATE-FOLDER FREEPORT-PROGRAM}
freeport=${2:?usage: run-state.sh STATE-FOLDER FREEPORT-PROGRAM}
logs=$state/logs
settings=$state/postvane.conf

say() { echo "run: $*" >&2; }
die() {
    say "$*"
    exit 1
}
port() { "$freeport" || die "no free port ($freeport failed)"; }
# 24 characters of base64url: no separator of the settings file or of the login back
# end's address, nothing a form needs to encode
password() {
    local text
    text=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    [ ${#text} -eq 24 ] || die "no random password could be made (/dev/urandom)"
    echo "$text"
}

mkdir -p "$logs" "$state/www" || die "cannot create the state folder $state"
cp -R "$root/www/." "$state/www/" || die "cannot copy the operator's page from $root/www to $state/www"

if [ ! -f "$settings" ]; then
    secret=$(password) || exit 1
    www_port=$(port) && smtp_port=$(port) && sink_port=$(port) || exit 1
    # written beside and moved into place: a run that stops half-way leaves no file
    (
        umask 077
        {
            cat "$root/scripts/run-settings.txt"
            echo
            echo "# written by run.sh for this state folder"
            echo "application-log: stdout,$logs/postvane.log"
            echo "database-address: sqlite://$state/postvane.db"
            echo "lock: $state/postvane.pid"
            echo "www-dir: $state/www"
            echo "www-port: $www_port"
            echo "# the management interface's password for the user postvane (made on the first run)"
            echo "www-password: $secret"
            echo "smtp-port: $smtp_port"
            echo "smtp-sink-port: $sink_port"
            for log in send received download www; do
                echo "$log-log: $logs/$log.log"
                echo "$log-bin-log: $logs/$log.bin"
            done
        } >"$settings.new" && chmod 600 "$settings.new" && mv "$settings.new" "$settings"
    ) || die "cannot write the settings file $settings"
    say "settings written to $settings (readable by its owner only)"
    say "management interface password for the user postvane: $secret (shown this once; it is www-password in $settings)"
else
    say "settings from $settings"
    if ! grep -q '^www-\(password\|auth\):' "$settings"; then
        secret=$(password) || exit 1
        lines="www-password: $secret"
        grep -q '^www-ip:' "$settings" || lines="www-ip: 127.0.0.1"$'\n'"$lines"
        if ! printf '\n# added by run.sh: a password for the management interface\n%s\n' "$lines" >>"$settings" ||
            ! chmod 600 "$settings"; then
            die "cannot add a password to the settings file $settings"
        fi
        say "management interface password for the user postvane: $secret (shown this once; it is www-password in $settings)"
    fi
fi
