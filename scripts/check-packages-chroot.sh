#!/usr/bin/env bash
# Installs the packages into a fresh Debian 12 made by debootstrap and runs
# the user's checks there, so a dependency the packages do not declare
# shows up as a failure. Not part of the test script: it downloads a few
# hundred MB and takes minutes. Needs root.
#   scripts/check-packages-chroot.sh [MIRROR]
# (default mirror: http://deb.debian.org/debian)
set -euo pipefail
cd "$(dirname "$0")/.."
mirror=${1:-http://deb.debian.org/debian}
[ "$(id -u)" -eq 0 ] || { echo "check-packages-chroot: run as root" >&2; exit 1; }

work=$(mktemp -d /var/tmp/lirex-chroot-XXXXXX)
root=$work/root
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

echo "== packages =="
./scripts/build-packages.sh "$work/debs"

echo "== debootstrap bookworm =="
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -20 "$work/debootstrap.log" >&2; exit 1; }
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$root/tmp/lirex/examples"
cp "$work"/debs/*.deb "$root/tmp/lirex/"
cp -r examples/consumer "$root/tmp/lirex/examples/"
cp packaging/checks/installed.sh "$root/tmp/lirex/"

echo "== install into the chroot =="
# What the user brings: a compiler, CMake and pkg-config for the example.
# Everything else comes from the packages' own dependencies.
chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive bash -euc '
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends build-essential cmake pkg-config >/dev/null
  cd /tmp/lirex
  apt-get install -y -qq --no-install-recommends ./*.deb
  for deb in ./*.deb; do dpkg-query -W -f="\${Package} \${Version}\n" "$(dpkg-deb -f "$deb" Package)"; done
  ./installed.sh /tmp/lirex/examples/consumer'
echo "check-packages-chroot: the packages install and work in a fresh Debian 12"
