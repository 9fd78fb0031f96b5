#!/bin/bash
# The suite on another Debian release or architecture than this machine's:
# a root of that release (tests/vm/release-root.sh, made once and kept in the
# machine's test cache), the bridges and tests built against its own
# libraries (build/RELEASE-ARCH/), the host tests, and the release's Debian
# package built by dpkg-buildpackage in a clean root of the release (as
# Debian's build daemons build: build-essential and the Build-Depends alone)
# and checked by lintian; then one VM that boots the release's kernel with
# that root runs the end-to-end suite and the package test (installed with
# apt-get, its autopkgtest run, removed). On amd64 the end-to-end suite runs
# in user-mode Linux with the release's root instead (tests/uml/run-suite.sh),
# in real time and in simulated time, and the VM runs the package test.
#
#   scripts/test-release.sh RELEASE [ARCH]    trixie, sid, ...; amd64 (default), arm64 or armhf
#
# TEST_RELEASE_BUILDS  "plain" (default) or "plain sanitize": the sanitizer
#                      build too (amd64 only); scripts/test.sh runs it on
#                      this machine's release
# TEST_RELEASE_E2E     the end-to-end tests to run, as a CTest regular
#                      expression (default: all of them, on armhf all but
#                      e2e_memcheck)
# TEST_RELEASE_SUITE=0 the package alone: no build of the suite, no host or
#                      end-to-end tests (scripts/test.sh's lane for this
#                      machine's release, whose suite runs on this machine)
# TEST_UML=0           on amd64 too, the end-to-end suite in the VM
# TEST_RELEASE_REPRODUCIBLE=1  the package built a second time, in another
#                      directory, and each .deb compared byte for byte
# STEP_TIMES           a file for the rows of scripts/test.sh's timing table
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

release=${1:?usage: scripts/test-release.sh RELEASE [ARCH]}
arch=${2:-$(dpkg --print-architecture)}
builds=${TEST_RELEASE_BUILDS:-plain}
e2e=
[ -z "${TEST_RELEASE_E2E:-}" ] || e2e="-R '$TEST_RELEASE_E2E'"
# valgrind on an emulated armhf machine does not end a bridge within
# e2e_memcheck's wait: after an orderly stop in a stream it prints the heap
# summary but not, within two minutes, the leak summary (a bridge stopped
# with no stream ends under it in 2 s). Memcheck runs on amd64 and arm64;
# TEST_RELEASE_E2E=e2e_memcheck runs it here.
[ "$arch" != armhf ] || [ -n "$e2e" ] || e2e="-E e2e_memcheck"
suite=${TEST_RELEASE_SUITE:-1}
lane="$release $arch"
[ "$suite" != 0 ] || lane+=" package"
export STEP_LANE=$lane

scripts/install-deps.sh
. tests/vm/cache.sh
build=build/$release-$arch
mkdir -p "$build"
step "release root and kernel" sh -c "tests/vm/release-root.sh $release $arch >$build/root.path"
root=$(tail -n 1 "$build/root.path")
step "clean root for the package build" sh -c "tests/vm/release-root.sh $release $arch build >$build/build-root.path"
build_root=$(tail -n 1 "$build/build-root.path")
in_root() { tests/vm/in-root.sh "$root" "$@"; }
launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache

cross=
if [ "$suite" = 0 ]; then
  echo "== $lane: the package alone"
elif [ "$arch" = "$(dpkg --print-architecture)" ]; then
  echo "== $lane: building in the release's root"
  for b in $builds; do
    dir=$build options=
    [ "$b" = plain ] || dir=$build/$b options=-DSANITIZE=ON
    step "build ($b)" in_root sh -c "cmake -S . -B $dir $options $launcher >/dev/null && cmake --build $dir -j$(nproc)"
  done

  echo "== $lane: host tests"
  step "host tests" in_root ctest --test-dir "$build" -LE 'e2e|vm' --output-on-failure
  case " $builds " in
    *" sanitize "*) step "host tests (sanitize)" in_root ctest --test-dir "$build/sanitize" -L jack --output-on-failure ;;
  esac
