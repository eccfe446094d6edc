#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on, float casts
# that overflow included, nothing recovered) and runs each for SECONDS (default 30) on a copy of its seed
# corpus. Fails on any crash, and on any input that runs longer than 10 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${QUORVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(key_text digest config address_document store)
"$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev
flags="-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined,float-cast-overflow" \
  -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
pids=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  rm -rf "$corpus" && mkdir -p "$corpus" && cp "$root/fuzz/corpus/$target/"* "$corpus/"
  max_len=4096
  [ "$target" = store ] && max_len=16384  # a store of many rows with key texts
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=$max_len -timeout=10 \
    -artifact_prefix="$build/" "$corpus" >"$build/fuzz_$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$target: $(grep -E '^Done' "$build/fuzz_$target.log" || tail -1 "$build/fuzz_$target.log")"
  else
    echo "fuzz_$target FAILED:"; tail -40 "$build/fuzz_$target.log"; status=1
  fi
done
exit $status
