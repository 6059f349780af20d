#!/usr/bin/env bash
# Loopback load on the headless server: wrk with 4 connections against a cached /api/meta answer
# and against a 64 KiB /api/raw range, printing requests per second and the median and 99th
# percentile latency of each. Usage: bench/server_load.sh [seconds]   (KIV_BIN picks the program)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KIV_BIN:-$PWD/build/kiv}
secs=${1:-5}
command -v wrk >/dev/null || { echo "server_load: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
[ -x "$bin" ] || { echo "server_load: $bin is not built" >&2; exit 1; }

work=$(mktemp -d)
pid=
floor_pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docs" "$work/state"
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/docs/data.bin"
printf 'hello\n' > "$work/docs/note.txt"

KIV_STATE_DIR="$work/state" HOME="$work" "$bin" --serve --port 0 "$work/docs" > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 100); do grep -q '^KIV ready ' "$work/out" && break; sleep 0.05; done
url=$(sed -n 's/^KIV ready //p' "$work/out")
[ -n "$url" ] || { echo "server_load: no ready line" >&2; cat "$work/err" >&2; exit 1; }
base=${url%%/\?*}
token=$(sed 's/.*[?&]t=\([0-9a-f]*\).*/\1/' <<<"$url")

run() {  # name, target, extra wrk arguments...
    local name=$1 target=$2; shift 2
    curl -s -o /dev/null "$base$target" "${@/#-H/-H}" || true  # warm the caches
    local out
    out=$(wrk -t 2 -c 4 -d "${secs}s" --latency "$@" "$base$target")
    local rps p50 p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    printf '%-22s %10s req/s   p50 %8s   p99 %8s\n' "$name" "$rps" "$p50" "$p99"
}

echo "kiv server load: $(nproc) cores, 4 connections, ${secs}s each ($bin)"
run "meta (cached)" "/api/meta?t=$token&p=$work/docs/note.txt&peek=1"
run "raw 64 KiB range" "/api/raw?t=$token&p=$work/docs/data.bin" -H "Range: bytes=65536-131071"
run "ls (cached)" "/api/ls?t=$token&p=$work/docs"

# The same load on a fixed-answer server without parsing or queue: the machine's own floor.
if cc -O2 -pthread -o "$work/http_floor" bench/http_floor.c 2>/dev/null; then
    "$work/http_floor" > "$work/floor_port" &
    floor_pid=$!
    for _ in $(seq 100); do [ -s "$work/floor_port" ] && break; sleep 0.05; done
    base="http://127.0.0.1:$(cat "$work/floor_port")"
    run "floor (fixed answer)" "/"
fi
