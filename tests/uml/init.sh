#!/bin/sh
# Init of the user-mode Linux guest, from this machine's root (hostfs,
# read-only): mounts what the tests need, with one read-write share on top,
# runs the command that the host left in the results directory (in a release
# root, with chroot), writes its exit status there and halts. The console
# carries the command's output.
#
# Kernel command line parameters (seen here as environment variables):
#   uml_rw       host directory shared read-write, at the same path
#   uml_results  directory below uml_rw that holds command.sh, receives the
#                exit status
#   uml_workdir  directory in which to run the command
#   uml_sysroot  a release root to run the command in (chroot), or empty
#   uml_repo     the checkout, shared read-only in a release root
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

fail() {
  echo "uml-init: FAILED: $*" >/dev/console
  echo "$*" >"$uml_results/init-failure" 2>/dev/null
  exec /bin/busybox poweroff -f
}

mount -t proc proc /proc || fail "proc did not mount"
mount -t sysfs sysfs /sys || fail "sysfs did not mount"
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev || fail "devtmpfs did not mount"
for d in /tmp /run /var/tmp /root /dev/shm; do
  mkdir -p "$d" 2>/dev/null
  mount -t tmpfs -o mode=1777 tmpfs "$d" || fail "tmpfs on $d did not mount"
  # A checkout below a fresh tmpfs (in /tmp, say) stays visible: the host's
  # directory is mounted back in, read-only.
  case "$uml_repo/" in
    "$d"/*)
      mkdir -p "$uml_repo"
      mount -t hostfs -o "$uml_repo" -r none "$uml_repo" || fail "the checkout did not mount"
      ;;
  esac
done
chmod 700 /root
mkdir -p "$uml_rw" 2>/dev/null
mount -t hostfs -o "$uml_rw" none "$uml_rw" || fail "the read-write share did not mount"
[ -c /dev/snd/seq ] || fail "no /dev/snd/seq"
# No io_uring in the guest. CTest of Debian 13 (its libuv) sets up an
# io_uring, and in user-mode Linux a child it forks then finds the ring's
# pages broken when it runs the test ("BUG: Bad page map in process ...
# file:[io_uring]"), which once ended in a kernel panic. Refused, libuv does
# without.
echo 2 >/proc/sys/kernel/io_uring_disabled || fail "io_uring could not be turned off"

root=/
if [ -n "$uml_sysroot" ]; then
  # A release root, read-only but for what the tests write.
  root=/mnt
  mount -t hostfs -o "$uml_sysroot" -r none "$root" || fail "the release root did not mount"
  for m in proc sys dev; do mount --bind "/$m" "$root/$m" || fail "$m did not bind"; done
  for d in /tmp /run /var/tmp /root /dev/shm; do
    mount -t tmpfs -o mode=1777 tmpfs "$root$d" || fail "tmpfs on $d did not mount"
  done
  mkdir -p "$root$uml_repo" "$root$uml_rw" 2>/dev/null
  mount -t hostfs -o "$uml_repo" -r none "$root$uml_repo" || fail "the checkout did not mount"
  mount --bind "$uml_rw" "$root$uml_rw" || fail "the read-write share did not bind"
fi

echo "uml-init: up after $(cut -d' ' -f1 /proc/uptime) s" >/dev/console
chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 PATH="$PATH" IN_SEQUENCER_VM=1 \
  /bin/sh -c 'cd "$1" && exec /bin/sh "$2/command.sh"' uml "$uml_workdir" "$uml_results" \
  </dev/null >/dev/console 2>&1
echo $? >"$uml_results/status"
sync
exec /bin/busybox poweroff -f
