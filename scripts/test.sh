#!/bin/bash
# Installs what is missing, builds, and runs every test: the host tests here,
# the end-to-end suite against the real kernel sequencer and real JACK
# servers (natively where /dev/snd/seq exists, else in user-mode Linux, whose
# guest runs our programs natively on this machine's CPU: the JACK-side tests
# on jackd2 and on PipeWire's JACK, the device tests on the kernel's virtual
# MIDI card and a USB MIDI gadget), the suite once more in user-mode Linux's
# simulated time, where no JACK period can be missed and no loss is excused,
# again on a build with AddressSanitizer and UndefinedBehaviorSanitizer, a
# short run of each fuzz target, and (as root) the Debian
# package: built by dpkg-buildpackage in a clean root of the release, twice
# and compared byte for byte, checked by lintian, then installed, tested by
# its autopkgtest and removed in a VM. Then the same, on the plain build, on
# Debian 13 (trixie; its suite in user-mode Linux with the release's root,
# the MIDI 2.0 test among it) and on Debian 12 for arm64 and armhf, each
# built against a root of its own and run in a VM that boots that release's
# kernel under emulation (scripts/test-release.sh). Debian 12 on amd64 is
# this machine's own release.
#
# The lanes run side by side, TEST_JOBS at a time. Each lane's output is
# shown when it ends, and the run ends with a table of where the time went.
#
# TEST_RELEASES  the other lanes, each as RELEASE or RELEASE:ARCH (default
#                "bookworm:arm64 trixie bookworm:armhf"; "" for this
#                machine's only)
# TEST_JOBS      how many lanes run at once (default 2)
# TEST_UML=0     the x86-64 end-to-end suites in the sequencer VM (QEMU)
#                instead of user-mode Linux, and no run in simulated time
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

mkdir -p build
export STEP_TIMES=$PWD/build/step-times.tsv
: >"$STEP_TIMES"
run_start=$SECONDS
failed_lanes=()
finish() {
  # Lanes still running finish too, so that a failure still shows theirs.
  wait
  print_step_times
  echo "  whole run: $((SECONDS - run_start)) s, up to ${TEST_JOBS:-2} lanes at once"
  if [ -s build/studio-figures.txt ]; then
    echo
    echo "== the round trip through both bridges, and through a pass-through: the server alone (jack_midi_latency_test, 500 messages; user-mode Linux, real time, alone after the lanes; figures, not a test)"
    sed 's/^/  /' build/studio-figures.txt
  fi
  # A failed lane's log was shown when it ended, maybe far above; its lines
  # that say what failed come again last, where a log cut to its end keeps
  # them.
  local lane
  for lane in ${failed_lanes[@]+"${failed_lanes[@]}"}; do
    echo
    echo "== lane $lane FAILED; what its log says of failures:"
    grep -a -E 'FAIL|Failed|stderr:|\*\*\*|Timeout|Expected|Which is|Value of|Actual|demo:|units:|error:|no answer|lost' \
      "build/lane-${lane//[: ]/-}.log" | grep -a -v "journal socket" | tail -n 80 | cut -c 1-300 || true
  done
}
trap finish EXIT

step "dependencies" scripts/install-deps.sh
step "build (plain, sanitize)" scripts/build.sh
. tests/vm/cache.sh
uml_lane() { [ ! -c /dev/snd/seq ] && [ "${TEST_UML:-1}" = 1 ]; }
export -f uml_lane
# The user-mode Linux kernel, when the cache has none for this source and
# configuration, is built here, before any lane starts: built beside a VM, it
# would take the CPUs whose time the VM's JACK periods need.
if uml_lane; then
  step "UML kernel (built once)" tests/uml/build-kernel.sh
fi

# This machine's release: the host tests, the fuzz targets and the end-to-end
# suite on the plain build. Its Debian package has a lane of its own, in a
# root of the release.
host_lane() {
  echo "== host tests"
  step "host tests" ctest --test-dir build -LE e2e --output-on-failure
  echo "== fuzzing, a short run of each target (scripts/fuzz.sh runs them long)"
  step "fuzz build" sh -c 'CC=clang CXX=clang++ cmake -S . -B build/fuzz -DFUZZ=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null && cmake --build build/fuzz -j"$(nproc)"'
  step "fuzz runs" ctest --test-dir build/fuzz -L fuzz --output-on-failure
  echo "== end-to-end tests (jackd2, then PipeWire's JACK)"
  e2e_suite "end-to-end suite" build
  if uml_lane; then
    echo "== end-to-end tests in simulated time: every message, no loss excused"
    step "UML simulated time: end-to-end suite" tests/uml/run-suite.sh --simulated-time build
  fi
}

