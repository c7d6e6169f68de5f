#!/usr/bin/env bash
# Sets up what is missing, builds the programs in release form, installs them into an
# install folder (build/install) and starts Lumetto from there over the user's data folder:
# the window where a display is there, else `lumetto --http`, which prints the address to
# open ({"url":…,"token":…}: open <url>?token=<token>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${LUMETTO_BUILD_DIR:-$root/build/release}"
install="${LUMETTO_INSTALL_DIR:-$root/build/install}"

"$root/scripts/setup.sh"
# The same compiler cache as scripts/test.sh, so a second run compiles only what changed.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j "$(nproc)" --target lumetto lumetto-mcp lumetto-vision lumetto-transcribe \
  mcp_test_server
# The install folder holds the helpers and the bridge beside lumetto, where it looks for them.
cmake --install "$build" --prefix "$install" >/dev/null
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # The desktop finds the entry (the window's name and icon in its menus) in the user's folder.
  applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  mkdir -p "$applications"
  ln -sfn "$install/share/applications/com.fernwhistle.lumetto.desktop" \
    "$applications/com.fernwhistle.lumetto.desktop"
  exec "$install/lumetto" "$@"
fi
echo "No display: starting the HTTP mode. Open <url>?token=<token> from the line below." >&2
exec "$install/lumetto" --http "$@"
