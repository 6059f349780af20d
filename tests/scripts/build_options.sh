#!/usr/bin/env bash
# scripts/build applies the options given to a folder configured before, in either direction,
# and leaves a folder already set as asked without configuring it again.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A small configuration: no programs, tests or vendor scripts; only the build file is "built".
base=(-DCMAKE_BUILD_TYPE=Release -DKIV_PROGRAMS=OFF -DKIV_TESTS=OFF -DKIV_PAGE_VENDOR=OFF)
export KIV_TARGETS=build.ninja

fail() { echo "build_options: $*" >&2; exit 1; }
cached() { grep -m1 "^$1:" "$dir/CMakeCache.txt" | cut -d= -f2-; }

scripts/build "$dir" "${base[@]}" >/dev/null
[ "$(cached KIV_BENCH)" = OFF ] || fail "first configure: KIV_BENCH is $(cached KIV_BENCH)"

scripts/build "$dir" "${base[@]}" -DKIV_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
[ "$(cached KIV_BENCH)" = ON ] || fail "an option given later is ignored: KIV_BENCH is $(cached KIV_BENCH)"
[ "$(cached CMAKE_BUILD_TYPE)" = RelWithDebInfo ] ||
  fail "a build type given later is ignored: $(cached CMAKE_BUILD_TYPE)"
grep -q bench "$dir/build.ninja" || fail "the build file has no benchmarks after KIV_BENCH=ON"

# The same options again, or a subset of them: nothing to configure.
touch -d '2001-01-01' "$dir/CMakeCache.txt"
scripts/build "$dir" -DKIV_BENCH=ON -DKIV_TESTS=OFF >/dev/null
[ "$(stat -c %Y "$dir/CMakeCache.txt")" = "$(date -d '2001-01-01' +%s)" ] ||
  fail "a folder already set as asked was configured again"

scripts/build "$dir" -DKIV_BENCH=OFF >/dev/null
[ "$(cached KIV_BENCH)" = OFF ] || fail "an option turned off later is ignored: KIV_BENCH is $(cached KIV_BENCH)"
echo "build_options: ok"
