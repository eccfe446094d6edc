#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs
# each for SECONDS (default 30) on a copy of its seed corpus. Fails on any crash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${QUORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_key_text fuzz_digest fuzz_config fuzz_address_document
pids=()
for target in key_text digest config address_document; do
  corpus=$build/corpus/$target
  rm -rf "$corpus" && mkdir -p "$corpus" && cp "$root/fuzz/corpus/$target/"* "$corpus/"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$build/" "$corpus" >"$build/fuzz_$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target=$(echo key_text digest config address_document | cut -d' ' -f$((i + 1)))
  if wait "${pids[$i]}"; then
    echo "fuzz_$target: $(grep -E '^Done' "$build/fuzz_$target.log" || tail -1 "$build/fuzz_$target.log")"
  else
    echo "fuzz_$target FAILED:"; tail -40 "$build/fuzz_$target.log"; status=1
  fi
done
exit $status
