#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build/fuzz and, with "run",
# runs each for a while over a scratch copy of its corpus:
#   tests/responsive/fuzz/build.sh [run SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=$root/build/fuzz
mkdir -p "$out"
gumbo=$(pkg-config --cflags --libs gumbo)
xml=$(pkg-config --cflags libxml-2.0)
sources=(
  "$root"/src/responsive/html/dom.cpp "$root"/src/responsive/html/entity.cpp "$root"/src/responsive/html/myhtml.cpp
  "$root"/src/responsive/html/cssscanner.cpp "$root"/src/responsive/html/css.cpp "$root"/src/responsive/html/stylesheet.cpp
  "$root"/src/dynamic/xml.cpp "$root"/tests/responsive/fuzz/targets.cpp
)
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -DPOSTVANE_NO_DEEPBIND=1
       -I"$root"/src $xml)
targets=${TARGETS:-html5 htmlDom css}
for target in $targets; do
  nice clang++ "${flags[@]}" "${sources[@]}" "$root"/tests/responsive/fuzz/main_$target.cpp -o "$out/fuzz_$target" $gumbo -ldl -lpthread
done
if [ "${1:-}" = run ]; then
  seconds=${2:-60}
  for target in $targets; do
    work=$out/corpus_$target
    mkdir -p "$work"
    cp -n "$root"/tests/responsive/corpus/$target/* "$work"/ 2>/dev/null || true
    nice "$out/fuzz_$target" -artifact_prefix="$out/" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 "$work" 2>&1 | tail -n 12
  done
fi
