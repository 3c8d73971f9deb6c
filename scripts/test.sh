#!/usr/bin/env bash
# Builds and runs the whole test suite: once plain (whose build then makes
# the Debian packages, installed, checked and purged again), once under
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

source scripts/build-config.sh

run_suite() {
  local dir=$1; shift
  configure_build "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE guest
}

stage "type checks of the Python package and its examples"
# Debian's mypy; the package is checked from its sources, the native
# module through its stub (python/lirex/_native.pyi).
MYPYPATH=python /usr/bin/mypy --strict --cache-dir build/mypy-cache python/lirex examples/python
stage "plain build"
run_suite build "${plain_build[@]}"
stage "Debian packages (built from the plain build, installed, checked, purged)"
LIREX_BUILD_DIR=build ./scripts/check-packages.sh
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
