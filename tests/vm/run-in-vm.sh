#!/bin/bash
# Runs a shell command inside a QEMU guest that boots Debian's stock kernel
# with the ALSA sequencer modules loaded and this machine's root shared
# read-only. The command runs as root in the current directory; its output
# appears on our stdout and its exit status becomes ours.
#
#   tests/vm/run-in-vm.sh 'command ...'
#
# VM_DIR     the initramfs and each run's results (default build/vm); the
#            kernels come from the machine's test cache (tests/vm/cache.sh)
# VM_RW_DIR  directory the guest may write to, at the same path (default: the
#            parent of VM_DIR, the build tree); VM_DIR must lie inside it.
#            Everything else of this machine is read-only in the guest, but
#            for tmpfs on /tmp, /run, /var/tmp, /root and /dev/shm.
# VM_TIMEOUT seconds before the guest is given up (default 1500)
# VM_MEMORY  the guest's memory in MiB (default 2048: the sanitizer build's
#            floods need more than 1 GiB)
# VM_EXTRA_MODULES more modules to load after the sequencer's (with what
#            they need): for instance "snd-virmidi" for virtual raw MIDI
#            cards, or "snd-dummy" for a dummy sound card
# VM_DEVICES=1  the MIDI devices of the end-to-end tests, where the kernel
#            has their modules (the VM says which it has not): the virtual
#            raw MIDI card, and an emulated USB host controller with the
#            gadget framework's MIDI function and the USB MIDI driver, for a
#            USB MIDI device of the guest's own
# VM_RELEASE, VM_ARCH  a Debian release and architecture other than this
#            machine's (trixie, sid; arm64): the guest boots that release's
#            kernel and runs the command in that release's root
#            (tests/vm/release-root.sh makes it, once), with the checkout
#            shared read-only at its own path and the build tree read-write.
#            Another architecture runs under qemu-system-aarch64 or
#            qemu-system-arm. The root reaches the guest as a disk image.
# VM_RELEASE_ROOT=1  a release root also for this machine's own release and
#            architecture, instead of this machine's root
# VM_ROOT_WRITABLE=1  with a release root: it is writable in the guest (for a
#            package that apt-get installs there), into a copy-on-write
#            layer that ends with the VM
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/cache.sh"
vm_dir=${VM_DIR:-$repo/build/vm}
mkdir -p "$vm_dir"
vm_dir=$(cd "$vm_dir" && pwd)
rw_dir=$(cd "${VM_RW_DIR:-$vm_dir/..}" && pwd)
timeout_s=${VM_TIMEOUT:-1500}

die() { echo "run-in-vm: $*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: run-in-vm.sh 'command'"

host_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
host_arch=$(dpkg --print-architecture)
release=${VM_RELEASE:-$host_release}
arch=${VM_ARCH:-$host_arch}
if [ "$release" = "$host_release" ] && [ "$arch" = "$host_arch" ] && [ "${VM_RELEASE_ROOT:-}" != 1 ]; then
  # This machine's own root, and its release's kernel.
  sysroot=/
  busybox=/bin/busybox
  vm_dir=$vm_dir/kernel-host
else
  sysroot=$("$here/release-root.sh" "$release" "$arch")
  busybox=$sysroot/bin/busybox
  vm_dir=$vm_dir/$release-$arch
  # The checkout appears in the guest at its own path.
  mkdir -p "$sysroot$repo"
fi
mkdir -p "$vm_dir"
case $arch in
  amd64) qemu=(qemu-system-x86_64 -cpu max) console=ttyS0 ;;
  arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72) console=ttyAMA0 ;;
  armhf) qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15) console=ttyAMA0 ;;
  *) die "no VM for architecture $arch" ;;
esac
command -v "${qemu[0]}" >/dev/null || die "${qemu[0]} is not installed"
[ -x "$busybox" ] || die "busybox-static is not installed in $sysroot"

# What to load: the modules the guest needs, each after those it needs
# (modules.dep); built into the kernel, a module needs no loading.
wanted="virtio_pci 9pnet_virtio 9p snd-hrtimer snd-seq-dummy ${VM_EXTRA_MODULES:-}"
# Loaded where the kernel has them, left out where it has not.
optional=
[ "${VM_DEVICES:-}" != 1 ] || optional="snd-virmidi snd-seq-midi dummy_hcd libcomposite usb_f_midi snd-usb-audio"

