#!/usr/bin/env bash
# Streaming throughput of kiv-cli: SIZE MiB piped through `kiv-cli -` into its stream file, next
# to the same bytes piped through cat into a file on the same disk (the floor). A small node
# listener on a temporary KIV_SOCKET stands in for the viewer. Prints MiB/s of both and the ratio.
# Usage: bench/cli_stream.sh [SIZE_MIB]   (KIV_BIN picks the folder of kiv-cli)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(dirname "${KIV_BIN:-$PWD/build/kiv}")/kiv-cli
mib=${1:-1024}
[ -x "$bin" ] || { echo "cli_stream: $bin is not built" >&2; exit 1; }

work=$(mktemp -d)
lpid=
cleanup() { [ -n "$lpid" ] && kill "$lpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/tmp"
node -e '
  require("net").createServer((c) => { c.on("data", () => {}); c.on("end", () => c.end("ok\n")); })
    .listen(process.argv[1], () => console.log("up"));' "$work/s.sock" > "$work/listener.out" &
lpid=$!
for _ in $(seq 100); do grep -q up "$work/listener.out" 2>/dev/null && break; sleep 0.05; done

now() { date +%s.%N; }
t0=$(now)
head -c $((mib * 1024 * 1024)) /dev/zero | cat > "$work/tmp/floor"
t1=$(now)
head -c $((mib * 1024 * 1024)) /dev/zero | KIV_SOCKET="$work/s.sock" TMPDIR="$work/tmp" XDG_CACHE_HOME="$work/cache" "$bin" -
t2=$(now)
size=$(stat -c %s "$work/cache/kiv/stdin/stdin.txt")
[ "$size" -eq $((mib * 1024 * 1024)) ] || { echo "cli_stream: stream file has $size bytes" >&2; exit 1; }
awk -v m="$mib" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  floor = m / (b - a); cli = m / (c - b);
  printf "cat > file      %8.0f MiB/s\nkiv-cli -       %8.0f MiB/s\nratio           %8.2f\n", floor, cli, cli / floor }'
