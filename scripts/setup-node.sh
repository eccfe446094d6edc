#!/usr/bin/env bash
# Installs what is missing, builds, and runs the setup program for a node whose working directory is
# DIR (default: node/ in the checkout). The store is created beside the program, which is copied into
# DIR/bin so that each node directory has its own store.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/node}
shift || true
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
mkdir -p "$dir/bin"
install -m 0755 "${QUORVEL_BUILD_DIR:-$root/build}/quorvel-setup" "$dir/bin/quorvel-setup"
cd "$dir"
exec ./bin/quorvel-setup "$@"
