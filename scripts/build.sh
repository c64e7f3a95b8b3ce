#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [release|sanitize|tsan] [ninja targets...]
# (tsan: ThreadSanitizer, for running chosen tests by hand; CI uses sanitize)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
# One compiler cache for every checkout of the project: paths are hashed relative to
# the checkout, so a fresh clone (CI) or a second work tree reuses what was compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Depend mode: a miss compiles once, from the compiler's own list of headers, instead of
# running the preprocessor first to hash its output (a tenth of every miss's time, which
# an empty cache pays for each unit); hits come from the same direct look-up as before.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
shift || true
case $kind in
release)  dir=$root/build/release;  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
sanitize) dir=$root/build/sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DPOSTVANE_SANITIZE=ON) ;;
tsan)     dir=$root/build/tsan;     flags=(-DCMAKE_BUILD_TYPE=Debug -DPOSTVANE_TSAN=ON) ;;
*) echo "usage: $0 [release|sanitize|tsan] [targets...]" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -- "$@"
