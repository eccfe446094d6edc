#!/usr/bin/env bash
# Builds and runs the benchmarks, printing each operation beside its reference (its floor, the same work
# with bare OpenSSL or SQLite calls; a keyed lookup for the draws) measured in alternating rounds, the
# median ratio with its spread, the limit, and the scaling table (1,000 to 1,000,000 rows); then key
# generation against OpenSSL's over 40 runs on two cores, and the setup of a new node against the
# commands for one 4096-bit key, whole processes, on two cores and on all (scripts/bench-setup.sh, 50
# pairs per command). --smoke runs every round once on small stores (1,000 and 10,000 rows), as CI does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
if [ "${1:-}" = --smoke ]; then
  QUORVEL_BENCH_SMOKE=1 "$build/bench/quorvel_bench" --benchmark_min_time=0.000001 --benchmark_color=false \
    >/dev/null 2>&1
  "$build/bench/quorvel_keygen_compare" 1 1024 >/dev/null
  "$build/bench/quorvel_store_size" --smoke >/dev/null 2>&1
  echo "benchmarks: smoke run passed"
  exit 0
fi
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
"$build/bench/quorvel_bench" --benchmark_color=false "$@"
cpus=0,1
taskset -c "$cpus" "$build/bench/quorvel_keygen_compare" 40 4096
QUORVEL_BUILD_DIR=$build "$root/scripts/bench-setup.sh" 50
