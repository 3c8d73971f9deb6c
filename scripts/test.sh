#!/usr/bin/env bash
# Builds and runs the whole test suite: once plain, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, once under
# ThreadSanitizer (the first data race or lock-order inversion a test meets
# ends that test with a failure), then every fuzz harness for a short
# bounded run from its seed corpus (scripts/fuzz.sh runs one for longer),
# then the guest tier (the Linux backends against kernel-emulated devices
# in a QEMU guest; reported as skipped where no guest can start).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)

# Each stage says how long it took, so the budget of a run can be read off.
stage_started=$SECONDS
stage() {
  if [ -n "${stage_name:-}" ]; then
    echo "== ${stage_name}: $((SECONDS - stage_started)) s =="
  fi
  stage_name=$1
  stage_started=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name =="
  return 0
}

# Every build keeps line tables only (-g1): enough for a sanitizer's
# report or a backtrace, and much less to compile and link than full debug
# information.
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The sanitizer builds leave out what their stages never run: the
# benchmarks and the guest tier's programs.
sanitizer_builds=(-DLIREX_BUILD_BENCH=OFF -DLIREX_GUEST_PROGRAMS=OFF "${line_tables[@]}")

# Ninja where the build folder is new or already uses it (a folder that
# another generator configured keeps its own).
generator_for() {
  local cache=$1/CMakeCache.txt
  if command -v ninja >/dev/null 2>&1 &&
     { [ ! -f "$cache" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; }; then
    echo "-GNinja"
  fi
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" $(generator_for "$dir") -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE guest
}

stage "plain build"
run_suite build "${line_tables[@]}"
stage "AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DLIREX_SANITIZE=ON "${sanitizer_builds[@]}"
stage "ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
  run_suite build-tsan -DLIREX_TSAN=ON "${sanitizer_builds[@]}"
stage "fuzz harnesses (20 s each, two at a time)"
./scripts/fuzz.sh --all 20 2
stage "guest tier (real kernel drivers in a virtual machine)"
ctest --test-dir build --output-on-failure -L guest
stage ""
echo "== all stages: $SECONDS s =="
