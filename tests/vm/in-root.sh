#!/bin/bash
# Runs a command inside a Debian root made by release-root.sh, as root, in
# the current directory: the checkout is bound into the root at its own path,
# so that paths built into the programs and tests hold in the root and in its
# VM alike, and so is the compiler's cache of the machine's test cache
# (tests/vm/cache.sh). The mounts live in a mount namespace of the command's
# own and end with it.
#
#   tests/vm/in-root.sh ROOT command [args...]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
root=$(cd "${1:?usage: in-root.sh ROOT command...}" && pwd)
shift
. "$here/cache.sh"
mkdir -p "$CCACHE_DIR"

cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
exec unshare --mount --propagation private /bin/sh -c '
  root=$1 repo=$2 dir=$3 ccache=$4
  shift 4
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root$repo" "$root$ccache"
  mount --bind "$repo" "$root$repo"
  mount --bind "$ccache" "$root$ccache"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CCACHE_DIR="$ccache" CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="$CCACHE_MAXSIZE" \
    /bin/sh -c "cd \"\$0\" 2>/dev/null || cd /; exec \"\$@\"" "$dir" "$@"
' in-root "$root" "$repo" "$PWD" "$CCACHE_DIR" "$@"
