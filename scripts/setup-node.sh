#!/usr/bin/env bash
# Installs what is missing, builds the setup program (only it, quietly), and runs it for a node whose
# working directory is DIR (default: node/ in the checkout). The store is created beside the program,
# which is copied into DIR/bin so that each node directory has its own store. What is shown is the
# program's own lines; the build's are shown only when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/node}
shift || true
build=${QUORVEL_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" --target quorvel-setup -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup-node.sh: building quorvel-setup failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
mkdir -p "$dir/bin"
install -m 0755 "$build/quorvel-setup" "$dir/bin/quorvel-setup"
cd "$dir"
exec ./bin/quorvel-setup "$@"
