#!/bin/bash
# The suite on another Debian release or architecture than this machine's:
# a root of that release (tests/vm/release-root.sh, made once and kept in the
# machine's test cache), the bridges and tests built against its own
# libraries (build/RELEASE-ARCH/), the host tests, and the release's own
# package built and checked by lintian; then one VM that boots the release's
# kernel with that root runs the end-to-end suite and the package test (the
# package installed with apt-get, used for a tune, its user units run, and
# removed).
#
#   scripts/test-release.sh RELEASE [ARCH]    trixie, sid, ...; amd64 (default), arm64 or armhf
#
# TEST_RELEASE_BUILDS  "plain" (default) or "plain sanitize": the sanitizer
#                      build too (amd64 only); scripts/test.sh runs it on
#                      this machine's release
# TEST_RELEASE_E2E     the end-to-end tests to run, as a CTest regular
#                      expression (default: all of them, on armhf all but
#                      e2e_memcheck)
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
lane="$release $arch"
export STEP_LANE=$lane

scripts/install-deps.sh
. tests/vm/cache.sh
root_made=$SECONDS
root=$(tests/vm/release-root.sh "$release" "$arch")
printf '%s\t%s\t%s\t0\n' "$lane" "release root and kernel" "$((SECONDS - root_made))" >>"${STEP_TIMES:-/dev/null}"
build=build/$release-$arch
in_root() { tests/vm/in-root.sh "$root" "$@"; }
vm() { VM_RELEASE=$release VM_ARCH=$arch tests/vm/run-in-vm.sh "$@"; }
launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache

if [ "$arch" = "$(dpkg --print-architecture)" ]; then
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
  cross=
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
# Built by the release's own tools in its root, so that its Depends come
# from the release's libraries: from the build above, or for another
# architecture from a tree of the programs alone (compiled by the root's own
# compiler under emulation: slow the first time, then from the cache).
if [ -z "$cross" ]; then
  step "package build" sh -c "tests/vm/in-root.sh '$root' scripts/package.sh '$build' >'$build/package.path'"
else
  step "package build" sh -c "tests/vm/in-root.sh '$root' scripts/package.sh '$build/package-build' -DBUILD_TESTING=OFF $launcher >'$build/package.path'"
fi
deb=$(tail -n 1 "$build/package.path")
step "package check (lintian)" in_root lintian --fail-on error,warning "$deb"

echo "== $lane: end-to-end tests and the package test, in one VM of the release"
steps=()
[ -z "$cross" ] || steps+=("ctest --test-dir $build -LE 'e2e|vm' --output-on-failure")
for b in $builds; do
  dir=$build
  [ "$b" = plain ] || dir=$build/$b
  steps+=("ctest --test-dir $dir -L e2e $e2e --output-on-failure")
done
steps+=("PACKAGE_DEB=$deb PACKAGE_BUILD_DIR=$build PACKAGE_LINTIAN=0 tests/package/test-package.sh")
suite=$(printf '%s && ' "${steps[@]}")
suite=${suite% && }
# The kernel's virtual raw MIDI card, where the release's kernel has it, for
# the raw-device tests; they are skipped without it. The root is writable,
# for the package that apt-get installs.
modules=
[ "$arch" != amd64 ] || modules=snd-virmidi
step "VM: end-to-end suite, package test" env VM_EXTRA_MODULES="$modules" VM_TIMEOUT="${VM_TIMEOUT:-3600}" \
  VM_ROOT_WRITABLE=1 VM_RELEASE="$release" VM_ARCH="$arch" tests/vm/run-in-vm.sh "$suite"
