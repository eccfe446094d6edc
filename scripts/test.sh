#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite (with the installed-package check),
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the benchmarks once each as a
# smoke check, and each fuzz target for 30 seconds. QUORVEL_QUICK=1 runs the plain suite only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
(cd "${QUORVEL_BUILD_DIR:-$root/build}" && ctest --output-on-failure -j "$(nproc)")
[ "${QUORVEL_QUICK:-0}" = 1 ] && exit 0
"$root/scripts/sanitize.sh"
if [ -x "$root/scripts/bench.sh" ]; then "$root/scripts/bench.sh" --smoke; fi
"$root/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-30}"
