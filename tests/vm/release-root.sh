#!/bin/bash
# Makes, once, a Debian root of a release and architecture for the suite:
# debootstrap's minimal base, then what building, testing and packaging the
# bridges needs, installed by the root's own apt from its own release; and
# beside it that release's kernel for the sequencer VM. Both are kept in the
# machine's test cache (tests/vm/cache.sh: roots/RELEASE-ARCH), keyed by
# release, architecture and package list, and made again when that key
# changes, when a run that made them was cut short (the key is written last),
# or when the root's package database is left inconsistent. A package of the
# bridges that a cut-short package test left installed is purged.
#
#   tests/vm/release-root.sh RELEASE ARCH         prints the root's directory
#   tests/vm/release-root.sh RELEASE ARCH build   a clean root to build the
#       Debian package in, as Debian's build daemons do: debootstrap's buildd
#       base (build-essential) and the package's Build-Depends, nothing else
#       (roots/RELEASE-ARCH-build, keyed also by the Build-Depends; no kernel)
#
# RELEASE is a Debian suite (trixie, sid, ...), ARCH amd64, arm64 or armhf. The
# archive is the one this machine's own apt sources name. A root of another
# architecture runs its programs under qemu-user-static, through binfmt_misc.
# Needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
release=${1:?usage: release-root.sh RELEASE ARCH [build]}
arch=${2:?usage: release-root.sh RELEASE ARCH [build]}
kind=${3:-suite}
. "$here/cache.sh"
roots=${RELEASE_ROOTS:-$test_cache/roots}
root=$roots/$release-$arch
[ "$kind" = suite ] || root=$root-$kind

die() { echo "release-root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot)"
mkdir -p "$roots"
# One maker at a time per root, also across clones.
exec 9>"$root.lock"
flock 9

# What the suite runs in the root; the VM's init takes busybox from it, and
# the kernel's modules are unpacked with xz on this side.
packages=(
  g++ cmake make pkg-config ccache libasound2-dev libjack-jackd2-dev libgtest-dev libbenchmark-dev
  dpkg-dev file man-db lintian systemd autopkgtest kmod
  valgrind gdb busybox-static procps
  jackd2 alsa-utils pipewire-bin pipewire-jack libspa-0.2-modules
  # the user's D-Bus, which pipewire.service requires from PipeWire 1.4 on,
  # for the package's user units on PipeWire
  dbus-user-session
)
# The root keeps no package lists once it is made: the package test's apt-get
# in the VM, with every dependency installed already and no network, needs
# none, and would otherwise read all of them again under emulation at every
# call (some 14 s each, as every dpkg run makes apt's cache stale).
drop_package_lists() { rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin; }
variant=minbase
if [ "$kind" = build ]; then
  variant=buildd
  packages=("$(awk '/^[^ ]/ { take = /^Build-Depends:/ } take' "$repo/debian/control")")
fi
stamp=$(printf '%s\n' "$release" "$arch" "$kind" "${packages[@]}" | md5sum | cut -d' ' -f1)
if [ "$(cat "$root.stamp" 2>/dev/null)" = "$stamp" ] && { [ "$kind" = build ] || [ -f "$root/kernel/done" ]; }; then
  # dpkg --audit names packages left half installed or half removed.
  if [ -z "$("$here/in-root.sh" "$root" dpkg --audit 2>&1)" ]; then
    if "$here/in-root.sh" "$root" dpkg-query -W -f='${Status}\n' midi-bridges 2>/dev/null |
      grep -q ' installed$'; then
      echo "release-root: purging midi-bridges, left installed in $root by a run cut short" >&2
      "$here/in-root.sh" "$root" dpkg --purge midi-bridges >/dev/null ||
        die "cannot purge midi-bridges from $root"
    fi
    echo "$root"
    exit 0
  fi
  echo "release-root: the package database of $root is inconsistent: making it again" >&2
fi

# The Debian archive as this machine's own apt sources name it.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
  awk -v c="$codename" '$2 == c { print $1; exit }')
[ -n "$mirror" ] || die "no Debian archive for $codename in this machine's apt sources (run apt-get update)"

foreign=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # Binaries of another architecture run under qemu-user-static, which
  # registers itself with binfmt_misc (fixed binary: nothing to copy into the
  # root).
  [ -e /usr/libexec/qemu-binfmt ] || [ -x /usr/bin/qemu-aarch64-static ] || [ -x /usr/bin/qemu-arm-static ] ||
    die "qemu-user-static is not installed"
  mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable >/dev/null 2>&1 || true
  foreign=(--foreign)
fi

echo "release-root: making a Debian $release $arch root in $root" >&2
rm -rf "$root" "$root.stamp"
mkdir -p "$roots"
debootstrap --variant="$variant" --arch="$arch" "${foreign[@]}" "$release" "$root" "$mirror" \
  >"$root.log" 2>&1 || { tail -n 30 "$root.log" >&2; die "debootstrap $release $arch failed"; }
if [ ${#foreign[@]} -gt 0 ]; then
  "$here/in-root.sh" "$root" /debootstrap/debootstrap --second-stage >>"$root.log" 2>&1 ||
    { tail -n 30 "$root.log" >&2; die "debootstrap's second stage failed"; }
fi
echo "deb $mirror $release main" >"$root/etc/apt/sources.list"
# The archive may be a snapshot taken some time ago, whose rolling suites'
# Release files have outlived their Valid-Until.
echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99valid-until"
in_root() { "$here/in-root.sh" "$root" "$@" >>"$root.log" 2>&1 || { tail -n 30 "$root.log" >&2; die "in the root: $* failed"; }; }
in_root apt-get update -q
if [ "$kind" = build ]; then
  in_root env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends "$repo"
  in_root apt-get clean
  drop_package_lists
  echo "$stamp" >"$root.stamp"
  echo "$root"
  exit 0
fi
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
# jack_connect, jack_wait and the other example clients moved out of jackd2
# into a package of their own in later releases.
if "$here/in-root.sh" "$root" apt-cache show jack-example-tools >/dev/null 2>&1; then
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends jack-example-tools
fi
in_root apt-get clean

# The release's kernel: linux-image-FLAVOUR names the image package, which in
# later releases is split again into a binary and a modules package. The
# flavour is the architecture's name but on armhf, whose kernel for boards
# of ARMv7 with several cores (QEMU's virt machine among them) is armmp.
flavour=$arch
[ "$arch" != armhf ] || flavour=armmp
mkdir -p "$root/kernel/root"
kernel_packages=$("$here/in-root.sh" "$root" sh -c '
  top=$(apt-cache depends linux-image-'"$flavour"' | awk "/Depends: linux-image-[0-9]/ { print \$2; exit }")
  echo "$top"
  apt-cache depends "$top" | awk "/Depends: linux-(binary|modules)-/ { print \$2 }"')
[ -n "$kernel_packages" ] || die "no kernel package behind linux-image-$flavour"
for pkg in $kernel_packages; do
  in_root sh -c "cd /kernel && apt-get download $pkg"
done
for deb in "$root"/kernel/*.deb; do
  dpkg-deb -x "$deb" "$root/kernel/root" || die "cannot unpack $deb"
done
rm -f "$root"/kernel/*.deb
echo "$kernel_packages" >"$root/kernel/done"
drop_package_lists
echo "$stamp" >"$root.stamp"
echo "$root"
