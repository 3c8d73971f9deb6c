#!/usr/bin/env bash
# Prepares the guest used by the guest tier: Debian's own kernel with its
# modules, and a small busybox initramfs that mounts the host's file system
# over virtio-9p and runs one job from it.
#
#   guest-prepare.sh CACHE_DIR
#
# Everything lands in CACHE_DIR (kernel/, initrd.gz, kernel-version); a
# second run finds it there and fetches nothing. Concurrent runs serialise
# on a lock file. Exit 0 when the guest is ready, 77 with a "GUEST-SKIP:"
# line when this machine cannot make one (no qemu, no kernel package).
set -euo pipefail

skip() {
  echo "GUEST-SKIP: $*"
  exit 77
}

[ $# -eq 1 ] || { echo "usage: $0 CACHE_DIR" >&2; exit 2; }
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/install-deps.sh)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || skip "busybox is not installed (busybox-static)"
# The initramfs has no libraries: only a statically linked busybox runs there.
if ldd "$busybox" >/dev/null 2>&1; then
  skip "$busybox is dynamically linked; install busybox-static"
fi
command -v depmod >/dev/null || skip "depmod is not installed (kmod)"
command -v cpio >/dev/null || skip "cpio is not installed"

exec 9>"$cache/.prepare.lock"
flock 9

# The init script is part of the cached image: rebuild when it changes.
init_sum=$(sha256sum "$here/guest-init.sh" | cut -d' ' -f1)
if [ -f "$cache/ready" ] && [ "$(cat "$cache/ready")" = "$init_sum" ]; then
  exit 0
fi
rm -f "$cache/ready"

kver=""
if [ -f "$cache/kernel-version" ] && [ -d "$cache/kernel/lib/modules/$(cat "$cache/kernel-version")" ]; then
  kver=$(cat "$cache/kernel-version")
else
  # linux-image-amd64 is a meta package; the versioned image it depends on
  # holds the kernel and its modules.
  image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  if [ -z "$image" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  fi
  [ -n "$image" ] || skip "apt knows no linux-image-amd64 package"
  kver=${image#linux-image-}
  dl="$cache/download"
  rm -rf "$dl" "$cache/kernel"
  mkdir -p "$dl"
  (cd "$dl" && apt-get download -q "$image" >/dev/null 2>&1) || skip "apt-get download $image failed"
  deb=$(ls "$dl"/*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || skip "apt-get download $image left no package"
  dpkg-deb -x "$deb" "$cache/kernel"
  rm -rf "$dl"
  [ -f "$cache/kernel/boot/vmlinuz-$kver" ] || { echo "no vmlinuz-$kver in $image" >&2; exit 1; }
  depmod -b "$cache/kernel" "$kver"
  echo "$kver" >"$cache/kernel-version"
fi

# Only what it takes to reach the host's file system goes into the
# initramfs; every other module is loaded from the unpacked tree over 9p.
stage=$(mktemp -d "$cache/initrd.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/modules" "$stage/dev" "$stage/proc" "$stage/sys" "$stage/host"
cp "$busybox" "$stage/bin/busybox"
cp "$here/guest-init.sh" "$stage/init"
chmod 755 "$stage/init"
: >"$stage/modules/order"
modprobe -a -d "$cache/kernel" -S "$kver" --show-depends virtio_pci 9pnet_virtio 9p |
  awk '$1 == "insmod" {print $2}' | while read -r ko; do
    name=$(basename "$ko")
    if ! grep -qx "$name" "$stage/modules/order"; then
      cp "$ko" "$stage/modules/$name"
      echo "$name" >>"$stage/modules/order"
    fi
  done
[ -s "$stage/modules/order" ] || { echo "no 9p modules found for $kver" >&2; exit 1; }
(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$cache/initrd.gz.new"
mv "$cache/initrd.gz.new" "$cache/initrd.gz"
echo "$init_sum" >"$cache/ready"