# The round trip through both bridges at 128 and 256 frames, on jackd2 (-R)
# and on PipeWire, each beside the server's own floor (a pass-through), in
# user-mode Linux in real time: printed at the end of the run with the table
# of times. Taken after the lanes, alone on the machine: beside another
# lane's guest neither server kept 128 frames, and jack_midi_latency_test
# gave up on nearly every path at its first lost message. Figures only:
# whatever they are (a busy machine), the run goes on.
studio_figures() {
  local figures=$PWD/build/studio-figures.txt
  rm -f "$figures"
  UML_TIMEOUT=900 tests/uml/run-in-uml.sh "E2E_JACK_REALTIME=1 BENCH_PERIODS='128 256' \
    BENCH_PATHS='bridges-jackd2 floor-jackd2 bridges-pipewire floor-pipewire' BENCH_ROUND_TRIPS=500 BENCH_FIGURES=$figures \
    build/tests/bench/round_trip_bench build/studio-round-trips" ||
    echo "studio periods: no figures (the run above says why)"
  return 0
}

# The same code built with the sanitizers: its host tests and end-to-end
# suite. (In real time: in simulated time, the floods' million messages cost
# the sanitizers' allocator and user-mode Linux's page faults over a quarter
# of an hour.)
sanitize_lane() {
  echo "== host tests, sanitizer build"
  step "host tests" ctest --test-dir build/sanitize -L jack --output-on-failure
  echo "== end-to-end tests, sanitizer build"
  e2e_suite "end-to-end suite" build/sanitize
}

# The end-to-end suite of a build, natively where this machine has the
# sequencer, else in user-mode Linux (tests/uml/), where the guest's programs
# run natively, or in the sequencer VM (TEST_UML=0); the virtual raw MIDI card
# and a USB MIDI gadget on the kernel's software USB controller give the
# device tests their devices.
e2e_suite() {
  local suite="ctest --test-dir $2 -L e2e --output-on-failure"
  if [ -c /dev/snd/seq ]; then
    step "$1" sh -c "$suite"
  elif uml_lane; then
    step "UML: $1" tests/uml/run-suite.sh "$2"
  else
    step "VM: $1" env VM_DEVICES=1 VM_TIMEOUT="${VM_TIMEOUT:-3600}" tests/vm/run-in-vm.sh "$suite"
  fi
}

host=$STEP_LANE
releases=()
for lane in ${TEST_RELEASES-bookworm:arm64 trixie bookworm:armhf}; do
  if [ "$(id -u)" -eq 0 ]; then
    releases+=("$lane")
  else
    echo "== $lane: skipped: a release root needs root (debootstrap, chroot)"
  fi
done
# Longest first, so that the short ones fill the end: the arm64 and Debian 13
# lanes (a VM for the suite and the package test), this machine's, armhf
# (no memcheck), the sanitizer build's suite (jackd2 only), then this
# release's package (built twice and compared, its autopkgtest in a VM). The
# two emulated ARM lanes do not start together: in the one run that had them
# side by side from the start, the arm64 lane's song test through
# dornel_bridge lost a chord without a line (see docs/testing.md).
lanes=("${releases[@]:0:2}" "$host" "${releases[@]:2}" "$host sanitize")
if [ "$(id -u)" -eq 0 ]; then
  lanes+=("$host package")
else
  echo "== $host package: skipped: a release root needs root (debootstrap, chroot)"
fi

run_lane() {
  case $1 in
    "$host") host_lane ;;
    "$host sanitize") STEP_LANE="$host sanitize" sanitize_lane ;;
    "$host package")
      TEST_RELEASE_SUITE=0 TEST_RELEASE_REPRODUCIBLE=1 \
        scripts/test-release.sh "$(. /etc/os-release && echo "$VERSION_CODENAME")" "$(dpkg --print-architecture)" ;;
    *) scripts/test-release.sh "${1%%:*}" $([ "$1" = "${1%%:*}" ] || echo "${1#*:}") ;;
  esac
}

# At most TEST_JOBS lanes at once, each with its output in a log of its own
# that is shown when the lane ends.
status=0
declare -A running=()
lane_ended() {
  local pid=$1 lane=${running[$1]} log
  log=build/lane-${running[$1]//[: ]/-}.log
  unset "running[$pid]"
  if [ "$2" -eq 0 ]; then
    echo "== lane $lane: passed"
    cat "$log"
  else
    echo "== lane $lane: FAILED"
    cat "$log"
    failed_lanes+=("$lane")
    status=1
  fi
}
for lane in "${lanes[@]}"; do
  while [ ${#running[@]} -ge "${TEST_JOBS:-2}" ]; do
    if wait -n -p ended "${!running[@]}"; then lane_ended "$ended" 0; else lane_ended "$ended" $?; fi
  done
  echo "== lane $lane: started"
  (set -e; run_lane "$lane") >"build/lane-${lane//[: ]/-}.log" 2>&1 &
  running[$!]=$lane
done
while [ ${#running[@]} -gt 0 ]; do
  if wait -n -p ended "${!running[@]}"; then lane_ended "$ended" 0; else lane_ended "$ended" $?; fi
done
if uml_lane; then
  echo "== the round trip through both bridges at studio periods, the lanes done (figures, not a test)"
  step "UML: studio-period round trips" studio_figures
fi
exit "$status"
