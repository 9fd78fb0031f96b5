#!/bin/bash
# Installs what is missing and builds the plain build (build/) and the one
# with AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize/,
# inside build/, which the sequencer VM may write to). The test, soak and
# stress commands start with it. Compilations go through ccache, whose cache
# is the machine's test cache (tests/vm/cache.sh), shared by every clone.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. tests/vm/cache.sh
launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake -S . -B build $launcher >/dev/null
cmake --build build -j"$(nproc)"
cmake -S . -B build/sanitize -DSANITIZE=ON $launcher >/dev/null
cmake --build build/sanitize -j"$(nproc)"
