#!/usr/bin/env bash
# Builds and runs the benchmarks: a heading line (date and time in UTC, cores, the CPUs the benchmark is
# pinned to, the load average at the start and at the end), then, ready to paste, the table of the
# operations, each beside its reference (the reference's kind named: bare SQLite on a naive connection per
# call or on a held one, bare OpenSSL, ...) measured in alternating rounds, with the median ratio, its
# spread and the limit, and the scaling table (1,000 to 1,000,000 rows); then key generation against
# OpenSSL's over 40 runs on two cores, and the setup of a new node against the commands for one 4096-bit
# key, whole processes, on two cores and on all (scripts/bench-setup.sh, 50 pairs per command). The
# benchmark runs on the CPUs of QUORVEL_BENCH_CPUS (0-3 unless set; "" for no pinning). --smoke runs every
# round once on small stores (1,000 and 10,000 rows), as CI does.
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
cpus=${QUORVEL_BENCH_CPUS-0-3}
pin=()
pinning="not pinned"
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  pinning="the benchmark pinned to CPUs $cpus (\`taskset -c $cpus\`)"
fi
load() { cut -d' ' -f1 /proc/loadavg; }
start_date=$(date -u '+%Y-%m-%d')
start_time=$(date -u '+%H:%M')
start_load=$(load)
tables=$(mktemp)
trap 'rm -f "$tables"' EXIT
# Google Benchmark's own report goes to stderr; the tables come from the benchmark's standard output.
"${pin[@]}" "$build/bench/quorvel_bench" --benchmark_color=false "$@" >"$tables"
end_time=$(date -u '+%H:%M')
end_load=$(load)
echo "Run of $start_date, $start_time to $end_time UTC, $(nproc) cores, $pinning, load average (1 minute)" \
  "$start_load at the start and $end_load at the end:"
echo
cat "$tables"
echo
keygen_cpus=0,1
echo "Key generation, pinned to CPUs $keygen_cpus (\`taskset -c $keygen_cpus\`), load average $(load) at its start:"
taskset -c "$keygen_cpus" "$build/bench/quorvel_keygen_compare" 40 4096
echo "Load average at the end: $(load)"
QUORVEL_BUILD_DIR=$build "$root/scripts/bench-setup.sh" 50
