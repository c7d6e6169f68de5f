#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: it
# installs only what is missing. This is the one place packages are listed.
set -euo pipefail

debian_packages=(
  # build and test tools
  build-essential cmake ninja-build ccache lld pkg-config git clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # foundations
  nlohmann-json3-dev libfmt-dev libssl-dev libtbb-dev libsqlite3-dev libre2-dev libicu-dev
  # HTTP client and server, secrets, desktop layer
  libcurl4-openssl-dev libboost1.81-dev libboost-url1.81-dev libsecret-1-dev gnome-keyring libsecret-tools dbus
  dbus-x11 libgtk-3-dev xvfb
  # the window: web view, its test driver, the embedded front-end's compression, window checks
  libwebkit2gtk-4.1-dev webkit2gtk-driver libbrotli-dev xdotool wmctrl
  gstreamer1.0-plugins-good gstreamer1.0-libav
  # the install folder's desktop entry, checked by the update tests
  desktop-file-utils
  # signed updates: minisign signatures, release archives; the test signer
  libsodium-dev libarchive-dev minisign
  # video
  ffmpeg
  # pictures, colour and fonts
  libjpeg62-turbo-dev libspng-dev libheif-dev libraw-dev liblcms2-dev libfreetype-dev
  # vision helper
  libopencv-dev libopencv-contrib-dev opencv-data libdlib-dev libdlib-data
  python3-onnx python3-numpy
  # speech helper
  libpocketsphinx-dev pocketsphinx-en-us espeak-ng sox
  # test peers and reference tools for benchmarks
  libimage-exiftool-perl libvips-tools sqlite3 jq
  libjpeg-turbo-progs imagemagick libheif-examples wrk hyperfine nginx
  # front-end tooling; chromium for the end-to-end tests (playwright-core); Korean text
  nodejs chromium fonts-noto-cjk
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    # nodejs may come from another build of Node that is already on PATH
    if [ "$pkg" = nodejs ] && command -v node >/dev/null && command -v npm >/dev/null; then
      continue
    fi
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages, each project pinned by its package-lock.json: the root (test peers, fonts)
# and web/ (the front-end)
repo_root=$(cd "$(dirname "$0")/.." && pwd)
for project in "$repo_root" "$repo_root/web"; do
  if [ -f "$project/package-lock.json" ]; then
    stamp="$project/node_modules/.lumetto-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$project/package-lock.json" "$stamp"; then
      (cd "$project" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$project/package-lock.json" "$stamp"
    fi
  fi
done
