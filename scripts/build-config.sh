# The build configuration the test script's plain stage and the packages
# share (sourced by scripts/test.sh and scripts/build-packages.sh), so the
# packages are made from the build the tests ran on.

# Every build keeps line tables only (-g1): enough for a sanitizer's report
# or a backtrace, and much less to compile and link than full debug
# information.
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# The plain build installs where Debian's packages put their files; the
# folders are given, not derived, so a build folder first configured for
# another prefix ends up the same.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
plain_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DLIREX_PYTHON_INSTALL_DIR=lib/python3/dist-packages
  "${line_tables[@]}")

# The sanitizer builds leave out what their stages never run: the
# benchmarks and the guest tier's programs.
sanitizer_builds=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIREX_BUILD_BENCH=OFF -DLIREX_GUEST_PROGRAMS=OFF
  "${line_tables[@]}")

# Ninja where the build folder is new or already uses it (a folder that
# another generator configured keeps its own).
generator_for() {
  local cache=$1/CMakeCache.txt
  if command -v ninja >/dev/null 2>&1 &&
     { [ ! -f "$cache" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; }; then
    echo "-GNinja"
  fi
}

# configure_build DIR OPTIONS...
configure_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" $(generator_for "$dir") "$@" >/dev/null
}
