#!/usr/bin/env bash
# Installs what is needed, builds the program and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" release postvane
exec "$root/build/release/src/application/postvane" --version
