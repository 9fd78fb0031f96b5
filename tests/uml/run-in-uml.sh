#!/bin/bash
# Runs a shell command inside a user-mode Linux guest (tests/uml/build-kernel.sh
# builds its kernel, with the ALSA sequencer): the guest kernel is a process of
# this machine and the guest's programs run natively on its CPU, so JACK holds
# periods there that QEMU's emulation cannot. Same contract as
# tests/vm/run-in-vm.sh: the command runs as root in the current directory,
# with this machine's root read-only (hostfs) and the build tree read-write;
# its output appears on our stdout and its exit status becomes ours.
#
#   tests/uml/run-in-uml.sh 'command ...'
#
# UML_RW_DIR   directory the guest may write to, at the same path (default
#              the checkout's build/)
# UML_TIMEOUT  seconds before the guest is given up (default 1500)
# UML_MEMORY   the guest's memory (default 2048M)
# UML_RELEASE  a Debian release whose root (tests/vm/release-root.sh) the
#              command runs in, with chroot, instead of this machine's: trixie
#              for alsa-lib's MIDI 2.0 interface, say
# UML_TIME_TRAVEL=1  simulated time (time-travel=inf-cpu): the guest's clock
#              moves only while its CPU is idle, so that computing takes no
#              time and no JACK period is missed for want of CPU; without
#              it the guest runs in real time
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
die() { echo "run-in-uml: $*" >&2; exit 1; }
[ $# -ge 1 ] || die "usage: run-in-uml.sh 'command'"
mkdir -p "$repo/build"
rw_dir=$(cd "${UML_RW_DIR:-$repo/build}" && pwd)
timeout_s=${UML_TIMEOUT:-1500}

kernel=$("$here/build-kernel.sh") || die "no kernel"
sysroot=
time_travel=
[ "${UML_TIME_TRAVEL:-0}" != 1 ] || time_travel=time-travel=inf-cpu
[ -z "${UML_RELEASE:-}" ] || sysroot=$("$repo/tests/vm/release-root.sh" "$UML_RELEASE" amd64)
[ -x /bin/busybox ] || die "busybox-static is not installed"

results=$(mktemp -d "$rw_dir/uml-results.XXXXXX")
trap 'rm -rf "$results"' EXIT
printf '%s\n' "$*" >"$results/command.sh"
echo "run-in-uml: booting $kernel${sysroot:+ with $sysroot}${time_travel:+ in simulated time} to run: $*"
start=$SECONDS
set +e
# The guest's memory is a file that the kernel maps; it goes to /dev/shm.
TMPDIR=/dev/shm timeout --foreground -k 10 "$timeout_s" "$kernel" \
  mem="${UML_MEMORY:-2048M}" seccomp=on quiet $time_travel \
  root=/dev/root rootfstype=hostfs rootflags=/ ro init="$here/init.sh" \
  con0=fd:0,fd:1 con=null \
  uml_rw="$rw_dir" uml_results="$results" uml_workdir="$PWD" uml_sysroot="$sysroot" uml_repo="$repo" \
  </dev/null | sed -u 's/\r//g' | tee "$results/console.log" | sed -u -n '/uml-init:/,$ p'
uml_status=${PIPESTATUS[0]}
set -e
echo "run-in-uml: the guest ran $((SECONDS - start)) s"
[ ! -f "$results/init-failure" ] || die "the guest failed to start: $(cat "$results/init-failure")"
if [ "$uml_status" -eq 124 ] || [ "$uml_status" -eq 137 ]; then
  die "the guest did not finish within $timeout_s s"
fi
if [ ! -f "$results/status" ]; then
  tail -n 30 "$results/console.log" >&2
  die "the guest stopped with no exit status of the command (status $uml_status)"
fi
status=$(cat "$results/status")
[ "$status" = 0 ] || echo "run-in-uml: the command failed in the guest with exit status $status" >&2
exit "$status"
