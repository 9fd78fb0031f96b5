#!/bin/bash
# Installs the Debian packages needed to build, test, demo and benchmark the
# bridges.
# Idempotent: packages already present are skipped; nothing is installed when
# everything is there. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  # building
  g++ cmake make pkg-config ccache libasound2-dev libjack-jackd2-dev libgtest-dev relacy-dev
  # the Debian package (scripts/package.sh on this machine: dpkg-buildpackage
  # and the Build-Depends), Debian's checker, systemd's unit checker
  dpkg-dev debhelper pkgconf file man-db lintian systemd
  # checks: valgrind, gdb (backtraces of a hung bridge), and clang with
  # libFuzzer and the sanitizer runtimes
  valgrind gdb clang libclang-rt-14-dev
  # the sequencer VM
  qemu-system-x86 busybox-static cpio
  # the disk image of a 32-bit guest's root (mke2fs -d)
  e2fsprogs
  # release roots and the ARM lanes: debootstrap, programs of another
  # architecture under qemu-user-static, the kernel modules unpacked, the
  # cross compilers for arm64 and armhf
  debootstrap qemu-user-static binfmt-support qemu-system-arm xz-utils zstd g++-aarch64-linux-gnu
  g++-arm-linux-gnueabihf
  # peers, and PipeWire's JACK, which the end-to-end tests run on too
  jackd2 alsa-utils pipewire-bin pipewire-jack libspa-0.2-modules
  # benchmarks: Google Benchmark, gnuplot for the latency plot, strace for the
  # system calls per JACK period (tests/bench/period_cost.sh)
  libbenchmark-dev gnuplot-nox strace
  # the user-mode Linux kernel with the sequencer, built from Debian's source
  flex bison bc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# The VM fetches Debian's kernel package by name, so the package lists must be
# there even when nothing is missing.
need_update=0
[ ${#missing[@]} -gt 0 ] && need_update=1
apt-cache show linux-image-amd64 >/dev/null 2>&1 || need_update=1

if [ "$need_update" -eq 1 ]; then
  "${sudo[@]}" apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
