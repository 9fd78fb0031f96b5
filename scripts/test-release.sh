#!/bin/bash
# The suite on another Debian release or architecture than this machine's:
# a root of that release (tests/vm/release-root.sh, made once and kept in
# build/roots/), the bridges and tests built inside it against its own
# libraries (build/RELEASE-ARCH/, and its sanitize/), the host tests run in
# it, the end-to-end suite run in a VM that boots the release's kernel with
# that root, and the release's own package built, checked by lintian,
# installed with apt-get in that VM, used for a tune and removed.
#
#   scripts/test-release.sh RELEASE [ARCH]    trixie, sid, ...; amd64 (default) or arm64
#
# TEST_RELEASE_BUILDS  "plain sanitize" (default) or "plain"
# TEST_RELEASE_E2E     the end-to-end tests to run, as a CTest regular
#                      expression (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:?usage: scripts/test-release.sh RELEASE [ARCH]}
arch=${2:-$(dpkg --print-architecture)}
builds=${TEST_RELEASE_BUILDS:-plain sanitize}
e2e=
[ -z "${TEST_RELEASE_E2E:-}" ] || e2e="-R '$TEST_RELEASE_E2E'"
lane="$release $arch"

scripts/install-deps.sh
root=$(tests/vm/release-root.sh "$release" "$arch")
build=build/$release-$arch
in_root() { tests/vm/in-root.sh "$root" "$@"; }
vm() { VM_RELEASE=$release VM_ARCH=$arch tests/vm/run-in-vm.sh "$@"; }

if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  echo "== $lane: building in the release's root"
  for b in $builds; do
    dir=$build options=
    [ "$b" = plain ] || dir=$build/$b options=-DSANITIZE=ON
    in_root sh -c "cmake -S . -B $dir $options >/dev/null && cmake --build $dir -j$(nproc)"
  done

  echo "== $lane: host tests"
  in_root ctest --test-dir "$build" -LE 'e2e|vm' --output-on-failure
  case " $builds " in
    *" sanitize "*) in_root ctest --test-dir "$build/sanitize" -L jack --output-on-failure ;;
  esac
  cross=
else
  # Built here by Debian's cross compiler against the root's libraries, many
  # times faster than the root's own compiler under emulation; the programs
  # that the build itself runs (the demo's tune maker) run under qemu-user.
  # Plain build only. The host tests run in the VM, with the rest.
  builds=plain
  echo "== $lane: building with the cross compiler against the release's root"
  PKG_CONFIG_SYSROOT_DIR=$root \
    PKG_CONFIG_LIBDIR=$root/usr/lib/aarch64-linux-gnu/pkgconfig:$root/usr/share/pkgconfig \
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=tests/vm/cross-$arch.cmake \
    -DRELEASE_ROOT="$root" >/dev/null
  QEMU_LD_PREFIX=$root cmake --build "$build" -j"$(nproc)"
  cross=1
fi

echo "== $lane: end-to-end tests in the release's VM"
steps=()
[ -z "$cross" ] || steps+=("ctest --test-dir $build -LE 'e2e|vm' --output-on-failure")
for b in $builds; do
  dir=$build
  [ "$b" = plain ] || dir=$build/$b
  steps+=("ctest --test-dir $dir -L e2e $e2e --output-on-failure")
done
suite=$(printf '%s && ' "${steps[@]}")
suite=${suite% && }
# The kernel's virtual raw MIDI card, where the release's kernel has it, for
# the raw-device tests; they are skipped without it.
modules=
[ "$arch" != amd64 ] || modules=snd-virmidi
VM_EXTRA_MODULES=$modules VM_TIMEOUT=${VM_TIMEOUT:-3600} vm "$suite"

echo "== $lane: Debian package"
# Built by the release's own tools in its root, so that its Depends come
# from the release's libraries: from the build above, or for another
# architecture from a tree of the programs alone.
if [ -z "$cross" ]; then
  deb=$(in_root scripts/package.sh "$build" | tail -n 1)
else
  deb=$(in_root scripts/package.sh "$build/package-build" -DBUILD_TESTING=OFF | tail -n 1)
fi
VM_ROOT_WRITABLE=1 vm "PACKAGE_DEB=$deb PACKAGE_BUILD_DIR=$build tests/package/test-package.sh"
