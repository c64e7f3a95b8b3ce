#!/usr/bin/env bash
# Installs the Debian packages that building and running Postvane need ("run"), or those
# and what its tests and benchmarks need (the default).
# Idempotent: refreshes the package lists once, then installs only what is missing.
# System services that come with server packages are not started here: the tests
# start private instances of their own on loopback.
set -euo pipefail

# What building and running need (scripts/run.sh): the tool chain, the libraries the
# program links or opens, what configuring the build tree asks for (the test and
# benchmark frameworks and the comparison libraries the benchmarks link), and the
# private broker and sink of the run command.
RUN_PACKAGES=(
  # tool chain
  build-essential g++ cmake ninja-build ccache pkg-config git file lld
  # scanner and parser generators of the template language
  flex lemon
  # libraries linked or opened at run time
  libev-dev libfastjson-dev libboost-regex-dev
  libssl-dev openssl zlib1g-dev libxml2-dev libsqlite3-dev sqlite3 libpq-dev libmariadb-dev
  libbson-dev libmongoc-dev libzip-dev libmagic-dev libmagic1 libmagickwand-dev uuid-dev libuuid1
  libidn11-dev liblz4-dev libgumbo-dev libhowardhinnant-date-dev publicsuffix
  # asked for when the build tree is configured (tests and benchmarks are part of it)
  libgtest-dev libgmock-dev googletest libbenchmark-dev libglib2.0-dev
  libkainjow-mustache-dev librabbitmq-dev libc-ares-dev libgmime-3.0-dev libcurl4-openssl-dev libwebsockets-dev
  libcrypt-dev
  # the run command's private broker, its sink and the command-line broker client
  rabbitmq-server python3 python3-aiosmtpd amqp-tools procps iproute2
)
# What the tests and benchmarks add (scripts/test.sh): the servers they start privately
# on loopback, independent peers and checkers, browsers and load generators.
TEST_PACKAGES=(
  valgrind gzip zip unzip util-linux locales
  # independent peers of the MIME tests (email, quopri, zlib)
  python3-lz4
  # independent decrypter and token verifier of the web-push tests (the loopback push service)
  python3-cryptography
  # independent broker client of the publishing and intake tests
  python3-pika
  # independent checks of the HTML and CSS code (juice comes from npm: see tests/responsive/checks)
  python3-html5lib python3-cssselect2 python3-tinycss2 chromium nodejs fonts-dejavu-core
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # independent verifier of the DKIM tests (Perl, resolver pointed at a loopback name server)
  libmail-dkim-perl libnet-dns-perl
  # independent checker of the DMARC records and results (Perl, same resolver set-up)
  libmail-dmarc-perl
  # independent readers of the Authentication-Results fields we write
  python3-authres libmail-authenticationresults-perl
  # servers that tests run privately on loopback
  dnsmasq postgresql mariadb-server haproxy tinyproxy microsocks dante-server python3-dnslib
  spamd spamc
  # directory and RADIUS servers of the login back-end tests, with their command-line
  # clients (readiness checks)
  slapd ldap-utils freeradius freeradius-utils
  # load generator and comparison server of the HTTP server benchmark
  wrk nginx-light
  # arithmetic of the end-to-end benchmark script
  bc
  # WebSocket peer of the HTTP server tests
  python3-websockets
  # independent request signer of the object-store tests
  python3-botocore
  # mkpasswd for the login back ends' test hashes
  whois
  # wire peer of the document-store smoke test (answers the client library on loopback)
  python3-bson
  # test servers of the outgoing SMTP client and its benchmark: the sink and source tools
  # (the mail system's own service is never started)
  postfix
  # a second independent client of the SMTP server tests
  swaks
  # the service unit's check in the install test, and the page fetches of it
  systemd curl
)
#   install-deps.sh        everything (the test command)
#   install-deps.sh run    only what building and running need (the run command)
case ${1:-all} in
run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
all) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
*) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

echo "install-deps: installing ${missing[*]}"
# keep package scripts from starting system-wide services
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  created_policy=1
fi
cleanup() { if [ $created_policy = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# Another apt may hold its locks (unattended upgrades do on a new machine): each step
# waits for them, up to POSTVANE_APT_WAIT seconds (default 600) in all, saying so once a
# minute, and fails only after that or for another reason.
apt_wait=${POSTVANE_APT_WAIT:-600}
apt_deadline=$((SECONDS + apt_wait))
apt_step() {
  local output said=0
  while :; do
    if output=$($SUDO apt-get -o DPkg::Lock::Timeout=10 "$@" 2>&1); then
      [ -z "$output" ] || printf '%s\n' "$output"
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to (acquire|lock)|is another process using it' <<<"$output" ||
      [ $SECONDS -ge $apt_deadline ]; then
      printf '%s\n' "$output" >&2
      return 1
    fi
    if [ $((SECONDS - said)) -ge 60 ] || [ $said = 0 ]; then
      echo "install-deps: another apt holds its lock; waiting (up to ${apt_wait} s in all)" >&2
      said=$SECONDS
    fi
    sleep 5
  done
}
apt_step update -qq
apt_step install -y -qq --no-install-recommends "${missing[@]}"
