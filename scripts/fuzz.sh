#!/usr/bin/env bash
# Builds and runs the libFuzzer harnesses of fuzz/ (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/.
#
#   scripts/fuzz.sh --list                  names of the harnesses
#   scripts/fuzz.sh NAME SECONDS            one harness for SECONDS
#   scripts/fuzz.sh --all SECONDS [JOBS]    each harness for SECONDS, JOBS at a time (default 2)
#
# A run starts from the seeds in fuzz/corpus/NAME/ and keeps the inputs it
# adds in build-fuzz/corpus/NAME/ (the tree stays clean). A crash or a
# failed check writes the input to build-fuzz/artifacts/NAME/, prints the
# log and fails the run; copy the input into fuzz/corpus/NAME/ once the
# fault is mended, so that the test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

names() {
  for f in fuzz/*.cpp; do basename "$f" .cpp; done
}

build_fuzzers() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    local generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-GNinja); fi
    cmake -S . -B "$build" "${generator[@]}" -DLIREX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  fi
  mkdir -p "$build/logs"
  if ! cmake --build "$build" -j "$(nproc)" --target fuzzers >"$build/logs/build.log" 2>&1; then
    grep -E "error|FAILED" "$build/logs/build.log" | head -40 >&2
    echo "fuzz: the harnesses did not build (whole log: $build/logs/build.log)" >&2
    return 1
  fi
}

# run_one NAME SECONDS: the harness must already be built.
run_one() {
  local name=$1 seconds=$2
  local binary="$build/fuzz/fuzz_$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz: no harness $name (see --list)" >&2
    return 2
  fi
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$build/logs"
  local log="$build/logs/$name.log"
  local rc=0
  # -timeout: an input that runs for 10 s counts as a hang.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name/" \
    "$build/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "fuzz: $name FAILED (exit $rc); input in $build/artifacts/$name/" >&2
    return 1
  fi
  echo "fuzz: $name: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
}

case "${1:-}" in
  --list)
    names
    ;;
  --run-built)  # internal: one harness, already built (used by --all)
    run_one "$2" "$3"
    ;;
  --all)
    [ $# -ge 2 ] || usage
    seconds=$2 jobs=${3:-2}
    build_fuzzers
    names | xargs -P "$jobs" -I{} "$0" --run-built {} "$seconds"
    ;;
  ""|-h|--help)
    usage
    ;;
  *)
    [ $# -eq 2 ] || usage
    build_fuzzers
    run_one "$1" "$2"
    ;;
esac
