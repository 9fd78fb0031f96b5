#!/bin/bash
# What each JACK server of a release does where servers differ, measured in
# the sequencer VM of that release, on jackd2 and on PipeWire's JACK:
#
#   - system exclusive (tests/bench/sysex_limits.cpp): what a JACK client
#     receives of a message sent as one event, and the longest message that
#     dornel_bridge passes whole;
#   - late cycles (tests/bench/late_cycles.cpp): what a JACK receiver sees of
#     velkin_bridge's output when the bridge finishes some cycles late, on
#     jackd2 as it runs by default and with -S (it waits for late clients).
#
#   scripts/server-behaviour.sh                 this machine's release and build
#   scripts/server-behaviour.sh RELEASE [ARCH]  the build scripts/test-release.sh made
#
# SYSEX_DORNEL_BRIDGE  another dornel_bridge to measure, an older build say
#                      (built for that release; a path the VM sees)
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:-}
arch=${2:-$(dpkg --print-architecture)}
build=build
[ -z "$release" ] || build=build/$release-$arch
if [ -z "$release" ]; then
  scripts/install-deps.sh
  cmake -S . -B build >/dev/null
  cmake --build build -j"$(nproc)" --target sysex_limits late_cycles
fi
bench=$PWD/$build/tests/bench
for tool in sysex_limits late_cycles; do
  [ -x "$bench/$tool" ] || { echo "server-behaviour: no $bench/$tool: run scripts/test-release.sh $release first" >&2; exit 1; }
done

dornel=${SYSEX_DORNEL_BRIDGE:-}
run="echo '== jackd2'; $bench/sysex_limits $dornel && $bench/late_cycles && $bench/late_cycles sync &&
echo '== PipeWire'; E2E_JACK=pipewire pw-jack $bench/sysex_limits $dornel && E2E_JACK=pipewire pw-jack $bench/late_cycles"
if [ -z "$release" ] && [ -c /dev/snd/seq ]; then
  sh -c "$run"
else
  # The libraries' own chatter on stderr (PipeWire's portal and D-Bus lines,
  # jackd2's verbose client lines) is left out.
  VM_RELEASE=${release:-} VM_ARCH=$arch tests/vm/run-in-vm.sh "( $run ) 2>/dev/null"
fi