# A release root reaches the guest as an ext4 disk image, not over 9p, made
# once per state of the root and kept beside it; the guest writes to a
# copy-on-write layer that ends with it. Over 9p a 32-bit program built
# without large-file support cannot take the host's 64-bit inode numbers and
# directory offsets (readdir and stat fail with EOVERFLOW; jackd then finds
# none of its drivers on armhf), and under emulation every file operation
# over 9p is slow: the package test (dpkg, apt, autopkgtest, a systemd user
# manager) took minutes longer over 9p than from the image. This machine's
# own root stays on 9p, read-only.
if [ "$sysroot" != / ]; then
  wanted="virtio_blk crc32c_generic ext4 $wanted"
fi
make_root_image() {
  local image=$sysroot.ext4 key size
  key=$(cat "$sysroot.stamp" 2>/dev/null; stat -c %Y "$sysroot/var/lib/dpkg/status" "$sysroot/var/lib/apt/lists")
  root_image=$image
  [ -f "$image" ] && [ "$(cat "$image.key" 2>/dev/null)" = "$key" ] && return
  (
    flock 9
    [ -f "$image" ] && [ "$(cat "$image.key" 2>/dev/null)" = "$key" ] && exit 0
    # Room for what the tests install (the package) on top of the root.
    size=$(($(du -sm "$sysroot" | cut -f1) * 5 / 4 + 512))
    rm -f "$image.key"
    mke2fs -q -t ext4 -F -d "$sysroot" -E root_owner=0:0 "$image.$$" "${size}M" >/dev/null ||
      die "cannot make an ext4 image of $sysroot"
    mv "$image.$$" "$image"
    echo "$key" >"$image.key"
  ) 9>"$image.lock" || exit 1
}

prepare_kernel() {
  local pkg
  if [ "$sysroot" != / ]; then
    kroot=$sysroot/kernel/root
    return
  fi
  pkg=$(apt-cache depends "linux-image-$host_arch" 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$pkg" ] || die "cannot find the kernel package behind linux-image-$host_arch (run apt-get update)"
  # Kept in the machine's test cache, one directory per kernel package; the
  # mark of a whole unpacking is written last.
  kroot=$test_cache/kernels/$pkg
  [ -f "$kroot.done" ] && return
  mkdir -p "$test_cache/kernels"
  (
    flock 9
    [ -f "$kroot.done" ] && exit 0
    rm -rf "$kroot" "$kroot.deb.d"
    mkdir -p "$kroot" "$kroot.deb.d"
    (cd "$kroot.deb.d" && apt-get download "$pkg" >/dev/null 2>&1) || die "apt-get download $pkg failed"
    dpkg-deb -x "$kroot.deb.d/"*.deb "$kroot" || die "cannot unpack $pkg"
    rm -rf "$kroot.deb.d"
    touch "$kroot.done"
  ) 9>"$kroot.lock" || exit 1
}

# The kernel to boot. An x86 kernel built with PVH entry boots directly from
# its uncompressed image (vmlinux), in about half the time of the bzImage
# under emulation, which would first decompress itself: the image is taken
# out of the bzImage once and kept beside it. Where there is no PVH entry,
# or another architecture, the kernel as packaged.
boot_image() {
  local kernel=$1 direct=$1.pvh sects offset length magic
  if [ "$arch" != amd64 ] || [ "${VM_DIRECT_BOOT:-1}" != 1 ]; then
    echo "$kernel"
    return
  fi
  if [ ! -f "$direct" ] && [ ! -f "$direct.none" ]; then
    # Where the compressed image lies in the bzImage, from its setup header:
    # setup_sects (0x1f1), payload_offset (0x248) and payload_length (0x24c).
    read_le() { od -An -tu"$2" -j "$1" -N "$2" "$kernel" | tr -d ' '; }
    sects=$(read_le $((0x1f1)) 1)
    offset=$(((sects + 1) * 512 + $(read_le $((0x248)) 4)))
    length=$(read_le $((0x24c)) 4)
    magic=$(od -An -tx1 -j "$offset" -N 4 "$kernel" | tr -d ' ')
    payload() { tail -c "+$((offset + 1))" "$kernel" | head -c "$1"; }
    case $magic in
      # The kernel's build appends the image's size to a zstd stream.
      fd377a58) xz -dc --single-stream <(payload "$length") ;;
      28b52ffd) zstd -dcq <(payload $((length - 4))) ;;
      *) false ;;
    esac >"$direct.$$" 2>/dev/null &&
      # The PVH entry is an ELF note of Xen's, type 18 (PHYS32_ENTRY).
      readelf -n "$direct.$$" 2>/dev/null | grep -q -E '^ +Xen +0x[0-9a-f]+[[:space:]]+Unknown note type: \(0x00000012\)' &&
      mv "$direct.$$" "$direct" || { rm -f "$direct.$$"; touch "$direct.none"; }
  fi
  if [ -f "$direct" ]; then echo "$direct"; else echo "$kernel"; fi
}