else
  # Built here by Debian's cross compiler against the root's libraries, many
  # times faster than the root's own compiler under emulation; the programs
  # that the build itself runs (the demo's tune maker) run under qemu-user.
  # Plain build only. The host tests run in the VM, with the rest.
  builds=plain
  case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    armhf) triplet=arm-linux-gnueabihf ;;
    *) echo "test-release: no cross compiler for $arch" >&2; exit 1 ;;
  esac
  echo "== $lane: building with the cross compiler against the release's root"
  step "build (plain, cross)" env PKG_CONFIG_SYSROOT_DIR="$root" \
    PKG_CONFIG_LIBDIR="$root/usr/lib/$triplet/pkgconfig:$root/usr/share/pkgconfig" \
    sh -c 'cmake -S . -B "$1" -DCMAKE_TOOLCHAIN_FILE=tests/vm/cross.cmake -DCROSS_TRIPLET="$2" \
             -DRELEASE_ROOT="$3" "$4" >/dev/null &&
           QEMU_LD_PREFIX="$3" cmake --build "$1" -j"$5"' \
    sh "$build" "$triplet" "$root" "$launcher" "$(nproc)"
  cross=1
fi

echo "== $lane: Debian package"
# Built in the clean root, natively, under qemu-user for another
# architecture; lintian (info tags shown) in the release's root.
step "package build (dpkg-buildpackage)" sh -c "PACKAGE_ROOT='$build_root' scripts/package.sh '$build/deb' >'$build/deb.path'"
changes=$(tail -n 1 "$build/deb.path")
# The same source built again later, in another directory, must give the
# same bytes.
reproducible() {
  local again=$build/deb-again/in/another/directory deb
  PACKAGE_ROOT=$build_root scripts/package.sh "$again" >/dev/null
  for deb in "$build"/deb/*.deb; do
    if ! cmp "$deb" "$again/${deb##*/}"; then
      ! command -v diffoscope >/dev/null || diffoscope "$deb" "$again/${deb##*/}"
      echo "reproducible: ${deb##*/} differs between the two builds" >&2
      return 1
    fi
    echo "reproducible: ${deb##*/}: the same bytes from both builds"
  done
}
[ "${TEST_RELEASE_REPRODUCIBLE:-0}" = 0 ] || step "package built again elsewhere, compared" reproducible
step "package check (lintian)" in_root lintian --fail-on error,warning --display-info "$changes"

# The end-to-end suite in user-mode Linux, on amd64 where the machine has no
# sequencer of its own: in real time, then in simulated time.
uml=0
if [ "$suite" != 0 ] && [ "$arch" = amd64 ] && [ ! -c /dev/snd/seq ] && [ "${TEST_UML:-1}" = 1 ]; then
  uml=1
  step "UML kernel (built once)" tests/uml/build-kernel.sh
  for b in $builds; do
    dir=$build
    [ "$b" = plain ] || dir=$build/$b
    echo "== $lane: end-to-end tests ($b) in user-mode Linux, with the release's root"
    step "UML: end-to-end suite ($b)" env UML_RELEASE="$release" tests/uml/run-suite.sh "$dir"
  done
  echo "== $lane: end-to-end tests in simulated time: every message, no loss excused"
  step "UML simulated time: end-to-end suite" env UML_RELEASE="$release" \
    tests/uml/run-suite.sh --simulated-time "$build"
fi

echo "== $lane: end-to-end tests and the package test, in one VM of the release"
steps=()
[ -z "$cross" ] || steps+=("ctest --test-dir $build -LE 'e2e|vm' --output-on-failure")
[ "$suite" = 0 ] || [ "$uml" = 1 ] || for b in $builds; do
  dir=$build
  [ "$b" = plain ] || dir=$build/$b
  steps+=("ctest --test-dir $dir -L e2e $e2e --output-on-failure")
done
steps+=("tests/package/test-package.sh $changes")
commands=$(printf '%s && ' "${steps[@]}")
commands=${commands% && }
# The test devices (the virtual raw MIDI card, a USB MIDI gadget), where the
# release's kernel has their modules, for the device tests; they are skipped
# without them. The root is writable, for the package that apt-get installs.
vm_step="VM: end-to-end suite, package test"
[ "$suite" != 0 ] && [ "$uml" = 0 ] || vm_step="VM: package test"
step "$vm_step" env VM_DEVICES=1 VM_TIMEOUT="${VM_TIMEOUT:-3600}" \
  VM_ROOT_WRITABLE=1 VM_RELEASE_ROOT=1 VM_RELEASE="$release" VM_ARCH="$arch" tests/vm/run-in-vm.sh "$commands"
