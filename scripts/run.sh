#!/usr/bin/env bash
# Sets up what is missing, builds every program in release form and says what
# can run today.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${LUMETTO_BUILD_DIR:-$root/build/release}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
echo
echo "Lumetto is built in $build."
echo "The desktop window comes later: today the edit core, its libraries and the"
echo "helper programs are built and tested (see README.md, 'The programs')."
