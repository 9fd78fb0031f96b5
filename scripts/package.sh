#!/bin/bash
# Builds the Debian source package and the binary package with
# dpkg-buildpackage, from a copy of the checkout's files (those git knows, as
# they are in the working tree) in OUT_DIR/midi-bridges-VERSION/, and prints
# the path of the .changes file, which names them all.
#
#   scripts/package.sh [OUT_DIR [DPKG_BUILDPACKAGE_OPTION...]]
#
# OUT_DIR       default build/deb (its midi-bridges files are removed first)
# PACKAGE_ROOT  a root to build in, as Debian's build daemons do (made by
#               tests/vm/release-root.sh RELEASE ARCH build: build-essential
#               and the Build-Depends alone); without it, this machine, whose
#               build dependencies are installed first
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

out=$(realpath -m "${1:-build/deb}")
shift || true
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
source=$out/midi-bridges-$version
rm -rf "$source" "$out"/midi-bridges_*
mkdir -p "$source"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$source"
else
  tar --exclude=./build --exclude-vcs -cf - . | tar -xf - -C "$source"
fi

build=(dpkg-buildpackage --no-sign -j"$(nproc)" "$@")
if [ -n "${PACKAGE_ROOT:-}" ]; then
  # The root sees the checkout (at its own path), so OUT_DIR, where
  # dpkg-buildpackage writes the packages, must be inside it.
  case $out/ in
    "$repo"/*) ;;
    *) echo "package: with PACKAGE_ROOT, OUT_DIR must be inside $repo" >&2; exit 1 ;;
  esac
  (cd "$source" && "$repo/tests/vm/in-root.sh" "$PACKAGE_ROOT" "${build[@]}") >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log" >&2; echo "package: dpkg-buildpackage failed in $PACKAGE_ROOT" >&2; exit 1; }
else
  scripts/install-deps.sh
  (cd "$source" && "${build[@]}") >"$out/build.log" 2>&1 ||
    { tail -n 40 "$out/build.log" >&2; echo "package: dpkg-buildpackage failed" >&2; exit 1; }
fi
ls "$out"/midi-bridges_"$version"_*.changes
