#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Postvane needs.
# Idempotent: refreshes the package lists once, then installs only what is missing.
# System services that come with server packages are not started here: the tests
# start private instances of their own on loopback.
set -euo pipefail

PACKAGES=(
  # tool chain
  build-essential g++ cmake ninja-build ccache pkg-config git file lld
  # scanner and parser generators of the template language
  flex lemon
  # libraries linked or opened at run time
  libev-dev libfastjson-dev libboost-regex-dev
  libssl-dev openssl zlib1g-dev libxml2-dev libsqlite3-dev sqlite3 libpq-dev libmariadb-dev
  libbson-dev libmongoc-dev libzip-dev libmagic-dev libmagic1 libmagickwand-dev uuid-dev libuuid1
  libidn11-dev liblz4-dev libgumbo-dev libhowardhinnant-date-dev valgrind publicsuffix
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libglib2.0-dev
  libkainjow-mustache-dev
  librabbitmq-dev libc-ares-dev
  gzip zip unzip procps iproute2 util-linux locales
  # comparison library for the MIME benchmarks (never linked into the product)
  libgmime-3.0-dev
  # independent peers of the MIME tests (email, quopri, zlib)
  python3 python3-lz4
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
  rabbitmq-server dnsmasq postgresql mariadb-server haproxy tinyproxy microsocks dante-server python3-dnslib
  spamd spamc
  # directory and RADIUS servers of the login back-end tests, with their command-line
  # clients (readiness checks)
  slapd ldap-utils freeradius freeradius-utils
  # load generator and comparison server of the HTTP server benchmark
  wrk nginx-light
  # arithmetic of the end-to-end benchmark script
  bc
  # comparison client of the HTTP client benchmark
  libcurl4-openssl-dev
  # WebSocket peer of the HTTP server tests and comparison library of its benchmark
  python3-websockets libwebsockets-dev
  # independent request signer of the object-store tests
  python3-botocore
  # crypt(3) of the login back ends, and mkpasswd for their test hashes
  libcrypt-dev whois
  # wire peer of the document-store smoke test (answers the client library on loopback)
  python3-bson
  # test servers of the outgoing SMTP client and its benchmark: a scriptable Python
  # server, and the sink and source tools (the mail system's own service is never
  # started)
  python3-aiosmtpd postfix
  # a second independent client of the SMTP server tests
  swaks
  # command-line broker client of scripts/run.sh (publish to the outbox, read results)
  amqp-tools
)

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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
