#!/usr/bin/env bash
# Builds the Debian packages from the plain build (LIREX_BUILD_DIR, default
# build/), holds them against lintian, installs them on this machine with
# apt-get as a user would, runs the user's checks
# (packaging/checks/installed.sh), purges them and checks that none of
# their files is left behind. Needs root (or sudo): it installs into the
# system.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "check-packages: FAIL: $*" >&2; exit 1; }
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

out=$(mktemp -d /tmp/lirex-debs-XXXXXX)
trap 'rm -rf "$out"' EXIT
./scripts/build-packages.sh "$out" >/dev/null
debs=("$out"/*.deb)
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "check-packages: built ${names[*]}"

# lintian: no error; every warning is mended or overridden with its reason.
lintian --allow-root --fail-on error,warning --tag-display-limit 0 "${debs[@]}" ||
  fail "lintian reports errors or warnings"

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${debs[@]}" >/dev/null ||
  fail "apt-get install of the packages failed"
dpkg-query -W -f='${Package} ${Version}\n' "${names[@]}"
dpkg -L "${names[@]}" | sort -u >"$out/files"

./packaging/checks/installed.sh examples/consumer

"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${names[@]}" >/dev/null ||
  fail "apt-get purge of the packages failed"
left=()
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder stays where another package still owns it.
    dpkg-query -S "$path" >/dev/null 2>&1 && continue
  fi
  left+=("$path")
done <"$out/files"
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
echo "check-packages: ${#names[@]} packages installed, checked and purged without a trace ($(wc -l <"$out/files") paths)"
