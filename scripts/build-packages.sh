#!/usr/bin/env bash
# Builds the Debian packages (Debian 12) of this tree:
#   liblirex1        the library
#   lirex-udev       udev rules for the module's USB faces
#   liblirex-dev     headers, CMake package, pkg-config file
#   liblirex-sim1    the virtual module
#   lirex-tools      lirexctl, its manual page and bash completion
#   python3-lirex    the Python package
#   liblirex-ros2-1  the ROS 2 data bus
# usage: scripts/build-packages.sh [OUT_DIR]   (default: build/packages)
# DEBFULLNAME and DEBEMAIL name the maintainer (default: a placeholder).
# The packages are made from the plain build in LIREX_BUILD_DIR (default
# build/), configured as the test script configures it; a build that is up
# to date is not compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
source scripts/build-config.sh

build=$(realpath -m "${LIREX_BUILD_DIR:-build}")
out=$(realpath -m "${1:-$build/packages}")
version=$(sed -n 's/^project(lirex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "build-packages: no version in CMakeLists.txt" >&2; exit 1; }

echo "== build ($build) =="
configure_build "$build" "${plain_build[@]}"
cmake --build "$build" -j "$(nproc)"

# dpkg-buildpackage wants debian/ at the top of a source folder: a staging
# folder holds packaging/debian and the changelog of this version.
stage=$(mktemp -d /tmp/lirex-packages-XXXXXX)
trap 'rm -rf "$stage"' EXIT
src=$stage/lirex-$version
mkdir -p "$src"
cp -r packaging/debian "$src/debian"
# Who answers for the packages: Debian's usual DEBFULLNAME and DEBEMAIL.
maintainer="${DEBFULLNAME:-lirex developers} <${DEBEMAIL:-packages@lirex.invalid}>"
sed -i "s|@MAINTAINER@|$maintainer|" "$src/debian/control"
cat > "$src/debian/changelog" <<CHANGELOG
lirex ($version) unstable; urgency=medium

  * Packages of lirex $version.

 -- $maintainer  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")
CHANGELOG

echo "== packages =="
(cd "$src" && LIREX_BUILD_DIR=$build dpkg-buildpackage -b -uc -us --no-sign >"$stage/dpkg-buildpackage.log" 2>&1) || {
  tail -40 "$stage/dpkg-buildpackage.log" >&2
  echo "build-packages: dpkg-buildpackage failed" >&2
  exit 1
}
mkdir -p "$out"
rm -f "$out"/*.deb
mv "$stage"/*.deb "$out/"
ls -1 "$out"/*.deb
