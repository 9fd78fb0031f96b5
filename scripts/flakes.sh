#!/bin/bash
# Counts flakes: runs one lane's end-to-end suite, or one test of it, again
# and again in one boot of that lane's guest, and prints how many runs passed
# and the first lines of each failure (docs/testing.md keeps the table of
# what has failed and why).
#
#   scripts/flakes.sh LANE RUNS [CTEST_REGEX [GTEST_FILTER]]
#
# LANE is one of
#   uml               Debian 12, x86-64, user-mode Linux in real time (build/)
#   uml-sanitize      the same, sanitizer build (build/sanitize/)
#   simulated         Debian 12 in user-mode Linux's simulated time, strict
#   trixie            Debian 13 in user-mode Linux, its root (build/trixie-amd64/)
#   trixie-simulated  the same in simulated time, strict
#   vm                Debian 12, x86-64, the sequencer VM (QEMU)
#   arm64, armhf      Debian 12 on ARM in its VM (build/bookworm-ARCH/)
# The builds of other releases are those scripts/test-release.sh made.
#
#   scripts/flakes.sh uml 10                         the whole suite, 10 times
#   scripts/flakes.sh arm64 20 e2e_song 'Song.*Dornel'
#
# Logs: build/flakes/LANE/run-N.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=${1:?usage: scripts/flakes.sh LANE RUNS [CTEST_REGEX [GTEST_FILTER]]}
runs=${2:?usage: scripts/flakes.sh LANE RUNS [CTEST_REGEX [GTEST_FILTER]]}
tests=${3:-}
filter=${4:-}

case $lane in
  uml | simulated | vm) build=build ;;
  uml-sanitize) build=build/sanitize ;;
  trixie | trixie-simulated) build=build/trixie-amd64 ;;
  arm64 | armhf) build=build/bookworm-$lane ;;
  *) echo "flakes: no lane $lane" >&2; exit 2 ;;
esac
[ -d "$build" ] || { echo "flakes: no build in $build (scripts/test.sh or scripts/test-release.sh makes it)" >&2; exit 2; }
results=$PWD/build/flakes/$lane
rm -rf "$results"
mkdir -p "$results"
run="tests/e2e/repeat-runs.sh '$results' '$build' '$runs' '$tests' '$filter'"
guest_timeout=$((runs * 1800 + 600))

case $lane in
  uml | uml-sanitize)
    UML_TIMEOUT=$guest_timeout tests/uml/run-in-uml.sh "env UMP_EXPECTED=1 $run" ;;
  simulated)
    UML_TIME_TRAVEL=1 UML_TIMEOUT=$guest_timeout tests/uml/run-in-uml.sh "env UMP_EXPECTED=1 E2E_STRICT=1 $run" ;;
  trixie)
    UML_RELEASE=trixie UML_TIMEOUT=$guest_timeout tests/uml/run-in-uml.sh "env UMP_EXPECTED=1 $run" ;;
  trixie-simulated)
    UML_RELEASE=trixie UML_TIME_TRAVEL=1 UML_TIMEOUT=$guest_timeout \
      tests/uml/run-in-uml.sh "env UMP_EXPECTED=1 E2E_STRICT=1 $run" ;;
  vm)
    VM_DEVICES=1 VM_TIMEOUT=$guest_timeout tests/vm/run-in-vm.sh "$run" ;;
  arm64 | armhf)
    VM_DEVICES=1 VM_TIMEOUT=$guest_timeout VM_RELEASE_ROOT=1 VM_RELEASE=bookworm VM_ARCH=$lane \
      tests/vm/run-in-vm.sh "$run" ;;
esac
