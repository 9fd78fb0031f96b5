#!/bin/bash
# Runs the end-to-end suite of a build in user-mode Linux (run-in-uml.sh):
# every test labelled e2e, the device tests on the virtual MIDI card and the
# USB MIDI gadget that the guest's kernel makes, the MIDI 2.0 test where the
# build has it (the guest's kernel has the MIDI 2.0 sequencer: it must not
# skip).
#
#   tests/uml/run-suite.sh [--simulated-time] BUILD_DIR [CTEST_ARGS...]
#
# --simulated-time  the guest in simulated time (time-travel=inf-cpu): its
#     clock moves only while its CPU is idle, so that no JACK period is missed
#     for want of CPU time, and the suite judges strictly (E2E_STRICT=1):
#     every message must come out, no loss is excused, and no bridge may say
#     that periods were missed. The floods there are bounded by count, not
#     time: a sender that never waits never lets simulated time move.
#
# UML_RELEASE  a release root to run in (trixie: the build made in its root)
# UML_TIMEOUT  the bound for a guest that hangs (default 3600 s)
set -euo pipefail
cd "$(dirname "$0")/../.."

simulated=0
if [ "${1:-}" = --simulated-time ]; then
  simulated=1
  shift
fi
build=${1:?usage: tests/uml/run-suite.sh [--simulated-time] BUILD_DIR [CTEST_ARGS...]}
shift
extra=$(printf " '%s'" "$@")
[ $# -gt 0 ] || extra=

environment="UMP_EXPECTED=1"
if [ "$simulated" = 1 ]; then
  environment+=" E2E_STRICT=1"
  export UML_TIME_TRAVEL=1
fi
export UML_TIMEOUT=${UML_TIMEOUT:-3600}
exec tests/uml/run-in-uml.sh \
  "env $environment ctest --test-dir $build -L e2e --output-on-failure$extra"
