#!/usr/bin/env bash
# tools/list and a light tools/call through wrk (loopback, bounded), ours beside the
# TypeScript SDK's own server, then the parallel-client load of load_bench.mjs. Run by hand
# from a release build:
#   mcp/bench/wrk_bench.sh build/release/mcp/mcp_test_server
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server_program=$(realpath "$1")
duration=${DURATION:-5s}
work=$(mktemp -d)
cleanup() {
  [ -n "${ours:-}" ] && kill "$ours" 2>/dev/null || true
  [ -n "${peer:-}" ] && kill "$peer" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in"
"$server_program" --data-dir "$work/data" --export-dir "$work/export" <"$work/in" >"$work/out" &
ours=$!
exec 3>"$work/in"
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.1; done
our_url=$(head -1 "$work/out" | sed 's/.*"url":"\([^"]*\)".*/\1/')
token=$(sed -n 's/.*"token": "\([0-9a-f]*\)".*/\1/p' "$work/data/mcp.json")

node "$here/sdk_peer.mjs" "$here/../testdata/tools_list.json" "$token" >"$work/peer" &
peer=$!
for _ in $(seq 100); do [ -s "$work/peer" ] && break; sleep 0.1; done
peer_url=$(head -1 "$work/peer")

script() {  # script <file> <json body>
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = '$2'
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["MCP-Protocol-Version"] = "2025-11-25"
LUA
}
script "$work/list.lua" '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
script "$work/call.lua" '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_photo","arguments":{}}}'

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for request in list call; do
  for side in ours peer; do
    url=$([ "$side" = ours ] && echo "$our_url" || echo "$peer_url")
    result=$(wrk -t2 -c16 -d"$duration" --latency -s "$work/$request.lua" "$url")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$result")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$result")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$result")
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$result")
    printf 'tools/%-5s %-5s %10s req/s  p50 %-9s p99 %-9s %s\n' "$request" "$side" "$rps" "$p50" "$p99" \
      "${non2xx:+non-2xx: $non2xx}"
  done
done

# Many clients, one request per connection, every reply and stored version counted.
node "$here/load_bench.mjs" "$server_program"
