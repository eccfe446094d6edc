#!/usr/bin/env bash
# Times the setup of a new node as a user meets it against the commands a user would otherwise run for
# one 4096-bit RSA key, as whole processes (wall time): quorvel-setup copied into a new, empty directory's
# bin/ and run from that directory (it makes the identity, the store and the files), against
#   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out FILE
#   openssl genrsa -out FILE 4096
#   ssh-keygen -t rsa -b 4096 -N '' -f FILE -q
# each in a new directory too. The two run in turn, ours then theirs, PAIRS pairs per command after one
# warm-up pair; the ratio is taken pair by pair (key generation's time varies several-fold from run to
# run) and its median and quartiles printed per command and over all of them pooled. This is done twice:
# on two cores (every process pinned to CPUs 0 and 1 with taskset) and on all cores (not pinned).
#
#   scripts/bench-setup.sh [PAIRS]    (default 50; QUORVEL_BUILD_DIR names the build, default build/)
#   QUORVEL_BENCH_CORES=two|all       runs only that half
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
pairs=${1:-50}
program=$build/quorvel-setup
[ -x "$program" ] || { echo "bench-setup.sh: no $program (build it first)" >&2; exit 1; }
for tool in openssl ssh-keygen taskset; do
  command -v "$tool" >/dev/null || { echo "bench-setup.sh: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT

commands=(
  "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out FILE"
  "openssl genrsa -out FILE 4096"
  "ssh-keygen -t rsa -b 4096 -N '' -f FILE -q"
)

# Microseconds since the epoch, from bash itself (no process is started to read the clock).
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

# One setup of a new node in a new directory; prints its wall time in microseconds. The copy into bin/ is
# not timed: a user makes it once, before the setup.
time_ours() {
  local dir=$work/ours.$1
  mkdir -p "$dir/bin"
  cp "$program" "$dir/bin/quorvel-setup"
  local start end
  start=$(now_us)
  (cd "$dir" && exec "${pin[@]}" ./bin/quorvel-setup >/dev/null) || {
    echo "bench-setup.sh: quorvel-setup failed in $dir" >&2; exit 1; }
  end=$(now_us)
  [ -s "$dir/secret_key" ] && [ -s "$dir/public_key" ] && [ -s "$dir/config.json" ] &&
    [ -s "$dir/bin/quorvel.db" ] || { echo "bench-setup.sh: setup in $dir left files missing" >&2; exit 1; }
  rm -rf "$dir"
  echo $((end - start))
}

# One run of command $1 in a new directory, its key written to FILE there; prints its wall time in
# microseconds.
time_theirs() {
  local dir=$work/theirs.$2
  mkdir -p "$dir"
  local words=() start end
  eval "words=($1)"
  words=("${words[@]/#FILE/key}")
  start=$(now_us)
  (cd "$dir" && exec "${pin[@]}" "${words[@]}" >/dev/null 2>&1) || {
    echo "bench-setup.sh: '$1' failed" >&2; exit 1; }
  end=$(now_us)
  [ -s "$dir/key" ] || { echo "bench-setup.sh: '$1' wrote no key" >&2; exit 1; }
  rm -rf "$dir"
  echo $((end - start))
}

# The q-quantile (0..1) of the numbers on standard input, interpolated between neighbours.
quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    h = (NR - 1) * q + 1; i = int(h); f = h - i
    printf "%.6g", (i < NR) ? v[i] + f * (v[i + 1] - v[i]) : v[NR] }'
}

seconds() { awk -v us="$1" 'BEGIN { printf "%.2f s", us / 1e6 }'; }

# The table of one half: for each command the medians of ours and theirs and the ratios' median and
# quartiles, then the ratios of all commands pooled.
run_half() {
  local label=$1
  echo
  echo "$label, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
       "$pairs pairs per command"
  echo
  echo "| 4096-bit key | ours (median) | theirs (median) | ratio, median | ratio, q1-q3 |"
  echo "|---|---|---|---|---|"
  : >"$work/all.ratios"
  local c i n=0
  for c in "${commands[@]}"; do
    : >"$work/ours" ; : >"$work/theirs"; : >"$work/ratios"
    time_ours warm >/dev/null
    time_theirs "$c" warm >/dev/null
    for ((i = 0; i < pairs; i++)); do
      local a b
      a=$(time_ours $((n)))
      b=$(time_theirs "$c" $((n)))
      n=$((n + 1))
      echo "$a" >>"$work/ours"
      echo "$b" >>"$work/theirs"
      awk -v a="$a" -v b="$b" 'BEGIN { printf "%.6f\n", a / b }' | tee -a "$work/all.ratios" >>"$work/ratios"
    done
    printf '| `%s` | %s | %s | %.2fx | %.2f-%.2f |\n' "$c" \
      "$(seconds "$(quantile 0.5 <"$work/ours")")" "$(seconds "$(quantile 0.5 <"$work/theirs")")" \
      "$(quantile 0.5 <"$work/ratios")" "$(quantile 0.25 <"$work/ratios")" "$(quantile 0.75 <"$work/ratios")"
  done
  printf '| the three, %d pairs | | | %.2fx | %.2f-%.2f |\n' "$(wc -l <"$work/all.ratios")" \
    "$(quantile 0.5 <"$work/all.ratios")" "$(quantile 0.25 <"$work/all.ratios")" \
    "$(quantile 0.75 <"$work/all.ratios")"
  echo "(ended $(date -u '+%H:%M:%S UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

echo "Setup of a new node against the commands for one 4096-bit RSA key, whole processes, $(nproc) cores"
if [ "${QUORVEL_BENCH_CORES:-two}" != all ]; then
  pin=(taskset -c 0,1)
  run_half "Two cores (taskset -c 0,1)"
fi
if [ "${QUORVEL_BENCH_CORES:-all}" != two ]; then
  pin=()
  run_half "All cores (not pinned)"
fi
