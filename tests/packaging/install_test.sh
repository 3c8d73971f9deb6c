#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what lands where, and
# builds the example against the installed package twice: through
# find_package(lirex) and through pkg-config. Both builds must run.
set -euo pipefail
build_dir=$1
source_dir=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/lirex-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

[ -x "$build_dir/tools/lirexctl/lirexctl" ] ||
  fail "lirexctl is not built (it joins the default build once the library exports everything it calls)"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# The library folder is lib, lib64 or Debian's lib/<multiarch>: the one
# whose pkgconfig holds lirex.pc.
pc=$(find "$prefix/lib"* -path '*/pkgconfig/lirex.pc' -print -quit 2>/dev/null || true)
[ -n "$pc" ] || fail "no lirex.pc under $prefix/lib*"
libdir=$(sed -n 's/^libdir=${prefix}\///p' "$pc")
[ -n "$libdir" ] || fail "$pc names no libdir below its prefix"
for f in "$libdir/liblirex.so.1.4.0" "$libdir/liblirex.so.1" "$libdir/liblirex.so" \
         "$libdir/liblirex_sim.so.1.4.0" "$libdir/liblirex_sim.so" "$libdir/pkgconfig/lirex-sim.pc" \
         "$libdir/cmake/lirex/lirexSimTargets.cmake" \
         include/lirex/lirex.h include/lirex/toflib.h include/lirex/lirex_sim.h \
         bin/lirexctl "$libdir/cmake/lirex/lirexConfig.cmake" "$libdir/cmake/lirex/lirexConfigVersion.cmake" \
         "$libdir/pkgconfig/lirex.pc" lib/udev/rules.d/60-lirex.rules; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
soname=$(readelf -d "$prefix/$libdir/liblirex.so.1.4.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = liblirex.so.1 ] || fail "SONAME is '$soname', expected liblirex.so.1"

# The installed tool finds the installed library by itself.
"$prefix/bin/lirexctl" --version | grep -q "library 1.4.0" || fail "installed lirexctl does not run"

# find_package, with the version file: 1.4 is found, 2.0 is not.
cmake -S "$source_dir/examples/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "find_package(lirex) did not configure the example"
cmake --build "$work/cmake-build" >/dev/null || fail "the example did not build with find_package"
mkdir -p "$work/v2"
cat > "$work/v2/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(v2 LANGUAGES C)
find_package(lirex 2.0 REQUIRED)
CMAKE
if cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(lirex 2.0) accepted version 1.4.0"
fi

# pkg-config, with the example's Makefile.
cp "$source_dir/examples/consumer/main.c" "$source_dir/examples/consumer/Makefile" "$work/"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" make -s -C "$work" lirex_example >/dev/null ||
  fail "the example did not build with pkg-config"
# The path given on make's command line, which make 4.3 keeps from $(shell).
mkdir -p "$work/make-var"
cp "$source_dir/examples/consumer/main.c" "$source_dir/examples/consumer/Makefile" "$work/make-var/"
env -u PKG_CONFIG_PATH make -s -C "$work/make-var" PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" lirex_example \
  >/dev/null || fail "the example did not build with make PKG_CONFIG_PATH=..."

for example in "$work/cmake-build/lirex_example" "$work/lirex_example" "$work/make-var/lirex_example"; do
  out=$("$example" --virtual 2>&1 >/dev/null) || fail "$example --virtual failed: $out"
  grep -q "^example: data format" <<<"$out" || fail "$example printed no frame line: $out"
done
echo "installed, found by find_package and pkg-config, example ran both ways"
