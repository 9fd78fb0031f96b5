#!/bin/bash
# Builds the Debian package midi-bridges_<version>_<arch>.deb in
# build/package/ and prints its path.
#
#   scripts/package.sh             this machine: installs what is missing first
#   scripts/package.sh BUILD_DIR [CMAKE_OPTION...]
#                                  in BUILD_DIR/package, with what is there
#                                  (inside a release root, say)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
[ $# -gt 0 ] || scripts/install-deps.sh
shift || true
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
(cd "$build" && cpack -B package >package.log 2>&1) || { cat "$build/package.log" >&2; exit 1; }
ls "$PWD/$build"/package/midi-bridges_*.deb
