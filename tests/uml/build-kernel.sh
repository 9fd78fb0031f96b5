#!/bin/bash
# Builds, once, a user-mode Linux kernel with the ALSA sequencer, from the
# Debian kernel source of the rolling release (linux-source-7.2): Debian's own
# user-mode kernels have no sound, and those of Debian 12 (6.1) and 13 (6.12)
# stop at the first process on this machine's CPU, where 7.2 runs. The
# configuration is user-mode Linux's defconfig with tests/uml/sequencer.config
# on top. The kernel is kept in the machine's test cache (uml/), keyed by the
# source package's version and the fragment, and made again when either
# changes; the source tree is removed once the kernel is built.
#
#   tests/uml/build-kernel.sh      prints the kernel's path
#
# UML_SOURCE  the source package (default linux-source-7.2)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../vm/cache.sh"
package=${UML_SOURCE:-linux-source-7.2}
fragment=$here/sequencer.config
cache=$test_cache/uml
mkdir -p "$cache"
die() { echo "build-kernel: $*" >&2; exit 1; }

# The package lists of the rolling release, from the archive this machine's
# apt sources name, in a directory of our own.
apt_dir=$cache/apt
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
  awk -v c="$codename" '$2 == c { print $1; exit }')
[ -n "$mirror" ] || die "no Debian archive for $codename in this machine's apt sources (run apt-get update)"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
echo "deb $mirror sid main" >"$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root)

exec 9>"$cache/build.lock"
flock 9
version=$(apt-cache "${apt_options[@]}" show "$package" 2>/dev/null | awk '/^Version:/ { print $2; exit }' || true)
if [ -z "$version" ]; then
  apt-get "${apt_options[@]}" update -q >/dev/null 2>&1 || die "cannot read the package lists of sid"
  version=$(apt-cache "${apt_options[@]}" show "$package" | awk '/^Version:/ { print $2; exit }')
fi
[ -n "$version" ] || die "no $package in sid"
key=$(printf '%s\n' "$package" "$version" | cat - "$fragment" | md5sum | cut -c1-12)
kernel=$cache/linux-$key
if [ -x "$kernel/linux" ]; then
  echo "$kernel/linux"
  exit 0
fi

echo "build-kernel: building user-mode Linux from $package $version (key $key)" >&2
work=$cache/build-$key
rm -rf "$work" "$kernel"
mkdir -p "$work"
(cd "$work" && apt-get "${apt_options[@]}" download "$package=$version" >/dev/null 2>&1) ||
  die "apt-get download $package=$version failed"
dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" --wildcards './usr/src/*.tar.xz'
tar -xJf "$work"/usr/src/*.tar.xz -C "$work"
src=$(ls -d "$work"/linux-source-*/)
start=$SECONDS
cd "$src"
make ARCH=um x86_64_defconfig >build.log 2>&1 &&
  scripts/kconfig/merge_config.sh -m .config "$fragment" >>build.log 2>&1 &&
  make ARCH=um olddefconfig >>build.log 2>&1 || { tail -n 20 build.log >&2; die "the configuration failed"; }
# Every line of the fragment must have taken.
missing=$(grep -E '^CONFIG_' "$fragment" | while read -r line; do grep -qxF "$line" .config || echo "$line"; done)
[ -z "$missing" ] || die "not taken by the configuration: $missing"
make ARCH=um -j"$(nproc)" linux >>build.log 2>&1 || { tail -n 40 build.log >&2; die "the build failed"; }
cd "$cache"
mkdir -p "$kernel.tmp"
cp "$src/linux" "$kernel.tmp/linux"
cp "$src/.config" "$kernel.tmp/config"
echo "$package $version, built in $((SECONDS - start)) s" >"$kernel.tmp/built"
mv "$kernel.tmp" "$kernel"
rm -rf "$work"
echo "build-kernel: built in $(cat "$kernel/built")" >&2
echo "$kernel/linux"
