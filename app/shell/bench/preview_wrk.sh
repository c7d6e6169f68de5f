#!/usr/bin/env bash
# A cached 400-px preview through `lumetto --http` beside nginx serving the same JPEG from a
# file, both under wrk on loopback. Run by hand from a release build:
#   app/shell/bench/preview_wrk.sh build/release/app/lumetto
# On a shared machine, SERVER_CPUS and CLIENT_CPUS (taskset lists, such as 4,5 and 6,7) pin
# both servers to the same cores and wrk to others.
set -euo pipefail
program=$(realpath "$1")
duration=${DURATION:-5s}
server=(); client=()
[ -n "${SERVER_CPUS:-}" ] && server=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && client=(taskset -c "$CLIENT_CPUS")
work=$(mktemp -d)
cleanup() {
  [ -n "${ours:-}" ] && kill "$ours" 2>/dev/null || true
  [ -n "${peer:-}" ] && kill "$peer" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/photos" "$work/home" "$work/nginx"
convert -size 4000x3000 plasma:fractal -quality 90 "$work/photos/photo.jpg"

HOME="$work/home" LUMETTO_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work" \
  LUMETTO_UPDATE_URL=https://127.0.0.1:9/updates/latest.json \
  "${server[@]}" "$program" --http >"$work/address" 2>"$work/stderr" &
ours=$!
for _ in $(seq 300); do [ -s "$work/address" ] && break; sleep 0.1; done
url=$(jq -r .url "$work/address"); url=${url%/}
token=$(jq -r .token "$work/address")
cookie=$(curl -s -o /dev/null -D - "$url/?token=$token" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
ipc() {  # ipc <name> <json>
  curl -sf -H "Cookie: $cookie" -H "Content-Type: application/json" -d "$2" "$url/ipc/$1"
}
ipc import_folder "{\"path\":\"$work/photos\"}" >/dev/null
id=$(ipc list_assets '{}' | jq -r '.[0].id')
path="/preview/$id?size=400"
curl -sf -H "Cookie: $cookie" -o "$work/nginx/preview.jpg" "$url$path"  # renders and caches it

chmod 0755 "$work" "$work/nginx"  # nginx's workers run as another user
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    location / {
      root $work/nginx;
      default_type image/jpeg;
      add_header Cache-Control "max-age=31536000, immutable";
    }
  }
}
CONF
"${server[@]}" nginx -c "$work/nginx.conf" -p "$work" &
peer=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/preview.jpg" && break; sleep 0.1; done
curl -sf -o "$work/served.jpg" "http://127.0.0.1:$port/preview.jpg"
cmp "$work/served.jpg" "$work/nginx/preview.jpg"

echo "preview: $(stat -c %s "$work/nginx/preview.jpg") bytes; load: $(cut -d' ' -f1-3 /proc/loadavg)"
cat >"$work/cookie.lua" <<LUA
wrk.headers["Cookie"] = "$cookie"
LUA
# CPU ticks of the server's processes (all their threads), which drift less with the load.
ticks() {
  local total=0 fields
  for pid in "$@"; do
    read -r -a fields <"/proc/$pid/stat"
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
for side in ours nginx; do
  if [ "$side" = ours ]; then pids=("$ours"); else mapfile -t pids < <(pgrep -P "$peer"); fi
  before=$(ticks "${pids[@]}")
  if [ "$side" = ours ]; then
    result=$("${client[@]}" wrk -t2 -c16 -d"$duration" --latency -s "$work/cookie.lua" "$url$path")
  else
    result=$("${client[@]}" wrk -t2 -c16 -d"$duration" --latency "http://127.0.0.1:$port/preview.jpg")
  fi
  used=$(( $(ticks "${pids[@]}") - before ))
  requests=$(awk '/requests in/ {print $1}' <<<"$result")
  cpu=$(( used * 1000000 / $(getconf CLK_TCK) / requests ))
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$result")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$result")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$result")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$result")
  printf 'preview 400 px %-6s %10s req/s  p50 %-9s p99 %-9s cpu %3s us/req %s\n' "$side" "$rps" \
    "$p50" "$p99" "$cpu" "${non2xx:+non-2xx: $non2xx}"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
