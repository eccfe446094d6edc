#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test in four phases: the suite (with the
# installed-package check), the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# benchmarks once each as a smoke check, and each fuzz target for 30 seconds. A line is printed as each
# phase starts. QUORVEL_QUICK=1 runs the first phase only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=${QUORVEL_QUICK:-0}
phases=4
[ "$quick" = 1 ] && phases=1
phase() { echo "== test.sh: phase $1 of $phases: $2"; }

"$root/scripts/install-deps.sh"
phase 1 "build and run the test suite"
"$root/scripts/build.sh"
(cd "${QUORVEL_BUILD_DIR:-$root/build}" && ctest --output-on-failure -j "$(nproc)")
[ "$quick" = 1 ] && exit 0
phase 2 "the suite under AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/sanitize.sh"
phase 3 "every benchmark once (smoke check)"
if [ -x "$root/scripts/bench.sh" ]; then "$root/scripts/bench.sh" --smoke; fi
phase 4 "each fuzz target for ${QUORVEL_FUZZ_SECONDS:-30} seconds"
"$root/scripts/fuzz.sh" "${QUORVEL_FUZZ_SECONDS:-30}"
