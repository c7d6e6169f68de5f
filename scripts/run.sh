#!/usr/bin/env bash
# Sets up what is missing, builds every program in release form, then starts Lumetto over
# the user's data folder: the window where a display is there, else `lumetto --http`, which
# prints the address to open ({"url":…,"token":…}: open <url>?token=<token>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${LUMETTO_BUILD_DIR:-$root/build/release}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/app/lumetto" "$@"
fi
echo "No display: starting the HTTP mode. Open <url>?token=<token> from the line below." >&2
exec "$build/app/lumetto" --http "$@"
