#!/usr/bin/env bash
# Builds the request-parser fuzz target with clang (ASan + UBSan) into build/fuzz and,
# with "run", runs it for a while over a scratch corpus seeded with sample requests:
#   tests/http/fuzz/build.sh [run SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=$root/build/fuzz
mkdir -p "$out"
sources=(
  "$root"/src/http/server/header.cpp "$root"/src/http/server/files.cpp "$root"/tests/http/fuzz/request.cpp
  "$root"/tests/http/fuzz/main_request.cpp
)
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DPOSTVANE_NO_DEEPBIND=1 -DEV_COMPAT3=0
       -I"$root"/src)
# the parser's helpers (URL decoding, libmagic for unknown types) come from the release tree's libraries
libs=$root/build/release
nice clang++ "${flags[@]}" "${sources[@]}" -o "$out/fuzz_request" \
  -Wl,--start-group $(find "$libs/src" -name 'libpv_*.a' | tr '\n' ' ') -Wl,--end-group \
  $(pkg-config --libs libfastjson openssl libev 2>/dev/null || echo -lfastjson -lssl -lcrypto -lev) -lev -lresolv -lmagic -lz -ldl -lpthread
if [ "${1:-}" = run ]; then
  work=$out/corpus_request
  mkdir -p "$work"
  printf 'GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n' > "$work/get"
  printf 'POST /p HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n' > "$work/chunked"
  nice "$out/fuzz_request" -artifact_prefix="$out/" -max_total_time="${2:-60}" -max_len=4096 -timeout=10 \
    -print_final_stats=1 "$work" 2>&1 | tail -n 12
fi
