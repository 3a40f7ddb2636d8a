#!/usr/bin/env bash
# The web service under load, on loopback only: threads and resident memory of the hub with 2,000
# idle and with 2,000 trickling connections beside an operator request's latency, then requests
# per second for GET /api/v1/devices/list from 64 concurrent keep-alive clients (wrk).
#
#   bench/web_service.sh [path/to/velmora] [seconds of wrk, default 15]
#
# The hub runs from a copy in a temporary directory with an empty farm and one stored key; it is
# stopped by its process id at the end.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "${1:-$here/../build/velmora}")"
seconds="${2:-15}"
for tool in node sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps)" >&2; exit 1; }
done
if ! command -v wrk >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y wrk >/dev/null; else
    echo "wrk is needed: apt-get install wrk" >&2; exit 1
  fi
fi

dir="$(mktemp -d)"
hub=""
cleanup() {
  if [ -n "$hub" ]; then kill "$hub" 2>/dev/null || true; wait "$hub" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/bin"
cp "$binary" "$dir/bin/velmora"
log="$dir/bin/velmora.log"
wait_for() {  # what, command...
  local what="$1"; shift
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for $what" >&2; exit 1
}

# The first start creates the store.
(cd "$dir" && exec bin/velmora >/dev/null 2>&1) & hub=$!
wait_for "the store" grep -qs "Velmora controller started" "$log"
kill "$hub"; wait "$hub" 2>/dev/null || true; hub=""

port="$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")"
key="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | sed -E 's/(.{8})(.{4})(.{4})(.{4})(.{12})/\1-\2-\3-\4-\5/')"
sqlite3 "$dir/bin/devices.db" "UPDATE configs SET port = $port WHERE id = 1; INSERT INTO tokens(key, name) VALUES('$key', 'Bench');"
(cd "$dir" && exec bin/velmora >/dev/null 2>&1) & hub=$!
wait_for "the hub on port $port" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null

echo "== $binary"
echo "-- connections held (threads and RSS of the hub; operator: GET /api/v1/devices/list, 5 times)"
node "$here/web_service_load.mjs" --port "$port" --pid "$hub" --key "$key" --connections 2000
echo "-- wrk: 64 keep-alive clients, 2 threads, ${seconds}s"
wrk -t2 -c64 -d"${seconds}s" --latency -H "X-API-TOKEN: $key" "http://127.0.0.1:$port/api/v1/devices/list"
