#!/usr/bin/env bash
# The data bus at the module's 30 frames a second across two network
# namespaces: lirexctl publishes the virtual module's clouds in one,
# lirexctl echo receives them in the other. Prints the publisher's CPU per
# frame and its share of a core, and the latency from each cloud's capture
# stamp to the subscriber, against the goals (under 10 % of a core, mean
# under 10 ms). Exits 1 when a goal is missed, 77 where namespaces cannot
# be made.
#
# usage: bus_latency.sh LIREXCTL [SECONDS] [best-effort|reliable]
set -euo pipefail

lirexctl=$1 seconds=${2:-10} mode=${3:-best-effort}
reliable=()
[ "$mode" = reliable ] && reliable=(--reliable)

echo_pid=
cleanup() {
  [ -n "$echo_pid" ] && { kill "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true; }
  netns_pair_down
}
trap cleanup EXIT
. "$(dirname "$0")/../../tests/bus/netns_pair.sh"
netns_pair_up "lxq$$"
export XDG_STATE_HOME="$work/state"

ip netns exec "$ns_sub" env CYCLONEDDS_URI="file://$work/sub.xml" \
  timeout $((seconds + 60)) "$lirexctl" --json echo /lirex/points --seconds $((seconds + 30)) "${reliable[@]}" \
  >"$work/echo.out" 2>&1 &
echo_pid=$!
ip netns exec "$ns_pub" env CYCLONEDDS_URI="file://$work/pub.xml" \
  timeout $((seconds + 60)) "$lirexctl" --virtual --json publish --wait-subscribers 1 --seconds "$seconds" \
  "${reliable[@]}" >"$work/publish.out" 2>&1 &
publish_pid=$!
wait "$publish_pid" || { cat "$work/publish.out"; echo "publisher failed" >&2; exit 1; }
# The subscriber ends at its own limit; a clean stop prints its summary.
kill -INT "$echo_pid"
wait "$echo_pid" || true
echo_pid=

python3 - "$work/publish.out" "$work/echo.out" "$mode" <<'PY'
import json, sys
def last_summary(path):
    rows = [json.loads(l) for l in open(path) if l.startswith("{")]
    return next(r for r in reversed(rows) if r.get("summary"))
pub, sub, mode = last_summary(sys.argv[1]), last_summary(sys.argv[2]), sys.argv[3]
rate = pub["published"] / pub["seconds"]
per_frame = pub["acquire_cpu_ms_per_frame"] + pub["publish_cpu_ms_per_frame"]
share = per_frame * rate / 10.0
print(f"bus {mode}: {pub['published']} clouds in {pub['seconds']:.1f} s ({rate:.1f} Hz), "
      f"{sub['samples']} received, {pub['dropped']} dropped")
print(f"publisher CPU per frame: {pub['acquire_cpu_ms_per_frame']:.2f} ms converting + "
      f"{pub['publish_cpu_ms_per_frame']:.2f} ms publishing = {share:.1f} % of a core at {rate:.0f} Hz "
      f"(whole process with the virtual module: {pub['process_cpu_percent']:.1f} %)")
print(f"latency capture to subscriber: mean {sub['latency_ms_mean']:.2f} ms, p99 {sub['latency_ms_p99']:.2f} ms, "
      f"max {sub['latency_ms_max']:.2f} ms")
ok = share < 10.0 and sub["latency_ms_mean"] < 10.0 and sub["samples"] > 0
print("goals (publisher under 10 % of a core, mean latency under 10 ms):", "met" if ok else "MISSED")
sys.exit(0 if ok else 1)
PY
