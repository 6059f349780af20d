#!/usr/bin/env bash
# The zip reader against Debian's tools on the same files: listing an archive of 100,000 entries
# against `unzip -Z1`, and inflating one 200 MiB entry against plain zlib inflate of the same
# deflate stream (the limit of the library) and `zcat` (gzip's own decoder). Prints the best of
# five wall times of each.
#   bench/zip_bench.sh [BUILD_DIR]     (a Release build with -DKIV_BENCH=ON; default build)
#   KIV_ZIP_BENCH_ENTRIES, KIV_ZIP_BENCH_MB change the sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${1:-build}/bench/bench_zip"
entries=${KIV_ZIP_BENCH_ENTRIES:-100000}
mb=${KIV_ZIP_BENCH_MB:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$tool" make-list "$dir/list.zip" "$entries"
"$tool" make-big "$dir/big.zip" "$dir/big.gz" "$mb"
[ "$("$tool" list "$dir/list.zip" | md5sum)" = "$(unzip -Z1 "$dir/list.zip" | md5sum)" ] ||
  { echo "listings differ" >&2; exit 1; }
[ "$("$tool" inflate "$dir/big.zip")" = "$((mb << 20))" ] || { echo "inflate failed" >&2; exit 1; }

best_ms() {
  local best="" start end ms
  for _ in 1 2 3 4 5; do
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

echo "list $entries entries ($(stat -c %s "$dir/list.zip") bytes):"
echo "  kiv                       $(best_ms "$tool" list "$dir/list.zip") ms"
echo "  kiv, local headers too    $(best_ms "$tool" list --check "$dir/list.zip") ms"
echo "  unzip -Z1                 $(best_ms unzip -Z1 "$dir/list.zip") ms"
kiv=$(best_ms "$tool" inflate "$dir/big.zip")
part=$(best_ms "$tool" part "$dir/big.zip")
zl=$(best_ms "$tool" zlib "$dir/big.gz")
zc=$(best_ms zcat "$dir/big.gz")
echo "inflate one $mb MiB entry ($(stat -c %s "$dir/big.zip") bytes packed):"
echo "  kiv (size and CRC-32 checked)  $kiv ms, $(( mb * 1000 / (kiv > 0 ? kiv : 1) )) MiB/s"
echo "  kiv, read whole as a part     $part ms, $(( mb * 1000 / (part > 0 ? part : 1) )) MiB/s"
echo "  zlib inflate alone              $zl ms, $(( mb * 1000 / (zl > 0 ? zl : 1) )) MiB/s"
echo "  zcat                           $zc ms, $(( mb * 1000 / (zc > 0 ? zc : 1) )) MiB/s"