# Prints the module files to load for $wanted, in load order, relative to
# the kernel's module directory $1.
modules_in_order() {
  local dir=$1 builtin=$1/modules.builtin
  # Later kernel packages ship the list of built-in modules only in
  # depmod's binary form: a module that is not among the others then counts
  # as built in (the guest fails loudly if the sequencer or 9p is missing).
  [ -f "$builtin" ] || builtin=/dev/null
  [ -f "$dir/modules.dep" ] || depmod -b "${dir%/lib/modules/*}" "$(basename "$dir")" 2>/dev/null ||
    die "depmod failed for $dir"
  awk -v wanted="$wanted" -v optional="$optional" -v no_builtin_list="$([ "$builtin" = /dev/null ] && echo 1)" '
    function norm(path, n) { n = path; sub(/.*\//, "", n); sub(/\.ko(\..*)?$/, "", n); gsub(/-/, "_", n); return n }
    function add(name, i, k, d) {
      if (name in done) return
      done[name] = 1
      k = split(deps[name], d, " ")
      for (i = k; i >= 1; i--) add(norm(d[i]))
      if (name in file) print file[name]
    }
    FILENAME != ARGV[2] { builtin[norm($1)] = 1; next }
    { f = $1; sub(/:$/, "", f); n = norm(f); file[n] = f; $1 = ""; deps[n] = $0 }
    END {
      split(wanted, w, " ")
      for (i = 1; i in w; i++) {
        n = w[i]; gsub(/-/, "_", n)
        if (!(n in file) && !(n in builtin) && !no_builtin_list) { print "MISSING " w[i]; exit 1 }
        add(n)
      }
      split(optional, o, " ")
      for (i = 1; i in o; i++) {
        n = o[i]; gsub(/-/, "_", n)
        if (n in file || n in builtin) add(n)
        else print "run-in-vm: no such module in this kernel, not loaded: " o[i] > "/dev/stderr"
      }
    }' "$builtin" "$dir/modules.dep"
}

# The initramfs, one per content (init, busybox, modules), so that VMs that
# start side by side with other modules each find theirs whole.
prepare_initramfs() {
  local stage m moddir list stamp
  moddir=$(ls -d "$kroot"/lib/modules/* "$kroot"/usr/lib/modules/* 2>/dev/null | head -n 1 || true)
  [ -n "$moddir" ] || die "no modules in the kernel package"
  list=$(modules_in_order "$moddir") || die "module ${list#MISSING } is not in the kernel package"
  stamp=$(cat "$here/init.sh" "$busybox" <(echo "$list") | md5sum | cut -d' ' -f1)
  initramfs=$vm_dir/initramfs-$stamp.cpio.gz
  [ -f "$initramfs" ] && return
  stage=$(mktemp -d "$vm_dir/initramfs.XXXXXX")
  mkdir -p "$stage"/{bin,proc,sys,dev,modules}
  cp "$busybox" "$stage/bin/busybox"
  cp "$here/init.sh" "$stage/init"
  chmod 755 "$stage/init"
  : >"$stage/modules.list"
  for m in $list; do
    name=$(basename "$m")
    name=${name%%.ko*}
    case $m in
      *.ko.xz) xz -dc "$moddir/$m" ;;
      *.ko.zst) zstd -dcq "$moddir/$m" ;;
      *.ko.gz) gzip -dc "$moddir/$m" ;;
      *) cat "$moddir/$m" ;;
    esac >"$stage/modules/$name.ko" || die "cannot unpack module $m"
    echo "$name" >>"$stage/modules.list"
  done
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$stage.cpio.gz"
  mv "$stage.cpio.gz" "$initramfs"
  rm -rf "$stage"
}

case "$vm_dir/" in "$rw_dir"/*) ;; *) die "VM_DIR ($vm_dir) is not inside VM_RW_DIR ($rw_dir)" ;; esac
prepare_kernel
prepare_initramfs
# In /boot, or in later releases beside the modules.
kernel=$(ls "$kroot"/boot/vmlinuz-* "$kroot"/usr/lib/modules/*/vmlinuz 2>/dev/null | head -n 1 || true)
[ -n "$kernel" ] || die "no kernel image in $kroot"
repo_share=()
if [ "$sysroot" != / ]; then
  repo_share=(-virtfs "local,path=$repo,mount_tag=repo,security_model=none,readonly=on,multidevs=remap")
fi

results=$(mktemp -d "$vm_dir/results.XXXXXX")
trap 'rm -rf "$results"' EXIT
printf '%s\n' "$*" >"$results/command.sh"

kernel=$(boot_image "$kernel")
echo "run-in-vm: booting $(basename "$(dirname "$kernel")")/$(basename "$kernel") ($release, $arch) under QEMU (TCG) to run: $*"
vm_repo= root_mode=,readonly=on root_rw=
[ "$sysroot" = / ] || vm_repo=$repo
if [ "${VM_ROOT_WRITABLE:-}" = 1 ]; then
  [ "$sysroot" != / ] || die "VM_ROOT_WRITABLE is for release roots only; this machine's root stays read-only"
  root_mode= root_rw=1
fi
root_share=(-virtfs "local,path=$sysroot,mount_tag=hostroot,security_model=none$root_mode,multidevs=remap")
root_dev=
if [ "$sysroot" != / ]; then
  make_root_image
  root_share=(-drive "if=none,id=root,file=$root_image,format=raw,snapshot=on" -device virtio-blk-pci,drive=root)
  root_dev=/dev/vda
fi
# This script's children's CPU time (QEMU's, below), from the shell's own
# count: `times` in this shell, not in a subshell, which has no children.
times >"$results/times-before"
wall_start=$SECONDS
set +e
timeout --foreground -k 10 "$timeout_s" "${qemu[@]}" \
  -accel tcg,thread=multi -m "${VM_MEMORY:-2048}" -smp 2 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=$console quiet panic=-1 vm_rw=$rw_dir vm_results=$results vm_workdir=$PWD vm_repo=$vm_repo vm_root_rw=$root_rw vm_root_dev=$root_dev" \
  "${root_share[@]}" \
  "${repo_share[@]}" \
  -virtfs local,path="$rw_dir",mount_tag=rwshare,security_model=none,multidevs=remap \
  -nic none </dev/null | sed -u 's/\r//g' | tee "$results/console.log" |
  # Firmware chatter before our init speaks, and the power-off line, are noise.
  sed -u -n '/vm-init:/,$ { s/.*vm-init:/vm-init:/; /reboot: Power down/d; p; }'
qemu_status=${PIPESTATUS[0]}
set -e
times >"$results/times-after"
tail -q -n 1 "$results/times-before" "$results/times-after" | awk -v wall=$((SECONDS - wall_start)) '
  { split($1, u, "m"); split($2, s, "m"); cpu[NR] = u[1] * 60 + u[2] + s[1] * 60 + s[2] }
  END { printf "run-in-vm: QEMU used %.0f s of this machine'"'"'s CPU time in %d s\n", cpu[2] - cpu[1], wall }'

if [ -f "$results/init-failure" ]; then
  die "the VM failed to start: $(cat "$results/init-failure")"
fi
if grep -q 'vm-init: FAILED' "$results/console.log"; then
  die "the VM failed to start: $(grep -o 'vm-init: FAILED.*' "$results/console.log" | head -n 1)"
fi
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  die "the VM did not finish within ${timeout_s} s"
fi
if [ ! -f "$results/status" ]; then
  # Where the guest stopped: the console's last lines, and how far it got. A
  # guest that resets (a triple fault, a panic) ends QEMU under -no-reboot.
  tail -n 20 "$results/console.log" >&2
  if grep -q 'vm-init:' "$results/console.log"; then
    where="after our init started"
  elif grep -q -E 'Linux version|Kernel panic|\[ *[0-9]+\.[0-9]+\]' "$results/console.log"; then
    where="in the kernel, before our init started"
  else
    where="before the kernel printed anything"
  fi
  die "the VM stopped $where, with no exit status of the command (qemu exit $qemu_status)"
fi
status=$(cat "$results/status")
# How busy the guest's CPUs were while the command ran: near 100 % means the
# emulation is the limit, far below it means the guest mostly waits.
if [ -f "$results/cpu-before" ] && [ -f "$results/cpu-after" ]; then
  cat "$results/cpu-before" "$results/cpu-after" | awk -v cpus=2 '
    { idle[NR] = $5 + $6; total[NR] = 0; for (i = 2; i <= NF; i++) total[NR] += $i }
    END {
      t = total[2] - total[1]; if (t <= 0) exit
      printf "run-in-vm: the guest'"'"'s %d CPUs were busy %.0f %% of %.0f s\n", cpus, 100 * (t - (idle[2] - idle[1])) / t, t / cpus / 100
    }'
fi
if [ "$status" != 0 ]; then
  echo "run-in-vm: the command failed in the VM with exit status $status" >&2
fi
exit "$status"
